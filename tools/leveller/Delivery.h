// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What a levelled file is delivered at: the delivery specs said once, and the numbers a file is
// levelled to once the command line or the page has picked a spec and overridden any of them.

#include <array>
#include <optional>
#include <string>

namespace quillon::level
{

// What the target is read as: integrated loudness (BS.1770), or the RMS level over the whole
// file, which audiobook stores ask for.
enum class TargetKind
{
    loudness,
    rms
};

struct DeliverySpec
{
    const char* name;    // as --spec takes it
    const char* purpose; // one line for --help and the page
    TargetKind kind;
    double target;  // LUFS, or dB RMS
    double ceiling; // dBTP
    // Audiobook stores: the RMS window the file must fall in, and its noise floor's limit.
    double lowest = 0.0, highest = 0.0, noiseFloor = 0.0;
    // The output such a store takes, or "" to follow --format: "mp3" at kbps and Hz.
    const char* format = "";
    int bitrateKbps = 0, rate = 0;
};

// clang-format off
inline constexpr std::array<DeliverySpec, 5> deliverySpecs { {
    { "podcast", "podcast apps: -16 LUFS, -1 dBTP", TargetKind::loudness, -16.0, -1.0 },
    { "streaming", "music and video streaming platforms: -14 LUFS, -1 dBTP", TargetKind::loudness, -14.0, -1.0 },
    { "ebu-r128", "EBU R128 broadcast: -23 LUFS, -1 dBTP", TargetKind::loudness, -23.0, -1.0 },
    { "atsc-a85", "ATSC A/85 broadcast: -24 LKFS, -2 dBTP", TargetKind::loudness, -24.0, -2.0 },
    { "audiobook", "audiobook stores: -20 dB RMS (-23 to -18), peaks at -3 dBFS, noise floor -60 dB, "
                   "192 kbps MP3 at 44.1 kHz",
      TargetKind::rms, -20.0, -3.0, -23.0, -18.0, -60.0, "mp3", 192, 44100 },
} };
// clang-format on

// The spec of that name, or nullptr.
const DeliverySpec* findSpec(const std::string& name);
// "podcast, streaming, ebu-r128, atsc-a85 or audiobook".
std::string specNames();

// The most the limiter may take off a peak before the gain stops short of the target: past it,
// speech starts to sound squeezed (docs/leveller.md has the measurements behind it).
inline constexpr double defaultMaxLimitingDb = 6.0;

// The numbers every file of a run is levelled to.
struct Delivery
{
    const DeliverySpec* spec = &deliverySpecs[0];
    std::optional<double> target = deliverySpecs[0].target;   // empty: no target (the plug-in's level)
    std::optional<double> ceiling = deliverySpecs[0].ceiling; // empty: no ceiling, no limiter
    double maxLimitingDb = defaultMaxLimitingDb;

    TargetKind kind() const { return spec->kind; }
};

// The bounds a target and a ceiling keep, on the command line and on the page alike.
inline constexpr int lowestTarget = -70, lowestCeiling = -30;

// The delivery as the page's form holds it: a spec, with a target and a ceiling over the spec's
// (empty: the spec's own), an output format ("": as the leveller chooses), and whether the
// voices are evened (the form's switch for --no-even-voices).
struct DeliveryChoice
{
    const DeliverySpec* spec = &deliverySpecs[0];
    std::optional<double> target, ceiling;
    std::string format;
    bool evenVoices = true;
};

struct Settings;
// A spec's target, ceiling and output into the settings, with a target and a ceiling over the
// spec's where given (an empty inner value: none); the spec's output format where no format
// was asked for.
void applySpec(const DeliverySpec& spec, const std::optional<std::optional<double>>& target,
               const std::optional<std::optional<double>>& ceiling, Settings& s);
// The settings a file is levelled with when the page has chosen its delivery: `base` (the
// command line's plug-in and output options) with the choice applied as --spec, --target,
// --ceiling and --format apply, and its voices evened or not.
Settings withDelivery(const Settings& base, const DeliveryChoice& choice);

// How much further down the room must be held, under an RMS target with a noise floor's limit,
// for a file whose input reads `rmsDb` with its floor at `noiseFloorDb` (both as the store reads
// them) to be delivered in the store's window with its floor still at or under the limit: none
// where the window has a level that keeps it there, or where the input's floor was over already.
double roomCutForNoiseFloor(const Delivery& delivery, double rmsDb, double noiseFloorDb);

} // namespace quillon::level
