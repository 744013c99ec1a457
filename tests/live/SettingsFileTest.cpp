// SPDX-License-Identifier: AGPL-3.0-or-later
// The live app's settings file: on the disk, readable by the framework, right after each change
// (a crash then loses nothing); a link, a FIFO or a device at its name is neither followed nor
// replaced, and the settings are then kept in memory with the reason shown.
#include "plugin/standalone/SettingsFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

namespace
{
using quillon::live::SettingsFile;

struct SettingsCase
{
    const char* name;
    // What is at the settings file's name beforehand; `victim` is a file elsewhere a link may lead to.
    std::function<void(const juce::File& target, const juce::File& victim)> plant;
    bool saved; // whether the file takes the change
};

juce::PropertiesFile::Options options()
{
    juce::PropertiesFile::Options o;
    o.applicationName = "Quillon";
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    return o;
}

constexpr const char* earlier = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE "
                                "name=\"factoryPreset\" val=\"Steady Bass\"/>\n</PROPERTIES>\n";

class Settings : public testing::TestWithParam<SettingsCase>
{
protected:
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder = []
    {
        auto f = juce::File::createTempFile("quillon-settings");
        f.createDirectory();
        return f;
    }();
    juce::File target = folder.getChildFile("Quillon.settings");
    juce::File victim = folder.getChildFile("victim");
};

// What lies at the name, looked at without following a link.
std::string kindAt(const juce::File& file)
{
    struct stat st
    {};
    if (lstat(file.getFullPathName().toRawUTF8(), &st) != 0)
        return "nothing";
    return S_ISLNK(st.st_mode) ? "link" : S_ISFIFO(st.st_mode) ? "fifo" : S_ISREG(st.st_mode) ? "file" : "other";
}

TEST_P(Settings, AChangeIsOnTheDiskAtOnceOrKeptInMemoryWithTheReason)
{
    const auto& row = GetParam();
    ASSERT_TRUE(victim.replaceWithText(earlier)); // someone else's settings, which a link may lead to
    const auto victimBefore = victim.loadFileAsString();
    row.plant(target, victim);
    const auto kindBefore = kindAt(target);

    SettingsFile settings(target, options());
    juce::XmlElement setup("DEVICESETUP");
    setup.setAttribute("deviceType", "JACK");
    settings.setValue("audioSetup", &setup);
    settings.setValue("shouldMuteInput", "0");

    EXPECT_EQ(settings.getValue("shouldMuteInput"), "0"); // kept in memory either way
    EXPECT_EQ(victim.loadFileAsString(), victimBefore);
    if (row.saved)
    {
        EXPECT_TRUE(settings.problem().isEmpty()) << settings.problem();
        EXPECT_EQ(kindAt(target), "file");
        // Read by the framework's own reader while the app still runs, as after a crash.
        juce::PropertiesFile reread(target, options());
        EXPECT_EQ(reread.getValue("shouldMuteInput"), "0");
        const auto rereadSetup = reread.getXmlValue("audioSetup");
        ASSERT_NE(rereadSetup, nullptr);
        EXPECT_TRUE(rereadSetup->isEquivalentTo(&setup, false));
    }
    else
    {
        EXPECT_TRUE(settings.problem().contains(target.getFullPathName())) << settings.problem();
        EXPECT_EQ(kindAt(target), kindBefore);
        EXPECT_EQ(settings.getValue("factoryPreset"), ""); // nothing read through it
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, Settings, testing::Values(
    SettingsCase { "NothingThere", [](const juce::File&, const juce::File&) {}, true },
    SettingsCase { "AnEarlierFile", [](const juce::File& file, const juce::File&) { file.replaceWithText(earlier); }, true },
    SettingsCase { "ALinkToAnotherFile", [](const juce::File& file, const juce::File& other)
        { other.createSymbolicLink(file, false); }, false },
    SettingsCase { "ALinkToNothing", [](const juce::File& file, const juce::File& other)
        { other.getSiblingFile("absent").createSymbolicLink(file, false); }, false },
    SettingsCase { "AFifo", [](const juce::File& file, const juce::File&)
        { mkfifo(file.getFullPathName().toRawUTF8(), 0600); }, false }),
    [](const testing::TestParamInfo<SettingsCase>& row) { return std::string(row.param.name); });
// clang-format on

TEST(SettingsFileStart, ReadsTheValuesAnEarlierRunSaved)
{
    const auto folder = juce::File::createTempFile("quillon-settings");
    ASSERT_TRUE(folder.createDirectory());
    const auto target = folder.getChildFile("Quillon.settings");
    ASSERT_TRUE(target.replaceWithText(earlier));
    {
        SettingsFile settings(target, options());
        EXPECT_EQ(settings.getValue("factoryPreset"), "Steady Bass");
        settings.setValue("factoryPreset", "Vocal Leveller");
    }
    EXPECT_EQ(SettingsFile(target, options()).getValue("factoryPreset"), "Vocal Leveller");
    folder.deleteRecursively();
}

} // namespace
