// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The eight parameters, said once: identifiers, names, ranges, steps, defaults and choices.
// Hosts store the identifiers in projects and automation and show the names, so neither may
// ever change. The processor builds its parameters from this table, in this order; the
// editor, the control record's defaults and the tools read it too.

#include <array>
#include <cstddef>
#include <string_view>

namespace quillon
{

enum class ParameterKind
{
    knob,   // a number from minimum to maximum in steps of `step`
    choice, // an index into `choices`
    toggle  // off (0) or on (1)
};

struct ParameterDefinition
{
    const char* id;
    const char* name;
    ParameterKind kind;
    float minimum;
    float maximum;
    float step;
    float defaultValue; // as the parameter reads it: the knob's number, a choice's index, 0 or 1
    std::array<const char*, 3> choices;
    int choiceCount;

    // A switch, or the two-way Comp/Limit choice, at its default: on (Limit) when the value
    // reads at least 0.5, as the processor reads them.
    constexpr bool defaultIsOn() const { return defaultValue >= 0.5f; }
};

// The three shapes a parameter comes in; every knob runs from 0 to 100.
constexpr ParameterDefinition knob(const char* id, const char* name, float step, float defaultValue)
{
    return { id, name, ParameterKind::knob, 0.0f, 100.0f, step, defaultValue, {}, 0 };
}

// Up to three choices; the unused places stay empty.
constexpr ParameterDefinition choice(const char* id, const char* name, std::array<const char*, 3> choices,
                                     int defaultIndex)
{
    int count = 0;
    while (count < 3 && choices[static_cast<std::size_t>(count)] != nullptr)
        ++count;
    const auto last = static_cast<float>(count - 1);
    return { id, name, ParameterKind::choice, 0.0f, last, 1.0f, static_cast<float>(defaultIndex), choices, count };
}

constexpr ParameterDefinition toggle(const char* id, const char* name, bool defaultOn)
{
    return { id, name, ParameterKind::toggle, 0.0f, 1.0f, 1.0f, defaultOn ? 1.0f : 0.0f, {}, 0 };
}

namespace parameters
{
// A step of 0.1 is the single-precision number nearest to 0.1, as the parameters hold it.
inline constexpr ParameterDefinition peakReduction = knob("peakReduction", "Peak Reduct", 0.1f, 25.0f);
inline constexpr ParameterDefinition gain = knob("gain", "Gain", 0.1f, 30.0f);
inline constexpr ParameterDefinition compLimit = choice("compLimit", "Comp/Limit", { "Comp", "Limit" }, 0);
inline constexpr ParameterDefinition emphasis = knob("emphasis", "Emphasis", 1.0f, 0.0f);
inline constexpr ParameterDefinition meter = choice("meter", "Meter", { "+10 dB", "GR", "+4 dB" }, 1);
inline constexpr ParameterDefinition mix = knob("mix", "Mix", 1.0f, 100.0f);
inline constexpr ParameterDefinition power = toggle("power", "Power", true);
inline constexpr ParameterDefinition bypass = toggle("bypass", "Master Bypass", false);

// In the order the processor creates them, which is the order hosts list them in.
inline constexpr std::array<ParameterDefinition, 8> all { peakReduction, gain, compLimit, emphasis,
                                                          meter,         mix,  power,     bypass };

// The parameter with this identifier (exactly, letter case included), or nullptr.
constexpr const ParameterDefinition* find(std::string_view id)
{
    for (const auto& definition : all)
        if (id == definition.id)
            return &definition;
    return nullptr;
}
} // namespace parameters

} // namespace quillon
