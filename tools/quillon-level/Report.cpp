// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/Report.h"

#include <cmath>
#include <cstdio>
#include <fstream>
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
    std::snprintf(text, sizeof text, "%.*f", decimals, std::abs(value) < 0.5 * std::pow(10.0, -decimals) ? 0.0 : value);
    return text;
}

std::string json(double value, int decimals = 2) { return std::isfinite(value) ? fixed(value, decimals) : "null"; }

std::string jsonText(const std::string& s)
{
    std::string out = "\"";
    for (char c : s)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) < 0x20)
        {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string csvText(const std::string& s)
{
    if (s.find_first_of(",\"\n") == std::string::npos)
        return s;
    std::string out = "\"";
    for (char c : s)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string jsonSeries(const std::vector<double>& values)
{
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i)
        out += (i > 0 ? ", " : "") + json(values[i]);
    return out + "]";
}

const char* statusName(FileReport::Status s)
{
    return s == FileReport::Status::done ? "done" : s == FileReport::Status::skipped ? "skipped" : "failed";
}

std::string signedGain(double db) { return (db > 0.0 ? "+" : "") + fixed(db, 2); }
} // namespace

void printTable(std::ostream& out, const std::vector<FileReport>& reports)
{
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
        if (name.size() > width)
            name = "..." + name.substr(name.size() - width + 3);
        if (r.status != FileReport::Status::done)
        {
            out << name << std::string(width - std::min(width, name.size()), ' ') << "  " << statusName(r.status)
                << ": " << r.reason << "\n";
            continue;
        }
        std::snprintf(line, sizeof line, "%-*s  %7s %7s %7s  %7s %7s %7s  %5s %5s  %8s  %s\n", static_cast<int>(width),
                      name.c_str(), fixed(r.inLufs).c_str(), fixed(r.inLra).c_str(), fixed(r.inPeak).c_str(),
                      fixed(r.outLufs).c_str(), fixed(r.outLra).c_str(), fixed(r.outPeak).c_str(),
                      fixed(r.meanReduction).c_str(), fixed(r.maxReduction).c_str(), signedGain(r.gainDb).c_str(),
                      r.bound.c_str());
        out << line;
    }
}

bool writeReport(const std::string& path, const std::vector<FileReport>& reports, std::string& error)
{
    std::ostringstream s;
    if (reportIsJson(path))
    {
        s << "{\n  \"files\": [";
        for (size_t i = 0; i < reports.size(); ++i)
        {
            const auto& r = reports[i];
            s << (i > 0 ? "," : "") << "\n    {\"file\": " << jsonText(r.name) << ", \"status\": \""
              << statusName(r.status) << "\"";
            if (r.status != FileReport::Status::done)
            {
                s << ", \"reason\": " << jsonText(r.reason) << "}";
                continue;
            }
            s << ", \"output\": " << jsonText(r.output.string())
              << ", \"input_format\": " << jsonText(r.inputDescription)
              << ", \"output_format\": " << jsonText(r.outputDescription) << ", \"seconds\": " << json(r.seconds, 3)
              << ",\n     \"in\": {\"integrated_lufs\": " << json(r.inLufs) << ", \"range_lu\": " << json(r.inLra)
              << ", \"true_peak_dbtp\": " << json(r.inPeak)
              << "},\n     \"out\": {\"integrated_lufs\": " << json(r.outLufs) << ", \"range_lu\": " << json(r.outLra)
              << ", \"true_peak_dbtp\": " << json(r.outPeak)
              << "},\n     \"gain_reduction_db\": {\"mean\": " << json(r.meanReduction)
              << ", \"max\": " << json(r.maxReduction) << "}, \"gain_db\": " << json(r.gainDb) << ", \"set_by\": \""
              << r.bound << "\",\n     \"short_term_in_lufs\": " << jsonSeries(r.shortTermIn)
              << ",\n     \"short_term_out_lufs\": " << jsonSeries(r.shortTermOut)
              << ",\n     \"gain_reduction_each_second_db\": " << jsonSeries(r.reductionEachSecond) << "}";
        }
        s << "\n  ]\n}\n";
    }
    else
    {
        s << "file,status,reason,seconds,in_lufs,in_lra,in_dbtp,out_lufs,out_lra,out_dbtp,mean_reduction_db,"
             "max_reduction_db,gain_db,set_by,output\n";
        for (const auto& r : reports)
        {
            s << csvText(r.name) << "," << statusName(r.status) << "," << csvText(r.reason) << ",";
            if (r.status == FileReport::Status::done)
                s << fixed(r.seconds, 3) << "," << fixed(r.inLufs, 2) << "," << fixed(r.inLra, 2) << ","
                  << fixed(r.inPeak, 2) << "," << fixed(r.outLufs, 2) << "," << fixed(r.outLra, 2) << ","
                  << fixed(r.outPeak, 2) << "," << fixed(r.meanReduction, 2) << "," << fixed(r.maxReduction, 2) << ","
                  << fixed(r.gainDb, 2) << "," << r.bound << "," << csvText(r.output.string());
            else
                s << ",,,,,,,,,,,,";
            s << "\n";
        }
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << s.str();
    file.close();
    if (!file)
    {
        error = "cannot write the report " + path;
        return false;
    }
    return true;
}

} // namespace quillon::level
