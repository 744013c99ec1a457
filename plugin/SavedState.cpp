// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/SavedState.h"

#include "common/Utf8.h"
#include "plugin/SavedBlockHeader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace savedstate
{
namespace
{
// The text after the header, at most as many bytes as the length field gives, as the
// framework reads it; nothing when the block is not a saved state.
std::optional<juce::String> textOfBlock(const void* data, int sizeInBytes)
{
    const auto header =
        sizeInBytes < 0 ? std::nullopt : quillon::savedblock::readHeader(data, static_cast<std::size_t>(sizeInBytes));
    if (!header)
        return std::nullopt;

    auto text = juce::String::fromUTF8(static_cast<const char*>(data) + quillon::savedblock::headerSize,
                                       static_cast<int>(header->textPresent));
    if (!quillon::utf8::isWellFormed(text.toRawUTF8()))
        return std::nullopt;
    return text;
}

const juce::Identifier& idProperty()
{
    static const juce::Identifier id { "id" };
    return id;
}

const juce::Identifier& valueProperty()
{
    static const juce::Identifier value { "value" };
    return value;
}

// The parameters' identifiers, in the order in which the tree adds children it lacks.
std::vector<juce::String> parameterIds(const juce::AudioProcessorValueTreeState& parameters)
{
    std::vector<juce::String> ids;
    for (const auto* parameter : parameters.processor.getParameters())
        if (const auto* withId = dynamic_cast<const juce::AudioProcessorParameterWithID*>(parameter))
            ids.push_back(withId->paramID);
    std::sort(ids.begin(), ids.end());
    return ids;
}

float currentValue(const juce::AudioProcessorValueTreeState& parameters, const juce::String& id)
{
    return parameters.getRawParameterValue(id)->load();
}

// The child the tree reads a parameter from: the last one that carries its identifier.
juce::ValueTree boundChild(const juce::ValueTree& tree, const juce::String& id)
{
    for (int i = tree.getNumChildren(); --i >= 0;)
        if (tree.getChild(i).getProperty(idProperty()).toString() == id)
            return tree.getChild(i);
    return {};
}

// A repeated property, in the text or through the framework's "base64:" prefix, would be
// read from its first copy but saved from its last: a restored value would change on the
// next save, and later changes to it would be lost.
bool hasRepeatedProperty(const juce::ValueTree& tree)
{
    std::vector<const char*> names; // pooled: one address per distinct name
    for (int i = 0; i < tree.getNumProperties(); ++i)
        names.push_back(tree.getPropertyName(i).getCharPointer().getAddress());
    std::sort(names.begin(), names.end(), std::less<>());
    if (std::adjacent_find(names.begin(), names.end()) != names.end())
        return true;
    for (const auto& child : tree)
        if (hasRepeatedProperty(child))
            return true;
    return false;
}

// The framework reads "nan" as a number, and a NaN would pass the parameters' clamping and
// snapping unchanged; like any other value that is not a number it reads as 0 instead.
void replaceNanValues(juce::ValueTree& tree)
{
    for (auto child : tree)
    {
        const auto* v = child.getPropertyPointer(valueProperty());
        if (v != nullptr && std::isnan(static_cast<double>(*v)))
            child.setProperty(valueProperty(), 0, nullptr);
    }
}

// The framework would hand a parameter that has no child in a restored tree its default
// value; a child carrying the current value lets it keep that value instead.
void addMissingChildren(juce::ValueTree& tree, const juce::AudioProcessorValueTreeState& parameters)
{
    static const juce::Identifier paramType { "PARAM" };
    for (const auto& id : parameterIds(parameters))
        if (!boundChild(tree, id).isValid())
            tree.appendChild(
                juce::ValueTree(paramType, { { idProperty(), id }, { valueProperty(), currentValue(parameters, id) } }),
                nullptr);
}

// The tree's own flush leaves a stored value alone while it is within a rounding step of the
// parameter's (a default seeded before snapping, a restored "30.00001"); the saved block
// carries every parameter's value exactly.
void writeExactValues(juce::ValueTree& tree, const juce::AudioProcessorValueTreeState& parameters)
{
    for (const auto& id : parameterIds(parameters))
    {
        auto child = boundChild(tree, id);
        const float value = currentValue(parameters, id);
        const auto* stored = child.getPropertyPointer(valueProperty());
        if (child.isValid() && (stored == nullptr || !juce::exactlyEqual(static_cast<float>(*stored), value)))
            child.setProperty(valueProperty(), value, nullptr);
    }
}
} // namespace

void saveState(juce::AudioProcessorValueTreeState& parameters, juce::MemoryBlock& destination)
{
    auto state = parameters.copyState();
    if (!state.isValid())
        return;
    writeExactValues(state, parameters);
    if (const auto xml = state.createXml())
        juce::AudioProcessor::copyXmlToBinary(*xml, destination);
}

bool restoreState(juce::AudioProcessorValueTreeState& parameters, const void* data, int sizeInBytes)
{
    const auto text = textOfBlock(data, sizeInBytes);
    if (!text)
        return false;

    // Checked before parsing: the parser descends once per level on the host's stack.
    const auto depth = elementDepth(text->toRawUTF8());
    if (!depth || *depth > maxElementDepth)
        return false;

    const auto xml = juce::parseXML(*text);
    if (xml == nullptr || !xml->getTagName().equalsIgnoreCase(parameters.state.getType().toString()))
        return false;

    auto restored = juce::ValueTree::fromXml(*xml);
    if (hasRepeatedProperty(restored))
        return false;
    replaceNanValues(restored);
    addMissingChildren(restored, parameters);
    parameters.replaceState(restored);
    return true;
}
} // namespace savedstate
