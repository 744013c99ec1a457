// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <memory>

namespace quillon::host
{

// A Turtle document written with serd, the RDF library that lilv reads and writes LV2 state
// with: serd escapes the text, declares the prefixes and abbreviates. The document declares the
// prefixes it is given of the LV2 vocabularies below (e.g. "lv2", "rdfs") and writes the URIs in
// them short; it takes subjects and predicates as full URIs, and writes relative URIs as they are.
class TurtleWriter
{
public:
    explicit TurtleWriter(std::initializer_list<const char*> prefixes);
    ~TurtleWriter();
    TurtleWriter(const TurtleWriter&) = delete;
    TurtleWriter& operator=(const TurtleWriter&) = delete;

    // <subject> <predicate> <object> .
    void addLink(const juce::String& subject, const juce::String& predicate, const juce::String& object);
    // <subject> <predicate> "text" .
    void addText(const juce::String& subject, const juce::String& predicate, const juce::String& text);
    // <subject> <predicate> [ <innerPredicate> "text" ] .
    void addTextInBlankNode(const juce::String& subject, const juce::String& predicate,
                            const juce::String& innerPredicate, const juce::String& text);

    // The document so far, finished.
    juce::String toString();

private:
    struct Serd;
    std::unique_ptr<Serd> serd;
};

namespace lv2uri
{
inline constexpr const char* lv2 = "http://lv2plug.in/ns/lv2core#";
inline constexpr const char* pset = "http://lv2plug.in/ns/ext/presets#";
inline constexpr const char* rdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr const char* rdfs = "http://www.w3.org/2000/01/rdf-schema#";
inline constexpr const char* state = "http://lv2plug.in/ns/ext/state#";
} // namespace lv2uri

} // namespace quillon::host
