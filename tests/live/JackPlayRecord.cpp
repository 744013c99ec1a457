// SPDX-License-Identifier: AGPL-3.0-or-later
// A JACK client pair for the live app's tests: one plays into the app, the other records what
// it sends out, both on one frame clock, so that the test lines the two up sample for sample.
//
// Usage: quillon-test-jack-io SPEECH PLAYED RECORDED --to PORT,PORT --from PORT,PORT
//   SPEECH     raw 32-bit float stereo frames, interleaved
//   PLAYED     is written with every frame played, RECORDED with every frame recorded, both
//              raw stereo float from the same first frame
// It connects its ports to the named ones and prints "ready". Until "go" arrives on its input
// it plays a quiet noise that is never exactly zero, so that the app's last restart shows in
// its output as the latency's run of zeros; then the speech and a short tail of the noise.
// It prints "done FRAMES" once both files are written, or an error and a non-zero status (also
// when the server skipped a cycle of either client, which would leave a gap in the files).
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int channels = 2;
constexpr std::int64_t capacity = 48000 * 40; // frames: the noise's wait is limited to this
constexpr std::int64_t tailFrames = 48000 / 4;

// What the two process callbacks share. Both index frames from the first cycle either saw.
struct Session
{
    std::vector<float> speech, played, recorded;
    std::atomic<std::int64_t> firstFrame { -1 };
    std::atomic<bool> go { false };
    std::atomic<std::int64_t> endFrame { -1 };     // where the player stops
    std::atomic<std::int64_t> recordedUpTo { -1 }; // frames recorded so far
    std::atomic<int> skippedCycles { 0 };
    std::int64_t playedUpTo = -1;      // the player's own
    std::int64_t speechStart = -1;     // the player's own
    std::uint32_t noiseState = 12345u; // the player's own
    jack_client_t* player = nullptr;
    jack_client_t* recorder = nullptr;
    jack_port_t* out[channels] {};
    jack_port_t* in[channels] {};
};

// Uniform noise at about -60 dBFS, kept at least 1e-5 away from zero.
float nextNoise(std::uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    const float uniform = static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
    const float value = (uniform * 2.0f - 1.0f) * 1.0e-3f;
    return value + (value < 0.0f ? -1.0e-5f : 1.0e-5f);
}

std::int64_t cycleStart(Session& s, jack_client_t* client)
{
    const std::int64_t now = jack_last_frame_time(client);
    std::int64_t unset = -1;
    s.firstFrame.compare_exchange_strong(unset, now);
    return now - s.firstFrame.load();
}

float nextSample(Session& s, std::int64_t frame, int channel)
{
    const auto end = s.endFrame.load();
    if (end >= 0 && frame >= end)
        return 0.0f;
    const auto inSpeech = s.speechStart >= 0 ? frame - s.speechStart : -1;
    const auto speechFrames = static_cast<std::int64_t>(s.speech.size()) / channels;
    if (inSpeech >= 0 && inSpeech < speechFrames)
        return s.speech[static_cast<std::size_t>(inSpeech * channels + channel)];
    return channel == 0 ? nextNoise(s.noiseState) : -nextNoise(s.noiseState);
}

int playCycle(jack_nframes_t frames, void* argument)
{
    auto& s = *static_cast<Session*>(argument);
    const auto start = cycleStart(s, s.player);
    if (s.playedUpTo >= 0 && start != s.playedUpTo)
        ++s.skippedCycles;
    if (s.go.load() && s.speechStart < 0)
        s.speechStart = start;
    float* out[channels];
    for (int c = 0; c < channels; ++c)
        out[c] = static_cast<float*>(jack_port_get_buffer(s.out[c], frames));
    for (jack_nframes_t i = 0; i < frames; ++i)
    {
        const auto frame = start + static_cast<std::int64_t>(i);
        for (int c = 0; c < channels; ++c)
        {
            out[c][i] = nextSample(s, frame, c);
            if (frame < capacity)
                s.played[static_cast<std::size_t>(frame * channels + c)] = out[c][i];
        }
    }
    const auto end = start + static_cast<std::int64_t>(frames);
    s.playedUpTo = end;
    const auto speechFrames = static_cast<std::int64_t>(s.speech.size()) / channels;
    const bool finished = s.speechStart >= 0 && end >= s.speechStart + speechFrames + tailFrames;
    if (s.endFrame.load() < 0 && (finished || end + 48000 >= capacity))
        s.endFrame = end;
    return 0;
}

int recordCycle(jack_nframes_t frames, void* argument)
{
    auto& s = *static_cast<Session*>(argument);
    const auto start = cycleStart(s, s.recorder);
    if (s.recordedUpTo.load() >= 0 && start != s.recordedUpTo.load())
        ++s.skippedCycles;
    for (int c = 0; c < channels; ++c)
    {
        const auto* in = static_cast<const float*>(jack_port_get_buffer(s.in[c], frames));
        for (jack_nframes_t i = 0; i < frames; ++i)
            if (const auto frame = start + static_cast<std::int64_t>(i); frame < capacity)
                s.recorded[static_cast<std::size_t>(frame * channels + c)] = in[i];
    }
    s.recordedUpTo = start + static_cast<std::int64_t>(frames);
    return 0;
}

