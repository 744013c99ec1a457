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
