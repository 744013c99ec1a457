// SPDX-License-Identifier: AGPL-3.0-or-later
// Where a program finds the plug-in when no --plugin names one: each case lays out bundles in a
// private folder tree that stands for the whole file system, and says which one is found.
#include "tools/hostkit/BundleSearch.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using quillon::host::BundleFormat;

// The build's program folder, and its bundles relative to that folder as the build compiles them
// into the program: a copy of the program elsewhere carries the same relative paths.
const juce::String buildProgram = "src/build/tools/quillon-render";
const juce::String builtVst3 = "../../plugin/Quillon_artefacts/Release/VST3/Quillon.vst3";
const juce::String builtLv2 = "../../plugin/Quillon_artefacts/Release/LV2/Quillon.lv2";
const juce::String builtVst3Folder = "src/build/plugin/Quillon_artefacts/Release/VST3/Quillon.vst3";

struct SearchCase
{
    const char* name;
    BundleFormat format;
    juce::String programFolder;        // under the tree's root
    std::vector<juce::String> bundles; // folders that exist, under the root ("home" is $HOME)
    juce::String expected;             // the one found, under the root; empty: none
};

const SearchCase cases[] = {
    { "TheBuildsOwnBundleFirst",
      BundleFormat::vst3,
      buildProgram,
      { builtVst3Folder, "home/.vst3/Quillon.vst3", "usr/lib/vst3/Quillon.vst3" },
      builtVst3Folder },
    { "UserFolderBeforeSystem",
      BundleFormat::vst3,
      buildProgram,
      { "home/.vst3/Quillon.vst3", "usr/lib/vst3/Quillon.vst3" },
      "home/.vst3/Quillon.vst3" },
    { "ProgramCopiedOutOfItsBuildFindsTheSystemBundle",
      BundleFormat::vst3,
      "home/bin",
      { builtVst3Folder, "usr/local/lib/vst3/Quillon.vst3" },
      "usr/local/lib/vst3/Quillon.vst3" },
    { "UsrLibBeforeUsrLocalLib",
      BundleFormat::vst3,
      "usr/bin",
      { "usr/local/lib/vst3/Quillon.vst3", "usr/lib/vst3/Quillon.vst3" },
      "usr/lib/vst3/Quillon.vst3" },
    { "InstalledUnderAPrefixFindsItsOwnBundle",
      BundleFormat::vst3,
      "opt/quillon/bin",
      { "opt/quillon/lib/vst3/Quillon.vst3", "usr/lib/vst3/Quillon.vst3" },
      "opt/quillon/lib/vst3/Quillon.vst3" },
    { "UserFolderBeforeTheProgramsPrefix",
      BundleFormat::vst3,
      "opt/quillon/bin",
      { "opt/quillon/lib/vst3/Quillon.vst3", "home/.vst3/Quillon.vst3" },
      "home/.vst3/Quillon.vst3" },
    { "Lv2LooksForTheLv2Bundle",
      BundleFormat::lv2,
      "usr/bin",
      { "home/.vst3/Quillon.vst3", "usr/lib/vst3/Quillon.vst3", "usr/local/lib/lv2/Quillon.lv2" },
      "usr/local/lib/lv2/Quillon.lv2" },
    { "Lv2UserFolder",
      BundleFormat::lv2,
      "usr/bin",
      { "home/.lv2/Quillon.lv2", "usr/lib/lv2/Quillon.lv2" },
      "home/.lv2/Quillon.lv2" },
    { "OtherBundlesAreNotQuillon",
      BundleFormat::vst3,
      "usr/bin",
      { "usr/lib/vst3/Other.vst3", "home/.vst3/Quillon.lv2", "usr/lib/lv2/Quillon.lv2" },
      "" },
    { "NothingInstalled", BundleFormat::vst3, buildProgram, {}, "" },
};

class BundleSearch : public testing::TestWithParam<SearchCase>
{
protected:
    void SetUp() override { ASSERT_TRUE(root.createDirectory()); }
    void TearDown() override { root.deleteRecursively(); }

    quillon::host::BundlePlaces places(const SearchCase& c) const
    {
        return { root.getChildFile(c.programFolder), c.format == BundleFormat::lv2 ? builtLv2 : builtVst3,
                 root.getChildFile("home"), root };
    }

    const juce::File root =
        juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("quillon-bundles", "");
};

TEST_P(BundleSearch, FindsTheFirstBundleInSearchOrder)
{
    const auto& c = GetParam();
    for (const auto& bundle : c.bundles)
        ASSERT_TRUE(root.getChildFile(bundle).createDirectory());
    ASSERT_TRUE(root.getChildFile(c.programFolder).createDirectory());

    juce::String error;
    const juce::File found = quillon::host::findBundle(c.format, places(c), error);
    if (c.expected.isEmpty())
    {
        EXPECT_EQ(found, juce::File()) << found.getFullPathName();
        EXPECT_TRUE(error.isNotEmpty());
    }
    else
    {
        EXPECT_EQ(found.getFullPathName(), root.getChildFile(c.expected).getFullPathName()) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BundleSearch, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<SearchCase>& p) { return std::string(p.param.name); });

// A file that merely has a bundle's name is not a bundle.
TEST_F(BundleSearch, SkipsAFileWithTheBundlesName)
{
    ASSERT_TRUE(root.getChildFile("home/.vst3/Quillon.vst3").create());
    ASSERT_TRUE(root.getChildFile("usr/lib/vst3/Quillon.vst3").createDirectory());
    juce::String error;
    const SearchCase c { "", BundleFormat::vst3, "usr/bin", {}, "" };
    EXPECT_EQ(quillon::host::findBundle(c.format, places(c), error), root.getChildFile("usr/lib/vst3/Quillon.vst3"));
}

// When nothing is found the message names every folder looked in, so a user sees where to put
// the bundle or that --plugin is needed.
TEST_F(BundleSearch, ErrorNamesEveryPlaceLookedIn)
{
    const SearchCase c { "", BundleFormat::lv2, "opt/quillon/bin", {}, "" };
    juce::String error;
    EXPECT_EQ(quillon::host::findBundle(c.format, places(c), error), juce::File());
    for (const char* place : { "home/.lv2/Quillon.lv2", "opt/quillon/lib/lv2/Quillon.lv2", "usr/lib/lv2/Quillon.lv2",
                               "usr/local/lib/lv2/Quillon.lv2" })
        EXPECT_TRUE(error.contains(root.getChildFile(place).getFullPathName())) << place << " missing in: " << error;
}

// The whole order for an installed program; its prefix (/usr) is one of the system's folders,
// looked in once.
TEST_F(BundleSearch, InstalledProgramsSearchOrderListsEachFolderOnce)
{
    const SearchCase c { "", BundleFormat::vst3, "usr/bin", {}, "" };
    juce::StringArray expected;
    for (const char* place : { "plugin/Quillon_artefacts/Release/VST3/Quillon.vst3", "home/.vst3/Quillon.vst3",
                               "usr/lib/vst3/Quillon.vst3", "usr/local/lib/vst3/Quillon.vst3" })
        expected.add(root.getChildFile(place).getFullPathName());
    juce::StringArray listed;
    for (const auto& candidate : quillon::host::bundleCandidates(c.format, places(c)))
        listed.add(candidate.getFullPathName());
    EXPECT_EQ(listed.joinIntoString("\n"), expected.joinIntoString("\n"));
}
} // namespace
