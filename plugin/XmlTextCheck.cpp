// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/XmlTextCheck.h"

#include "common/Utf8.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace savedstate
{
namespace
{
// The characters the framework's parser takes into tag, attribute and reference names.
bool isNameChar(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
        || c == ':' || c == '.';
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) noexcept { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool startsWith(const char* p, std::string_view prefix) noexcept
{
    return std::strncmp(p, prefix.data(), prefix.size()) == 0;
}

// Moves p past the next occurrence of terminator; false when the text ends first.
bool skipPast(const char*& p, std::string_view terminator) noexcept
{
    for (; *p != 0; ++p)
        if (startsWith(p, terminator))
        {
            p += terminator.size();
            return true;
        }
    return false;
}

// Moves p from '&' past a reference: "#" digits ";", "#x" hex digits ";" or a name and ";".
// Anything else is refused, an unterminated reference above all: the framework's parser
// steps over the end of the text after a hexadecimal reference that runs into it.
bool skipReference(const char*& p) noexcept
{
    ++p;
    bool (*accepts)(char) noexcept = isNameChar;
    if (*p == '#')
    {
        ++p;
        accepts = isDigit;
        if (*p == 'x' || *p == 'X')
        {
            ++p;
            accepts = isHexDigit;
        }
    }
    const char* first = p;
    while (accepts(*p))
        ++p;
    if (p == first || *p != ';')
        return false;
    ++p;
    return true;
}

enum class Tag
{
    open,      // ended with '>': the element's content follows
    closed,    // ended with "/>"
    textEnded, // the text stops inside the tag
    refused
};

// Reads a start tag from the first character of its name.
Tag readStartTag(const char*& p) noexcept
{
    while (isNameChar(*p))
        ++p;

    for (;;)
    {
        while (isSpace(*p))
            ++p;
        if (*p == 0)
            return Tag::textEnded;
        if (*p == '>')
        {
            ++p;
            return Tag::open;
        }
        if (*p == '/' && p[1] == '>')
        {
            p += 2;
            return Tag::closed;
        }
        if (!isNameChar(*p))
            return Tag::refused;

        while (isNameChar(*p))
            ++p;

        while (isSpace(*p))
            ++p;
        if (*p != '=')
            return *p == 0 ? Tag::textEnded : Tag::refused;
        ++p;
        while (isSpace(*p))
            ++p;
        const char quote = *p;
        if (quote != '"' && quote != '\'')
            return quote == 0 ? Tag::textEnded : Tag::refused;
        for (++p; *p != quote;)
        {
            if (*p == 0)
                return Tag::textEnded;
            if (*p == '<')
                return Tag::refused;
            if (*p != '&')
                ++p;
            else if (!skipReference(p))
                return Tag::refused;
        }
        ++p;
    }
}

} // namespace

// True when every character of a zero-terminated text is complete, well-formed UTF-8. The
// framework's parser steps over a character by its first byte alone, so a broken sequence
// near the end would carry it past the end of the text.
std::optional<int> elementDepth(const char* text)
{
    const char* p = text;
    for (;;)
    {
        while (isSpace(*p))
            ++p;
        if (startsWith(p, "<!--"))
        {
            if (!skipPast(p += 4, "-->"))
                return 0;
        }
        else if (startsWith(p, "<?"))
        {
            if (!skipPast(p += 2, "?>"))
                return 0;
        }
        else
            break;
    }
    if (*p == 0)
        return 0;

    int depth = 0;
    int deepest = 0;
    while (*p == '<' && isNameChar(p[1]))
    {
        ++p;
        deepest = std::max(deepest, depth + 1);
        switch (readStartTag(p))
        {
        case Tag::open:
            ++depth;
            break;
        case Tag::closed:
            break;
        case Tag::textEnded:
            return deepest;
        case Tag::refused:
            return std::nullopt;
        }

        // Content up to the next start tag; the walk ends where the root element does.
        while (depth > 0)
        {
            if (*p == 0)
                return deepest;
            if (*p == '&')
            {
                if (!skipReference(p))
                    return std::nullopt;
            }
            else if (*p != '<')
                ++p;
            else if (startsWith(p, "<!--"))
            {
                if (!skipPast(p += 4, "-->"))
                    return deepest;
            }
            else if (startsWith(p, "<?"))
                return std::nullopt; // the parser loops for ever on an instruction followed by text
            else if (startsWith(p, "<![CDATA["))
            {
                if (!skipPast(p += 9, "]]>"))
                    return deepest;
            }
            else if (startsWith(p, "</"))
            {
                // The parser closes the open element at any end tag, whatever its name.
                if (!skipPast(p += 2, ">"))
                    return deepest;
                --depth;
            }
            else
                break;
        }
        if (depth == 0)
            return deepest;
    }
    return std::nullopt;
}

bool isSafeToParse(const char* text)
{
    if (!quillon::utf8::isWellFormed(text))
        return false;
    const auto depth = elementDepth(text);
    return depth && *depth <= maxElementDepth;
}
} // namespace savedstate
