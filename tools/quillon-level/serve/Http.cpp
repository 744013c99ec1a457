// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/Http.h"

#include "tools/audiofile/Paths.h"
#include "tools/quillon-level/serve/Json.h"

#include <juce_core/juce_core.h>
#include <microhttpd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillon::serve
{

// queue() sends this with every answer. Scripts, styles, media and requests may come only from
// this server, and no other site may frame the page.
const char* const contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

namespace
{
// A header or query value by name, in any letter case, and how often it came; or, asked with no
// name, the bytes of them all.
struct Found
{
    // nullptr switches findValue from matching one name to totalling the bytes of every value.
    const char* name;
    const char* value = nullptr;
    int count = 0;
    std::size_t bytes = 0;
};

MHD_Result findValue(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto& found = *static_cast<Found*>(cls);
    // Adds 4 bytes per pair, to allow for separators, to each name and value length, so the total
    // estimates the head's size on the wire.
    if (found.name == nullptr)
        found.bytes += std::strlen(key) + (value != nullptr ? std::strlen(value) : 0) + 4;
    else if (strcasecmp(key, found.name) == 0 && ++found.count == 1)
        found.value = value != nullptr ? value : "";
    // MHD_YES keeps the library iterating, so all values are seen.
    return MHD_YES;
}

Found lookUp(MHD_Connection* connection, MHD_ValueKind kind, const char* name)
{
    Found found { name };
    MHD_get_connection_values(connection, kind, findValue, &found);
    return found;
}

// A listening socket on the loopback address of one family, or -1 with errno set.
int listenOn(int family, int port)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int yes = 1;
    // Lets a port that was closed a moment ago be bound again.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int bound;
    if (family == AF_INET)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        // Bound to loopback alone, so other machines cannot connect.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    else
    {
        // Keeps this socket to IPv6, so it never claims the IPv4 side of the port.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (bound != 0 || listen(fd, 64) != 0)
    {
        // close() may change errno, so the bind or listen error is saved and restored for the
        // caller.
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Reads the bound port back; with port 0, this is the kernel's choice. sin_port sits at the same
// place in sockaddr_in and sockaddr_in6, so this works for both families.
int portOf(int fd)
{
    sockaddr_storage address {};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Each request's state between the library's calls.
struct Exchange
{
    std::unique_ptr<Body> body;
    // Set when the handler answered at once; it is queued at the final call.
    std::optional<Response> answer; // waiting for the library's second call
    bool finished = false;
};

// An answer queued at the library's first call, before it knows the request has no body,
// closes the connection; a request that has none is answered at the second call and keeps it.
bool hasBody(const Request& request)
{
    // A Transfer-Encoding header counts as a body; Content-Length "0" does not.
    const auto length = request.header("Content-Length");
    return request.header("Transfer-Encoding") || (length && *length != "0");
}

MHD_Result queue(MHD_Connection* connection, Response response)
{
    MHD_Response* r = nullptr;
    // Sends from the file without copying it. The descriptor is released only if the response was
    // made, so on failure OpenFile still closes it.
    if (response.file.get() >= 0 && response.length > 0)
    {
        r = MHD_create_response_from_fd_at_offset64(static_cast<uint64_t>(response.length), response.file.get(),
                                                    static_cast<uint64_t>(response.offset));
        if (r != nullptr)
            response.file.release(); // the library closes it with the response
    }
    else if (response.lengthUnknown)
        r = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 1024,
            [](void*, uint64_t, char*, std::size_t) -> ssize_t { return MHD_CONTENT_READER_END_OF_STREAM; }, nullptr,
            nullptr);
    else
        r = MHD_create_response_from_buffer(response.body.size(), response.body.data(), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr)
        return MHD_NO;
    for (const auto& [name, value] : response.headers)
        MHD_add_response_header(r, name.c_str(), value.c_str());
    // Added to every answer, whatever the route set.
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "Content-Security-Policy", contentSecurityPolicy);
    const auto queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
    // Drops this reference; the queued connection keeps its own until the answer is sent.
    MHD_destroy_response(r);
    return queued;
}
} // namespace

struct HttpServer::Daemon
{
    MHD_Daemon* daemon = nullptr;
    ~Daemon()
    {
        // Stopping the daemon ends its threads and closes its listening socket.
        if (daemon != nullptr)
            MHD_stop_daemon(daemon);
    }
};

struct Callbacks
{
    // The library calls this several times per request. The first call (state null) builds the
    // Exchange and routes the request. Later calls with *size > 0 bring body chunks, and a final
    // call with *size 0 asks for the answer.
    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* data, std::size_t* size, void** state)
    {
        auto& server = *static_cast<HttpServer*>(cls);
        auto* exchange = static_cast<Exchange*>(*state);
        try
        {
            if (exchange == nullptr)
            {
                *state = exchange = new Exchange;
                const Request request(connection, method, url, version);
                Reply reply = server.handler(request);
                // A refusal that arrives with a body is answered at once, so the body is never
                // read.
                if (reply.now && hasBody(request)) // a refusal: the body is not read
                    return queue(connection, std::move(*reply.now));
                exchange->answer = std::move(reply.now);
                exchange->body = std::move(reply.body);
                return MHD_YES;
            }
            if (*size != 0)
            {
                if (exchange->body != nullptr)
                    exchange->body->take(data, *size);
                *size = 0;
                return MHD_YES;
            }
            // Marked before queueing, so onCompleted knows the body ended normally and does not
            // cut it.
            exchange->finished = true;
            return queue(connection, exchange->answer ? std::move(*exchange->answer) : exchange->body->finish());
        }
        catch (const std::exception& e)
        {
            // In the middle of a body the library takes no answer: the connection closes, and the
            // body, unfinished, is cut.
            return queue(connection, Response::error(500, std::string("the server failed: ") + e.what()));
        }
    }

    static void onCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode)
    {
        // Runs once per request, however it ended, and owns the Exchange from here.
        std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(*state));
        *state = nullptr;
        if (exchange != nullptr && exchange->body != nullptr && !exchange->finished)
            exchange->body->cut();
    }
};

