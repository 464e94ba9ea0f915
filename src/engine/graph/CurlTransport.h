#pragma once

#include "engine/graph/HttpTransport.h"

#include <atomic>
#include <string>

namespace graph {

struct CurlTransportOptions
{
    // Keep connections open between requests (one libcurl handle per thread). Off only to
    // measure what reuse saves.
    bool reuse_connections = true;
    long connect_timeout_ms = 10000;
    // When set and it becomes true, a transfer under way is abandoned within about a second
    // and no new one starts (status 0, "stopped").
    const std::atomic<bool>* stop = nullptr;
};

// HTTPS through libcurl. Certificates are verified against the system's trusted roots plus
// the PEM file named by SORVANTA_CA_BUNDLE when set; plain http is refused unless the host
// is a loopback address (127.0.0.1, ::1, localhost). Redirects are not followed.
class CurlTransport final : public HttpTransport
{
public:
    explicit CurlTransport(CurlTransportOptions options = {});
    HttpResponse perform(const HttpRequest& request) override;

private:
    CurlTransportOptions options_;
};

// True when the address uses https, or http with a loopback host.
bool is_allowed_url(std::string_view url);

} // namespace graph
