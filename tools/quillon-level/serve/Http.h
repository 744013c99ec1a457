// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The HTTP server under the page: libmicrohttpd on the loopback alone, a thread per
// connection, and the routes behind one function. A request's body streams to its route as it
// arrives, so that memory stays flat whatever an upload's size.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct MHD_Connection;

namespace quillon::serve
{

// One request as the routes see it, once its headers are in.
class Request
{
public:
    Request(MHD_Connection* connection, std::string method, std::string path, std::string version);

    const std::string& method() const { return verb; }
    const std::string& path() const { return target; }
    // The first value of a header or query parameter (the latter percent-decoded).
    std::optional<std::string> header(const char* name) const;
    std::optional<std::string> query(const char* name) const;
    int headerCount(const char* name) const;
    // The request line and the header fields, about as many bytes as were sent.
    std::size_t headBytes() const;

private:
    MHD_Connection* connection;
    std::string verb, target, version;
};

// An open file descriptor, closed with its owner.
class OpenFile
{
public:
    OpenFile() = default;
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    OpenFile(OpenFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OpenFile& operator=(OpenFile&& other) noexcept;
    ~OpenFile();

    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }

private:
    int fd = -1;
};

struct Response
{
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Or a stretch of an open file, sent from the file by the kernel.
    OpenFile file;
    std::int64_t offset = 0, length = 0;
    // Or the headers alone, with no length: a HEAD for a body that would have to be made first.
    bool lengthUnknown = false;

    static Response text(int status, std::string body, const std::string& type);
    // {"error": words}: what the page shows the user.
    static Response error(int status, const std::string& words);
    Response&& with(std::string name, std::string value) &&;
};

// A request's body, as it arrives.
class Body
{
public:
    virtual ~Body() = default;
    virtual void take(const char* data, std::size_t size) = 0;
    // All of it is in.
    virtual Response finish() = 0;
    // The connection ended before it was all in: closed, timed out, or the server stopping.
    virtual void cut() {}
};

// What a route does once a request's headers are in: answers now, or reads the body first.
struct Reply
{
    std::optional<Response> now;
    std::unique_ptr<Body> body;

    Reply(Response r) : now(std::move(r)) {}
    Reply(std::unique_ptr<Body> b) : body(std::move(b)) {}
};

using Handler = std::function<Reply(const Request&)>;

// The headers every response carries: no sniffing, no referrer, nothing cached, and a policy
// under which a page of ours loads nothing from elsewhere and cannot be framed.
extern const char* const contentSecurityPolicy;

class HttpServer
{
public:
    // Listens on 127.0.0.1 and, where the system has it, ::1, both on `port` (0: any port
    // free on both). Nothing, with the reason, when it cannot.
    static std::unique_ptr<HttpServer> listen(int port, std::string& error);
    // Takes connections from now on, each to `handler`; false when the library will not start.
    bool start(Handler handler);
    ~HttpServer(); // closes every connection and waits for its thread
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return listeningPort; }
    bool onIpv6() const { return ipv6; }

    // Limits: a request's line and headers, the time a connection may send nothing, the
    // connections at once (per address).
    static constexpr std::size_t mostHeadBytes = 16 * 1024;
    static constexpr unsigned idleSeconds = 30;
    static constexpr unsigned mostConnections = 64;

private:
    struct Daemon;
    friend struct Callbacks; // libmicrohttpd's, in Http.cpp
    HttpServer() = default;

    Handler handler;
    int listeningPort = 0;
    int sockets[2] = { -1, -1 }; // 127.0.0.1 and ::1, until a daemon takes them
    bool ipv6 = false;
    std::vector<std::unique_ptr<Daemon>> daemons;
};

} // namespace quillon::serve
