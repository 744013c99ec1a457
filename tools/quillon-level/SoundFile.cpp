// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/SoundFile.h"

#include "tools/quillon-level/Options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

namespace quillon::level
{
namespace fs = std::filesystem;

namespace
{
int subtypeOf(int format) { return format & SF_FORMAT_SUBMASK; }
int majorOf(int format) { return format & SF_FORMAT_TYPEMASK; }

std::string formatName(int format)
{
    switch (majorOf(format))
    {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
        return "WAV";
    case SF_FORMAT_AIFF:
        return "AIFF";
    case SF_FORMAT_FLAC:
        return "FLAC";
    case SF_FORMAT_MPEG:
        return "MP3";
    case SF_FORMAT_OGG:
        return subtypeOf(format) == SF_FORMAT_OPUS ? "Opus" : "Ogg Vorbis";
    default:
        return "audio";
    }
}

std::string depthName(int format)
{
    switch (subtypeOf(format))
    {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return "8-bit ";
    case SF_FORMAT_PCM_16:
        return "16-bit ";
    case SF_FORMAT_PCM_24:
        return "24-bit ";
    case SF_FORMAT_PCM_32:
        return "32-bit ";
    case SF_FORMAT_FLOAT:
        return "32-bit float ";
    case SF_FORMAT_DOUBLE:
        return "64-bit float ";
    default:
        return "";
    }
}

std::string duration(double seconds)
{
    const int minutes = static_cast<int>(seconds / 60.0);
    char text[32];
    std::snprintf(text, sizeof text, "%d:%04.1f", minutes, seconds - 60.0 * minutes);
    return text;
}

// libsndfile fixes a WAV or AIFF header that promises more audio than the file holds and
// only logs it ("data : 96000 (should be 4000)"); a file cut short must not pass as whole.
bool headerPromisesMore(SNDFILE* file)
{
    std::array<char, 16384> log {};
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    std::istringstream lines(log.data());
    for (std::string line; std::getline(lines, line);)
    {
        const auto start = line.find_first_not_of(" ");
        if (start != std::string::npos && (line.compare(start, 4, "data") == 0 || line.compare(start, 4, "SSND") == 0)
            && line.find("(should be") != std::string::npos)
            return true;
    }
    return false;
}

sf_count_t vioLength(void* user)
{
    struct stat st
    {};
    return fstat(static_cast<SoundWriter::Sink*>(user)->fd, &st) == 0 ? st.st_size : -1;
}

sf_count_t vioSeek(sf_count_t offset, int whence, void* user)
{
    return lseek(static_cast<SoundWriter::Sink*>(user)->fd, offset, whence);
}

sf_count_t vioRead(void* data, sf_count_t count, void* user)
{
    const auto n = ::read(static_cast<SoundWriter::Sink*>(user)->fd, data, static_cast<size_t>(count));
    return n < 0 ? 0 : n;
}

sf_count_t vioWrite(const void* data, sf_count_t count, void* user)
{
    auto* sink = static_cast<SoundWriter::Sink*>(user);
    const auto* bytes = static_cast<const char*>(data);
    sf_count_t done = 0;
    while (done < count && sink->failure == 0)
    {
        const auto n = ::write(sink->fd, bytes + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            sink->failure = n < 0 ? errno : ENOSPC;
        else
            done += n;
    }
    return done;
}

sf_count_t vioTell(void* user) { return lseek(static_cast<SoundWriter::Sink*>(user)->fd, 0, SEEK_CUR); }

} // namespace

bool isAudioExtension(const fs::path& path)
{
    static const std::array<const char*, 10> known { ".wav",  ".wave", ".aif", ".aiff", ".aifc",
                                                     ".flac", ".ogg",  ".oga", ".opus", ".mp3" };
    const auto ext = lowerCase(path.extension().string());
    for (const auto* k : known)
        if (ext == k)
            return true;
    return false;
}

SoundReader::~SoundReader()
{
    if (file != nullptr)
        sf_close(file);
}

bool SoundReader::open(const fs::path& path, std::string& error)
{
    std::error_code ec;
    if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0)
    {
        error = "empty file";
        return false;
    }
    file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
    {
        const auto reason = std::string(sf_strerror(nullptr));
        error = access(path.c_str(), R_OK) != 0 ? "cannot read it: " + systemError(errno)
                                                : "not a readable audio file (" + reason + ")";
        return false;
    }
    if (info.channels != 1 && info.channels != 2)
    {
        error = std::to_string(info.channels) + " channels: only mono and stereo files are levelled";
        return false;
    }
    if (info.frames <= 0)
    {
        error = "no audio in it";
        return false;
    }
    if (headerPromisesMore(file))
    {
        error = "cut short: its header promises more audio than the file holds";
        return false;
    }
    // Lossy decoders and FLAC report the length from the stream's own header; a float file
    // is read as it is stored, without normalising.
    return true;
}

std::int64_t SoundReader::read(float* interleaved, std::int64_t frames, std::string& error)
{
    const auto wanted = std::min<std::int64_t>(frames, info.frames - position);
    if (wanted <= 0)
        return 0;
    const auto got = sf_readf_float(file, interleaved, wanted);
    position += got;
    if (got < wanted)
        error = "cut short or corrupt: decoding stopped at " + duration(static_cast<double>(position) / info.samplerate)
            + " of " + duration(static_cast<double>(info.frames) / info.samplerate)
            + (sf_error(file) != 0 ? " (" + std::string(sf_strerror(file)) + ")" : "");
    return got;
}

bool SoundReader::lossy() const
{
    const int sub = subtypeOf(info.format);
    return sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS || sub == SF_FORMAT_MPEG_LAYER_I
        || sub == SF_FORMAT_MPEG_LAYER_II || sub == SF_FORMAT_MPEG_LAYER_III;
}

std::string SoundReader::describe() const
{
    return depthName(info.format) + formatName(info.format) + ", " + (info.channels == 1 ? "mono" : "stereo") + ", "
        + std::to_string(info.samplerate) + " Hz, " + duration(static_cast<double>(info.frames) / info.samplerate);
}

std::string OutputFormat::describe() const
{
    std::string text = depthName(sfFormat) + formatName(sfFormat) + ", " + std::to_string(rate) + " Hz";
    return text;
}

bool chooseOutputFormat(const SoundReader& input, const std::string& format, int bits, int bitrateKbps, int rate,
                        const std::string& inputExtension, OutputFormat& out, std::string& error)
{
    out = {};
    out.rate = rate != 0 ? rate : input.rate();
    const int inSub = subtypeOf(input.format());
    const bool inPcm = !input.lossy();
    const auto depth = [&](int fallback) -> int
    {
        if (bits == 16)
            return SF_FORMAT_PCM_16;
        if (bits == 24)
            return SF_FORMAT_PCM_24;
        if (bits == 32)
            return SF_FORMAT_FLOAT;
        return fallback;
    };

    std::string chosen = format;
    if (chosen.empty())
    {
        const int major = majorOf(input.format());
        if (!inPcm)
            chosen = "flac";
        else if (major == SF_FORMAT_FLAC)
            chosen = "flac";
        else if (major == SF_FORMAT_AIFF)
            chosen = "aiff";
        else
            chosen = "wav";
    }
    if (chosen == "wav" || chosen == "aiff")
    {
        const bool sameContainer = format.empty();
        out.sfFormat = (chosen == "wav" ? (sameContainer ? majorOf(input.format()) : SF_FORMAT_WAV) : SF_FORMAT_AIFF)
            | depth(inPcm ? inSub : SF_FORMAT_PCM_24);
        out.extension = sameContainer ? inputExtension : ".wav";
    }
    else if (chosen == "flac")
    {
        if (bits == 32)
        {
            error = "FLAC holds 16 or 24 bits, not 32 (--bits)";
            return false;
        }
        const int fallback = inSub == SF_FORMAT_PCM_16 || inSub == SF_FORMAT_PCM_S8 || inSub == SF_FORMAT_PCM_U8
            ? SF_FORMAT_PCM_16
            : SF_FORMAT_PCM_24;
        out.sfFormat = SF_FORMAT_FLAC | depth(fallback);
        out.extension = ".flac";
    }
    else if (chosen == "mp3")
    {
        out.sfFormat = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        out.extension = ".mp3";
        // libsndfile maps its compression level onto LAME's constant bit rate: 320 kbps at 0,
        // 32 at 1 (MPEG-1 rates); half a kbps more survives its truncation to a whole number.
        const double kbps = bitrateKbps != 0 ? bitrateKbps : 128.0;
        const double top = out.rate >= 32000 ? 320.0 : out.rate >= 16000 ? 160.0 : 64.0;
        const double bottom = out.rate >= 32000 ? 32.0 : 8.0;
        out.compression = std::clamp((top - kbps - 0.5) / (top - bottom), 0.0, 1.0);
    }
    else if (chosen == "opus")
    {
        out.sfFormat = SF_FORMAT_OGG | SF_FORMAT_OPUS;
        out.extension = ".opus";
        if (out.rate != 8000 && out.rate != 12000 && out.rate != 16000 && out.rate != 24000)
            out.rate = 48000;
        // libsndfile: bit rate per channel = 6 kbps + (1 - level) * 250 kbps.
        const double perChannel = (bitrateKbps != 0 ? bitrateKbps : 64.0) / input.channels();
        out.compression = std::clamp(1.0 - (perChannel - 6.0) / 250.0, 0.0, 1.0);
    }
    if (bits != 0 && (chosen == "mp3" || chosen == "opus"))
    {
        error = "--bits is for WAV, AIFF and FLAC outputs";
        return false;
    }
    SF_INFO probe {};
    probe.samplerate = out.rate;
    probe.channels = input.channels();
    probe.format = out.sfFormat;
    if (sf_format_check(&probe) == 0)
    {
        error = "cannot write " + out.describe() + " with " + std::to_string(input.channels()) + " channel(s)";
        return false;
    }
    return true;
}

bool SoundWriter::open(const fs::path& path, const OutputFormat& format, int channels, std::string& error)
{
    finalPath = path;
    tempPath = hiddenBeside(path, ".quillon-part");
    if (!makeFolderFor(path, error))
        return false;
    sink = {};
    sink.fd = ::open(tempPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (sink.fd < 0)
    {
        error = "cannot write " + displayName(tempPath) + ": " + systemError(errno);
        return false;
    }
    SF_VIRTUAL_IO io { vioLength, vioSeek, vioRead, vioWrite, vioTell };
    SF_INFO info {};
    info.samplerate = format.rate;
    info.channels = channels;
    info.format = format.sfFormat;
    file = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
    if (file == nullptr)
    {
        error = "cannot write " + format.describe() + ": " + sf_strerror(nullptr);
        abandon();
        return false;
    }
    // Integer formats clip at full scale rather than wrap round; no PEAK chunk, whose time
    // stamp would make two runs' files differ.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (format.compression >= 0.0)
    {
        double level = format.compression;
        if (sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE)
        {
            error = "cannot set the bit rate of the " + format.describe() + " output";
            abandon();
            return false;
        }
        // libsndfile starts LAME in variable bit rate; MP3 is written at the constant rate asked for.
        int constant = SF_BITRATE_MODE_CONSTANT;
        if ((format.sfFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
            sf_command(file, SFC_SET_BITRATE_MODE, &constant, sizeof constant);
    }
    return true;
}

bool SoundWriter::write(const float* interleaved, std::int64_t frames)
{
    if (file == nullptr || sink.failure != 0)
        return false;
    return sf_writef_float(file, interleaved, frames) == frames && sink.failure == 0;
}

bool SoundWriter::commit(std::string& error)
{
    const int closed = file != nullptr ? sf_close(file) : SF_ERR_UNRECOGNISED_FORMAT;
    file = nullptr;
    const int closeResult = sink.fd >= 0 ? ::close(sink.fd) : 0;
    const int closeErrno = errno;
    sink.fd = -1;
    if (sink.failure != 0 || closed != 0 || closeResult != 0)
    {
        error = "cannot write " + displayName(finalPath) + ": "
            + (sink.failure != 0 ? systemError(sink.failure)
                   : closed != 0 ? std::string(sf_error_number(closed))
                                 : systemError(closeErrno));
        abandon();
        return false;
    }
    std::error_code ec;
    fs::rename(tempPath, finalPath, ec);
    if (ec)
    {
        error = "cannot rename the output into place: " + ec.message();
        abandon();
        return false;
    }
    tempPath.clear();
    return true;
}

void SoundWriter::abandon()
{
    if (file != nullptr)
        sf_close(file);
    file = nullptr;
    if (sink.fd >= 0)
        ::close(sink.fd);
    sink.fd = -1;
    if (!tempPath.empty())
    {
        std::error_code ec;
        fs::remove(tempPath, ec);
        tempPath.clear();
    }
}

} // namespace quillon::level
