// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/Json.h"

namespace quillon::serve
{

// An empty optional becomes a void var, which the JSON writer prints as null.
juce::var maybe(const std::optional<double>& value) { return value ? juce::var(*value) : juce::var(); }

juce::var choiceJson(const level::DeliveryChoice& c)
{
    // `c.spec` is dereferenced here and in deliveryJson, so a choice passed to either must carry a
    // spec.
    return object({ { "spec", c.spec->name },
                    { "target", maybe(c.target) },
                    { "ceiling", maybe(c.ceiling) },
                    { "format", text(c.format) },
                    { "even_voices", c.evenVoices } });
}

juce::var deliveryJson(const level::DeliveryChoice& c)
{
    return object({ { "spec", c.spec->name },
                    { "target", c.target.value_or(c.spec->target) },
                    { "ceiling", c.ceiling.value_or(c.spec->ceiling) },
                    { "format", text(c.format) },
                    { "even_voices", c.evenVoices } });
}

// The `true` asks the framework for the whole value on one line, at its default precision.
std::string jsonText(const juce::var& value) { return juce::JSON::toString(value, true).toStdString(); }

} // namespace quillon::serve
