// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/hostkit/HostBlocks.h"

#include "plugin/SavedBlockHeader.h"
#include "tools/hostkit/TurtleWriter.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <serd/serd.h>

#include <cstring>
#include <map>
#include <string>

namespace quillon::host
{
namespace
{
constexpr const char* pluginStateTag = "QuillonState";
constexpr const char* vst3HostTag = "VST3PluginState";
constexpr const char* vst3ComponentTag = "IComponent";
constexpr const char* lv2AppliesTo = "http://lv2plug.in/ns/lv2core#appliesTo";
constexpr const char* lv2StateProperty = ":StateString";

// Every statement of a Turtle document, with prefixed names expanded, as predicate -> object.
struct Statements
{
    SerdEnv* env = serd_env_new(nullptr);
    std::multimap<std::string, std::string> byPredicate;

    // lilv writes a state without declaring the prefixes it reads every state with.
    Statements()
    {
        for (const auto& [name, uri] :
             { std::pair { "atom", "http://lv2plug.in/ns/ext/atom#" }, std::pair { "lv2", lv2uri::lv2 },
               std::pair { "pset", lv2uri::pset }, std::pair { "rdf", lv2uri::rdf }, std::pair { "rdfs", lv2uri::rdfs },
               std::pair { "state", lv2uri::state }, std::pair { "xsd", "http://www.w3.org/2001/XMLSchema#" } })
            serd_env_set_prefix_from_strings(env, reinterpret_cast<const uint8_t*>(name),
                                             reinterpret_cast<const uint8_t*>(uri));
    }
    ~Statements() { serd_env_free(env); }
    Statements(const Statements&) = delete;
    Statements& operator=(const Statements&) = delete;

    std::string expand(const SerdNode* node) const
    {
        if (node->type != SERD_CURIE && node->type != SERD_URI)
            return std::string(reinterpret_cast<const char*>(node->buf), node->n_bytes);
        SerdNode expanded = serd_env_expand_node(env, node);
        std::string text = expanded.buf != nullptr ? reinterpret_cast<const char*>(expanded.buf) : "";
        serd_node_free(&expanded);
        return text;
    }

    static SerdStatus onBase(void* handle, const SerdNode* uri)
    {
        return serd_env_set_base_uri(static_cast<Statements*>(handle)->env, uri);
    }

    static SerdStatus onPrefix(void* handle, const SerdNode* name, const SerdNode* uri)
    {
        return serd_env_set_prefix(static_cast<Statements*>(handle)->env, name, uri);
    }

    static SerdStatus onStatement(void* handle, SerdStatementFlags, const SerdNode*, const SerdNode*,
                                  const SerdNode* predicate, const SerdNode* object, const SerdNode*, const SerdNode*)
    {
        auto& self = *static_cast<Statements*>(handle);
        self.byPredicate.emplace(self.expand(predicate), self.expand(object));
        return SERD_SUCCESS;
    }

    // False when the text is not Turtle.
    bool read(const juce::MemoryBlock& text)
    {
        const std::string terminated(static_cast<const char*>(text.getData()), text.getSize());
        SerdReader* reader = serd_reader_new(SERD_TURTLE, this, nullptr, onBase, onPrefix, onStatement, nullptr);
        serd_reader_set_strict(reader, true);
        serd_reader_set_error_sink(
            reader, [](void*, const SerdError*) { return SERD_SUCCESS; }, nullptr);
        const auto status = serd_reader_read_string(reader, reinterpret_cast<const uint8_t*>(terminated.c_str()));
        serd_reader_free(reader);
        return status == SERD_SUCCESS;
    }

    // The one object of a predicate; empty when it has none or several.
    std::string only(const std::string& predicate) const
    {
        return byPredicate.count(predicate) == 1 ? byPredicate.find(predicate)->second : std::string();
    }
};

// The plug-in block that leads a VST3 component's state: "VC2!", the text's length, the text
// and its closing zero. JUCE's VST3 client appends a private section of its own, which the
// plug-in never sees; the block says where it ends, so that section is never read.
juce::MemoryBlock leadingPluginBlock(const juce::MemoryBlock& component)
{
    const auto header = savedblock::readHeader(component.getData(), component.getSize());
    if (!header || header->wholeBlockSize == 0)
        return {};
    return juce::MemoryBlock(component.getData(), header->wholeBlockSize);
}
} // namespace

bool isPluginBlock(const juce::MemoryBlock& data)
{
    const auto header = savedblock::readHeader(data.getData(), data.getSize());
    if (!header || header->wholeBlockSize == 0)
        return false;
    const auto text = static_cast<const char*>(data.getData()) + savedblock::headerSize;
    const auto xml = juce::parseXML(juce::String::fromUTF8(text, static_cast<int>(header->textLength)));
    return xml != nullptr && xml->getTagName().equalsIgnoreCase(pluginStateTag);
}

bool isVst3HostBlock(const juce::MemoryBlock& data)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary(data.getData(), static_cast<int>(data.getSize()));
    return xml != nullptr && xml->hasTagName(vst3HostTag) && xml->getChildByName(vst3ComponentTag) != nullptr;
}

