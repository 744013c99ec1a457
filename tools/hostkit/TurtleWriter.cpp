// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/hostkit/TurtleWriter.h"

#include <serd/serd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quillon::host
{
namespace
{
const uint8_t* bytesOf(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

SerdNode uriNode(const std::string& uri) { return serd_node_from_string(SERD_URI, bytesOf(uri.c_str())); }
} // namespace

struct TurtleWriter::Serd
{
    SerdEnv* env = serd_env_new(nullptr);
    SerdChunk text { nullptr, 0 };
    SerdWriter* writer =
        serd_writer_new(SERD_TURTLE, static_cast<SerdStyle>(SERD_STYLE_ABBREVIATED | SERD_STYLE_CURIED), env, nullptr,
                        serd_chunk_sink, &text);
    int blankNodes = 0;

    ~Serd()
    {
        serd_writer_free(writer);
        serd_env_free(env);
        serd_free(const_cast<uint8_t*>(text.buf));
    }

    void write(SerdStatementFlags flags, const SerdNode& subject, const SerdNode& predicate, const SerdNode& object)
    {
        serd_writer_write_statement(writer, flags, nullptr, &subject, &predicate, &object, nullptr, nullptr);
    }
};

TurtleWriter::TurtleWriter(std::initializer_list<const char*> prefixes) : serd(std::make_unique<Serd>())
{
    const std::pair<const char*, const char*> known[] = { { "lv2", lv2uri::lv2 },
                                                          { "pset", lv2uri::pset },
                                                          { "rdf", lv2uri::rdf },
                                                          { "rdfs", lv2uri::rdfs },
                                                          { "state", lv2uri::state } };
    for (const auto& [name, uri] : known)
        if (std::find_if(prefixes.begin(), prefixes.end(), [&](const char* p) { return std::strcmp(p, name) == 0; })
            != prefixes.end())
        {
            const auto prefix = serd_node_from_string(SERD_LITERAL, bytesOf(name));
            const auto namespaceUri = serd_node_from_string(SERD_URI, bytesOf(uri));
            serd_writer_set_prefix(serd->writer, &prefix, &namespaceUri);
        }
}

TurtleWriter::~TurtleWriter() = default;

void TurtleWriter::addLink(const juce::String& subject, const juce::String& predicate, const juce::String& object)
{
    const std::string s = subject.toStdString(), p = predicate.toStdString(), o = object.toStdString();
    serd->write(0, uriNode(s), uriNode(p), uriNode(o));
}

void TurtleWriter::addText(const juce::String& subject, const juce::String& predicate, const juce::String& text)
{
    const std::string s = subject.toStdString(), p = predicate.toStdString(), o = text.toStdString();
    serd->write(0, uriNode(s), uriNode(p), serd_node_from_string(SERD_LITERAL, bytesOf(o.c_str())));
}

void TurtleWriter::addTextInBlankNode(const juce::String& subject, const juce::String& predicate,
                                      const juce::String& innerPredicate, const juce::String& text)
{
    const std::string s = subject.toStdString(), p = predicate.toStdString(), inner = innerPredicate.toStdString(),
                      o = text.toStdString(), blankId = "b" + std::to_string(++serd->blankNodes);
    const auto blank = serd_node_from_string(SERD_BLANK, bytesOf(blankId.c_str()));
    serd->write(SERD_ANON_O_BEGIN, uriNode(s), uriNode(p), blank);
    serd->write(SERD_ANON_CONT, blank, uriNode(inner), serd_node_from_string(SERD_LITERAL, bytesOf(o.c_str())));
    serd_writer_end_anon(serd->writer, &blank);
}

juce::String TurtleWriter::toString()
{
    serd_writer_finish(serd->writer);
    // serd closes the last statement with a blank line; a file ends with one line break.
    return juce::String::fromUTF8(reinterpret_cast<const char*>(serd->text.buf), static_cast<int>(serd->text.len))
               .trimEnd()
        + "\n";
}

} // namespace quillon::host
