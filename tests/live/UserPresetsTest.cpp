// SPDX-License-Identifier: AGPL-3.0-or-later
// The user's presets in the live app, held to the VST3 build's own preset files: those files load
// into the app at the table's values, the app saves the very bytes the VST3 build saved, and a
// file that is no whole Quillon preset, or a name that cannot be saved to, changes nothing.
#include "plugin/standalone/UserPresets.h"
#include "plugin/standalone/Vst3ComponentState.h"
#include "tests/support/FrameworkEnvelope.h"
#include "tests/support/ProcessorState.h"
#include "tools/hostkit/BuiltFiles.h"
#include "tools/hostkit/VstPresetFile.h"
#include "tools/presets/FactoryPresets.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

namespace
{
namespace live = quillon::live;
namespace presets = quillon::presets;
using quillon::testsupport::moveAwayFromDefaults;
using quillon::testsupport::rawValue;
using quillon::testsupport::saved;

// Made by quillon-presets through the built VST3 bundle, as a DAW saves a preset.
const juce::File factoryFolder =
    quillon::host::builtFile(QUILLON_BUILT_PRESETS).getChildFile("vst3/presets/Orvane Sound/Quillon");

// Builds the path of a factory preset's file from the preset's name as it stands, spaces included,
// so "Vocal Leveller" becomes "Vocal Leveller.vstpreset" in the built VST3 presets folder.
juce::File factoryFile(const char* name) { return factoryFolder.getChildFile(juce::String(name) + ".vstpreset"); }

// Reads the whole file into one block. The return of loadFileAsData is ignored, so callers learn
// of a failed read only from the bytes they compare.
juce::MemoryBlock bytesOf(const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData(bytes);
    return bytes;
}

// Wraps the string's bytes without a terminating zero. For example, "just some text" gives a block
// of 14 bytes.
juce::MemoryBlock text(const std::string& s) { return { s.data(), s.size() }; }

// A folder of the test's own, gone with whatever the test left in it.
struct ScratchFolder
{
    // `folder` is initialised before this body runs, so the directory is made at the name
    // createTempFile chose.
    ScratchFolder() { folder.createDirectory(); }
    // Removes the folder with whatever a case planted in it, so a failed assertion still leaves
    // nothing behind.
    ~ScratchFolder() { folder.deleteRecursively(); }
    const juce::File& getFile() const { return folder; }

