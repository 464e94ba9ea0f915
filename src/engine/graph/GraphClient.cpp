/*
 * Builds and sends every Graph request of GraphClient and turns answers into results. _url joins
 * the base address with path segments, _send adds the bearer token and JSON body, and _send_raw
 * hands the request to perform_waiting_out_throttling, which resends throttled answers after a
 * wait taken through _wait. A 401 answer leaves the refused token in rejected_token_ for the
 * sign-in to read. The detail helpers turn a reply into a GraphError or parsed JSON, and the free
 * functions shape recipients, path segments and base64 content.
 */
#include "engine/graph/GraphClient.h"

#include "core/Config.h"
#include "core/StopWait.h"
#include "core/Text.h"
#include "engine/graph/GraphClientDetail.h"
#include "engine/graph/HttpFields.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

// Requests and their retries: every request of the client goes through _send_raw, which
// waits out throttling and remembers a refused token.

namespace graph {

namespace detail {

std::string origin_of(const std::string& url)
{
    const auto sep = url.find("://");
    if (sep == std::string::npos) {
        return url;
    }
    const auto slash = url.find('/', sep + 3);
    return url.substr(0, slash == std::string::npos ? url.size() : slash) + "/";
}

// Without a response (status 0) the text is the transport's own, and neither Graph's code nor
// Retry-After is read. With one, the message holds the whole body, and code is filled from
// body.error.code only when the body parses as JSON.
GraphError status_error(const std::string& prefix, const HttpResponse& res)
{
    if (res.status == 0) {
        GraphError error = make_error(res.connection_closed ? std::string(CONNECTION_CLOSED_TEXT)
                                      : res.error.empty()    ? std::string("no response")
                                                             : res.error);
        if (res.request_sent) {
            error.code = std::string(UNANSWERED);
        }
        return error;
    }
    GraphError error = make_error(prefix + std::to_string(res.status) + " " + res.body, res.status);
    if (const auto parsed = core::parse_json(res.body); parsed.value) {
        if (const core::Json* err = core::find_key(*parsed.value, "error")) {
            error.code = core::read_text(*err, "code");
        }
    }
    error.retry_after = parse_retry_after(res.header("Retry-After"));
    return error;
}

Expected<core::Json> parse_body(const HttpResponse& res)
{
    auto parsed = core::parse_json(res.body);
    if (!parsed.value) {
        return make_error(parsed.error, res.status);
    }
    return std::move(*parsed.value);
}

} // namespace detail

std::string base64_encode(std::string_view bytes)
{
    // Base64 needs 4 characters per started group of 3 bytes, and EVP_EncodeBlock also writes a
    // terminating NUL, hence the extra 1. It returns the length without the NUL: 5 bytes give 8
    // characters in a 9-byte buffer, cut back to 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

std::vector<std::string> recipient_list(const core::Json& value)
{
    std::vector<std::string> out;
    if (value.is_string()) {
        std::string one = core::trim(value.get<std::string>());
        if (!one.empty()) {
            out.push_back(std::move(one));
        }
        return out;
    }
    if (!value.is_array()) {
        return out;
    }
    std::vector<std::string> seen;
    for (const auto& item : value) {
        if (!item.is_string()) {
            continue;
        }
        std::string address = core::trim(item.get<std::string>());
        if (address.empty()) {
            continue;
        }
        std::string key = core::to_lower(address);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            continue;
        }
        seen.push_back(std::move(key));
        out.push_back(std::move(address));
    }
    return out;
}

core::Json recipient_object(const std::string& address)
{
    core::Json email = core::Json::object();
    email["address"] = address;
    core::Json out = core::Json::object();
    out["emailAddress"] = std::move(email);
    return out;
}

std::string encode_path_segment(std::string_view text)
{
    return percent_encode(text, "@");
}

GraphClient::GraphClient(HttpTransport& transport, GraphClientOptions options)
    : transport_(transport)
    , base_url_(std::move(options.base_url))
    , stop_(options.stop)
    , wait_(std::move(options.wait))
    , out_(std::move(options.out))
{
    // The environment variable is read only when the options give no base address, and an empty
    // value of it counts as unset.
    if (base_url_.empty()) {
        const char* env = std::getenv("SORVANTA_GRAPH_URL");
        base_url_ = (env && *env) ? std::string(env) : std::string(GRAPH_BASE_URL);
    }
    while (!base_url_.empty() && base_url_.back() == '/') {
        base_url_.pop_back();
    }
}

bool GraphClient::_wait(double seconds)
{
    // An injected wait function takes precedence, so stop_ is consulted only by the default wait.
    if (wait_) {
        return wait_(seconds);
    }
    return core::wait_unless_stopped(seconds, stop_);
}

void GraphClient::_out(const std::string& line)
{
    if (out_) {
        out_(line);
        return;
    }
    // std::endl flushes, so each line reaches standard output as soon as it is written.
    std::cout << line << std::endl;
}

std::string GraphClient::_url(std::initializer_list<std::string_view> segments) const
{
    std::string url = base_url_;
    // Segments are appended as given, so callers pass mailbox and id parts through
    // encode_path_segment first.
    for (const auto segment : segments) {
        url += '/';
        url += segment;
    }
    return url;
}

HttpResponse perform_waiting_out_throttling(HttpTransport& transport, const HttpRequest& request,
                                            const WaitFunction& wait)
{
    HttpResponse res;
    // Attempts 0 to MAX_THROTTLE_RETRIES make at most three sends, and the throttled answer of the
    // last one is returned as it is.
    for (int attempt = 0;; ++attempt) {
        res = transport.perform(request);
        const bool throttled = res.status == 429 || res.status == 503;
        if (!throttled || attempt >= MAX_THROTTLE_RETRIES) {
            return res;
        }
        double delay = parse_retry_after(res.header("Retry-After"));
        if (delay < 0) {
            delay = std::pow(2.0, attempt); // 1 s, then 2 s
        }
        delay = std::min(delay, MAX_RETRY_WAIT_SECONDS);
        if (!wait(delay)) {
            return res;
        }
    }
}

HttpResponse GraphClient::_send_raw(HttpRequest request)
{
    HttpResponse res =
        perform_waiting_out_throttling(transport_, request, [this](double seconds) { return _wait(seconds); });
    if (res.status == 401) {
        // Remember the refused token, so that the sign-in does not hand it out again.
        static constexpr std::string_view BEARER = "Bearer ";
        for (const auto& [name, value] : request.headers) {
            // The prefix test keeps only the text after "Bearer ". If several Authorization
            // headers match, the last one is remembered.
            if (name == "Authorization" && value.rfind(BEARER, 0) == 0) {
                rejected_token_ = value.substr(BEARER.size());
            }
        }
    }
    return res;
}

HttpResponse GraphClient::_send(const std::string& access_token, const std::string& method, const std::string& url,
                                const core::Json* body, long timeout_ms, bool json_header_without_body,
                                bool send_once)
{
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.timeout_ms = timeout_ms;
    request.send_once = send_once;
    request.headers.emplace_back("Authorization", "Bearer " + access_token);
    if (body) {
        request.body = core::dump_ascii(*body, -1);
    }
    // Content-Type goes out without a body only when the caller asks for it, as the folder lookups
    // do.
    if (body || json_header_without_body) {
        request.headers.emplace_back("Content-Type", "application/json");
    }
    return _send_raw(std::move(request));
}

} // namespace graph
