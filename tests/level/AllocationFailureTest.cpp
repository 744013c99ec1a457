// SPDX-License-Identifier: AGPL-3.0-or-later
// Each allocation the media layer asks FFmpeg for fails in turn, one whole read and write of a
// file at a time, as the leveller makes them: every such run must fail with a reason and leave
// no file behind (and, under AddressSanitizer, leak nothing); the run in which nothing failed
// must succeed. The allocating calls are wrapped at link time (CMakeLists.txt), so that only
// ours fail, never FFmpeg's own calls inside its libraries.
#include "tools/audiofile/AudioReader.h"
#include "tools/audiofile/AudioWriter.h"
#include "tools/audiofile/OutputFormat.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
namespace audio = quillon::audio;

int countdown = 0; // the call that fails, counting from 1; 0: none
int calls = 0;
const char* injected = nullptr; // the call that failed

bool failsNow(const char* call)
{
    if (countdown == 0 || ++calls != countdown)
        return false;
    injected = call;
    return true;
}
} // namespace

// Each wrapped call fails as FFmpeg documents for a failed allocation.
extern "C" {
AVPacket* __real_av_packet_alloc();
AVFrame* __real_av_frame_alloc();
AVCodecContext* __real_avcodec_alloc_context3(const AVCodec*);
void* __real_av_mallocz(size_t);
int __real_av_dynarray_add_nofree(void*, int*, void*);
int __real_av_dict_set(AVDictionary**, const char*, const char*, int);
int __real_av_dict_copy(AVDictionary**, const AVDictionary*, int);
int __real_av_channel_layout_copy(AVChannelLayout*, const AVChannelLayout*);
AVStream* __real_avformat_new_stream(AVFormatContext*, const AVCodec*);
int __real_avcodec_parameters_copy(AVCodecParameters*, const AVCodecParameters*);
int __real_av_frame_get_buffer(AVFrame*, int);
int __real_av_frame_make_writable(AVFrame*);
int __real_avformat_alloc_output_context2(AVFormatContext**, const AVOutputFormat*, const char*, const char*);
int __real_swr_alloc_set_opts2(SwrContext**, const AVChannelLayout*, AVSampleFormat, int, const AVChannelLayout*,
                               AVSampleFormat, int, int, void*);

AVPacket* __wrap_av_packet_alloc() { return failsNow("av_packet_alloc") ? nullptr : __real_av_packet_alloc(); }
AVFrame* __wrap_av_frame_alloc() { return failsNow("av_frame_alloc") ? nullptr : __real_av_frame_alloc(); }
AVCodecContext* __wrap_avcodec_alloc_context3(const AVCodec* c)
{
    return failsNow("avcodec_alloc_context3") ? nullptr : __real_avcodec_alloc_context3(c);
}
void* __wrap_av_mallocz(size_t size) { return failsNow("av_mallocz") ? nullptr : __real_av_mallocz(size); }
int __wrap_av_dynarray_add_nofree(void* array, int* count, void* element)
{
    return failsNow("av_dynarray_add_nofree") ? AVERROR(ENOMEM) : __real_av_dynarray_add_nofree(array, count, element);
}
int __wrap_av_dict_set(AVDictionary** d, const char* key, const char* value, int flags)
{
    return failsNow("av_dict_set") ? AVERROR(ENOMEM) : __real_av_dict_set(d, key, value, flags);
}
int __wrap_av_dict_copy(AVDictionary** to, const AVDictionary* from, int flags)
{
    return failsNow("av_dict_copy") ? AVERROR(ENOMEM) : __real_av_dict_copy(to, from, flags);
}
int __wrap_av_channel_layout_copy(AVChannelLayout* to, const AVChannelLayout* from)
{
    return failsNow("av_channel_layout_copy") ? AVERROR(ENOMEM) : __real_av_channel_layout_copy(to, from);
}
AVStream* __wrap_avformat_new_stream(AVFormatContext* c, const AVCodec* codec)
{
    return failsNow("avformat_new_stream") ? nullptr : __real_avformat_new_stream(c, codec);
}
int __wrap_avcodec_parameters_copy(AVCodecParameters* to, const AVCodecParameters* from)
{
    return failsNow("avcodec_parameters_copy") ? AVERROR(ENOMEM) : __real_avcodec_parameters_copy(to, from);
}
int __wrap_av_frame_get_buffer(AVFrame* f, int align)
{
    return failsNow("av_frame_get_buffer") ? AVERROR(ENOMEM) : __real_av_frame_get_buffer(f, align);
}
int __wrap_av_frame_make_writable(AVFrame* f)
{
    return failsNow("av_frame_make_writable") ? AVERROR(ENOMEM) : __real_av_frame_make_writable(f);
}
int __wrap_avformat_alloc_output_context2(AVFormatContext** c, const AVOutputFormat* f, const char* name,
                                          const char* path)
{
    if (!failsNow("avformat_alloc_output_context2"))
        return __real_avformat_alloc_output_context2(c, f, name, path);
    *c = nullptr;
    return AVERROR(ENOMEM);
}
int __wrap_swr_alloc_set_opts2(SwrContext** s, const AVChannelLayout* outLayout, AVSampleFormat outFormat, int outRate,
                               const AVChannelLayout* inLayout, AVSampleFormat inFormat, int inRate, int offset,
                               void* log)
{
    return failsNow("swr_alloc_set_opts2")
        ? AVERROR(ENOMEM)
        : __real_swr_alloc_set_opts2(s, outLayout, outFormat, outRate, inLayout, inFormat, inRate, offset, log);
}
}

