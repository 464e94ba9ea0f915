#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace graph {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest
{
    std::string method = "GET"; // GET, POST, PATCH, PUT, DELETE
    std::string url;            // absolute address
    HttpHeaders headers;
    std::string body;
    long timeout_ms = 30000;    // the whole request, connection included
    // A request that must not reach the service twice (a send, a forward). Over a kept-alive
    // connection that turns out dead after the request went out, the HTTP library would
    // silently send it again on a new connection; such a request fails instead (status 0),
    // and the caller decides what the lost answer means.
    bool send_once = false;
    // Largest response body accepted; a longer one ends the request as a failure (status 0).
    // 0 means no limit.
    std::size_t max_body_bytes = 0;
};

struct HttpResponse
{
    long status = 0;            // 0 when no response arrived
    HttpHeaders headers;        // names as received
    std::string body;
    std::string error;          // the transport's own text when status is 0
    // With status 0: the request went out, at least in part, before it failed, so the
    // service may have acted on it.
    bool request_sent = false;
    // With status 0: the connection closed before any answer came.
    bool connection_closed = false;

    // First header with this name, compared without regard to case; empty when absent.
    std::string header(std::string_view name) const;
};

// Sends one HTTP request and waits for the answer. Implementations never throw; a
// failure to get any answer is a response with status 0 and the reason in `error`.
class HttpTransport
{
public:
    virtual ~HttpTransport() = default;
    virtual HttpResponse perform(const HttpRequest& request) = 0;
};

} // namespace graph
