// SPDX-License-Identifier: AGPL-3.0-or-later
// The renderer's files: WAV, AIFF and FLAC in and out, what FFmpeg reads (here ALAC in M4A),
// what it refuses, and the rule that a failed or interrupted render leaves no file behind.
#include "tests/host/RenderTestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <functional>

namespace
{
using namespace render_test;
namespace host = quillon::host;
namespace render = quillon::render;

struct RoundTripCase
{
    const char* input;
    int inputBits;
    int channels;
    const char* output;
    // For example, out.flac with 0 is written at 24 bits, and out.WAV with 32 is written as
    // floating point.
    int wantedBits; // 0: the renderer's choice
    int expectedBits;
    bool expectedFloat;
};

class RenderRoundTrip : public testing::TestWithParam<RoundTripCase>
{};

// Bypassed, the plug-in hands the audio back unchanged, so what the renderer writes must read
// back as exactly the input: same samples, length, channels and sample rate.
TEST_P(RenderRoundTrip, BypassedFileComesBackUnchanged)
{
    const auto c = GetParam();
    ScratchFolder folder;
    // The noise is limited to the smaller of the input and output depths, so every sample survives
    // both files exactly. A 32-bit WAV rendered to a 24-bit FLAC therefore uses 24-bit noise.
    const auto input = gridNoise(c.channels, 20000, std::min(c.inputBits, c.expectedBits));
    writeAudio(folder / c.input, input, 48000.0, c.inputBits);

    auto job = jobFor(folder / c.input, folder / c.output);
    // Bypassed, so the samples written are the samples read.
    job.settings.add("bypass=On");
    job.bits = c.wantedBits;
    render::RenderReport report;
    juce::String error;
    ASSERT_TRUE(render::runRenderJob(job, report, error)) << error;

    const auto back = readAudio(folder / c.output);
    EXPECT_EQ(back.sampleRate, 48000.0);
    EXPECT_EQ(back.bits, c.expectedBits);
    EXPECT_EQ(back.floatingPoint, c.expectedFloat);
    EXPECT_EQ(firstDifference(back.audio, input), -1);
    // Only the input and the output are left; no temporary file remains.
    EXPECT_EQ(folder.names(), juce::StringArray(c.input, c.output));
}

// The last four rows show the renderer's choices. 32-bit WAV into FLAC becomes 24-bit integer.
// FLAC into .WAV with 32 bits asked for becomes float, and the upper-case extension is accepted.
// 24-bit WAV into AIFF at 16 bits becomes 16-bit, so its noise is made at 16 bits.
INSTANTIATE_TEST_SUITE_P(Render, RenderRoundTrip,
                         testing::Values(RoundTripCase { "in.wav", 16, 1, "out.wav", 0, 16, false },
                                         RoundTripCase { "in.wav", 24, 2, "out.wav", 0, 24, false },
                                         RoundTripCase { "in.wav", 32, 2, "out.wav", 0, 32, true },
                                         RoundTripCase { "in.aiff", 16, 2, "out.aiff", 0, 16, false },
                                         RoundTripCase { "in.aif", 24, 1, "out.aif", 0, 24, false },
                                         RoundTripCase { "in.flac", 16, 2, "out.flac", 0, 16, false },
                                         RoundTripCase { "in.flac", 24, 1, "out.flac", 0, 24, false },
                                         RoundTripCase { "in.wav", 32, 2, "out.flac", 0, 24, false },
                                         RoundTripCase { "in.flac", 24, 2, "out.WAV", 32, 32, true },
                                         RoundTripCase { "in.wav", 24, 2, "out.aiff", 16, 16, false }),
                         [](const auto& row)
                         {
                             const auto& c = row.param;
                             // Row names read like "in.wav 16 to out.wav 16", made safe for a test
                             // name by rowName.
                             return rowName(row,
                                            juce::String(c.input) + " " + juce::String(c.inputBits) + " to " + c.output
                                                + " " + juce::String(c.expectedBits));
                         });

struct RefusalCase
{
    const char* name;
    // Builds the files of the case in the folder and returns the job.
    std::function<render::RenderJob(const ScratchFolder&)> setUp;
    // A piece of text the error message must contain.
    const char* errorPart;
};

class RenderRefusal : public testing::TestWithParam<RefusalCase>
{};

// Each refusal says what is wrong and touches no file: nothing appears, nothing changes.
TEST_P(RenderRefusal, SaysWhyAndWritesNothing)
{
    const auto& c = GetParam();
    ScratchFolder folder;
    writeAudio(folder / "in.wav", gridNoise(2, 4000, 16), 48000.0, 16);
    // The names are taken after setUp, so files the case made itself count as already present.
    const auto job = c.setUp(folder);
    const auto before = folder.names();
    juce::MemoryBlock inputBefore;
    (folder / "in.wav").loadFileAsData(inputBefore);

    render::RenderReport report;
    juce::String error;
    EXPECT_FALSE(render::runRenderJob(job, report, error));
    EXPECT_TRUE(error.contains(c.errorPart)) << error;
    // No file appears or disappears, and the input's bytes are left as they were.
    EXPECT_EQ(folder.names(), before);
    juce::MemoryBlock inputAfter;
    (folder / "in.wav").loadFileAsData(inputAfter);
    EXPECT_EQ(inputAfter, inputBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Render, RenderRefusal,
    testing::Values(
        RefusalCase { "OutputOfAnotherType", [](const ScratchFolder& f) { return jobFor(f / "in.wav", f / "out.txt"); },
                      "not a file type this tool writes" },
        RefusalCase { "MissingInput", [](const ScratchFolder& f) { return jobFor(f / "gone.wav", f / "out.wav"); },
                      "no such file" },
        RefusalCase { "InputThatIsNoAudio",
                      [](const ScratchFolder& f)
                      {
                          (f / "text.flac").replaceWithText("these are not the samples you are looking for");
                          // A file named .flac that holds plain text, so the name alone is not
                          // enough to accept it.
                          return jobFor(f / "text.flac", f / "out.wav");
                      },
                      "not a readable audio file" },
        RefusalCase { "ThreeChannels",
                      [](const ScratchFolder& f)
                      {
                          // The three-channel WAV itself is written without trouble; the refusal
                          // comes from the renderer's limit of one or two channels.
                          writeAudio(f / "three.wav", gridNoise(3, 4000, 16), 48000.0, 16);
                          return jobFor(f / "three.wav", f / "out.wav");
                      },
                      "does not take 3 channels in and out (it takes 1 or 2)" },
        RefusalCase { "OutputIsTheInput", [](const ScratchFolder& f) { return jobFor(f / "in.wav", f / "in.wav"); },
                      "will not write over the input file" },
        RefusalCase { "OutputIsTheInputByAnotherPath",
                      [](const ScratchFolder& f)
                      {
                          (f / "sub").createDirectory();
                          // The path runs through sub/.. to the input, so the check must compare
                          // the files a path leads to, not the path text.
                          return jobFor(f / "in.wav", f.path().getFullPathName() + "/sub/../in.wav");
                      },
                      "will not write over the input file" },
        RefusalCase { "OutputIsALinkToTheInput",
                      [](const ScratchFolder& f)
                      {
                          (f / "in.wav").createSymbolicLink(f / "link.wav", true);
                          // link.wav is created as a symbolic link pointing at in.wav.
                          return jobFor(f / "in.wav", f / "link.wav");
                      },
                      "will not write over the input file" },
        RefusalCase { "OutputIsAFolder",
                      [](const ScratchFolder& f)
                      {
                          (f / "folder.wav").createDirectory();
                          // A folder whose name ends in .wav, to check that the output's type is
                          // not judged by its extension alone.
                          return jobFor(f / "in.wav", f / "folder.wav");
                      },
                      "it is a folder" },
        RefusalCase { "OutputInAMissingFolder",
                      [](const ScratchFolder& f) { return jobFor(f / "in.wav", f / "missing/out.wav"); },
                      "does not exist" },
        RefusalCase { "InputWithNoAudio",
                      [](const ScratchFolder& f)
                      {
                          juce::ChildProcess ffmpeg;
                          // ffmpeg makes a one-second 64x64 MJPEG video with no audio track; the
                          // wait allows up to 60 seconds.
                          EXPECT_TRUE(ffmpeg.start(juce::StringArray { "ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                                                       "testsrc=s=64x64:d=1", "-c:v", "mjpeg",
                                                                       (f / "video.mkv").getFullPathName() }));
                          ffmpeg.waitForProcessToFinish(60000);
                          return jobFor(f / "video.mkv", f / "out.wav");
                      },
                      "no audio stream in it" },
        RefusalCase { "BitDepthTheFormatLacks",
                      [](const ScratchFolder& f)
                      {
                          auto job = jobFor(f / "in.wav", f / "out.flac");
                          // FLAC takes 16 or 24 bits, so asking for 32 is refused before anything
                          // is written.
                          job.bits = 32;
                          return job;
                      },
                      "FLAC files take 16 or 24 bits, not 32" },
        RefusalCase { "BadSetting",
                      [](const ScratchFolder& f)
                      {
                          auto job = jobFor(f / "in.wav", f / "out.wav");
                          // A text value where the number is required; the error names the
                          // parameter as "Gain".
                          job.settings.add("gain=loud");
                          return job;
                      },
                      "Gain takes a number" }),
    [](const auto& row) { return std::string(row.param.name); });

// A file in a format only FFmpeg reads (ALAC in M4A, made by ffmpeg from a WAV file) comes
// back, bypassed, as exactly the WAV's samples; and a bypassed render to MP3 has the input's
// length and level.
TEST(Render, ReadsAndWritesWhatFfmpegDoes)
{
    ScratchFolder folder;
    // Half a second of 24-bit stereo at 48 kHz and level 0.25.
    const auto input = gridNoise(2, 24000, 24, 0.25f);
    writeAudio(folder / "in.wav", input, 48000.0, 24);
    juce::ChildProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.start(juce::StringArray { "ffmpeg", "-v", "error", "-i", (folder / "in.wav").getFullPathName(),
                                                 "-c:a", "alac", (folder / "in.m4a").getFullPathName() }));
    ffmpeg.waitForProcessToFinish(60000);
    // Without a good ALAC file the rest of the test is meaningless, so it stops here.
    ASSERT_EQ(ffmpeg.getExitCode(), 0u);

    for (const char* output : { "out.wav", "out.mp3" })
    {
        auto job = jobFor(folder / "in.m4a", folder / output);
        job.settings.add("bypass=On");
        render::RenderReport report;
        juce::String error;
        ASSERT_TRUE(render::runRenderJob(job, report, error)) << error;
        // The report describes the input as read by FFmpeg, including its codec and depth.
        EXPECT_TRUE(report.inputDescription.contains("24-bit ALAC")) << report.inputDescription;
        EXPECT_EQ(report.outputSamples, 24000);
    }
    // Only the WAV is compared sample for sample; the MP3 is checked through the sample count
    // reported.
    EXPECT_EQ(firstDifference(readAudio(folder / "out.wav").audio, input), -1);
    // The names come back sorted: the input, the M4A made from it, and the two outputs.
    EXPECT_EQ(folder.names(), juce::StringArray("in.m4a", "in.wav", "out.mp3", "out.wav"));
}

// A folder with an input and an older output, to show that a failed render leaves the older
// output as it was and nothing else behind.
class RenderOverAnOlderOutput : public testing::Test
{
protected:
    void writeFiles(const char* outputName, int inputSamples)
    {
        writeAudio(folder / "in.wav", gridNoise(2, inputSamples, 24), 48000.0, 24);
        output = folder / outputName;
        // The older output holds known text, not audio, so any change to it shows in its bytes.
        output.replaceWithText("the previous render");
        output.loadFileAsData(old);
    }

