// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/Delivery.h"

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
    std::string names;
    for (size_t i = 0; i < deliverySpecs.size(); ++i)
        names += (i == 0 ? "" : i + 1 == deliverySpecs.size() ? " or " : ", ") + std::string(deliverySpecs[i].name);
    return names;
}

} // namespace quillon::level
