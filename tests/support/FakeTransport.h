#pragma once

#include "core/JsonIo.h"
#include "engine/graph/HttpTransport.h"

#include <functional>
#include <string>
#include <vector>

namespace support {

// An HttpTransport that answers from scripted rules and records every request.
// Rules are tried in the order they were added; a rule with a count answers that many
// times and then steps aside for the next matching one. A request no rule matches gets
// status 0 with the error "no scripted answer for {method} {url}".
class FakeTransport final : public graph::HttpTransport
{
public:
    using Handler = std::function<graph::HttpResponse(const graph::HttpRequest&)>;

    // `url_part` must occur in the request's address; `times` < 0 means unlimited.
    void on(std::string method, std::string url_part, graph::HttpResponse response, int times = -1);
    void on(std::string method, std::string url_part, Handler handler, int times = -1);

    graph::HttpResponse perform(const graph::HttpRequest& request) override;

    const std::vector<graph::HttpRequest>& requests() const { return requests_; }
    std::size_t count(const std::string& method, const std::string& url_part) const;

private:
    struct Rule
    {
        std::string method;
        std::string url_part;
        Handler handler;
        int times;
    };
    std::vector<Rule> rules_;
    std::vector<graph::HttpRequest> requests_;
};

graph::HttpResponse json_response(long status, const core::Json& body, graph::HttpHeaders headers = {});
graph::HttpResponse text_response(long status, std::string body, graph::HttpHeaders headers = {});

// The value of a request header (exact name), empty when absent.
std::string request_header(const graph::HttpRequest& request, const std::string& name);

// The request body parsed as JSON (null when it is not JSON).
core::Json request_json(const graph::HttpRequest& request);

} // namespace support