namespace
{
struct AllocationCase
{
    const char* seed;   // a file of tests/fuzz/media_seeds.py
    const char* format; // --format
    bool downmix;
};

void PrintTo(const AllocationCase& c, std::ostream* out) { *out << c.seed; }

// The seeds, made once for the whole suite.
class AllocationFailure : public testing::TestWithParam<AllocationCase>
{
public:
    static void SetUpTestSuite()
    {
        folder = fs::temp_directory_path() / ("quillon-allocation-" + std::to_string(::getpid()));
        const char* script = std::getenv("QUILLON_MEDIA_SEEDS");
        ASSERT_NE(script, nullptr) << "QUILLON_MEDIA_SEEDS names tests/fuzz/media_seeds.py";
        std::string command = std::string(script) + " " + (folder / "in").string();
        for (const auto& c : cases)
            command += std::string(" ") + c.seed;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        av_log_set_level(AV_LOG_QUIET);
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    static const AllocationCase cases[5];
    static fs::path folder;
};
fs::path AllocationFailure::folder;

// Read whole and written with what it carries, as the leveller does; false with a reason.
bool readAndWrite(const fs::path& input, const fs::path& out, const AllocationCase& c, std::string& error)
{
    audio::AudioReader reader;
    if (!reader.open(input, { -1, c.downmix }, error))
        return false;
    const int channels = reader.info().channels;
    std::vector<float> samples, chunk(static_cast<size_t>(4096 * channels));
    for (std::int64_t n; (n = reader.read(chunk.data(), 4096, error)) > 0;)
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + n * channels);
    if (!error.empty())
        return false;
    const audio::OutputRequest request { c.format };
    const fs::path target = out / (input.stem().string() + audio::outputExtension(input, request));
    audio::OutputFormat format;
    if (!audio::chooseOutputFormat(reader.info(), target.extension().string(), request, format, error))
        return false;
    audio::AudioWriter writer;
    if (!writer.open(target, format, channels, { input, reader.info().stream, true, reader.startSeconds() }, error))
        return false;
    writer.write(samples.data(), static_cast<std::int64_t>(samples.size()) / channels);
    return writer.commit(error);
}

TEST_P(AllocationFailure, EachFailureFailsTheFileAndLeavesNothing)
{
    const AllocationCase& c = GetParam();
    const fs::path out = folder / "out";
    for (countdown = 1;; ++countdown)
    {
        calls = 0;
        injected = nullptr;
        std::string error;
        const bool ok = readAndWrite(folder / "in" / c.seed, out, c, error);
        std::error_code ec;
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(out, ec))
            left.push_back(entry.path().filename());
        fs::remove_all(out, ec);
        if (injected == nullptr)
        {
            ASSERT_TRUE(ok) << error;
            ASSERT_EQ(left.size(), 1u);
            std::printf("%s: %d allocations, each failed in turn\n", c.seed, calls);
            return;
        }
        ASSERT_FALSE(ok) << injected << ", call " << countdown << ", failed, and the file was written all the same";
        ASSERT_FALSE(error.empty()) << injected << ", call " << countdown;
        ASSERT_TRUE(left.empty()) << injected << ", call " << countdown << ", left " << left.front();
    }
}

const AllocationCase AllocationFailure::cases[5] = {
    { "video.mp4", "", false },         // video, tags and chapters copied into MP4
    { "tagged.flac", "", false },       // cover art, tags and chapters as Vorbis comments
    { "id3-cover.mp3", "", false },     // libsndfile's decoder, ID3 cover art into FLAC
    { "five-channels.flac", "", true }, // the down-mixer
    { "opus.opus", "same", false },     // Ogg's tags on the stream
};

INSTANTIATE_TEST_SUITE_P(Seeds, AllocationFailure, testing::ValuesIn(AllocationFailure::cases),
                         [](const testing::TestParamInfo<AllocationCase>& row)
                         {
                             std::string name;
                             for (const char* p = row.param.seed; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });
} // namespace
