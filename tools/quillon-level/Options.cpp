// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/Options.h"

#include "tools/audiofile/Paths.h"
#include "tools/cli/CommandLine.h"

#include <algorithm>
#include <iostream>
#include <thread>

namespace quillon::level
{
namespace
{

using audio::lowerCase;
using cli::UsageError;

void printHelp() { std::cout << helpText(); }

// A whole number from `low` to `high` written in digits alone, or nothing.
std::optional<int> digits(const std::string& text, int low, int high)
{
    const auto v = cli::parseNumber(text);
    if (!v || text.find_first_not_of("0123456789") != std::string::npos || *v < low || *v > high)
        return std::nullopt;
    return static_cast<int>(*v);
}

// --target and --ceiling: a level from `low` to `high`, or "none" for no bound.
std::optional<double> levelOrNone(cli::Arguments& args, int low, int high)
{
    const std::string option = args.current();
    const std::string text = args.value();
    if (lowerCase(text) == "none")
        return std::nullopt;
    const auto v = cli::parseNumber(text);
    if (!v || *v < low || *v > high)
        throw UsageError(option + " takes a number from " + std::to_string(low) + " to " + std::to_string(high)
                         + " or none, not " + cli::quoted(text));
    return v;
}

// --shard K/N, with 1 <= K <= N.
void readShard(const std::string& text, ListRequest& o)
{
    const auto slash = text.find('/');
    const auto k = digits(text.substr(0, slash), 1, 1000000);
    const auto n = slash == std::string::npos ? std::nullopt : digits(text.substr(slash + 1), 1, 1000000);
    if (!k || !n || *k > *n)
        throw UsageError("--shard takes K/N with 1 <= K <= N, not " + cli::quoted(text));
    o.shardIndex = *k;
    o.shardCount = *n;
}

bool isOneOf(const std::string& option, std::initializer_list<const char*> names)
{
    return std::find(names.begin(), names.end(), option) != names.end();
}

// --serve: the files come from the page, and the delivery options give its settings at launch.
Options& serveOptions(Options& o, const std::optional<std::optional<double>>& target,
                      const std::optional<std::optional<double>>& ceiling, const std::vector<std::string>& runOnly)
{
    if (!o.files.inputs.empty())
        throw UsageError("--serve takes no input files: the page uploads them");
    if (!runOnly.empty())
        throw UsageError(runOnly.front() + " is not for --serve: the page takes the files and gives the results");
    auto& start = o.serve.start;
    if ((target && !*target) || (ceiling && !*ceiling))
        throw UsageError("with --serve, --target and --ceiling take numbers (the page's settings start from them)");
    start.spec = o.settings.delivery.spec;
    start.target = target ? *target : std::nullopt;
    start.ceiling = ceiling ? *ceiling : std::nullopt;
    start.format = o.settings.output.format;
    o.settings.output.format.clear();
    if (o.jobs == 0)
        o.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return o;
}

std::string extensionOf(const std::string& path)
{
    const auto dot = path.find_last_of('.');
    return lowerCase(dot == std::string::npos ? std::string() : path.substr(dot));
}
} // namespace

bool reportIsJson(const std::string& path) { return extensionOf(path) == ".json"; }

void applySpec(const DeliverySpec& spec, const std::optional<std::optional<double>>& target,
               const std::optional<std::optional<double>>& ceiling, Settings& s)
{
    auto& d = s.delivery;
    d.spec = &spec;
    d.target = target ? *target : std::optional<double>(spec.target);
    d.ceiling = ceiling ? *ceiling : std::optional<double>(spec.ceiling);
    auto& out = s.output;
    if (*spec.format != '\0' && out.format.empty())
    {
        out.format = spec.format;
        out.bitrateKbps = out.bitrateKbps != 0 ? out.bitrateKbps : spec.bitrateKbps;
        out.rate = out.rate != 0 ? out.rate : spec.rate;
    }
}

Settings withDelivery(const Settings& base, const DeliveryChoice& choice)
{
    Settings s = base;
    s.output.format = choice.format;
    const auto given = [](const std::optional<double>& v)
    { return v ? std::optional<std::optional<double>>(v) : std::nullopt; };
    applySpec(*choice.spec, given(choice.target), given(choice.ceiling), s);
    return s;
}

Options parseOptions(int argc, const char* const* argv)
{
    Options o;
    Settings& s = o.settings;
    auto& out = s.output;
    auto& delivery = s.delivery;
    // A spec's numbers first, whatever the order; --target and --ceiling then override them.
    std::optional<std::optional<double>> target, ceiling;
    std::vector<std::string> serveOnly, runOnly; // options that only one of the two modes takes
    cli::Arguments args(argc, argv, printHelp);
    while (args.next())
    {
        const std::string option = args.current();
        if (args.is("-o", "--out"))
        {
            if ((o.files.outDir = args.value()).empty())
                throw UsageError("--out needs a folder");
        }
        else if (args.is("--plugin"))
        {
            if ((o.bundle = args.value()).empty())
                throw UsageError("--plugin needs a bundle");
        }
        else if (args.is("--preset"))
        {
            const auto name = args.value();
            s.preset = lowerCase(name) == "none" ? nullptr : presets::find(name);
            if (s.preset == nullptr && lowerCase(name) != "none")
                throw UsageError("no factory preset " + cli::quoted(name)
                                 + "; quillon-render --list-presets lists them");
        }
        else if (args.is("--set"))
        {
            s.pluginSettings.push_back(args.value());
            cli::parseSetting(s.pluginSettings.back()); // its form now; its ID and value once the plug-in is loaded
        }
        else if (args.is("--target"))
            target = levelOrNone(args, lowestTarget, 0);
        else if (args.is("--ceiling"))
            ceiling = levelOrNone(args, lowestCeiling, 0);
        else if (args.is("--spec"))
        {
            const auto name = args.value();
            delivery.spec = findSpec(lowerCase(name));
            if (delivery.spec == nullptr)
                throw UsageError("--spec takes " + specNames() + ", not " + cli::quoted(name));
        }
        else if (args.is("--max-limiting"))
            delivery.maxLimitingDb = args.number(0.0, 24.0);
        else if (args.is("--analyze"))
            s.analyzeOnly = true;
        else if (args.is("--even-voices") || args.is("--no-even-voices"))
            s.evenVoices = args.is("--even-voices");
        else if (args.is("--multitrack"))
            o.multitrack = true;
        else if (args.is("--stems"))
            s.stems = true;
        else if (args.is("--align"))
            s.align = true;
        else if (args.is("--music"))
        {
            if ((o.musicPattern = args.value()).empty())
                throw UsageError("--music needs a pattern");
        }
        else if (args.is("--idle-depth"))
            s.conversation.idle.depthDb = args.number(0.0, 60.0);
        else if (args.is("--format"))
        {
            const auto format = args.value();
            out.format = lowerCase(format);
            if (!audio::isOutputFormat(out.format))
                throw UsageError(std::string("--format takes ") + audio::outputFormats() + ", not "
                                 + cli::quoted(format));
        }
        else if (args.is("--bitrate"))
            out.bitrateKbps = static_cast<int>(args.whole(8, 320));
        else if (args.is("--bits"))
        {
            out.bits = static_cast<int>(args.whole(16, 32));
            if (out.bits != 16 && out.bits != 24 && out.bits != 32)
                throw UsageError("--bits takes 16, 24 or 32, not " + std::to_string(out.bits));
        }
        else if (args.is("--rate"))
            out.rate = static_cast<int>(args.whole(8000, 384000));
        else if (args.is("--stream"))
            s.read.stream = static_cast<int>(args.whole(0, 1000));
        else if (args.is("--downmix"))
            s.read.downmix = true;
        else if (args.is("--strip-metadata"))
            s.keepMetadata = false;
        else if (args.is("--audio-only"))
            out.audioOnly = true;
        else if (args.is("-j", "--jobs"))
            o.jobs = static_cast<int>(args.whole(1, 256));
        else if (args.is("--shard"))
            readShard(args.value(), o.files);
        else if (args.is("--force"))
            s.overwrite = true;
        else if (args.is("--no-progress"))
            o.progress = false;
        else if (args.is("--report"))
        {
            o.reportPath = args.value();
            const auto extension = extensionOf(o.reportPath);
            if (extension != ".csv" && extension != ".json")
                throw UsageError("--report writes a .csv or a .json file, not " + cli::quoted(o.reportPath));
        }
        else if (args.is("--serve"))
            o.serve.enabled = true;
        else if (args.is("--port"))
            o.serve.port = static_cast<int>(args.whole(1, 65535));
        else if (args.is("--no-browser"))
            o.serve.openBrowser = false;
        else if (args.is("--max-upload-gb"))
            o.serve.maxUploadGb = args.number(0.001, 100000.0);
        else if (args.is("--max-disk-gb"))
            o.serve.maxDiskGb = args.number(0.001, 100000.0);
        else if (args.isOption())
            args.unknownOption();
        else
            o.files.inputs.push_back(args.current());
        if (isOneOf(option, { "--port", "--no-browser", "--max-upload-gb", "--max-disk-gb" }))
            serveOnly.push_back(option);
        if (isOneOf(option,
                    { "-o", "--out", "--shard", "--report", "--analyze", "--multitrack", "--stems", "--music" }))
            runOnly.push_back(option);
    }
    if (o.serve.enabled)
        return serveOptions(o, target, ceiling, runOnly);
    if (!serveOnly.empty())
        throw UsageError(serveOnly.front() + " is for --serve");
    if (o.files.inputs.empty())
        throw UsageError("no input files or folders named");
    if (!o.multitrack && (s.stems || s.align || !o.musicPattern.empty()))
        throw UsageError("--stems, --align and --music are for --multitrack");
    if (o.multitrack && s.evenVoices)
        throw UsageError("--even-voices levels files one by one; a conversation's tracks are not evened yet");
    if (o.files.outDir.empty() && !s.analyzeOnly)
        throw UsageError("no output folder named (--out DIR)");
    applySpec(delivery.spec == nullptr ? deliverySpecs[0] : *delivery.spec, target, ceiling, s);
    if (out.bitrateKbps != 0 && out.format != "mp3" && out.format != "opus" && out.format != "vorbis"
        && out.format != "aac" && out.format != "same")
        throw UsageError("--bitrate is for --format mp3, opus, vorbis, aac or same");
    s.series = reportIsJson(o.reportPath);
    o.files.nothingWritten = s.analyzeOnly;
    if (o.jobs == 0)
        o.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return o;
}

std::string helpText()
{
    return R"(Usage: quillon-level [options] --out DIR INPUT...
       quillon-level --multitrack [options] --out DIR FOLDER...
       quillon-level --analyze [options] INPUT...
       quillon-level --serve [--port N] [--no-browser] [options]

Levels spoken word through the Quillon plug-in, then brings each file to one loudness
target with a static gain: a whole folder, at any sample rate, on every core.

Files
  INPUT               audio and video files and folders; folders are walked recursively,
                      and all files are taken in one sorted order (byte order of their
                      paths). Reads what FFmpeg reads: WAV, AIFF, FLAC, MP3, Ogg Vorbis,
                      Opus, AAC and ALAC in M4A, WMA, the audio of MP4, MOV, MKV and WebM
                      video, and more (.wav .wave .aif .aiff .aifc .flac .mp3 .ogg .oga
                      .opus .m4a .m4b .mp4 .m4v .mov .mkv .mka .webm .wma .caf .aac .ac3
                      .wv .mp2 .ape .tta .amr .3gp .w64 .spx), mono or stereo. Other files
                      are skipped with a note.
  --stream N          levels the file's stream N (as ffprobe numbers them) instead of its
                      first audio stream
  --downmix           mixes more than two channels (5.1, a multi-track file) to stereo;
                      without it such a file is refused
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

Conversations (one track per person)
  --multitrack        each FOLDER holds the tracks of one conversation (its audio files,
                      all started at the same moment; their lengths, rates and channels may
                      differ), mixed to DIR/<folder name>.<ext>: the extension, format and
                      rate by the rules below for its first track in sorted order, whose
                      tags and cover art it takes. Each speech track goes through its own
                      plug-in instance; each person is brought to one common speech level;
                      each microphone is lowered while its person is idle, opening before a
                      turn's first syllable; music beds are ducked under speech; the sum
                      meets the target under the ceiling, as a file does. A single track is
                      levelled as a file alone; a track with no speech is left out, with a
                      note; an unreadable track fails its episode, and the others go on.
  --stems             also writes each processed track, lined up with the mix, into
                      DIR/<folder name>/
  --music PATTERN     the tracks whose file names match PATTERN (a shell pattern, e.g.
                      "music*") are music beds: not levelled, ducked 12 dB under speech
  --align             finds how late each track started against the first, from the other
                      voices' bleed (cross-correlation), and corrects it; the report gives
                      each offset. Without it the tracks start together.
  --idle-depth DB     how far an idle microphone comes down (default 15; 0: not at all)
  The report gives a row per episode (its mix) and a line per track under it: its loudness
  in, the level change it got, and how far it was lowered while idle; the JSON also holds
  who spoke, second by second.

Output format
  By default a WAV, AIFF or FLAC input keeps its format, bit depth, sample rate and
  channels; a video (MP4, MOV, MKV, WebM) keeps its container, its audio codec and bit
  rate, and its video stream, copied untouched; everything else (MP3, AAC, Opus, Vorbis,
  ALAC, WMA, ...) is written as 24-bit FLAC, so no second lossy generation is made unless
  asked for.
  --format F          for every output: wav, flac, mp3, opus, vorbis (Ogg), aac (M4A), or
                      same: each input's own format, codec and bit rate. A format other
                      than same writes a video's audio alone.
  --audio-only        a video's audio alone, as FLAC (or --format)
  --bits N            16 or 24 (WAV, AIFF, FLAC), or 32: 32-bit float WAV
  --bitrate KBPS      for mp3 (default 128, constant bit rate), opus (default 64), vorbis
                      and aac (default 128), and same (default: the input's)
  --rate HZ           output sample rate (default: each input's own). Opus is written at
                      48000 Hz unless HZ is 8000, 12000, 16000 or 24000.
  --strip-metadata    writes no tags, cover art or chapters. Without it they carry over in
                      the output format's own tag system (ID3v2, Vorbis comments, MP4
                      atoms, RIFF INFO), as far as it holds them; tags that describe the
                      old file (encoder, gapless padding, ReplayGain and R128 gains) do not.

Levelling
  --plugin PATH       the Quillon .vst3 (or .lv2) bundle to load (default: the first
                      Quillon.vst3 found in: the build this program came from, the
                      user's ~/.vst3, PREFIX/lib/vst3 for a program in PREFIX/bin,
                      /usr/lib/vst3, then /usr/local/lib/vst3); the run names the
                      bundle it loaded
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
  --spec NAME         the delivery spec, target and ceiling in one (default podcast):
                        podcast     -16 LUFS, -1 dBTP (podcast apps)
                        streaming   -14 LUFS, -1 dBTP (music and video platforms)
                        ebu-r128    -23 LUFS, -1 dBTP (EBU R128 broadcast)
                        atsc-a85    -24 LKFS, -2 dBTP (ATSC A/85 broadcast)
                        audiobook   -20 dB RMS (-23 to -18), peaks at or below -3 dBFS,
                                    noise floor at or below -60 dB; written as 192 kbps
                                    constant-rate MP3 at 44.1 kHz unless --format,
                                    --bitrate or --rate say otherwise
  --target LUFS       the spec's target instead (-70 to 0; dB RMS under audiobook);
                      "none" keeps the level the plug-in gives
  --ceiling DBTP      the spec's true-peak ceiling instead (-30 to 0); "none": no ceiling
  --max-limiting DB   the most the limiter may take off the peaks (default 6)
  --even-voices       reads the file once before levelling it, finds where a voice
                      speaks, and brings each phrase to the main voice's speech level
                      before the plug-in (raising by 24 dB at most, cutting by 12), the
                      gain moving only in the pauses; after the plug-in, each pause is
                      held at the gain of the speech around it, so the room is not lifted
                      (--no-even-voices: off, the default for now)
  --analyze           reads the files and prints the report that levelling them would
                      give, writing nothing (no --out needed)
  After levelling, each file gets one gain: the target minus its loudness. Where that
  puts its peaks over the ceiling, a true-peak limiter (4x oversampled, looking ahead)
  holds them there, the last stage before the encoder; since that takes a little
  loudness, the gain is measured again through the limiter and corrected until the file
  reads the target within 0.05 LU. If the target would take more limiting than
  --max-limiting, the gain stops there, the report says "ceiling" and a note says the
  target was not met (the exit status stays 0). Where nothing passes the ceiling, the
  limiter changes nothing, and output sample i still lines up with input sample i.
  A lossy output (MP3, AAC, Opus, Vorbis) is decoded and measured as delivered: if it
  reads more than 0.1 LU off the target or peaks over the ceiling, the gain and the
  limiter's ceiling are corrected and it is encoded again, three encodings at most.
  Loudness is measured to ITU-R BS.1770-4 / EBU R128 (libebur128's figures). A mono file
  counts as dual mono, as if played on both speakers of a stereo pair: a mono file reads
  3 dB louder than the same signal on one channel of a stereo file, and as loud as that
  signal on both. A file whose levelled audio is silent (below the -70 LUFS gate) gets
  no gain, and the report says "silent".

Running
  -j, --jobs N        files processed at once (default: the number of cores); each job
                      has its own plug-in instance
  --shard K/N         processes only the K-th of N shares of the sorted file list (files
                      K, K+N, K+2N, ...; K from 1), so that N machines can share an archive
  --no-progress       no progress bar (it shows only on a terminal)
  -h, --help          this text

The page
  --serve             instead of levelling the files named, serves a page on this machine
                      alone (127.0.0.1 and ::1) where files are dropped, levelled and
                      downloaded, with their report and curves. It prints the page's
                      address, which carries a key made for this run, and opens it in the
                      desktop's browser. The options above set the levelling; --spec,
                      --target, --ceiling and --format give the page's settings at the
                      start. Uploads and outputs live in a private temporary folder
                      (under $TMPDIR) that Ctrl-C removes. Not with input files, --out,
                      --shard, --report or --analyze.
  --port N            the port to listen on (default: any free one)
  --no-browser        prints the address without opening a browser
  --max-upload-gb GB  the largest file one upload may be (default 8)
  --max-disk-gb GB    the most the uploads and outputs may take together (default 50);
                      they never take the temporary folder's disk closer than 1 GB to full

Report
  A table on the terminal, one row per file: integrated loudness (LUFS), loudness range
  (LU) and true peak (dBTP) in and out; the loudest momentary (400 ms) and short-term
  (3 s) loudness out; the mean and the largest gain reduction of the plug-in and of the
  limiter (in 10 ms windows above -50 dBFS; the plug-in's against its gain for a quiet
  tone); the gain applied and what set it (target, ceiling: the limiting's cap,
  silent, or none). The "out" figures are read from what is delivered: the samples that
  go to the encoder, or for a lossy output the file decoded again. Notes under a row say
  what else happened (a lossy file encoded again, a target not met). Under the
  audiobook spec a line gives the RMS level, sample peak and noise floor (the quietest
  500 ms), and whether they meet the store's rules. The true peak is read 4x
  oversampled.
  --report FILE       also writes the report as FILE.csv or FILE.json; the JSON also holds
                      each file's short-term loudness (3 s window) in and out, the mean
                      gain reduction of the plug-in and the largest of the limiter, once a
                      second
  The run ends with its throughput: audio hours, wall time, realtime factor.

Exit status: 0 when every file was done or skipped (a target not met included), 1 when any file failed (each failure
is named on one line, the others go on) or the plug-in could not be found, loaded or set,
2 for a mistake on the command line (one line names it), 130 when interrupted. With --serve:
0 once stopped (Ctrl-C, SIGTERM, or its terminal closed), 1 when it cannot start (the plug-in,
the port, the temporary folder).
)";
}

} // namespace quillon::level