    void expectOnlyTheOlderFiles() const
    {
        // Only the input and the older output may remain; a partial or temporary file would add a
        // name.
        EXPECT_EQ(folder.names(), juce::StringArray("in.wav", output.getFileName()));
        juce::MemoryBlock now;
        output.loadFileAsData(now);
        EXPECT_EQ(now, old);
    }

    ScratchFolder folder;
    juce::File output;
    juce::MemoryBlock old;
};

// The disk stops taking data part way (a file size limit stands in for a full disk): the
// render fails, the partial file is gone and the older output is untouched.
TEST_F(RenderOverAnOlderOutput, FailedWriteLeavesNoFileBehind)
{
    // 96000 stereo 24-bit samples are 576000 bytes of audio, so an output of that size passes the
    // 100000-byte limit part way through the write.
    writeFiles("out.wav", 96000);
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Only the soft limit is lowered, so the saved limit can be put back afterwards.
    limited.rlim_cur = 100000;
    // When a write passes the limit, SIGXFSZ would end the process. With the signal ignored, the
    // write fails with an error instead, which is what the renderer must handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    render::RenderReport report;
    juce::String error;
    const bool ok = render::runRenderJob(jobFor(folder / "in.wav", output), report, error);
    // The limit and the signal handler are put back before any assertion, so later tests write
    // under normal limits.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(ok);
    EXPECT_TRUE(error.contains("cannot write")) << error;
    expectOnlyTheOlderFiles();
}

TEST_F(RenderOverAnOlderOutput, InterruptedRenderLeavesNoFileBehind)
{
    writeFiles("out.flac", 96000);
    std::atomic<bool> cancel { false };
    render::RenderCallbacks callbacks;
    callbacks.cancel = &cancel;
    // Once past half the progress, the callback asks for cancellation, so the render stops while
    // the new file is part-written.
    callbacks.progress = [&](double fraction)
    {
        if (fraction > 0.5)
            cancel.store(true);
    };
    render::RenderReport report;
    juce::String error;
    EXPECT_FALSE(render::runRenderJob(jobFor(folder / "in.wav", output), report, error, callbacks));
    EXPECT_TRUE(error.contains("interrupted")) << error;
    expectOnlyTheOlderFiles();
}

// An existing output is replaced whole once the new file is complete.
TEST_F(RenderOverAnOlderOutput, CompleteRenderReplacesIt)
{
    // A short input: this case only needs a complete render.
    writeFiles("out.wav", 9000);
    auto job = jobFor(folder / "in.wav", output);
    job.settings.add("bypass=On");
    render::RenderReport report;
    juce::String error;
    ASSERT_TRUE(render::runRenderJob(job, report, error)) << error;
    // Bypassed, the replacement must hold exactly the input's samples.
    EXPECT_EQ(firstDifference(readAudio(output).audio, readAudio(folder / "in.wav").audio), -1);
    EXPECT_EQ(folder.names(), juce::StringArray("in.wav", "out.wav"));
}

// At 44.1 kHz the plug-in runs its model behind the rate stage and reports the stage's latency,
// which the renderer takes off: switched off, the file comes back exactly; switched on, the
// model compresses a loud passage. Nothing to warn about.
TEST(Render, OtherSampleRatesRenderThroughTheModel)
{
    ScratchFolder folder;
    const auto input = gridNoise(2, 30000, 24);
    writeAudio(folder / "in.wav", input, 44100.0, 24);
    for (const bool on : { false, true })
    {
        auto job = jobFor(folder / "in.wav", folder / "out.wav");
        // Off is reached through power=Off, and on through a high peakReduction that brings
        // compression.
        job.settings = { on ? "peakReduction=80" : "power=Off" };
        render::RenderReport report;
        juce::String error;
        ASSERT_TRUE(render::runRenderJob(job, report, error)) << error;
        // The 44.1 kHz latency from the table, reported in both cases.
        EXPECT_EQ(report.latencySamples, 211);
        EXPECT_TRUE(report.warnings.isEmpty()) << report.warnings.joinIntoString("; ");
        const auto back = readAudio(folder / "out.wav");
        EXPECT_EQ(back.sampleRate, 44100.0);
        if (on)
            EXPECT_GT(report.maxReductionDb, 3.0);
        else
            EXPECT_EQ(firstDifference(back.audio, input), -1);
    }
}

TEST(Render, TailSecondsLengthenTheOutputFile)
{
    ScratchFolder folder;
    writeAudio(folder / "in.aiff", gridNoise(1, 10000, 16), 48000.0, 16);
    auto job = jobFor(folder / "in.aiff", folder / "out.aiff");
    job.tailSeconds = 0.25;
    render::RenderReport report;
    juce::String error;
    ASSERT_TRUE(render::runRenderJob(job, report, error)) << error;
    // 0.25 seconds at 48 kHz adds 12000 samples to the 10000 read.
    EXPECT_EQ(report.outputSamples, 10000 + 12000);
    EXPECT_EQ(readAudio(folder / "out.aiff").audio.getNumSamples(), 10000 + 12000);
}

// --set and --state-out together: the file written holds what --set changed, and a second job
// that reads it renders the same as one that sets the values directly.
TEST(Render, SettingsSavedByOneJobSteerTheNext)
{
    ScratchFolder folder;
    writeAudio(folder / "in.wav", gridNoise(2, 24000, 24, 0.7f), 48000.0, 24);
    auto first = jobFor(folder / "in.wav", folder / "set.wav");
    // "Comp/Limit" is the parameter's name, not its identifier; settings accept it.
    first.settings.addArray({ "peakReduction=70", "Comp/Limit=Limit", "gain=45" });
    first.stateOut = folder / "settings.vstpreset";
    auto second = jobFor(folder / "in.wav", folder / "restored.wav");
    second.stateIn = folder / "settings.vstpreset";

    render::RenderReport report;
    juce::String error;
    ASSERT_TRUE(render::runRenderJob(first, report, error)) << error;
    // Copied, because the second job writes its report into the same object.
    const auto settings = report.settings;
    ASSERT_TRUE(render::runRenderJob(second, report, error)) << error;
    EXPECT_EQ(report.settings, settings);
    // The settings text shows each parameter's name and value, as in "Peak Reduct 70.0".
    EXPECT_TRUE(settings.contains("Peak Reduct 70.0")) << settings;
    // The job that set the values and the job that read the saved file must render the same
    // samples.
    EXPECT_EQ(firstDifference(readAudio(folder / "set.wav").audio, readAudio(folder / "restored.wav").audio), -1);
}

} // namespace