    juce::File folder = juce::File::createTempFile("quillon-presets");
};

// Each parameterised test gets a scratch folder of its own, made before the test and removed after
// it.
class FactoryPresetFile : public testing::TestWithParam<presets::FactoryPreset>
{
protected:
    ScratchFolder folder;
};

TEST_P(FactoryPresetFile, LoadsAtTheTablesValuesAndSavesAsTheVst3BuildDid)
{
    const auto& preset = GetParam();
    QuillonAudioProcessor processor;
    // Moves every value off its default first, so that a load which set nothing could not pass
    // just because the preset's values match the defaults.
    moveAwayFromDefaults(processor);
    juce::String error;
    // An ASSERT, so that no comparison runs against a processor the load did not reach.
    ASSERT_TRUE(live::loadUserPreset(processor, factoryFile(preset.name), error)) << error;
    // preset.values is indexed in the order of parameters::all. The tolerance of 1e-4 allows for
    // the round trip through the file's stored values.
    for (std::size_t i = 0; i < quillon::parameters::all.size(); ++i)
        EXPECT_NEAR(rawValue(processor, quillon::parameters::all[i].id), preset.values[i], 1e-4f)
            << quillon::parameters::all[i].id;

    // Saves under the name "Mine", which must appear in the scratch folder as "Mine.vstpreset".
    ASSERT_TRUE(live::saveUserPreset(processor, folder.getFile(), "Mine", error)) << error;
    const auto written = bytesOf(folder.getFile().getChildFile("Mine.vstpreset"));
    const auto vst3s = bytesOf(factoryFile(preset.name));
    // MemoryBlock's == compares the size and every byte, so even one extra or reordered chunk
    // fails. The two sizes are printed to help find where the files differ.
    EXPECT_TRUE(written == vst3s) << written.getSize() << " bytes against the VST3 build's " << vst3s.getSize();
}

// Test names may not hold spaces, so "Vocal Leveller" runs as "VocalLeveller".
INSTANTIATE_TEST_SUITE_P(Table, FactoryPresetFile, testing::ValuesIn(presets::all),
                         [](const testing::TestParamInfo<presets::FactoryPreset>& row)
                         { return juce::String(row.param.name).removeCharacters(" ").toStdString(); });

// A file at the preset's name that is no whole Quillon preset: refused with the reason.
struct BrokenCase
{
    // The suffix of the test's name.
    const char* name;
    std::function<void(const juce::File&)> make; // puts the broken thing at the name
    const char* reason;                          // a part of the message that says why
};

// Reads the factory file again on each call, so each case starts from the unchanged bytes of the
// VST3 build.
juce::MemoryBlock vocal() { return bytesOf(factoryFile("Vocal Leveller")); }

// The result of replaceWithData is not checked. A case whose write failed shows up through its
// expected reason instead.
void writeBytes(const juce::File& file, const juce::MemoryBlock& bytes)
{
    file.replaceWithData(bytes.getData(), bytes.getSize());
}

// Keeps at most the first n bytes. For example, first(vocal(), 30) gives 30 bytes, and an n past
// the end gives the whole file.
juce::MemoryBlock first(const juce::MemoryBlock& bytes, size_t n)
{
    return { bytes.getData(), std::min(n, bytes.getSize()) };
}

// The factory preset's file with its component state replaced, through the SDK's writer.
juce::MemoryBlock withComponentState(const juce::MemoryBlock& state)
{
    // Starts from a whole valid preset and changes only the component state, so the reader can
    // object to nothing but that state.
    quillon::host::VstPreset preset;
    juce::String reason;
    quillon::host::readVstPreset(vocal(), preset, reason);
    preset.componentState = state;
    return quillon::host::writeVstPreset(preset);
}

// The Vocal Leveller file with only its class ID changed, so the header stays well formed and the
// one fault left is whose preset it is.
juce::MemoryBlock otherPluginsPreset()
{
    quillon::host::VstPreset preset;
    juce::String reason;
    quillon::host::readVstPreset(vocal(), preset, reason);
    preset.classId = "0123456789ABCDEF0123456789ABCDEF";
    return quillon::host::writeVstPreset(preset);
}

juce::MemoryBlock privateSectionTooLong()
{
    // A minimal valid state built the way the app builds its own, so the one patched byte is the
    // only fault in it.
    auto state = live::vst3ComponentStateFor(quillon::testsupport::frameworkEnvelope("<QuillonState/>"));
    // The offset counts back from the state's end. Nothing else in the state changes, so the
    // claimed length is what the reader must refuse.
    const auto at = state.getSize() - 15 - 8;
    state[at + 4] = 1; // claims 2^32 bytes of private data
    return withComponentState(state);
}

class BrokenPresetFile : public testing::TestWithParam<BrokenCase>
{
protected:
    ScratchFolder folder;
};

TEST_P(BrokenPresetFile, IsRefusedWithTheReasonAndChangesNothing)
{
    const auto& row = GetParam();
    // The error must name this file, which the test checks along with the reason.
    const auto file = folder.getFile().getChildFile("Broken.vstpreset");
    row.make(file);
    QuillonAudioProcessor processor;
    moveAwayFromDefaults(processor);
    // Snapshots the state after moving away from the defaults, so any partial application of a
    // broken file would make the later comparison fail.
    const auto before = saved(processor);

    juce::String error;
    EXPECT_FALSE(live::loadUserPreset(processor, file, error));
    EXPECT_TRUE(error.contains("Broken.vstpreset")) << error;
    EXPECT_TRUE(error.contains(row.reason)) << error;
    EXPECT_TRUE(saved(processor) == before);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, BrokenPresetFile, testing::Values(
    BrokenCase { "Empty", [](const juce::File& f) { ASSERT_TRUE(f.create()); }, "it is empty" },
    BrokenCase { "AnLv2PresetRenamed", [](const juce::File& f)
        { writeBytes(f, bytesOf(factoryFolder.getChildFile("../../../../lv2/Quillon-Factory-Presets.lv2/vocal-leveller.ttl"))); },
        "does not start as a VST3 preset does" },
    BrokenCase { "CutInItsHeader", [](const juce::File& f) { writeBytes(f, first(vocal(), 30)); }, "ends inside its header" },
    BrokenCase { "CutInItsState", [](const juce::File& f) { writeBytes(f, first(vocal(), 200)); }, "cut short" },
    BrokenCase { "CutInItsChunkList", [](const juce::File& f) { writeBytes(f, first(vocal(), vocal().getSize() - 10)); },
        "list of chunks is cut short" },
    BrokenCase { "AnotherPlugInsPreset", [](const juce::File& f) { writeBytes(f, otherPluginsPreset()); },
        "belongs to another plug-in" },
    BrokenCase { "AnotherDocumentInTheEnvelope", [](const juce::File& f)
        { writeBytes(f, withComponentState(live::vst3ComponentStateFor(quillon::testsupport::frameworkEnvelope("<OtherState><PARAM id=\"gain\" value=\"3\"/></OtherState>")))); },
        "its settings are not Quillon's" },
    BrokenCase { "NoEnvelopeAtAll", [](const juce::File& f) { writeBytes(f, withComponentState(text("just some text"))); },
        "its settings are not Quillon's" },
    BrokenCase { "PrivateSectionLongerThanTheState", [](const juce::File& f) { writeBytes(f, privateSectionTooLong()); },
        "claims more bytes than the state holds" },
    BrokenCase { "AFifo", [](const juce::File& f) { ASSERT_EQ(mkfifo(f.getFullPathName().toRawUTF8(), 0600), 0); },
        "it is not a file" },
    BrokenCase { "AFolder", [](const juce::File& f) { ASSERT_TRUE(f.createDirectory()); }, "it is not a file" },
    BrokenCase { "Missing", [](const juce::File&) {}, "cannot be read" }),
    [](const testing::TestParamInfo<BrokenCase>& row) { return std::string(row.param.name); });
// clang-format on

// A name the app does not save to: refused, and what was at the name stays as it was.
struct RefusedSaveCase
{
    const char* name;
    const char* presetName;
    std::function<void(const juce::File& folder)> plant; // what sits in the folder beforehand
    // A part of the error message that says why the save was refused.
    const char* reason;
};

class RefusedSave : public testing::TestWithParam<RefusedSaveCase>
{
protected:
    ScratchFolder folder;
};

// The victim lies beside the scratch folder, not inside it, so a write that followed a planted
// link would land outside the folder. It would also outlive ScratchFolder's cleanup, which is why
// the test deletes it itself.
juce::File victimBeside(const juce::File& folder) { return folder.getSiblingFile(folder.getFileName() + "-victim"); }

TEST_P(RefusedSave, WritesNothing)
{
    const auto& row = GetParam();
    const auto victim = victimBeside(folder.getFile());
    ASSERT_TRUE(victim.replaceWithText("someone else's file"));
    row.plant(folder.getFile());
    // Lists names case-sensitively and shows each link with its target. A new file, a removed
    // entry or a link replaced by a file therefore all change the list.
    const auto listed = [&]
    {
        juce::StringArray names;
        for (const auto& f : folder.getFile().findChildFiles(juce::File::findFilesAndDirectories, false, "*"))
            names.add(f.getFileName() + (f.isSymbolicLink() ? " -> " + f.getLinkedTarget().getFullPathName() : ""));
        names.sort(false);
        return names;
    };
    const auto before = listed();

    // A fresh processor at its defaults; what it would save does not matter, only that nothing is
    // written.
    QuillonAudioProcessor processor;
    juce::String error;
    EXPECT_FALSE(live::saveUserPreset(processor, folder.getFile(), row.presetName, error));
    EXPECT_TRUE(error.contains(row.reason)) << error;
    EXPECT_EQ(listed(), before);
    EXPECT_EQ(victim.loadFileAsString(), "someone else's file");
    // Deleted by hand, because ScratchFolder removes only its own folder.
    victim.deleteFile();
}

void linkToVictim(const juce::File& folder)
{
    // Puts a link at Planted.vstpreset that leads to the victim file outside the folder.
    ASSERT_TRUE(victimBeside(folder).createSymbolicLink(folder.getChildFile("Planted.vstpreset"), false));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, RefusedSave, testing::Values(
    RefusedSaveCase { "ALinkAtTheName", "Planted", linkToVictim, "symbolic link" },
    RefusedSaveCase { "AFifoAtTheName", "Planted", [](const juce::File& folder)
        { ASSERT_EQ(mkfifo(folder.getChildFile("Planted.vstpreset").getFullPathName().toRawUTF8(), 0600), 0); },
        "FIFO or a device" },
    RefusedSaveCase { "AFactoryPresetsName", "vocal leveller", [](const juce::File&) {}, "factory preset's name" },
    RefusedSaveCase { "NoName", "  ", [](const juce::File&) {}, "needs a name" },
    RefusedSaveCase { "AHiddenName", ".hidden", [](const juce::File&) {}, "starts with a dot" },
    RefusedSaveCase { "ASlash", "../Planted", [](const juce::File&) {}, "holds a slash" }),
    [](const testing::TestParamInfo<RefusedSaveCase>& row) { return std::string(row.param.name); });
// clang-format on

TEST(UserPresetNames, AreThePresetFilesThatAreNotTheFactorysSortedAsPeopleSortThem)
{
    ScratchFolder folder;
    // Copies each factory file under its own file name, so the listing must tell factory presets
    // from the user's by name.
    for (const auto& preset : presets::all) // the factory's, as scripts/run.sh installs them there
        ASSERT_TRUE(
            factoryFile(preset.name).copyFileTo(folder.getFile().getChildFile(factoryFile(preset.name).getFileName())));
    // These include a hidden name and a file without the .vstpreset suffix; neither may appear in
    // the result.
    for (const char* name : { "b voice.vstpreset", "A voice.vstpreset", "take 10.vstpreset", "take 9.vstpreset",
                              ".hidden.vstpreset", "notes.txt" })
        ASSERT_TRUE(folder.getFile().getChildFile(name).replaceWithText("x"));
    // A folder whose name ends in .vstpreset, so that only real files count.
    ASSERT_TRUE(folder.getFile().getChildFile("folder.vstpreset").createDirectory());

    // The order ignores case and compares runs of digits as numbers. So "A voice" comes before "b
    // voice", and "take 9" before "take 10".
    EXPECT_EQ(live::userPresetNames(folder.getFile()),
              juce::StringArray({ "A voice", "b voice", "take 9", "take 10" }));
    // A folder that does not exist yet gives an empty list rather than an error.
    EXPECT_TRUE(live::userPresetNames(folder.getFile().getChildFile("none yet")).isEmpty());
}

} // namespace
