// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/Options.h"

#include "tools/audiofile/Paths.h"
#include "tools/cli/CommandLine.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

namespace quillon::level
{
namespace
{

using audio::lowerCase;
using cli::UsageError;

// Handed to cli::Arguments in parseOptions as its help callback. It prints exactly what helpText
// returns, which already ends in a newline.
void printHelp() { std::cout << helpText(); }

// A whole number from `low` to `high` written in digits alone, or nothing.
std::optional<int> digits(const std::string& text, int low, int high)
{
    // parseNumber alone is not enough here. The digits-only test refuses signs, decimal points and
    // spaces, so "+3", "-1", "2.0" and " 4" give nothing even where parseNumber reads them. For
    // example, "7" with the range 1 to 1000000 gives 7, while "0" falls below `low` and gives
    // nothing.
    const auto v = cli::parseNumber(text);
    if (!v || text.find_first_not_of("0123456789") != std::string::npos || *v < low || *v > high)
        return std::nullopt;
    // The value lies between two ints, so the cast cannot leave the int range.
    return static_cast<int>(*v);
}

// --target and --ceiling: a level from `low` to `high`, or "none" for no bound.
std::optional<double> levelOrNone(cli::Arguments& args, int low, int high)
{
    // The option's name is kept as it was typed, so that the message names --target or --ceiling,
    // whichever called this.
    const std::string option = args.current();
    const std::string text = args.value();
    // "none" in any case (None, NONE) gives an empty optional. The caller stores it in an outer
    // optional, which keeps "given as none" apart from "not given".
    if (lowerCase(text) == "none")
        return std::nullopt;
    const auto v = cli::parseNumber(text);
    // Both ends of the range count. With `high` 0, "-16" gives -16, while "1" or "loud" is refused
    // with the range in the message.
    if (!v || *v < low || *v > high)
        throw UsageError(option + " takes a number from " + std::to_string(low) + " to " + std::to_string(high)
                         + " or none, not " + cli::quoted(text));
    return v;
}

// --shard K/N, with 1 <= K <= N.
void readShard(const std::string& text, ListRequest& o)
{
    // With no slash, substr(0, npos) takes the whole text and `n` stays empty, so "3" is refused.
    // "2/5" gives K=2 and N=5, and "6/5" is refused because K > N. In "2/5/7" the second part
    // "5/7" holds a slash, which digits refuses.
    const auto slash = text.find('/');
    const auto k = digits(text.substr(0, slash), 1, 1000000);
    const auto n = slash == std::string::npos ? std::nullopt : digits(text.substr(slash + 1), 1, 1000000);
    if (!k || !n || *k > *n)
        throw UsageError("--shard takes K/N with 1 <= K <= N, not " + cli::quoted(text));
    // K is kept 1-based, as typed. The help text describes the share as files K, K+N, K+2N, ...
    o.shardIndex = *k;
    o.shardCount = *n;
}

std::string extensionOf(const std::string& path)
{
    // The last dot anywhere in the path counts, even one in a folder name. So "dir.v2/report"
    // gives ".v2/report", and --report refuses it. The result is lowercased, so "R.JSON" gives
    // ".json". A path with no dot gives "".
    const auto dot = path.find_last_of('.');
    return lowerCase(dot == std::string::npos ? std::string() : path.substr(dot));
}

bool takesBitrate(const std::string& format)
{
    // The format name is looked up in the output format table, compared exactly as stored
    // (--format lowercases it first). A name not in the table gives false.
    for (const auto& f : audio::outputFormatNames())
        if (format == f.format)
            return f.takesBitrate;
    return false;
}

// Which way of running takes an option: one run over the files named, the page (--serve), or
// both. The page takes the levelling options; what it does not take is refused, never ignored.
enum class Mode
{
    // Taken both by a run over named files and by --serve. refuseOthers never refuses it.
    both,
    run,      // the files and the run's own output: the page takes and gives the files itself
    episodes, // how a folder is mixed: the page mixes its episodes without these
    // Only for --serve. refuseOthers refuses it in a run.
    serve
};

// What the options read so far hold: a spec's numbers come first whatever the order, and
// --target and --ceiling then override them, so those two wait here until the end.
struct Reading
{
    // The options being built. forServe or forRun finishes them and returns a copy.
    Options o;
    // The outer optional tells whether the option was given at all, and the inner one holds its
    // number or is empty for "none". So `--target none` leaves `target` set but holding nothing,
    // while no --target leaves `target` itself empty.
    std::optional<std::optional<double>> target, ceiling;
};

// One option: its names, the modes that take it, and how its value is read.
struct Rule
{
    // The name matched against the argument, in any of the spellings args.is accepts.
    const char* name;
    // ruleFor checks the first character so that an empty alias is never matched.
    const char* alias; // "": none
    Mode mode;
    // Called once the option has matched. It takes its own value from `args`, if it has one, and
    // throws UsageError when the value is refused.
    void (*read)(cli::Arguments& args, Reading& r);
};

using Args = cli::Arguments;

// Every option quillon-level takes and the mode that takes it: the one list of both.
// clang-format off
const Rule rules[] = {
    { "-o", "--out", Mode::run, [](Args& args, Reading& r) {
        // The value is stored first and then tested, so an empty folder name is refused rather
        // than kept.
        if ((r.o.files.outDir = args.value()).empty())
            throw UsageError("--out needs a folder");
    } },
    { "--plugin", "", Mode::both, [](Args& args, Reading& r) {
        if ((r.o.bundle = args.value()).empty())
            throw UsageError("--plugin needs a bundle");
    } },
    { "--preset", "", Mode::both, [](Args& args, Reading& r) {
        const auto name = args.value();
        auto& preset = r.o.settings.preset;
        // "none" in any case leaves the preset null, which means the plug-in's defaults. Any other
        // name goes to presets::find as typed.
        preset = lowerCase(name) == "none" ? nullptr : presets::find(name);
        // A null result for a name other than "none" means the find failed.
        if (preset == nullptr && lowerCase(name) != "none")
            throw UsageError("no factory preset " + cli::quoted(name) + "; quillon-render --list-presets lists them");
    } },
    { "--set", "", Mode::both, [](Args& args, Reading& r) {
        auto& settings = r.o.settings.pluginSettings;
        // Each --set is added to the end, so settings are kept in the order given and a later one
        // for the same parameter comes after an earlier one.
        settings.push_back(args.value());
        cli::parseSetting(settings.back()); // its form now; its ID and value once the plug-in is loaded
    } },
    { "--target", "", Mode::both, [](Args& args, Reading& r) { r.target = levelOrNone(args, lowestTarget, 0); } },
    { "--ceiling", "", Mode::both, [](Args& args, Reading& r) { r.ceiling = levelOrNone(args, lowestCeiling, 0); } },
    { "--spec", "", Mode::both, [](Args& args, Reading& r) {
        const auto name = args.value();
        auto& spec = r.o.settings.delivery.spec;
        // The name is lowercased before the lookup, and a null result refuses it with the list of
        // spec names.
        if ((spec = findSpec(lowerCase(name))) == nullptr)
            throw UsageError("--spec takes " + specNames() + ", not " + cli::quoted(name));
    } },
    { "--max-limiting", "", Mode::both, [](Args& args, Reading& r) {
        // args.number bounds the value to 0 to 24 dB.
        r.o.settings.delivery.maxLimitingDb = args.number(0.0, 24.0);
    } },
    { "--analyze", "", Mode::run, [](Args&, Reading& r) { r.o.settings.analyzeOnly = true; } },
    { "--even-voices", "", Mode::both, [](Args&, Reading& r) { r.o.settings.evenVoices = true; } },
    { "--no-even-voices", "", Mode::both, [](Args&, Reading& r) { r.o.settings.evenVoices = false; } },
    { "--multitrack", "", Mode::run, [](Args&, Reading& r) { r.o.multitrack = true; } },
    { "--stems", "", Mode::episodes, [](Args&, Reading& r) { r.o.settings.stems = true; } },
    { "--align", "", Mode::episodes, [](Args&, Reading& r) { r.o.settings.align = true; } },
    { "--music", "", Mode::episodes, [](Args& args, Reading& r) {
        // Like --out, the value is stored and then tested, so an empty pattern is refused.
        if ((r.o.musicPattern = args.value()).empty())
            throw UsageError("--music needs a pattern");
    } },
    { "--idle-depth", "", Mode::both, [](Args& args, Reading& r) {
        // args.number bounds the value to 0 to 60 dB; the help text gives 0 as "not at all".
        r.o.settings.conversation.idle.depthDb = args.number(0.0, 60.0);
    } },
    { "--format", "", Mode::both, [](Args& args, Reading& r) {
        const auto format = args.value();
        auto& out = r.o.settings.output;
        // The format is stored lowercased before the check, so "FLAC" is tested as "flac". The
        // message quotes it as typed.
        out.format = lowerCase(format);
        if (!audio::isOutputFormat(out.format))
            throw UsageError("--format takes " + audio::outputFormats() + ", not " + cli::quoted(format));
    } },
    { "--bitrate", "", Mode::both, [](Args& args, Reading& r) {
        // Only the range is checked here. Whether the format takes a bit rate is checked in
        // forRun, once every option has been read, since --format may come after --bitrate.
        r.o.settings.output.bitrateKbps = static_cast<int>(args.whole(8, 320));
    } },
    { "--bits", "", Mode::both, [](Args& args, Reading& r) {
        auto& bits = r.o.settings.output.bits;
        // whole admits 17 to 31 as well, so this second test narrows the choice to the three
        // depths. --bits 20 passes the range and is refused here.
        bits = static_cast<int>(args.whole(16, 32));
        if (bits != 16 && bits != 24 && bits != 32)
            throw UsageError("--bits takes 16, 24 or 32, not " + std::to_string(bits));
    } },
    { "--rate", "", Mode::both, [](Args& args, Reading& r) {
        // Bounded 8000 to 384000 Hz.
        r.o.settings.output.rate = static_cast<int>(args.whole(8000, 384000));
    } },
    { "--stream", "", Mode::both, [](Args& args, Reading& r) {
        // Bounded 0 to 1000.
        r.o.settings.read.stream = static_cast<int>(args.whole(0, 1000));
    } },
    { "--downmix", "", Mode::both, [](Args&, Reading& r) { r.o.settings.read.downmix = true; } },
    { "--strip-metadata", "", Mode::both, [](Args&, Reading& r) { r.o.settings.keepMetadata = false; } },
    { "--audio-only", "", Mode::both, [](Args&, Reading& r) { r.o.settings.output.audioOnly = true; } },
    { "-j", "--jobs", Mode::both, [](Args& args, Reading& r) { r.o.jobs = static_cast<int>(args.whole(1, 256)); } },
    { "--shard", "", Mode::run, [](Args& args, Reading& r) { readShard(args.value(), r.o.files); } },
    { "--force", "", Mode::run, [](Args&, Reading& r) { r.o.settings.overwrite = true; } },
    { "--no-progress", "", Mode::run, [](Args&, Reading& r) { r.o.progress = false; } },
    { "--report", "", Mode::run, [](Args& args, Reading& r) {
        // The path is stored before the check, so the message can quote it. An empty path has no
        // extension and is refused too.
        r.o.reportPath = args.value();
        // The extension is lowercased, so "out.JSON" is taken as .json.
        const auto extension = extensionOf(r.o.reportPath);
        if (extension != ".csv" && extension != ".json")
            throw UsageError("--report writes a .csv or a .json file, not " + cli::quoted(r.o.reportPath));
    } },
    { "--serve", "", Mode::both, [](Args&, Reading& r) { r.o.serve.enabled = true; } },
    { "--port", "", Mode::serve, [](Args& args, Reading& r) { r.o.serve.port = static_cast<int>(args.whole(1, 65535)); } },
    { "--no-browser", "", Mode::serve, [](Args&, Reading& r) { r.o.serve.openBrowser = false; } },
    { "--max-upload-gb", "", Mode::serve, [](Args& args, Reading& r) {
        // Bounded 0.001 to 100000 GB, so a zero limit cannot be given.
        r.o.serve.maxUploadGb = args.number(0.001, 100000.0);
    } },
    { "--max-disk-gb", "", Mode::serve, [](Args& args, Reading& r) {
        // Bounded like --max-upload-gb.
        r.o.serve.maxDiskGb = args.number(0.001, 100000.0);
    } },
};
// clang-format on

const Rule* ruleFor(const Args& args)
{
    // The table is scanned in order and the first rule whose name or alias matches is returned.
    // When nothing matches, parseOptions decides between an unknown option and an input.
    for (const auto& rule : rules)
        if (args.is(rule.name) || (*rule.alias != '\0' && args.is(rule.alias)))
            return &rule;
    return nullptr;
}

// The first option given that the mode does not take, refused in words that say why.
void refuseOthers(const std::vector<std::pair<std::string, Mode>>& given, bool serving)
{
    // The options are checked in the order typed, and the first one that does not fit throws,
    // naming the option as it was spelled. For example, `--serve -o x` stops with "-o is not for
    // --serve". Mode::both never matches any of the three tests.
    for (const auto& [option, mode] : given)
    {
        if (serving && mode == Mode::run)
            throw UsageError(option + " is not for --serve: the page takes the files and gives the results");
        if (serving && mode == Mode::episodes)
            throw UsageError(option
                             + " is not for --serve: the page mixes its episodes without --stems, --music "
                               "or --align");
        if (!serving && mode == Mode::serve)
            throw UsageError(option + " is for --serve");
    }
}

int jobsOrCores(int jobs)
{
    // A jobs value of 0 means the number of cores. hardware_concurrency may itself return 0, and
    // std::max with 1u then gives one job. With 8 cores reported, this gives 8.
    return jobs != 0 ? jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// --serve: the files come from the page, and the delivery options give its settings at launch.
Options forServe(Reading& r)
{
    // A reference into the reading. The caller gets a copy of the finished Options.
    auto& o = r.o;
    if (!o.files.inputs.empty())
        throw UsageError("--serve takes no input files: the page uploads them");
    // A --target or --ceiling given as "none" is refused here, since the page's settings start
    // from a number. Left out altogether, they are accepted.
    if ((r.target && !*r.target) || (r.ceiling && !*r.ceiling))
        throw UsageError("with --serve, --target and --ceiling take numbers (the page's settings start from them)");
    // The launch settings for the page are copied from what was read: spec, target, ceiling,
    // format and voice evening.
    auto& start = o.serve.start;
    start.spec = o.settings.delivery.spec;
    // The outer optional is unwrapped. A target not given, like a spec's default, reaches the page
    // as empty.
    start.target = r.target ? *r.target : std::nullopt;
    start.ceiling = r.ceiling ? *r.ceiling : std::nullopt;
    start.format = o.settings.output.format;
    start.evenVoices = o.settings.evenVoices;
    o.settings.output.format.clear();
    o.jobs = jobsOrCores(o.jobs);
    return o;
}

// One run over the files named: what it needs, and its delivery settled.
Options forRun(Reading& r)
{
    // Unlike forServe, this path requires inputs and settles the delivery from the spec.
    auto& o = r.o;
    auto& s = o.settings;
    if (o.files.inputs.empty())
        throw UsageError("no input files or folders named");
    // These three are Mode::episodes, which refuseOthers already stopped under --serve. Here they
    // also need --multitrack.
    if (!o.multitrack && (s.stems || s.align || !o.musicPattern.empty()))
        throw UsageError("--stems, --align and --music are for --multitrack");
    // An output folder is needed only when files are written. --analyze runs without one.
    if (o.files.outDir.empty() && !s.analyzeOnly)
        throw UsageError("no output folder named (--out DIR)");
    // With no --spec, the first entry of deliverySpecs is used. The two double optionals go in as
    // read, so applySpec can tell "not given" (keep the spec's value) from "none".
    applySpec(s.delivery.spec == nullptr ? deliverySpecs[0] : *s.delivery.spec, r.target, r.ceiling, s);
    // This runs after applySpec, so it tests the format held in settings once the spec has been
    // applied. A bit rate of 0 means none was given and is never refused.
    if (s.output.bitrateKbps != 0 && !takesBitrate(s.output.format))
        throw UsageError("--bitrate is for --format "
                         + audio::formatsListed([](const audio::FormatName& f) { return f.takesBitrate; }));
    // This is true only for a report path ending in .json, so no --report, or a .csv one, leaves
    // it false.
    s.series = reportIsJson(o.reportPath);
    // An --analyze run marks the file list as writing nothing.
    o.files.nothingWritten = s.analyzeOnly;
    o.jobs = jobsOrCores(o.jobs);
    return o;
}
} // namespace

// The test ignores case. An empty path has no extension, so it gives false.
bool reportIsJson(const std::string& path) { return extensionOf(path) == ".json"; }

Options parseOptions(int argc, const char* const* argv)
{
    // Options are read in one pass and checked only afterwards, since --serve can appear anywhere
    // on the line.
    Reading r;
    std::vector<std::pair<std::string, Mode>> given;
    Args args(argc, argv, printHelp);
    // A known option is matched by the table before isOption is asked, so only an unmatched option
    // reaches unknownOption. Anything that is not an option becomes an input, in the order given.
    while (args.next())
        if (const Rule* rule = ruleFor(args))
        {
            // Each option is recorded as typed, with its mode. refuseOthers uses this list once
            // the mode is known.
            given.emplace_back(args.current(), rule->mode);
            rule->read(args, r);
        }
        else if (args.isOption())
            args.unknownOption();
        else
            r.o.files.inputs.push_back(args.current());
    refuseOthers(given, r.o.serve.enabled);
    // forServe and forRun each check what only their mode needs.
    return r.o.serve.enabled ? forServe(r) : forRun(r);
}

namespace
{
// Text in the help's column: each line after the first indented by `indent`.
std::string wrapped(const std::string& text, size_t indent)
{
    // The total width of a help line, counting the indent.
    constexpr size_t width = 92;
    std::string out, line;
    std::istringstream words(text);
    for (std::string word; words >> word;)
    {
        // A line breaks when the next word, a space and the indent would pass the width. For
        // example, with indent 22, a 60-character line and a 12-character word, 22 + 60 + 1 + 12 =
        // 95 > 92, so the word starts a new line. The first word of a line is always placed,
        // however long it is.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width)
        {
            // Every line after the first starts with `indent` spaces. The first has none, since
            // the caller prints it after the option's label.
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The result always ends in a newline, and empty text gives "\n" alone.
    return out + line + "\n";
}

// The spec table's names and purposes, as --spec lists them.
std::string specLines()
{
    // Each spec name gets 12 characters (36 − 24). resize pads a shorter name with spaces and cuts
    // a longer one to 12.
    constexpr size_t nameColumn = 24, purposeColumn = 36;
    std::string lines;
    for (const auto& spec : deliverySpecs)
    {
        std::string name = spec.name;
        name.resize(purposeColumn - nameColumn, ' ');
        // Each spec line starts with 24 spaces, then the padded name, then its purpose wrapped
        // with continuation lines indented to column 36.
        lines += std::string(nameColumn, ' ') + name + wrapped(spec.purpose, purposeColumn);
    }
    return lines;
}

// --serve, and the options of a run that it refuses, from the table of options.
std::string serveLines()
{
    // The list is built from the same table refuseOthers checks, so the help names exactly the
    // options --serve refuses.
    std::vector<std::string> refused;
    for (const auto& rule : rules)
        if (rule.mode == Mode::run || rule.mode == Mode::episodes)
            refused.push_back(*rule.alias != '\0' ? rule.alias : rule.name);
    // The label is padded to 22 columns, which matches the indent passed to wrapped, so
    // continuation lines fall under the text.
    return "  --serve             "
        + wrapped("instead of levelling the files named, serves a page on this machine alone (127.0.0.1 and ::1) "
                  "where files are dropped, levelled and downloaded, with their report and curves. It prints the "
                  "page's address, which carries a key made for this run, and opens it in the desktop's browser. "
                  "The options above set the levelling; --spec, --target, --ceiling, --format and --no-even-voices "
                  "give the page's settings at the start. Uploads and outputs live in a private temporary folder "
                  "(under $TMPDIR) that Ctrl-C removes. Not with input files, nor with "
                      + cli::oneOf(refused) + ".",
                  22);
}

std::string formatLines()
{
    // The label is padded to 22 columns like --serve's, and the format list comes from
    // audio::outputFormats, so it follows the format table.
    return "  --format F          "
        + wrapped("for every output: " + audio::outputFormats()
                      + ", where same is each input's own format, codec and bit rate. A format other than same "
                        "writes a video's audio alone.",
                  22);
}
} // namespace

std::string helpText()
{
    // The raw strings are joined with the lines built from the tables (formats, specs, --serve).
    // Each raw string ends on a newline, so every built part starts on a line of its own.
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
  hidden ".NAME.XXXXXX.quillon-part" file, which you may delete.) The levelled audio
  waits between the two passes in an unnamed temporary file in the output folder: it
  needs 4 bytes per sample there (about 1.4 GB per hour of 48 kHz stereo) while a file
  is being levelled. With the voices evened, the input as decoded for their analysis
  waits there too until it is levelled, as much again at the input's rate.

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
                      DIR/<folder name>/ (before the mix: a mix there means its stems are
                      too); an episode whose tracks' stems would share a name is refused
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
)" + formatLines()
        + R"(  --audio-only        a video's audio alone, as FLAC (or --format)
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
  sample i. At 48 kHz nothing is converted, and with --no-even-voices the levelled audio
  is quillon-render's with the same settings, sample for sample.

Loudness
  --spec NAME         the delivery spec, target and ceiling in one (default podcast):
)" + specLines()
        + R"(                      A spec's output (audiobook's MP3) gives way to --format, --bitrate
                      and --rate.
  --target LUFS       the spec's target instead (-70 to 0; dB RMS under audiobook);
                      "none" keeps the level the plug-in gives
  --ceiling DBTP      the spec's true-peak ceiling instead (-30 to 0); "none": no ceiling
  --max-limiting DB   the most the limiter may take off the peaks (default 6)
  --no-even-voices    leaves the voices as they are: for music, or a reading whose
                      dynamics are the performance. By default (--even-voices) each file,
                      and each track of a conversation, is read once before it is levelled
                      to find where a voice speaks, and each phrase is brought to the main
                      voice's speech level before the plug-in (raising by 24 dB at most,
                      cutting by 12), the gain moving only in the pauses; after the
                      plug-in, each pause is held at the gain of the speech around it, so
                      the room is not lifted. In a conversation a track evens only its own
                      person's phrases, not the others' bleed.
  --analyze           reads the files and prints the report that levelling them would
                      give, writing nothing (no --out needed)
  After levelling, each file gets one gain: the target minus its loudness. Where that
  puts its peaks over the ceiling, a true-peak limiter (4x oversampled, looking ahead)
  holds them there, the last stage before the encoder; since that takes a little
  loudness, the gain is measured again through the limiter and corrected until the file
  reads the target within 0.05 LU (after four trials a note says by how much it still
  misses, if it does). If the target would take more limiting than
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
)" + serveLines()
        + R"(  --port N            the port to listen on (default: any free one)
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
is named on one line, the others go on), the plug-in could not be found, loaded or set, or
the report could not be written,
2 for a mistake on the command line (one line names it), 130 when interrupted. With --serve:
0 once stopped (Ctrl-C, SIGTERM, or its terminal closed), 1 when it cannot start (the plug-in,
the port, the temporary folder).
)";
}

} // namespace quillon::level
