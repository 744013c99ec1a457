// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/JsonValues.h"

namespace quillon::level
{

// A name given twice keeps its later value, since setProperty replaces it.
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : members)
        o->setProperty(name, value);
    // The var holds the object by reference count, so this new needs no delete.
    return juce::var(o);
}

juce::String text(const std::string& utf8) { return juce::String::fromUTF8(utf8.c_str()); }

} // namespace quillon::level
