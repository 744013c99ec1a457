// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Quillon's factory presets, said once: each one's name, what it is for, the reference signal
// it was tuned on and its eight values. quillon-presets writes the VST3 and LV2 preset files
// from this table, quillon-render --preset applies it, and the tests hold the files to it.

#include "dsp/ParameterTable.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace quillon::presets
{

struct FactoryPreset
{
    const char* name;            // as hosts list it: says what the preset does
    const char* purpose;         // one line for --list-presets
    const char* material;        // the reference signal it was tuned on (tools/presets/make_material.py)
    std::array<float, 8> values; // in parameters::all's order, as each parameter reads its value
};

namespace value
{
inline constexpr float comp = 0.0f, limit = 1.0f; // Comp/Limit
inline constexpr float gr = 1.0f;                 // Meter: only its label, so every preset shows GR
inline constexpr float off = 0.0f, on = 1.0f;     // Power, Master Bypass
} // namespace value

using namespace value;

// Each preset's Peak Reduction was picked from a sweep over its material for the depth its
// name promises; its Gain then brings the output's RMS level back to the input's, so that
// switching a preset in changes the dynamics, not the loudness. tools/presets/measure_presets.py
// measures them and holds each to its name.
// clang-format off
inline constexpr std::array<FactoryPreset, 7> all { {
    // name, purpose,
    //   material, { Peak Reduct, Gain, Comp/Limit, Emphasis, Meter, Mix, Power, Master Bypass }
    { "Vocal Leveller",
      "rides a voice to an even level: loud and soft phrases end up close together",
      "speech", { 50.0f, 32.9f, comp,   0.0f, gr, 100.0f, on, off } },
    { "Spoken Word",
      "levels narration harder; Emphasis keeps the voice's low-mid body out of the detector",
      "speech", { 75.0f, 36.9f, comp,  60.0f, gr, 100.0f, on, off } },
    { "Steady Bass",
      "keeps a bass line's notes at one level",
      "bass", { 40.0f, 34.7f, comp,   0.0f, gr, 100.0f, on, off } },
    { "Drum Bus Glue",
      "a couple of dB over the drum bus in Limit mode, with an attack slow enough for the hits",
      "drums", { 38.0f, 23.4f, limit,  0.0f, gr, 100.0f, on, off } },
    { "Gentle Mix Bus",
      "one or two dB over a whole mix",
      "mix", { 20.0f, 22.6f, comp,   0.0f, gr, 100.0f, on, off } },
    { "Peak Limiter",
      "Limit mode: pulls the loudest peaks of a mix in against its body",
      "mix", { 26.0f, 26.0f, limit,  0.0f, gr, 100.0f, on, off } },
    { "Parallel Squash",
      "drums crushed in Limit mode and mixed in under the dry hits",
      "drums", { 80.0f, 72.0f, limit,  0.0f, gr,  50.0f, on, off } },
} };
// clang-format on

// The preset of that name, letter case ignored; nullptr when there is none.
inline const FactoryPreset* find(std::string_view name)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& preset : all)
    {
        const std::string_view candidate(preset.name);
        bool same = candidate.size() == name.size();
        for (std::size_t i = 0; same && i < name.size(); ++i)
            same = lower(candidate[i]) == lower(name[i]);
        if (same)
            return &preset;
    }
    return nullptr;
}

// True when each value lies in its parameter's range on its parameter's steps.
constexpr bool fitsTheParameters(const FactoryPreset& preset)
{
    for (std::size_t i = 0; i < parameters::all.size(); ++i)
    {
        const auto& definition = parameters::all[i];
        const double v = preset.values[i];
        if (!(v >= definition.minimum && v <= definition.maximum))
            return false;
        const double steps = (v - definition.minimum) / static_cast<double>(definition.step);
        const double offGrid = steps - static_cast<double>(static_cast<long>(steps + 0.5));
        if (offGrid > 1e-3 || offGrid < -1e-3)
            return false;
    }
    return true;
}

constexpr bool everyPresetFits()
{
    for (const auto& preset : all)
        if (!fitsTheParameters(preset))
            return false;
    return true;
}
static_assert(everyPresetFits(), "a factory preset's value is out of its parameter's range or off its steps");

} // namespace quillon::presets
