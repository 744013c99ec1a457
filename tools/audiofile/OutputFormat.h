// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/audiofile/AudioReader.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quillon::audio
{

// How an output is written: FFmpeg's muxer and encoder, and their settings.
struct OutputFormat
{
    std::string muxer;   // "flac", "wav", "ipod", "mp4", ...
    std::string encoder; // "flac", "pcm_s24le", "libmp3lame", "aac", ...
    int rate = 0;        // Hz
    int bits = 0;        // PCM, FLAC and ALAC: the depth (32 or 64 with isFloat); lossy: 0
    bool isFloat = false;
    int bitrateKbps = 0;    // lossy only
    bool keepVideo = false; // the input's video stream is copied alongside
    std::string extension;  // ".flac"

    bool lossy() const { return bits == 0; }
    std::string describe() const; // "24-bit FLAC, 44100 Hz", "AAC 128 kbps, 44100 Hz"
    // About how large a file of this format is, from its audio's length and channels, rounded
    // up: what a disk budget claims before it is written. Without a copied video stream or
    // large cover art, which the budget counts once the file is written.
    std::int64_t estimatedBytes(double seconds, int channels) const;
};

// What the command line asks for; zero or empty: as the input.
struct OutputRequest
{
    std::string format; // "", "same", or one of the formats outputFormats() lists
    int bits = 0;       // 16, 24 or 32 (float)
    int bitrateKbps = 0;
    int rate = 0;
    bool audioOnly = false; // a video input's audio alone
};

// A format --format takes, and what people call it.
struct FormatName
{
    const char* format; // as --format takes it
    const char* label;  // "Ogg Vorbis", "AAC (M4A)"
    bool takesBitrate;  // the lossy formats, and "same" (each input's own)
};
// Every format --format takes, in the order --help and the page list them, "same" last.
std::vector<FormatName> outputFormatNames();
// The formats `keep` picks, as a message lists them: "mp3, opus, vorbis, aac or same".
std::string formatsListed(bool (*keep)(const FormatName&));
// "wav, flac, mp3, opus, vorbis, aac or same": what --format takes.
std::string outputFormats();
bool isOutputFormat(const std::string& format);

// The output's extension for an input file, from its name and the request alone, so that
// every output of a run is known before any file is opened: WAV, AIFF and FLAC keep theirs,
// and so do the containers that carry video (MP4, MOV, MKV, WebM) unless the audio alone is
// asked for; everything else becomes FLAC. "same" keeps every input's own.
std::string outputExtension(const std::filesystem::path& input, const OutputRequest& request);

// The whole output format for an input whose output name outputExtension() gave. Returns
// false with a reason when that output cannot be written.
bool chooseOutputFormat(const AudioInfo& input, const std::string& extension, const OutputRequest& request,
                        OutputFormat& output, std::string& error);

// Whether a file's extension is one of the audio and video files the tools read.
bool isMediaExtension(const std::filesystem::path& path);

} // namespace quillon::audio