Request::Request(MHD_Connection* c, std::string m, std::string p, std::string v)
    : connection(c), verb(std::move(m)), target(std::move(p)), version(std::move(v))
{}

std::optional<std::string> Request::header(const char* name) const
{
    const auto found = lookUp(connection, MHD_HEADER_KIND, name);
    return found.value != nullptr ? std::optional<std::string>(found.value) : std::nullopt;
}

std::optional<std::string> Request::query(const char* name) const
{
    const auto found = lookUp(connection, MHD_GET_ARGUMENT_KIND, name);
    return found.value != nullptr ? std::optional<std::string>(found.value) : std::nullopt;
}

// Reports how often a header came, so a route can refuse a repeated one.
int Request::headerCount(const char* name) const { return lookUp(connection, MHD_HEADER_KIND, name).count; }

std::size_t Request::headBytes() const
{
    const auto headers = lookUp(connection, MHD_HEADER_KIND, nullptr).bytes;
    const auto query = lookUp(connection, MHD_GET_ARGUMENT_KIND, nullptr).bytes;
    // Adds 4 for the request line's two spaces and its CRLF.
    return verb.size() + target.size() + version.size() + 4 + headers + query;
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept
{
    if (this != &other)
    {
        // The descriptor already held is closed before taking the other's, and self-assignment
        // leaves both alone.
        if (fd >= 0)
            close(fd);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

OpenFile::~OpenFile()
{
    if (fd >= 0)
        close(fd);
}

Response Response::text(int status, std::string body, const std::string& type)
{
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", type);
    return r;
}

Response Response::error(int status, const std::string& words)
{
    // The answer is JSON of the form {"error": words}.
    return text(status, jsonText(object({ { "error", serve::text(words) } })), "application/json");
}

// Callable only on a temporary, so headers can be chained onto a Response being built and moved
// out.
Response&& Response::with(std::string name, std::string value) &&
{
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

std::unique_ptr<HttpServer> HttpServer::listen(int port, std::string& error)
{
    std::unique_ptr<HttpServer> server(new HttpServer());
    // Any port: the kernel picks one for 127.0.0.1, which something on ::1 may hold; a few tries.
    for (int attempt = 0; attempt < (port == 0 ? 20 : 1); ++attempt)
    {
        const int v4 = listenOn(AF_INET, port);
        if (v4 < 0)
        {
            error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + audio::systemError(errno);
            return nullptr;
        }
        // With port 0, the kernel's pick is read back, so ::1 takes the same number.
        const int chosen = portOf(v4);
        const int v6 = listenOn(AF_INET6, chosen);
        if (v6 < 0 && errno == EADDRINUSE)
        {
            close(v4);
            error = "cannot listen on [::1]:" + std::to_string(chosen) + ": " + audio::systemError(EADDRINUSE);
            continue;
        }
        // Any other failure on ::1 means the system has no IPv6 loopback: 127.0.0.1 alone.
        server->sockets[0] = v4;
        server->sockets[1] = v6;
        // v6 may be -1 here; start() skips it.
        server->ipv6 = v6 >= 0;
        server->listeningPort = chosen;
        return server;
    }
    // Reached only after 20 tries with port 0 all found the port taken on ::1.
    return nullptr;
}

// One daemon per open socket; sockets[1], the ::1 socket, needs the IPv6 flag.
bool HttpServer::start(Handler h)
{
    handler = std::move(h);
    for (int& fd : sockets)
    {
        if (fd < 0)
            continue;
        auto d = std::make_unique<Daemon>();
        const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL
            | MHD_USE_ITC | (&fd == &sockets[1] ? MHD_USE_IPv6 : 0);
        // The memory a connection may use holds the request's head, parsed (past it the library
        // answers 431; the routes hold the head to mostHeadBytes, and 16 KB of short headers
        // take three times that parsed), the answer's headers and the upload's read buffer.
        d->daemon = MHD_start_daemon(
            flags, 0, nullptr, nullptr, &Callbacks::onRequest, this, MHD_OPTION_LISTEN_SOCKET, fd,
            MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds, MHD_OPTION_CONNECTION_LIMIT, mostConnections,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(128 * 1024), MHD_OPTION_NOTIFY_COMPLETED,
            &Callbacks::onCompleted, this, MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_END);
        // A daemon already started stays in daemons and is stopped by the destructor.
        if (d->daemon == nullptr)
            return false;
        // The daemon owns the socket now, so it is closed once, by the daemon and not by
        // ~HttpServer.
        fd = -1; // the daemon's now: it closes it
        daemons.push_back(std::move(d));
    }
    return true;
}

HttpServer::~HttpServer()
{
    // Stopping the daemons first ends their threads, so no callback runs into a half-destroyed
    // server.
    daemons.clear();
    // Only sockets never handed to a daemon are still open here.
    for (const int fd : sockets)
        if (fd >= 0)
            close(fd);
}

} // namespace quillon::serve
