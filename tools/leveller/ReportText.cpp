// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/JsonValues.h"
#include "tools/leveller/Report.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstdio>
#include <sstream>

namespace quillon::level
{
namespace
{
std::string fixed(double value, int decimals = 1)
{
    if (std::isnan(value))
        return "";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char text[32];
    // Values that would round to zero print unsigned, so the table never shows "-0.0": with 1
    // decimal the cutoff is 0.5 * 10^-1 = 0.05, and -0.04 prints as "0.0". A NaN gives an empty
    // cell, and an infinity gives "-inf" or "inf".
    std::snprintf(text, sizeof text, "%.*f", decimals, std::abs(value) < 0.5 * std::pow(10.0, -decimals) ? 0.0 : value);
    return text;
}

// A number rounded to its shown decimals; null where there is none (silence, no reading).
juce::var number(double value, int decimals = 2)
{
    // A non-finite value becomes a void var, which JSON writes as null. The comparison with 0.0
    // also catches -0.0, so -0.004 at 2 decimals rounds to -0.0 and comes back as a plain 0.
    if (!std::isfinite(value))
        return {};
    const double scale = std::pow(10.0, decimals);
    const double rounded = std::round(value * scale) / scale;
    return rounded == 0.0 ? 0.0 : rounded;
}

// Every value keeps its place in the array, rounded to 2 decimals or null where it is NaN or
// infinite, so index i is still second i.
juce::var series(const std::vector<double>& values)
{
    juce::Array<juce::var> list;
    for (double v : values)
        list.add(number(v));
    return list;
}

// A field is quoted only when it holds a comma, a quote or a newline, and its quotes are then
// doubled: a,"b is written as "a,""b".
std::string csvText(const std::string& s)
{
    if (s.find_first_of(",\"\n") == std::string::npos)
        return s;
    std::string out = "\"";
    for (char c : s)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string signedGain(double db) { return (db > 0.0 ? "+" : "") + fixed(db, 2); }

// The separator goes only between entries, so an empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines, const char* between)
{
    std::string all;
    for (const auto& line : lines)
        all += (all.empty() ? "" : between) + line;
    return all;
}

// The audiobook store's numbers in words, for the table's note and the CSV.
std::string audiobookText(const AudiobookCheck& a)
{
    return "audiobook: RMS " + fixed(a.rmsDb) + " dB, peak " + fixed(a.samplePeakDb) + " dBFS, noise floor "
        + fixed(a.noiseFloorDb) + " dB: " + (a.met ? "meets the store's rules" : "does not meet the store's rules");
}

// What evening the voices did, for the table's note.
std::string voicesText(const VoiceEvening& v)
{
    return "voices: phrases " + fixed(v.spreadInDb) + " -> " + fixed(v.spreadOutDb) + " dB apart, room "
        + fixed(v.roomInDb) + " -> " + fixed(v.roomOutDb) + " dB, raised up to " + fixed(v.largestRaiseDb)
        + " dB, cut up to " + fixed(v.largestCutDb) + " dB";
}

// An episode's track under its mix's row.
std::string trackText(const TrackReport& t)
{
    // Music tracks show only their incoming level; speech tracks also show the change to the
    // common level and the lowering while idle.
    std::string text = t.name + (t.music ? " (music): in " : ": in ") + fixed(t.inLufs) + " LUFS";
    if (!t.music)
        text += ", " + signedGain(t.levelChangeDb) + " dB to the common level, lowered " + fixed(t.idleLoweringDb)
            + " dB while idle";
    // An offset is shown only when it was sought and found (finite) and is not zero, and its sign
    // picks the word: -12.34 gives "started 12.3 ms early".
    if (std::isfinite(t.offsetMs) && t.offsetMs != 0.0)
        text += ", started " + fixed(std::abs(t.offsetMs), 1) + " ms " + (t.offsetMs > 0 ? "late" : "early");
    return text + (t.note.empty() ? "" : "; " + t.note);
}

juce::var figures(const LoudnessFigures& f)
{
    // Each figure that is NaN or -inf comes out as null.
    return object({ { "integrated_lufs", number(f.lufs) },
                    { "range_lu", number(f.rangeLu) },
                    { "true_peak_dbtp", number(f.truePeakDb) },
                    { "max_momentary_lufs", number(f.maxMomentary) },
                    { "max_short_term_lufs", number(f.maxShortTerm) } });
}

// What of a file's record an object holds: the JSON report's whole, or a row's on the page,
// which has no output path (the server's business) and whose curves are a file of their own.
enum class Parts
{
    whole,
    row
};

// One file's object in the JSON report, or on the page's row.
juce::var fileObject(const FileReport& r, Parts parts = Parts::whole)
{
    // A skipped or failed record carries only its file, status and reason.
    auto file = object({ { "file", text(r.name) }, { "status", statusName(r.status) } });
    auto* o = file.getDynamicObject();
    if (!r.done())
    {
        o->setProperty("reason", text(r.reason));
        return file;
    }
    // Only the whole report carries the output path, and only when a file was written.
    if (!r.output.empty() && parts == Parts::whole)
        o->setProperty("output", text(r.output.string()));
    o->setProperty("input_format", text(r.inputDescription));
    o->setProperty("output_format", text(r.outputDescription));
    o->setProperty("seconds", number(r.seconds, 3));
    o->setProperty("in", figures(r.in));
    o->setProperty("out", figures(r.out));
    o->setProperty("gain_reduction_db",
                   object({ { "mean", number(r.meanReduction) }, { "max", number(r.maxReduction) } }));
    o->setProperty("limiter_reduction_db",
                   object({ { "mean", number(r.limiterMean) }, { "max", number(r.limiterMax) } }));
    o->setProperty("target", number(r.target));
    o->setProperty("ceiling_dbtp", number(r.ceiling));
    o->setProperty("gain_db", number(r.gainDb));
    o->setProperty("set_by", boundName(r.bound));
    // The whole report joins the notes into one "note" string, while the page's row gets them as a
    // "notes" array.
    if (!r.notes.empty() && parts == Parts::whole)
        o->setProperty("note", text(joined(r.notes, "; ")));
    if (parts == Parts::row)
    {
        juce::Array<juce::var> notes;
        for (const auto& note : r.notes)
            notes.add(text(note));
        o->setProperty("notes", notes);
    }
    if (r.audiobook)
        o->setProperty("audiobook",
                       object({ { "rms_db", number(r.audiobook->rmsDb) },
                                { "sample_peak_dbfs", number(r.audiobook->samplePeakDb) },
                                { "noise_floor_db", number(r.audiobook->noiseFloorDb) },
                                { "met", r.audiobook->met } }));
    if (r.voices)
        o->setProperty("voices",
                       object({ { "spread_in_db", number(r.voices->spreadInDb) },
                                { "spread_out_db", number(r.voices->spreadOutDb) },
                                { "room_in_db", number(r.voices->roomInDb) },
                                { "room_out_db", number(r.voices->roomOutDb) },
                                { "largest_raise_db", number(r.voices->largestRaiseDb) },
                                { "largest_cut_db", number(r.voices->largestCutDb) },
                                { "gain_each_second_db", series(r.voices->gainEachSecond) } }));
    // Only an episode carries its tracks and speakers. Each second becomes an array of the indices
    // of the tracks that spoke in it, which may be empty.
    if (!r.tracks.empty())
    {
        juce::Array<juce::var> tracks;
        for (const auto& t : r.tracks)
            tracks.add(object({ { "file", text(t.name) },
                                { "music", t.music },
                                { "in_lufs", number(t.inLufs) },
                                { "level_change_db", number(t.levelChangeDb) },
                                { "idle_lowering_db", number(t.idleLoweringDb) },
                                { "offset_ms", number(t.offsetMs, 3) },
                                { "note", text(t.note) } }));
        o->setProperty("tracks", tracks);
        juce::Array<juce::var> seconds;
        for (const auto& speakers : r.speakersEachSecond)
        {
            juce::Array<juce::var> who;
            for (int t : speakers)
                who.add(t);
            seconds.add(who);
        }
        o->setProperty("speakers_each_second", seconds);
    }
    // The page's row stops here: its once-a-second curves are delivered separately.
    if (parts == Parts::row)
        return file;
    o->setProperty("short_term_in_lufs", series(r.shortTermIn));
    o->setProperty("short_term_out_lufs", series(r.shortTermOut));
    o->setProperty("gain_reduction_each_second_db", series(r.reductionEachSecond));
    o->setProperty("limiter_reduction_each_second_db", series(r.limiterEachSecond));
    return file;
}

juce::JSON::FormatOptions jsonFormat()
{
    // Three decimals is the most any figure here is rounded to (seconds and offsets), so this cap
    // leaves those figures unchanged.
    return juce::JSON::FormatOptions {}.withSpacing(juce::JSON::Spacing::multiLine).withMaxDecimalPlaces(3);
}
} // namespace

const char* statusName(FileReport::Status s)
{
    // Any value other than done or skipped reads as "failed".
    return s == FileReport::Status::done ? "done" : s == FileReport::Status::skipped ? "skipped" : "failed";
}

// Rethrows the exception in flight, so this must be called from inside a catch handler. An
// exception whose what() is empty, or one that is not a std::exception, gets generic text instead.
std::string exceptionReason()
{
    try
    {
        throw;
    }
    catch (const std::exception& e)
    {
        return *e.what() != '\0' ? e.what() : "an unexpected error";
    }
    catch (...)
    {
        return "an unexpected error";
    }
}

std::string reportTable(const std::vector<FileReport>& reports)
{
    // The name column is as wide as the longest name, at least 4 (the width of "file") and at most
    // 48.
    size_t width = 4;
    for (const auto& r : reports)
        width = std::max(width, r.name.size());
    width = std::min<size_t>(width, 48);
    const int w = static_cast<int>(width);
    std::ostringstream out;
    char line[640];
    // The first header line titles the groups. Each width of 23 spans three 7-wide columns and
    // their two single spaces; 15 and 11 span two columns each.
    std::snprintf(line, sizeof line, "%-*s  %23s  %23s  %15s  %11s  %11s  %8s  %s\n", w, "", "in", "out", "out max",
                  "plug-in", "limiter", "gain", "set by");
    out << line;
    std::snprintf(line, sizeof line, "%-*s  %7s %7s %7s  %7s %7s %7s  %7s %7s  %5s %5s  %5s %5s  %8s  %s\n", w, "file",
                  "LUFS", "LRA", "dBTP", "LUFS", "LRA", "dBTP", "M", "S", "mean", "max", "mean", "max", "dB", "");
    out << line;
    for (const auto& r : reports)
    {
        auto name = r.name;
        // A name that is too long is cut from the front so its end stays readable: with width 48,
        // a 60-character name becomes "..." plus its last 45 characters.
        if (name.size() > width)
            name = "..." + name.substr(name.size() - width + 3);
        // A row that is not done shows its padded name, status and reason, with no figures and no
        // lines under it.
        if (!r.done())
        {
            out << name << std::string(width - std::min(width, name.size()), ' ') << "  " << statusName(r.status)
                << ": " << r.reason << "\n";
            continue;
        }
        // Every figure goes through fixed(), so a missing reading leaves a blank cell rather than
        // "nan".
        std::snprintf(line, sizeof line, "%-*s  %7s %7s %7s  %7s %7s %7s  %7s %7s  %5s %5s  %5s %5s  %8s  %s\n", w,
                      name.c_str(), fixed(r.in.lufs).c_str(), fixed(r.in.rangeLu).c_str(),
                      fixed(r.in.truePeakDb).c_str(), fixed(r.out.lufs).c_str(), fixed(r.out.rangeLu).c_str(),
                      fixed(r.out.truePeakDb).c_str(), fixed(r.out.maxMomentary).c_str(),
                      fixed(r.out.maxShortTerm).c_str(), fixed(r.meanReduction).c_str(), fixed(r.maxReduction).c_str(),
                      fixed(r.limiterMean).c_str(), fixed(r.limiterMax).c_str(), signedGain(r.gainDb).c_str(),
                      boundName(r.bound));
        out << line;
        // Indenting each line under a row by the name column plus its two spaces makes it start
        // under the "in" group.
        for (const auto& track : r.tracks)
            out << std::string(width, ' ') << "  " << trackText(track) << "\n";
        for (const auto& note : r.notes)
            out << std::string(width, ' ') << "  " << note << "\n";
        if (r.audiobook)
            out << std::string(width, ' ') << "  " << audiobookText(*r.audiobook) << "\n";
        if (r.voices)
            out << std::string(width, ' ') << "  " << voicesText(*r.voices) << "\n";
    }
    return out.str();
}

std::string reportJson(const std::vector<FileReport>& reports)
{
    juce::Array<juce::var> files;
    for (const auto& r : reports)
        files.add(fileObject(r));
    // One object with a "files" array in the list's own order, and a newline at the end.
    return (juce::JSON::toString(object({ { "files", files } }), jsonFormat()) + "\n").toStdString();
}

// The page's version of a record: notes as an array, no output path and no per-second series.
juce::var rowReport(const FileReport& report) { return fileObject(report, Parts::row); }

std::string reportCsv(const std::vector<FileReport>& reports)
{
    std::ostringstream s;
    // The header has 21 columns. Each row below keeps that count, so spreadsheets line them up.
    s << "file,status,reason,seconds,in_lufs,in_lra,in_dbtp,out_lufs,out_lra,out_dbtp,mean_reduction_db,"
         "max_reduction_db,gain_db,set_by,output,note,out_max_momentary_lufs,out_max_short_term_lufs,"
         "limiter_mean_db,limiter_max_db,audiobook\n";
    for (const auto& r : reports)
    {
        s << csvText(r.name) << "," << statusName(r.status) << "," << csvText(r.reason) << ",";
        // In a done row the 17 commas after "reason" separate its 18 remaining fields.
        if (r.done())
            s << fixed(r.seconds, 3) << "," << fixed(r.in.lufs, 2) << "," << fixed(r.in.rangeLu, 2) << ","
              << fixed(r.in.truePeakDb, 2) << "," << fixed(r.out.lufs, 2) << "," << fixed(r.out.rangeLu, 2) << ","
              << fixed(r.out.truePeakDb, 2) << "," << fixed(r.meanReduction, 2) << "," << fixed(r.maxReduction, 2)
              << "," << fixed(r.gainDb, 2) << "," << boundName(r.bound) << "," << csvText(r.output.string()) << ","
              << csvText(joined(r.notes, "; ")) << "," << fixed(r.out.maxMomentary, 2) << ","
              << fixed(r.out.maxShortTerm, 2) << "," << fixed(r.limiterMean, 2) << "," << fixed(r.limiterMax, 2) << ","
              << (r.audiobook ? csvText(audiobookText(*r.audiobook)) : "");
        else
            s << ",,,,,,,,,,,,,,,,,";
        s << "\n";
        for (const auto& t : r.tracks)
            s << csvText(r.name + "/" + t.name) << ",track,,," << fixed(t.inLufs, 2) << ",,,,,,,,"
              << fixed(t.levelChangeDb, 2) << ",,," << csvText(trackText(t)) << ",,,,,\n";
    }
    return s.str();
}

} // namespace quillon::level
