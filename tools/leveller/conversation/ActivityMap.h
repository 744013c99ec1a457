// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstdint>
#include <vector>

namespace quillon::level::conversation
{

struct ActivitySettings
{
    // How far a track's voice power must rise above what its own noise and the others' bleed
    // explain: to start a stretch of activity, and to go on with it.
    double startDb = 9.0;
    double continueDb = 4.0;
    int shortestFrames = 3;       // frames above startDb a stretch needs, so that a click is no turn
    int holdFrames = 20;          // activity lasts this long past its last frame: the gaps between words
    double echoDecayDb = 1.2;     // per frame: the slowest a voice is taken to die away in another
                                  // microphone (a room's reverberation: 60 dB in 0.5 s)
    double absoluteGateDb = -70.; // no track is active below this voice power (dBFS)
};

// Who speaks when, frame by frame, from every speech track's voice power (TrackLevels), the
// tracks lined up. Each microphone hears its own person, the others as bleed (quieter, a few
// ms late, with the room's echo) and steady room noise. So a track is judged against what
// those explain: its noise floor (a low percentile of its power) plus, from each other track,
// that track's recent power (held, dying away no faster than a room's echo) times the bleed
// found between the two (the typical ratio of the two powers while the other one speaks).
// Where its power rises clearly above that, its person speaks: when both talk, both are active.
// Hysteresis joins a stretch that starts clearly and goes on a little less clearly, and a stretch
// begins where its power first rises a little, so its onset is not late; the hold bridges the
// gaps between words, and gives way where someone else starts after the last one. Tracks of
// different lengths are silent past their ends.
class ActivityMap
{
public:
    ActivityMap(const std::vector<const std::vector<float>*>& voicePower, const ActivitySettings& settings = {});

    int tracks() const { return static_cast<int>(activity.size()); }
    std::int64_t frames() const { return length; }
    const std::vector<std::uint8_t>& track(int t) const { return activity[static_cast<std::size_t>(t)]; }
    bool active(int t, std::int64_t frame) const { return track(t)[static_cast<std::size_t>(frame)] != 0; }
    std::vector<std::uint8_t> anyone() const; // any track active, frame by frame

    double noiseFloorDb(int t) const { return floorDb[static_cast<std::size_t>(t)]; }
    // The bleed of track `from` into track `into`, in dB (-inf when none was found).
    double bleedDb(int into, int from) const
    {
        return bleed[static_cast<std::size_t>(into)][static_cast<std::size_t>(from)];
    }

    // For each whole or last part second: the active frames of each track in it (up to 100).
    std::vector<std::vector<int>> activeFramesEachSecond() const;
    // The tracks active for at least `shortestSeconds` of each second: who spoke, second by second.
    std::vector<std::vector<int>> speakersEachSecond(double shortestSeconds = 0.3) const;

private:
    std::int64_t length = 0;
    std::vector<double> floorDb;
    std::vector<std::vector<double>> bleed;
    std::vector<std::vector<std::uint8_t>> activity;
};

} // namespace quillon::level::conversation