bool pluginBlockFromVst3HostBlock(const juce::MemoryBlock& hostBlock, juce::MemoryBlock& pluginBlock)
{
    if (!isVst3HostBlock(hostBlock))
        return false;
    const auto xml = juce::AudioProcessor::getXmlFromBinary(hostBlock.getData(), static_cast<int>(hostBlock.getSize()));
    juce::MemoryBlock component;
    if (!component.fromBase64Encoding(xml->getChildByName(vst3ComponentTag)->getAllSubText()))
        return false;
    return pluginBlockFromVst3Component(component, pluginBlock);
}

bool pluginBlockFromVst3Component(const juce::MemoryBlock& componentState, juce::MemoryBlock& pluginBlock)
{
    pluginBlock = leadingPluginBlock(componentState);
    return isPluginBlock(pluginBlock);
}

juce::MemoryBlock vst3HostBlockFor(const juce::MemoryBlock& pluginBlock)
{
    // The component takes its state without the private section too; the edit controller is
    // brought up to date from the component's state.
    juce::XmlElement state(vst3HostTag);
    state.createNewChildElement(vst3ComponentTag)->addTextElement(pluginBlock.toBase64Encoding());
    juce::MemoryBlock hostBlock;
    juce::AudioProcessor::copyXmlToBinary(state, hostBlock);
    return hostBlock;
}

bool isLv2HostBlock(const juce::MemoryBlock& data)
{
    juce::MemoryBlock pluginBlock;
    juce::String uri;
    return pluginBlockFromLv2HostBlock(data, pluginBlock, uri);
}

bool pluginBlockFromLv2HostBlock(const juce::MemoryBlock& hostBlock, juce::MemoryBlock& pluginBlock,
                                 juce::String& pluginUri)
{
    if (hostBlock.isEmpty() || std::memchr(hostBlock.getData(), 0, hostBlock.getSize()) != nullptr)
        return false;
    Statements statements;
    if (!statements.read(hostBlock))
        return false;
    const auto uri = statements.only(lv2AppliesTo);
    const auto text = statements.only(uri + lv2StateProperty);
    if (uri.empty() || text.empty() || !pluginBlock.fromBase64Encoding(juce::String::fromUTF8(text.c_str())))
        return false;
    pluginUri = juce::String::fromUTF8(uri.c_str());
    return isPluginBlock(pluginBlock);
}

juce::MemoryBlock lv2HostBlockFor(const juce::MemoryBlock& pluginBlock, const juce::String& pluginUri)
{
    const auto text = lv2PresetFor(pluginBlock, pluginUri, pluginUri + "/settings", {});
    return juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::String lv2PresetFor(const juce::MemoryBlock& pluginBlock, const juce::String& pluginUri,
                          const juce::String& presetUri, const juce::String& label)
{
    TurtleWriter turtle({ "lv2", "pset", "rdfs", "state" });
    turtle.addLink(presetUri, juce::String(lv2uri::rdf) + "type", juce::String(lv2uri::pset) + "Preset");
    turtle.addLink(presetUri, lv2AppliesTo, pluginUri);
    if (label.isNotEmpty())
        turtle.addText(presetUri, juce::String(lv2uri::rdfs) + "label", label);
    turtle.addTextInBlankNode(presetUri, juce::String(lv2uri::state) + "state", pluginUri + lv2StateProperty,
                              pluginBlock.toBase64Encoding());
    return turtle.toString();
}

juce::MemoryBlock lv2HostBlockWithBase(const juce::MemoryBlock& hostBlock, const juce::String& baseUri)
{
    // A base that the document sets itself comes later and wins, as it should.
    const auto base = "@base <" + baseUri + "> .\n";
    juce::MemoryBlock based(base.toRawUTF8(), base.getNumBytesAsUTF8());
    based.append(hostBlock.getData(), hostBlock.getSize());
    return based;
}

} // namespace quillon::host
