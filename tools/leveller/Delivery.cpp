// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/Delivery.h"

#include "tools/cli/CommandLine.h"
#include "tools/leveller/Settings.h"

#include <vector>

namespace quillon::level
{

const DeliverySpec* findSpec(const std::string& name)
{
    for (const auto& spec : deliverySpecs)
        if (name == spec.name)
            return &spec;
    return nullptr;
}

std::string specNames()
{
    std::vector<std::string> names;
    for (const auto& spec : deliverySpecs)
        names.push_back(spec.name);
    return cli::oneOf(names);
}

void applySpec(const DeliverySpec& spec, const std::optional<std::optional<double>>& target,
               const std::optional<std::optional<double>>& ceiling, Settings& s)
{
    auto& d = s.delivery;
    d.spec = &spec;
    d.target = target ? *target : std::optional<double>(spec.target);
    d.ceiling = ceiling ? *ceiling : std::optional<double>(spec.ceiling);
    auto& out = s.output;
    if (*spec.format != '\0' && out.format.empty())
    {
        out.format = spec.format;
        out.bitrateKbps = out.bitrateKbps != 0 ? out.bitrateKbps : spec.bitrateKbps;
        out.rate = out.rate != 0 ? out.rate : spec.rate;
    }
}

double roomCutForNoiseFloor(const Delivery& delivery, double rmsDb, double noiseFloorDb)
{
    const auto& spec = *delivery.spec;
    if (delivery.kind() != TargetKind::rms || !delivery.target || spec.noiseFloor == 0.0
        || noiseFloorDb > spec.noiseFloor)
        return 0.0;
    // The room moves with the speech's gain; aimed 1 dB into the window, since evening the
    // phrases moves the file's level against its room by about that much, and the delivery then
    // finds the highest level that keeps the floor.
    constexpr double intoWindowDb = 1.0;
    const double delivered = std::min(*delivery.target, spec.lowest + intoWindowDb);
    return std::max(0.0, noiseFloorDb + (delivered - rmsDb) - spec.noiseFloor);
}

Settings withDelivery(const Settings& base, const DeliveryChoice& choice)
{
    Settings s = base;
    s.output.format = choice.format;
    s.evenVoices = choice.evenVoices;
    const auto given = [](const std::optional<double>& v)
    { return v ? std::optional<std::optional<double>>(v) : std::nullopt; };
    applySpec(*choice.spec, given(choice.target), given(choice.ceiling), s);
    return s;
}

} // namespace quillon::level
