// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <optional>

// Checks on an XML text before the framework's parser sees it. The parser trusts its input:
// it recurses once per nesting level on the caller's stack and steps over a character by its
// first byte alone. Saved states and preset files come from anywhere, so the plug-in and the
// tools that read such files walk the text first. No JUCE here: the tools compile it too.
namespace savedstate
{
// Deepest element nesting a text may have. Saved states are two levels deep (the root and its
// parameter children), a host's wrapper around one a level or two more; an unbounded depth
// would let a crafted file exhaust the stack.
constexpr int maxElementDepth = 16;

// How many elements of a zero-terminated UTF-8 XML text are open at once at most, walking
// the text the way the framework's parser will. Nothing when the text holds something this
// walk does not follow, none of which a well-formed document contains: a document type
// declaration, a processing instruction inside an element, markup or a bare '<' in an
// attribute value, a malformed or unterminated reference, stray characters inside a tag.
// Text after the root element is not looked at, since the parser stops there too.
std::optional<int> elementDepth(const char* text);

// Well-formed UTF-8 whose nesting the walk follows and finds within maxElementDepth.
bool isSafeToParse(const char* text);
} // namespace savedstate
