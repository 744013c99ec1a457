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
inline constexpr float comp = 0.0f, limit = 1.0f;                  // Comp/Limit
inline constexpr float plus10Db = 0.0f, gr = 1.0f, plus4Db = 2.0f; // Meter
inline constexpr float off = 0.0f, on = 1.0f;                      // Power, Master Bypass
} // namespace value

using namespace value;

// Peak Reduction sets the depth each name promises on its material, and Gain brings the
// output's RMS back to the input's, so switching a preset in changes the dynamics, not the
// loudness (tools/presets/measure_presets.py shows both).
// clang-format off
inline constexpr std::array<FactoryPreset, 7> all { {
    //                                                                                                      Peak              Comp/           Emph-            Master
    // name               purpose                                                        material           Reduct  Gain      Limit   asis   Meter  Mix   Power Bypass
    { "Vocal Leveller",   "rides a sung or spoken voice to an even level",              "speech", { 50.0f,  40.0f, comp,   0.0f, gr,    100.0f, on, off } },
    { "Spoken Word",      "levels speech and holds back its bright, sibilant peaks",    "speech", { 45.0f,  38.0f, comp,  60.0f, gr,    100.0f, on, off } },
    { "Steady Bass",      "keeps a bass line's notes at one level",                     "bass",   { 50.0f,  40.0f, comp,   0.0f, gr,    100.0f, on, off } },
    { "Drum Bus Glue",    "a few dB on the drum bus, slow enough to keep the hits",     "drums",  { 35.0f,  35.0f, comp,   0.0f, gr,    100.0f, on, off } },
    { "Gentle Mix Bus",   "one or two dB over a whole mix",                             "mix",    { 25.0f,  30.0f, comp,   0.0f, gr,    100.0f, on, off } },
    { "Peak Limiter",     "Limit mode: catches the loudest peaks of a mix",             "mix",    { 60.0f,  40.0f, limit,  0.0f, plus4Db, 100.0f, on, off } },
    { "Parallel Squash",  "crushes the drums in Limit mode and mixes them under the dry", "drums", { 80.0f,  50.0f, limit,  0.0f, gr,     50.0f, on, off } },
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
