/*
 * Turns one GET of the update feed into an UpdateCheckResult, checking in turn for no response, a
 * status other than 200, a body that is not JSON and a failed evaluation, and returning at the
 * first of these with its reason in `error`.
 */
#include "engine/UpdateCheck.h"

#include <exception>

namespace engine {

UpdateCheckResult check_update_feed(graph::HttpTransport& transport, const std::string& feed_url,
                                    const std::string& app_version, const std::string& arch,
                                    const std::string& download_page)
{
    UpdateCheckResult result;
    graph::HttpRequest request;
    request.method = "GET";
    request.url = feed_url;
    request.headers = {{"Accept", "application/json"}};
    request.timeout_ms = UPDATE_CHECK_TIMEOUT_MS;
    request.max_body_bytes = UPDATE_FEED_MAX_BYTES;
    const graph::HttpResponse response = transport.perform(request);
    // Status 0 means no response came; the transport's error text is used, or "no response" when
    // it gave none.
    if (response.status == 0) {
        result.error = response.error.empty() ? std::string("no response") : response.error;
        return result;
    }
    if (response.status != 200) {
        result.error = "the update feed answered with HTTP status " + std::to_string(response.status);
        return result;
    }
    const core::ParseResult parsed = core::parse_json(response.body);
    if (!parsed.value) {
        result.error = "the update feed is not valid JSON: " + parsed.error;
        return result;
    }
    // An exception from evaluate_update_feed becomes the error text, and ok stays false.
    try {
        result.verdict = core::evaluate_update_feed(*parsed.value, app_version, arch, download_page);
        result.ok = true;
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    return result;
}

} // namespace engine
