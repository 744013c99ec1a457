// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The server's JSON, written with the framework's writer as the leveller's report is.

#include "tools/leveller/Delivery.h"
#include "tools/leveller/JsonValues.h"

#include <juce_core/juce_core.h>

#include <string>

namespace quillon::serve
{

using level::object;
using level::text;
// Null for nothing.
juce::var maybe(const std::optional<double>& value);

// The settings form as chosen: the target and ceiling null where they are the spec's.
juce::var choiceJson(const level::DeliveryChoice& choice);
// The numbers a file is levelled to under a choice: the spec's where the choice has none.
juce::var deliveryJson(const level::DeliveryChoice& choice);

std::string jsonText(const juce::var& value);

} // namespace quillon::serve
