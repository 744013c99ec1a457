// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/Report.h"

#include "tools/hostkit/SafeFiles.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace quillon::level
{
namespace
{
std::string fixed(double value, int decimals = 1)
{
    // NaN prints as an empty field, so silence or a missing reading shows blank in the table and
    // the CSV.
    if (std::isnan(value))
        return "";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char text[32];
    // A value that rounds to zero prints as zero, so no "-0.0" appears. Example, with one decimal:
    // -0.04 is below 0.05 and prints "0.0".
    std::snprintf(text, sizeof text, "%.*f", decimals, std::abs(value) < 0.5 * std::pow(10.0, -decimals) ? 0.0 : value);
    return text;
}

// A number rounded to its shown decimals; null where there is none (silence, no reading).
juce::var number(double value, int decimals = 2)
{
    // Both NaN and infinities become a null var, which the JSON writes as null.
    if (!std::isfinite(value))
        return {};
    const double scale = std::pow(10.0, decimals);
    const double rounded = std::round(value * scale) / scale;
    // The comparison also maps a rounded -0.0 to 0.0.
    return rounded == 0.0 ? 0.0 : rounded;
}

juce::var series(const std::vector<double>& values)
{
    juce::Array<juce::var> list;
    for (double v : values)
        list.add(number(v));
    return list;
}

juce::var object(std::initializer_list<std::pair<const char*, juce::var>> members)
{
    // The var returned holds the object by JUCE's reference count, so nothing frees it by hand.
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : members)
        o->setProperty(name, value);
    return juce::var(o);
}

juce::String text(const std::string& s) { return juce::String::fromUTF8(s.c_str()); }

std::string csvText(const std::string& s)
{
    // Quotes are added only when the text holds a comma, a quote or a newline, and inner quotes
    // are doubled. Example: a"b,c becomes "a""b,c".
    if (s.find_first_of(",\"\n") == std::string::npos)
        return s;
    std::string out = "\"";
    for (char c : s)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

const char* statusName(FileReport::Status s)
{
    // Any status but done or skipped names itself "failed".
    return s == FileReport::Status::done ? "done" : s == FileReport::Status::skipped ? "skipped" : "failed";
}

// Only a gain above zero gets a plus sign; a negative one carries its own minus. Zero prints
// "0.00".
std::string signedGain(double db) { return (db > 0.0 ? "+" : "") + fixed(db, 2); }
} // namespace

void printTable(std::ostream& out, const std::vector<FileReport>& reports)
{
    // The name column is at least 4 wide, for "file", and at most 48.
    size_t width = 4;
    for (const auto& r : reports)
        width = std::max(width, r.name.size());
    width = std::min<size_t>(width, 48);
    char line[512];
    std::snprintf(line, sizeof line, "%-*s  %23s  %23s  %11s  %8s  %s\n", static_cast<int>(width), "", "in", "out",
                  "reduction", "gain", "set by");
    out << line;
    std::snprintf(line, sizeof line, "%-*s  %7s %7s %7s  %7s %7s %7s  %5s %5s  %8s  %s\n", static_cast<int>(width),
                  "file", "LUFS", "LRA", "dBTP", "LUFS", "LRA", "dBTP", "mean", "max", "dB", "");
    out << line;
    for (const auto& r : reports)
    {
        auto name = r.name;
        // A long name keeps its end: "..." plus the last width - 3 characters, so it fills the
        // column exactly.
        if (name.size() > width)
            name = "..." + name.substr(name.size() - width + 3);
        if (r.status != FileReport::Status::done)
        {
            // Pads a name shorter than the column so the status lines up with the figures of other
            // rows.
            out << name << std::string(width - std::min(width, name.size()), ' ') << "  " << statusName(r.status)
                << ": " << r.reason << "\n";
            continue;
        }
        // Uses the same column widths as the second heading line, so the figures sit under their
        // labels.
        std::snprintf(line, sizeof line, "%-*s  %7s %7s %7s  %7s %7s %7s  %5s %5s  %8s  %s\n", static_cast<int>(width),
                      name.c_str(), fixed(r.inLufs).c_str(), fixed(r.inLra).c_str(), fixed(r.inPeak).c_str(),
                      fixed(r.outLufs).c_str(), fixed(r.outLra).c_str(), fixed(r.outPeak).c_str(),
                      fixed(r.meanReduction).c_str(), fixed(r.maxReduction).c_str(), signedGain(r.gainDb).c_str(),
                      r.bound.c_str());
        out << line;
        // A note goes on a line of its own, under the figures.
        if (!r.note.empty())
            out << std::string(width, ' ') << "  " << r.note << "\n";
    }
}

namespace
{
std::string jsonReport(const std::vector<FileReport>& reports)
{
    juce::Array<juce::var> files;
    for (const auto& r : reports)
    {
        // Every entry has file and status. An entry not done gets only the reason after them.
        auto file = object({ { "file", text(r.name) }, { "status", statusName(r.status) } });
        auto* o = file.getDynamicObject();
        if (r.status != FileReport::Status::done)
        {
            o->setProperty("reason", text(r.reason));
            files.add(file);
            continue;
        }
        o->setProperty("output", text(r.output.string()));
        o->setProperty("input_format", text(r.inputDescription));
        o->setProperty("output_format", text(r.outputDescription));
        o->setProperty("seconds", number(r.seconds, 3));
        o->setProperty("in",
                       object({ { "integrated_lufs", number(r.inLufs) },
                                { "range_lu", number(r.inLra) },
                                { "true_peak_dbtp", number(r.inPeak) } }));
        o->setProperty("out",
                       object({ { "integrated_lufs", number(r.outLufs) },
                                { "range_lu", number(r.outLra) },
                                { "true_peak_dbtp", number(r.outPeak) } }));
        o->setProperty("gain_reduction_db",
                       object({ { "mean", number(r.meanReduction) }, { "max", number(r.maxReduction) } }));
        o->setProperty("gain_db", number(r.gainDb));
        o->setProperty("set_by", text(r.bound));
        if (!r.note.empty())
            o->setProperty("note", text(r.note));
        // Each series is empty unless its readings were kept, and a silent second is null.
        o->setProperty("short_term_in_lufs", series(r.shortTermIn));
        o->setProperty("short_term_out_lufs", series(r.shortTermOut));
        o->setProperty("gain_reduction_each_second_db", series(r.reductionEachSecond));
        files.add(file);
    }
    // The JSON writer caps numbers at three decimals, the most any number() here keeps.
    const auto options =
        juce::JSON::FormatOptions {}.withSpacing(juce::JSON::Spacing::multiLine).withMaxDecimalPlaces(3);
    return (juce::JSON::toString(object({ { "files", files } }), options) + "\n").toStdString();
}

std::string csvReport(const std::vector<FileReport>& reports)
{
    std::ostringstream s;
    s << "file,status,reason,seconds,in_lufs,in_lra,in_dbtp,out_lufs,out_lra,out_dbtp,mean_reduction_db,"
         "max_reduction_db,gain_db,set_by,output,note\n";
    for (const auto& r : reports)
    {
        // The reason column is written for every row, done or not.
        s << csvText(r.name) << "," << statusName(r.status) << "," << csvText(r.reason) << ",";
        if (r.status == FileReport::Status::done)
            s << fixed(r.seconds, 3) << "," << fixed(r.inLufs, 2) << "," << fixed(r.inLra, 2) << ","
              << fixed(r.inPeak, 2) << "," << fixed(r.outLufs, 2) << "," << fixed(r.outLra, 2) << ","
              << fixed(r.outPeak, 2) << "," << fixed(r.meanReduction, 2) << "," << fixed(r.maxReduction, 2) << ","
              << fixed(r.gainDb, 2) << "," << r.bound << "," << csvText(r.output.string()) << "," << csvText(r.note);
        else
            s << ",,,,,,,,,,,,,";
        s << "\n";
    }
    return s.str();
}
} // namespace

bool writeReport(const std::string& path, const std::vector<FileReport>& reports, std::string& error)
{
    // JSON when reportIsJson accepts the path; otherwise CSV.
    const auto content = reportIsJson(path) ? jsonReport(reports) : csvReport(reports);
    juce::String message;
    // A relative path is taken from the current working directory.
    if (!host::writeFileSafely(juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(path)),
                               juce::MemoryBlock(content.data(), content.size()), message))
    {
        error = "cannot write the report: " + message.toStdString();
        return false;
    }
    return true;
}

} // namespace quillon::level
