#include "tools/quillon-level/Options.h"

#include <cmath>
#include <cstdlib>
#include <thread>

namespace quillon::level
{
namespace
{
bool readNumber(const std::string& text, double low, double high, double& value)
{
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end != nullptr && *end == '\0' && std::isfinite(value) && value >= low && value <= high;
}

bool readWhole(const std::string& text, int low, int high, int& value)
{
    double v = 0.0;
    if (!readNumber(text, low, high, v) || v != std::floor(v)
        || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = static_cast<int>(v);
    return true;
}

std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}
} // namespace

bool parseOptions(int argc, const char* const* argv, Options& o, bool& help, std::string& error)
{
    help = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg(argv[i]);
        std::string value;
        const auto next = [&]
        {
            if (i + 1 >= argc)
            {
                error = arg + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        const auto number = [&](double low, double high, double& v)
        {
            if (!next())
                return false;
            if (readNumber(value, low, high, v))
                return true;
            error = arg + " takes a number from " + std::to_string(static_cast<int>(low)) + " to "
                + std::to_string(static_cast<int>(high)) + ", not \"" + value + "\"";
            return false;
        };
        const auto whole = [&](int low, int high, int& v)
        {
            if (!next())
                return false;
            if (readWhole(value, low, high, v))
                return true;
            error = arg + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high)
                + ", not \"" + value + "\"";
            return false;
        };
        const auto levelOrNone = [&](double low, double high, std::optional<double>& v)
        {
            if (i + 1 < argc && lower(argv[i + 1]) == "none")
            {
                ++i;
                v.reset();
                return true;
            }
            double x = 0.0;
            if (!number(low, high, x))
            {
                error += " (or none)";
                return false;
            }
            v = x;
            return true;
        };

        bool ok = true;
        if (arg == "-h" || arg == "--help")
        {
            help = true;
            return true;
        }
        else if (arg == "-o" || arg == "--out")
            ok = next() && !(o.outDir = value).empty();
        else if (arg == "--plugin")
            ok = next() && !(o.bundle = value).empty();
        else if (arg == "--preset")
        {
            ok = next();
            if (ok && lower(value) == "none")
                o.preset = nullptr;
            else if (ok && (o.preset = presets::find(value)) == nullptr)
            {
                error = "no factory preset \"" + value + "\" (quillon-render --list-presets lists them)";
                return false;
            }
        }
        else if (arg == "--set")
        {
            ok = next();
            if (ok && value.find('=') == std::string::npos)
            {
                error = "--set takes ID=VALUE, not \"" + value + "\"";
                return false;
            }
            o.settings.push_back(value);
        }
        else if (arg == "--target")
            ok = levelOrNone(-70.0, 0.0, o.targetLufs);
        else if (arg == "--ceiling")
            ok = levelOrNone(-30.0, 0.0, o.ceilingDbtp);
        else if (arg == "--format")
        {
            ok = next();
            o.format = lower(value);
            if (ok && o.format != "wav" && o.format != "flac" && o.format != "mp3" && o.format != "opus")
            {
                error = "--format takes wav, flac, mp3 or opus, not \"" + value + "\"";
                return false;
            }
        }
        else if (arg == "--bitrate")
            ok = whole(8, 320, o.bitrateKbps);
        else if (arg == "--bits")
        {
            ok = whole(16, 32, o.bits);
            if (ok && o.bits != 16 && o.bits != 24 && o.bits != 32)
            {
                error = "--bits takes 16, 24 or 32, not " + value;
                return false;
            }
        }
        else if (arg == "--rate")
            ok = whole(8000, 384000, o.rate);
        else if (arg == "-j" || arg == "--jobs")
            ok = whole(1, 256, o.jobs);
        else if (arg == "--shard")
        {
            ok = next();
            const auto slash = value.find('/');
            if (!ok || slash == std::string::npos || !readWhole(value.substr(0, slash), 1, 1000000, o.shardIndex)
                || !readWhole(value.substr(slash + 1), 1, 1000000, o.shardCount) || o.shardIndex > o.shardCount)
            {
                error = "--shard takes K/N with 1 <= K <= N, not \"" + value + "\"";
                return false;
            }
        }
        else if (arg == "--force")
            o.force = true;
        else if (arg == "--no-progress")
            o.progress = false;
        else if (arg == "--report")
        {
            ok = next();
            o.reportPath = value;
            const auto ext = lower(
                value.substr(value.find_last_of('.') == std::string::npos ? value.size() : value.find_last_of('.')));
            if (ok && ext != ".csv" && ext != ".json")
            {
                error = "--report writes a .csv or a .json file, not \"" + value + "\"";
                return false;
            }
        }
        else if (arg.size() > 1 && arg[0] == '-')
        {
            error = "unknown option \"" + arg + "\"";
            return false;
        }
        else
            o.inputs.push_back(arg);
        if (!ok)
            return false;
    }
    if (o.inputs.empty())
    {
        error = "no input files or folders named";
        return false;
    }
    if (o.outDir.empty())
    {
        error = "no output folder named (--out DIR)";
        return false;
    }
    if (o.bitrateKbps != 0 && o.format != "mp3" && o.format != "opus")
    {
        error = "--bitrate is for --format mp3 or opus";
        return false;
    }
    if (o.jobs == 0)
        o.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return true;
}

std::string helpText()
{
    return R"(Usage: quillon-level [options] --out DIR INPUT...

Levels spoken word through the Quillon plug-in, then brings each file to one loudness
target with a static gain: a whole folder, at any sample rate, on every core.

Files
  INPUT               audio files and folders; folders are walked recursively, and all
                      files are taken in one sorted order (byte order of their paths).
                      Reads WAV, AIFF, FLAC, Ogg Vorbis, Ogg Opus and MP3 (.wav .wave .aif
                      .aiff .aifc .flac .ogg .oga .opus .mp3), mono or stereo. Other files
                      are skipped with a note; other channel counts are refused.
  -o, --out DIR       where the outputs go. A folder INPUT's tree is mirrored under DIR,
                      a file INPUT lands in DIR itself. DIR may not lie inside an INPUT
                      folder, and no output may be an input.
  A file whose output is already there is skipped, so a run that was stopped resumes
  where it stopped: --force writes it again. Each output is written under a hidden
  temporary name beside it and renamed only when complete, so a failure or Ctrl-C
  leaves nothing partial. (A second Ctrl-C ends the program at once and can leave a
  hidden ".NAME.quillon-part" file, which the next run writes over.) The levelled audio
  waits between the two passes in an unnamed temporary file in the output folder: it
  needs 4 bytes per sample there (about 1.4 GB per hour of 48 kHz stereo) while a file
  is being levelled.

Output format
  By default each output has its input's format, bit depth, sample rate and channels;
  a lossy input (Vorbis, Opus, MP3) is written as 24-bit FLAC.
  --format F          wav, flac, mp3 or opus for every output
  --bits N            16 or 24 (WAV, FLAC), or 32: 32-bit float WAV
  --bitrate KBPS      for mp3 (default 128, constant bit rate) and opus (default 64)
  --rate HZ           output sample rate (default: each input's own). Opus is written at
                      48000 Hz unless HZ is 8000, 12000, 16000 or 24000.

Levelling
  --plugin PATH       the Quillon .vst3 (or .lv2) bundle to load (default: the one this
                      build produced, else ~/.vst3/Quillon.vst3)
  --preset NAME       factory preset to start from (default "Spoken Word"; "none": the
                      plug-in's defaults; quillon-render --list-presets lists them)
  --set ID=VALUE      sets a parameter after the preset (repeatable), as quillon-render
                      --set takes it, e.g. --set peakReduction=60
  The plug-in models at 48000 Hz. A file at another rate is converted to 48 kHz (soxr,
  very high quality), levelled and converted back (or to --rate). The plug-in's latency
  and the converters' delays are taken off, so output sample i lines up with input
  sample i. At 48 kHz nothing is converted, and the levelled audio is quillon-render's
  with the same settings, sample for sample.

Loudness
  --target LUFS       integrated loudness to reach (default -16; -23 for EBU R128, -24
                      for ATSC A/85); "none" keeps the level the plug-in gives
  --ceiling DBTP      true-peak ceiling (default -1); "none" sets no ceiling
  After levelling, each file gets one static gain: the target minus the levelled audio's
  integrated loudness, lowered where needed so that its true peak stays at or below the
  ceiling (the report then says "ceiling"). Loudness is measured to ITU-R BS.1770-4 /
  EBU R128 (libebur128). A mono file counts as dual mono, as if played on both speakers
  of a stereo pair: a mono file reads 3 dB louder than the same signal on one channel
  of a stereo file, and as loud as that signal on both. A file whose levelled audio is
  silent (below the -70 LUFS gate) gets no gain, and the report says "silent".

Running
  -j, --jobs N        files processed at once (default: the number of cores); each job
                      has its own plug-in instance
  --shard K/N         processes only the K-th of N shares of the sorted file list (files
                      K, K+N, K+2N, ...; K from 1), so that N machines can share an archive
  --no-progress       no progress bar (it shows only on a terminal)

Report
  A table on the terminal, one row per file: integrated loudness (LUFS), loudness range
  (LU) and true peak (dBTP) in and out; the mean and the largest gain reduction of the
  plug-in (in 10 ms windows above -50 dBFS, against its gain for a quiet tone); the
  gain applied and the bound that set it (target, ceiling, silent or none). The "out"
  figures are the levelled audio's shifted by the gain, as a static gain shifts them (the
  range stays); the true peak is read 4x oversampled.
  --report FILE       also writes the report as FILE.csv or FILE.json; the JSON also holds
                      each file's short-term loudness (3 s window) in and out, and the mean
                      gain reduction, once a second
  The run ends with its throughput: audio hours, wall time, realtime factor.

Exit status: 0 when every file was done or skipped, 1 when any file failed (each failure
is named on one line, the others go on), 2 for a mistake on the command line, 130 when
interrupted.
)";
}

} // namespace quillon::level
