/*
 * A scripted HTTP transport for tests: on() stores a rule pairing a method and an address fragment
 * with a handler, perform() records each request and hands it to the first rule that still has
 * answers left, and count() and the free helpers build canned responses or read the recorded
 * requests back.
 */
#include "support/FakeTransport.h"

namespace support {

void FakeTransport::on(std::string method, std::string url_part, graph::HttpResponse response, int times)
{
    // The fixed response is captured by value in the lambda, so each matching request gets its own
    // copy.
    on(std::move(method), std::move(url_part), Handler([response](const graph::HttpRequest&) { return response; }),
       times);
}

void FakeTransport::on(std::string method, std::string url_part, Handler handler, int times)
{
    rules_.push_back(Rule{std::move(method), std::move(url_part), std::move(handler), times});
}

graph::HttpResponse FakeTransport::perform(const graph::HttpRequest& request)
{
    // The request is recorded before any rule is tried, so requests() and count() also include
    // requests that got no scripted answer.
    requests_.push_back(request);
    for (auto& rule : rules_) {
        // A rule with zero answers left is skipped; a negative count never reaches zero because it
        // is never decremented, so it keeps answering. The method must match exactly, and url_part
        // only has to occur somewhere in the address.
        if (rule.times == 0 || rule.method != request.method || request.url.find(rule.url_part) == std::string::npos) {
            continue;
        }
        if (rule.times > 0) {
            --rule.times;
        }
        return rule.handler(request);
    }
    graph::HttpResponse none;
    none.error = "no scripted answer for " + request.method + " " + request.url;
    return none;
}

std::size_t FakeTransport::count(const std::string& method, const std::string& url_part) const
{
    std::size_t n = 0;
    for (const auto& request : requests_) {
        if (request.method == method && request.url.find(url_part) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

graph::HttpResponse json_response(long status, const core::Json& body, graph::HttpHeaders headers)
{
    return text_response(status, core::dump_ascii(body, -1), std::move(headers));
}

graph::HttpResponse text_response(long status, std::string body, graph::HttpHeaders headers)
{
    graph::HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

std::string request_header(const graph::HttpRequest& request, const std::string& name)
{
    // Header names are compared case-sensitively, and the first header with that name wins.
    for (const auto& [key, value] : request.headers) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

core::Json request_json(const graph::HttpRequest& request)
{
    auto parsed = core::parse_json(request.body);
    // A body that does not parse becomes JSON null rather than an exception.
    return parsed.value ? *parsed.value : core::Json(nullptr);
}

} // namespace support
