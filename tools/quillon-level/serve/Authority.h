// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Who may ask the server anything. A page on another site can make the browser send requests
// here, and by DNS rebinding even read the answers; it cannot know the launch token, name this
// server in the Host header, or set its own Origin. So every request must name a loopback host
// and this port, every API call must carry the token, and every change must come from the page
// itself.

#include <string>
#include <string_view>

namespace quillon::serve
{

// 32 bytes from the kernel's random source, as base64url without padding (43 characters).
// Throws std::runtime_error when the kernel gives none.
std::string makeToken();

class Authority
{
public:
    Authority(int port, std::string token);

    // "127.0.0.1:PORT", "localhost:PORT" or "[::1]:PORT", exactly.
    bool knownHost(std::string_view host) const;
    // "http://" and one of the hosts above, exactly.
    bool knownOrigin(std::string_view origin) const;
    // In a time that does not depend on where a wrong token differs.
    bool tokenMatches(std::string_view given) const;

    const std::string& token() const { return key; }
    int port() const { return listeningPort; }

private:
    int listeningPort;
    std::string key;
    std::string hosts[3];
};

} // namespace quillon::serve
