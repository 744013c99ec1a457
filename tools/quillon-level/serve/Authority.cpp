// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/Authority.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

namespace quillon::serve
{

// getrandom may return fewer bytes than asked, or fail with EINTR, so the loop keeps asking until
// all 32 bytes are filled; any other failure throws.
std::string makeToken()
{
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes)
    {
        const auto n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR)
            throw std::runtime_error("the kernel's random source gives nothing: cannot make the page's key");
        // A failed call (n < 0) adds nothing, so an interrupted call is simply retried.
        got += n > 0 ? static_cast<size_t>(n) : 0;
    }
    auto text = juce::Base64::toBase64(bytes, sizeof bytes).toStdString();
    // Turns standard base64 into base64url, so the token can sit in a URL without escaping.
    for (auto& c : text)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    // 32 bytes make 44 base64 characters, the last one '=' padding; stripping it leaves 43.
    text.erase(text.find_last_not_of('=') + 1);
    return text;
}

Authority::Authority(int port, std::string token)
    : listeningPort(port),
      key(std::move(token)),
      hosts { "127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port),
              "[::1]:" + std::to_string(port) }
{}

bool Authority::knownHost(std::string_view host) const
{
    for (const auto& h : hosts)
        if (host == h)
            return true;
    return false;
}

bool Authority::knownOrigin(std::string_view origin) const
{
    constexpr std::string_view scheme = "http://";
    return origin.substr(0, scheme.size()) == scheme && knownHost(origin.substr(scheme.size()));
}

bool Authority::tokenMatches(std::string_view given) const
{
    // The token's length is no secret; its bytes are compared all the way through.
    if (given.size() != key.size())
        return false;
    // Each byte pair adds its XOR bits, so difference stays zero only if every byte matched.
    unsigned char difference = 0;
    for (size_t i = 0; i < key.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ key[i]);
    return difference == 0;
}

} // namespace quillon::serve