std::vector<std::string> splitPorts(const std::string& list)
{
    std::vector<std::string> names;
    std::stringstream stream(list);
    for (std::string name; std::getline(stream, name, ',');)
        names.push_back(name);
    return names;
}

jack_client_t* openClient(const char* name)
{
    jack_status_t status {};
    return jack_client_open(name, JackNoStartServer, &status);
}

bool fail(const std::string& message)
{
    std::cerr << "quillon-test-jack-io: " << message << "\n";
    return false;
}

bool connectAll(Session& s, const std::vector<std::string>& to, const std::vector<std::string>& from)
{
    if (to.size() != channels || from.size() != channels)
        return fail("--to and --from name two ports each");
    for (int c = 0; c < channels; ++c)
    {
        if (jack_connect(s.player, jack_port_name(s.out[c]), to[static_cast<std::size_t>(c)].c_str()) != 0)
            return fail("cannot connect to " + to[static_cast<std::size_t>(c)]);
        if (jack_connect(s.recorder, from[static_cast<std::size_t>(c)].c_str(), jack_port_name(s.in[c])) != 0)
            return fail("cannot connect from " + from[static_cast<std::size_t>(c)]);
    }
    return true;
}

bool start(Session& s, const std::vector<std::string>& to, const std::vector<std::string>& from)
{
    s.player = openClient("quillon-test-player");
    s.recorder = openClient("quillon-test-recorder");
    if (s.player == nullptr || s.recorder == nullptr)
        return fail("no JACK server");
    for (int c = 0; c < channels; ++c)
    {
        const auto number = std::to_string(c + 1);
        s.out[c] =
            jack_port_register(s.player, ("out_" + number).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        s.in[c] = jack_port_register(s.recorder, ("in_" + number).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (s.out[c] == nullptr || s.in[c] == nullptr)
            return fail("cannot register ports");
    }
    jack_set_process_callback(s.player, playCycle, &s);
    jack_set_process_callback(s.recorder, recordCycle, &s);
    if (jack_activate(s.recorder) != 0 || jack_activate(s.player) != 0)
        return fail("cannot activate");
    return connectAll(s, to, from);
}

// Waits for `done`, for at most the session's capacity in time.
template <typename Done>
bool waitFor(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(capacity / 48000 + 10);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool writeFrames(const char* path, const std::vector<float>& samples, std::int64_t frames)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(frames * channels * static_cast<std::int64_t>(sizeof(float))));
    return static_cast<bool>(file);
}

bool run(int argc, char** argv)
{
    if (argc != 8 || std::string(argv[4]) != "--to" || std::string(argv[6]) != "--from")
        return fail("usage: quillon-test-jack-io SPEECH PLAYED RECORDED --to PORT,PORT --from PORT,PORT");
    Session s;
    std::ifstream speech(argv[1], std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<std::size_t>(speech.tellg());
    s.speech.resize(bytes / sizeof(float) / channels * channels);
    speech.seekg(0);
    speech.read(reinterpret_cast<char*>(s.speech.data()),
                static_cast<std::streamsize>(s.speech.size() * sizeof(float)));
    if (!speech || s.speech.empty() || static_cast<std::int64_t>(s.speech.size()) / channels > capacity / 2)
        return fail(std::string("cannot read the speech from ") + argv[1]);
    s.played.assign(static_cast<std::size_t>(capacity * channels), 0.0f);
    s.recorded.assign(static_cast<std::size_t>(capacity * channels), 0.0f);

    if (!start(s, splitPorts(argv[5]), splitPorts(argv[7])))
        return false;
    std::cout << "ready" << std::endl;
    for (std::string line; line != "go";)
        if (!std::getline(std::cin, line))
            return fail("no \"go\" on the input");
    s.go = true;
    const bool finished = waitFor([&] { return s.endFrame.load() >= 0 && s.recordedUpTo.load() > s.endFrame.load(); });
    jack_deactivate(s.player);
    jack_deactivate(s.recorder);
    jack_client_close(s.player);
    jack_client_close(s.recorder);
    if (!finished)
        return fail("the JACK server stopped running the clients");
    if (s.skippedCycles.load() != 0)
        return fail("the JACK server skipped " + std::to_string(s.skippedCycles.load()) + " cycles");
    const auto frames = s.endFrame.load();
    if (!writeFrames(argv[2], s.played, frames) || !writeFrames(argv[3], s.recorded, frames))
        return fail("cannot write the frames");
    std::cout << "done " << frames << std::endl;
    return true;
}
} // namespace

int main(int argc, char** argv) { return run(argc, argv) ? 0 : 1; }
