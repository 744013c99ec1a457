// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/audiofile/OutputFormat.h"

#include "tools/audiofile/Av.h"
#include "tools/audiofile/Paths.h"
#include "tools/cli/CommandLine.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quillon::audio
{
namespace
{
// A container that can be written, found by its file extension. It records the FFmpeg muxer that
// writes it and whether it carries video that can be kept.
struct Container
{
    // Lower case, with its dot: containerFor compares the lower-cased extension against it.
    const char* extension;
    const char* muxer;
    bool video; // holds video, and keeps it
};

// Several extensions share one muxer. The video flag belongs to the extension, so ".mkv" keeps its
// video while ".mka", on the same matroska muxer, does not.
constexpr std::array<Container, 20> containers { {
    { ".wav", "wav", false },      { ".wave", "wav", false },  { ".aif", "aiff", false }, { ".aiff", "aiff", false },
    { ".aifc", "aiff", false },    { ".flac", "flac", false }, { ".mp3", "mp3", false },  { ".ogg", "ogg", false },
    { ".oga", "ogg", false },      { ".opus", "ogg", false },  { ".m4a", "ipod", false }, { ".m4b", "ipod", false },
    { ".mp4", "mp4", true },       { ".m4v", "mp4", true },    { ".mov", "mov", true },   { ".mkv", "matroska", true },
    { ".mka", "matroska", false }, { ".webm", "webm", true },  { ".wma", "asf", false },  { ".caf", "caf", false },
} };

// Read, not written again in their own format by default.
constexpr std::array<const char*, 10> readOnly { ".aac", ".ac3", ".wv",  ".mp2", ".ape",
                                                 ".tta", ".amr", ".3gp", ".w64", ".spx" };

// The formats --format names, each by its codec's own name in FFmpeg, with the encoder that
// writes it (the reference libraries where FFmpeg has them) and its name in the report.
struct Named
{
    // The word --format takes; namedFormat matches it exactly, with case kept.
    const char* format;
    const char* extension;
    // Empty for wav: chooseOutputFormat then picks a PCM encoder from the container, the depth and
    // whether the samples are float.
    const char* encoder;
    int defaultKbps; // 0: lossless
    const char* codecName;
    const char* label; // with its container where the codec's name does not say it
};
// This order is the order outputFormatNames returns, and so the order in which help and messages
// list the formats.
constexpr std::array<Named, 6> named { {
    { "wav", ".wav", "", 0, "WAV", "WAV" },
    { "flac", ".flac", "flac", 0, "FLAC", "FLAC" },
    { "mp3", ".mp3", "libmp3lame", 128, "MP3", "MP3" },
    { "opus", ".opus", "libopus", 64, "Opus", "Opus" },
    { "vorbis", ".ogg", "libvorbis", 128, "Ogg Vorbis", "Ogg Vorbis" },
    { "aac", ".m4a", "aac", 128, "AAC", "AAC (M4A)" },
} };

// Linear search of the table. Case is ignored only on the argument's side, so ".FLAC" finds the
// ".flac" entry; an extension not in the table gives null.
const Container* containerFor(const std::string& extension)
{
    for (const auto& c : containers)
        if (lowerCase(extension) == c.extension)
            return &c;
    return nullptr;
}

// An exact match only, so "same", "" and any unknown word give null.
const Named* namedFormat(const std::string& format)
{
    for (const auto& n : named)
        if (format == n.format)
            return &n;
    return nullptr;
}

// The encoder that writes a codec again.
std::string encoderFor(const std::string& codec)
{
    // A --format word that names an encoder wins, so an input codec "opus" gives libopus and
    // "vorbis" gives libvorbis; "wav", with no encoder, falls through to the lookups.
    if (const Named* format = namedFormat(codec); format != nullptr && *format->encoder != '\0')
        return format->encoder;
    // Otherwise the codec name may itself be an encoder's name; failing that, the codec
    // descriptor's id finds FFmpeg's default encoder. Empty when neither exists, which
    // chooseOutputFormat reports.
    const AVCodec* encoder = avcodec_find_encoder_by_name(codec.c_str());
    if (encoder == nullptr)
    {
        const auto* descriptor = avcodec_descriptor_get_by_name(codec.c_str());
        encoder = descriptor != nullptr ? avcodec_find_encoder(descriptor->id) : nullptr;
    }
    return encoder != nullptr ? encoder->name : "";
}

// AIFF is written big-endian and WAV little-endian, and 8-bit PCM is signed in AIFF and unsigned
// in WAV. For example, wav with 24 integer bits gives pcm_s24le, and aiff with 32 float bits gives
// pcm_f32be.
std::string pcmEncoder(const std::string& muxer, int bits, bool isFloat)
{
    const bool big = muxer == "aiff";
    if (isFloat)
        return std::string("pcm_f") + std::to_string(bits) + (big ? "be" : "le");
    if (bits == 8)
        return big ? "pcm_s8" : "pcm_u8";
    return "pcm_s" + std::to_string(bits) + (big ? "be" : "le");
}

// Names the codec for describe(). PCM is named by its container, ALAC and the named encoders from
// the table, and any other encoder by FFmpeg's long name, or by the encoder's own name when there
// is no long name.
std::string codecName(const OutputFormat& f)
{
    const auto& e = f.encoder;
    // rfind from position 0 is a starts-with test.
    if (e.rfind("pcm_", 0) == 0)
        return f.muxer == "aiff" ? "AIFF" : f.muxer == "wav" ? "WAV" : "PCM";
    if (e == "alac")
        return "ALAC";
    for (const auto& n : named)
        if (e == n.encoder)
            return n.codecName;
    const AVCodec* encoder = avcodec_find_encoder_by_name(e.c_str());
    return encoder != nullptr && encoder->long_name != nullptr ? encoder->long_name : e;
}
} // namespace

// A lossy format shows its bitrate, a lossless one its depth and whether it is float; both then
// add the rate. For example, 32 float bits with pcm_f32le in wav at 48000 gives "32-bit float WAV,
// 48000 Hz".
std::string OutputFormat::describe() const
{
    std::string text = lossy() ? codecName(*this) + " " + std::to_string(bitrateKbps) + " kbps"
                               : std::to_string(bits) + "-bit " + (isFloat ? "float " : "") + codecName(*this);
    return text + ", " + std::to_string(rate) + " Hz" + (keepVideo ? ", the video copied" : "");
}

std::int64_t OutputFormat::estimatedBytes(double seconds, int channels) const
{
    // Bytes per second. For a lossy format this is the bitrate: 128 kbps is 16000 bytes/s. For a
    // lossless one it is the raw PCM size: 44100 Hz, 2 channels and 16 bits give 176400 bytes/s.
    const double perSecond = lossy() ? bitrateKbps * 1000.0 / 8.0 : static_cast<double>(rate) * channels * bits / 8.0;
    // FLAC never stores a frame larger than its samples verbatim; the rest is headers and tags.
    constexpr double headroom = 1.01, headers = 64 * 1024;
    // A negative length counts as zero, so the estimate is never below the 64 KiB header
    // allowance. For example, 60 s at 176400 bytes/s gives ceil(10584000 × 1.01 + 65536) =
    // 10755376.
    return static_cast<std::int64_t>(std::ceil(std::max(0.0, seconds) * perSecond * headroom + headers));
}

// Formats with defaultKbps 0 are the lossless ones and take no bitrate. "same" comes last and
// takes one, because a lossy input keeps its own.
std::vector<FormatName> outputFormatNames()
{
    std::vector<FormatName> names;
    for (const auto& n : named)
        names.push_back({ n.format, n.label, n.defaultKbps != 0 });
    names.push_back({ "same", "each input's own", true });
    return names;
}

// Runs the filter over outputFormatNames in order, and oneOf joins the names it keeps; a filter
// that keeps none gives an empty string.
std::string formatsListed(bool (*keep)(const FormatName&))
{
    std::vector<std::string> kept;
    for (const auto& n : outputFormatNames())
        if (keep(n))
            kept.push_back(n.format);
    return cli::oneOf(kept);
}

std::string outputFormats()
{
    return formatsListed([](const FormatName&) { return true; });
}

// Accepts the named formats and "same"; the empty string is refused here, though OutputRequest
// reads it as "as the input".
bool isOutputFormat(const std::string& format) { return format == "same" || namedFormat(format) != nullptr; }

// The extension is lower-cased before both lists are checked, so "Song.AAC" counts through the
// read-only list and "Clip.MKV" through the container table.
bool isMediaExtension(const std::filesystem::path& path)
{
    const auto extension = lowerCase(path.extension().string());
    for (const auto* e : readOnly)
        if (extension == e)
            return true;
    return containerFor(extension) != nullptr;
}

// The extension comes back with its case as the input had it. The container lookup ignores case.
// Examples: "song.mp3" with no format becomes ".flac"; "take.aifc" keeps its extension because its
// muxer is aiff; "clip.mka" becomes ".flac" because its entry has no video.
std::string outputExtension(const std::filesystem::path& input, const OutputRequest& request)
{
    const auto extension = input.extension().string();
    if (request.format == "same")
        return extension;
    if (const auto* n = namedFormat(request.format))
        return n->extension;
    const auto* c = containerFor(extension);
    const bool keeps = c != nullptr
        && ((std::string(c->muxer) == "wav" || std::string(c->muxer) == "aiff" || std::string(c->muxer) == "flac")
            || (c->video && !request.audioOnly));
    return keeps ? extension : ".flac";
}

// out is reset first, so nothing from an earlier call survives. The steps run in this order:
// muxer, encoder, depth or bitrate, video, then FFmpeg's check of the pair. On a false return, out
// holds whatever was chosen up to that point.
bool chooseOutputFormat(const AudioInfo& input, const std::string& extension, const OutputRequest& request,
                        OutputFormat& out, std::string& error)
{
    out = {};
    out.extension = extension;
    // A request rate of zero keeps the input's rate.
    out.rate = request.rate != 0 ? request.rate : input.rate;
    const auto* container = containerFor(extension);
    // The table comes first. Otherwise FFmpeg guesses a muxer from a file name made from the
    // extension, so extensions outside the table can still be written.
    if (container != nullptr)
        out.muxer = container->muxer;
    else if (const AVOutputFormat* guessed = av_guess_format(nullptr, ("x" + extension).c_str(), nullptr))
        out.muxer = guessed->name;
    else
    {
        error = "cannot write " + extension + " files";
        return false;
    }
    const bool pcmContainer = out.muxer == "wav" || out.muxer == "aiff";
    const auto* asked = namedFormat(request.format);

    // The encoder: the one --format names; else the container's own (PCM, FLAC); else the
    // input's codec, for "same" and for a container that keeps its video.
    if (asked != nullptr && *asked->encoder != '\0')
        out.encoder = asked->encoder;
    else if (pcmContainer)
        out.encoder = "pcm";
    else if (out.muxer == "flac")
        out.encoder = "flac";
    else if (input.codec.rfind("pcm_", 0) == 0)
        out.encoder = input.codec;
    else if ((out.encoder = encoderFor(input.codec)).empty())
    {
        // encoderFor found nothing, and the assignment in the condition has already stored the
        // empty name.
        error = "cannot write its " + input.codec + " audio again (no encoder for it); --format names one";
        return false;
    }

    // The placeholder "pcm" is still unresolved here; the "pcm_" test covers an input's PCM codec
    // carried into another container.
    const bool lossless =
        out.encoder == "pcm" || out.encoder == "flac" || out.encoder == "alac" || out.encoder.rfind("pcm_", 0) == 0;
    if (lossless)
    {
        // Refused before any depth is chosen: a request of 32 bits means float, which neither FLAC
        // nor ALAC stores.
        if (request.bits == 32 && (out.encoder == "flac" || out.encoder == "alac"))
        {
            error = std::string(out.encoder == "flac" ? "FLAC" : "ALAC") + " holds 16 or 24 bits, not 32 (--bits)";
            return false;
        }
        // The input's depth counts only for a lossless input with a known depth; otherwise the
        // output defaults to 24 bits.
        const bool inputPcm = !input.lossy && input.bits > 0;
        out.isFloat = request.bits == 32 || (request.bits == 0 && inputPcm && input.isFloat);
        out.bits = request.bits != 0 ? request.bits : inputPcm ? input.bits : 24;
        // FLAC and ALAC get 16 or 24 bits. Integer depths up to 16 become 16; anything deeper, or
        // float, becomes 24, and float is cleared. For example, a 32-bit float WAV input gives
        // 24-bit integer FLAC.
        if (out.encoder == "flac" || out.encoder == "alac")
            out.bits = out.bits <= 16 && !out.isFloat ? 16 : 24, out.isFloat = false;
        // Only now, with the depth and float known, does the placeholder become an exact PCM
        // encoder.
        if (out.encoder == "pcm")
            out.encoder = pcmEncoder(out.muxer, out.bits, out.isFloat);
    }
    else
    {
        // A lossy encoder takes no depth, so any --bits is an error, not something silently
        // ignored.
        if (request.bits != 0)
        {
            error = "--bits is for WAV, AIFF, FLAC and ALAC outputs";
            return false;
        }
        // The default bitrate: the named format's own, else 64 for libopus, else 128.
        const int fallback = asked != nullptr && asked->defaultKbps > 0 ? asked->defaultKbps
            : out.encoder == "libopus"                                  ? 64
                                                                        : 128;
        // With "same" or no named format, a lossy input keeps its own bit rate, rounded to kbps:
        // 191600 gives 192.
        const bool ownRate = (request.format == "same" || asked == nullptr) && input.lossy && input.bitRate > 0;
        out.bitrateKbps = request.bitrateKbps != 0 ? request.bitrateKbps
            : ownRate ? static_cast<int>(std::lround(static_cast<double>(input.bitRate) / 1000.0))
                      : fallback;
        // libopus takes only 8, 12, 16, 24 or 48 kHz, so any other rate, 44100 included, becomes
        // 48000.
        if (out.encoder == "libopus" && out.rate != 8000 && out.rate != 12000 && out.rate != 16000 && out.rate != 24000)
            out.rate = 48000;
    }
    // Video is kept only with no --format or "same", for an input that has video, in a table
    // container that carries video, when the audio alone is not asked for. A named format always
    // drops the video.
    out.keepVideo = input.hasVideo && container != nullptr && container->video && !request.audioOnly
        && (request.format.empty() || request.format == "same");

    // Checked last, once both the muxer and the encoder are settled, so the error can describe the
    // whole output.
    const AVOutputFormat* muxer = av_guess_format(out.muxer.c_str(), nullptr, nullptr);
    const AVCodec* encoder = avcodec_find_encoder_by_name(out.encoder.c_str());
    // FFmpeg answers "unknown" for many pairs that work; only a clear no refuses.
    if (muxer == nullptr || encoder == nullptr || avformat_query_codec(muxer, encoder->id, FF_COMPLIANCE_NORMAL) == 0)
    {
        error = "cannot write " + out.describe() + " in a " + extension + " file";
        return false;
    }
    return true;
}

} // namespace quillon::audio
