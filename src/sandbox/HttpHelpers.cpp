/*
 * Shared helpers for the sandbox's route handlers: JSON answers, Graph-style error envelopes, raw
 * parts of the request target, body parsing and HTML escaping. Route code throws ApiError from
 * checks such as read_json_body. send_api_error turns that error into a JSON body through
 * graph_error_body and sends it with send_json. parse_query reads both query strings and, through
 * read_form, form bodies.
 */
#include "sandbox/HttpHelpers.h"

#include "sandbox/Encoding.h"

namespace sandbox {

void send_json(httplib::Response& res, int status, const core::Json& body)
{
    res.status = status;
    res.set_content(core::dump_utf8(body, -1), "application/json; charset=utf-8");
}

core::Json graph_error_body(const std::string& code, const std::string& message)
{
    core::Json inner = core::Json::object();
    inner["code"] = code;
    inner["message"] = message;
    core::Json details = core::Json::object();
    details["date"] = iso_time(now_seconds());
    // The request id is five hex groups of 8, 4, 4, 4 and 12 digits, the shape of a GUID, and each
    // error draws a fresh one.
    details["request-id"] = core::random_hex(8) + "-" + core::random_hex(4) + "-" + core::random_hex(4) + "-" +
                            core::random_hex(4) + "-" + core::random_hex(12);
    // client-request-id repeats the same value, so the two ids in one error body always match.
    details["client-request-id"] = details["request-id"];
    inner["innerError"] = details;
    core::Json out = core::Json::object();
    out["error"] = inner;
    return out;
}

void send_api_error(httplib::Response& res, const ApiError& error)
{
    send_json(res, error.status(), graph_error_body(error.code(), error.what()));
}

std::string raw_path(const httplib::Request& req)
{
    // Uses the parsed path when the raw target is empty; in both cases everything from the first
    // '?' on is dropped.
    const std::string& target = req.target.empty() ? req.path : req.target;
    return target.substr(0, target.find('?'));
}

std::string raw_query(const httplib::Request& req)
{
    // Reads only the raw target; with no '?' in it the query is empty.
    const auto q = req.target.find('?');
    return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

core::Json read_json_body(const httplib::Request& req)
{
    const std::string type = lower_ascii(req.get_header_value("Content-Type"));
    // An empty body is reported before the content type is checked, so an empty request with no
    // Content-Type gets 400, not 415.
    if (req.body.empty()) {
        throw ApiError(400, "RequestBodyRead", "The request body is empty; a JSON object was expected.");
    }
    // This is a prefix test on the lower-cased header, so "Application/JSON; charset=utf-8" is
    // accepted.
    if (type.rfind("application/json", 0) != 0) {
        throw ApiError(415, "UnsupportedMediaType",
                       "A supported MIME type could not be found that matches the content type of the request.");
    }
    auto parsed = core::parse_json(req.body);
    if (!parsed.value || !parsed.value->is_object()) {
        throw ApiError(400, "RequestBodyRead", "The request body is not a valid JSON object.");
    }
    return std::move(*parsed.value);
}

std::multimap<std::string, std::string> read_form(const httplib::Request& req)
{
    return parse_query(req.body);
}

std::multimap<std::string, std::string> parse_query(const std::string& body)
{
    std::multimap<std::string, std::string> form;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos) {
            end = body.size();
        }
        const std::string pair = body.substr(start, end - start);
        const auto eq = pair.find('=');
        std::string key = pair.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        // '+' becomes a space before percent-decoding, so an encoded "%2B" still gives a literal
        // plus: "q=a+b%2Bc" yields q = "a b+c".
        for (auto* s : {&key, &value}) {
            for (char& c : *s) {
                if (c == '+') {
                    c = ' ';
                }
            }
        }
        auto k = percent_decode(key);
        auto v = percent_decode(value);
        // Drops pairs whose key or value fails to decode and pairs with an empty key, as in
        // "a=1&&b=2" or "=x". A bare "flag" is kept with an empty value, and repeated keys are all
        // kept.
        if (k && v && !k->empty()) {
            form.emplace(*k, *v);
        }
        start = end + 1;
    }
    return form;
}

std::string html_escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // Only the four characters below are replaced; every other byte, including multi-byte
        // UTF-8, is copied unchanged.
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

} // namespace sandbox
