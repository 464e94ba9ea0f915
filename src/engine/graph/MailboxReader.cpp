#include "engine/graph/MailboxReader.h"

#include "core/Config.h"
#include "core/StopWait.h"
#include "engine/graph/HttpFields.h"

#include <algorithm>
#include <cmath>

namespace graph {

namespace {

// The fields of a message the routing decision and its intake read (as the engine's listing).
constexpr std::string_view MESSAGE_SELECT =
    "id,subject,from,toRecipients,ccRecipients,conversationId,internetMessageId,receivedDateTime,isRead,body,bodyPreview";
constexpr std::string_view LISTING_SELECT = "id,receivedDateTime,internetMessageId";
constexpr std::size_t MAX_PAGE = 1000; // Graph's largest $top for messages
constexpr int MAX_PAGES = 100;

GraphError read_error(const HttpResponse& res)
{
    if (res.status == 0) {
        return make_error(res.error.empty() ? std::string("no response") : res.error);
    }
    GraphError error = make_error("Graph error: " + std::to_string(res.status) + " " + res.body, res.status);
    if (const auto parsed = core::parse_json(res.body); parsed.value) {
        if (const core::Json* err = core::find_key(*parsed.value, "error")) {
            error.code = core::read_text(*err, "code");
        }
    }
    return error;
}

// "https://host:port/" of an address: continuation links must stay on the service the
// token was issued for.
std::string origin_of(const std::string& url)
{
    const auto sep = url.find("://");
    if (sep == std::string::npos) {
        return url;
    }
    const auto slash = url.find('/', sep + 3);
    return url.substr(0, slash == std::string::npos ? url.size() : slash) + "/";
}

} // namespace

MailboxReader::MailboxReader(HttpTransport& transport, MailboxReaderOptions options)
    : transport_(transport)
    , options_(std::move(options))
{
    while (!options_.base_url.empty() && options_.base_url.back() == '/') {
        options_.base_url.pop_back();
    }
}

HttpResponse MailboxReader::_get(const std::string& access_token, const std::string& url,
                                 std::size_t max_body_bytes)
{
    HttpRequest request;
    request.url = url;
    request.timeout_ms = MESSAGE_TIMEOUT_MS;
    request.max_body_bytes = max_body_bytes;
    request.headers.emplace_back("Authorization", "Bearer " + access_token);
    HttpResponse res;
    for (int attempt = 0;; ++attempt) {
        res = transport_.perform(request);
        const bool throttled = res.status == 429 || res.status == 503;
        if (!throttled || attempt >= MAX_THROTTLE_RETRIES) {
            return res;
        }
        double delay = parse_retry_after(res.header("Retry-After"));
        if (delay < 0) {
            delay = std::pow(2.0, attempt);
        }
        delay = std::min(delay, MAX_RETRY_WAIT_SECONDS);
        const bool waited = options_.wait ? options_.wait(delay) : core::wait_unless_stopped(delay, options_.stop);
        if (!waited) {
            return res;
        }
    }
}

Expected<std::vector<ListedMessage>> MailboxReader::list_newest(const std::string& access_token,
                                                                const std::string& mailbox,
                                                                const std::string& folder, std::size_t count)
{
    std::vector<ListedMessage> out;
    if (count == 0) {
        return out;
    }
    std::string url = options_.base_url + "/users/" + encode_path_segment(mailbox) + "/mailFolders/" +
                      encode_path_segment(folder) + "/messages?$top=" + std::to_string(std::min(count, MAX_PAGE)) +
                      "&$select=" + percent_encode(LISTING_SELECT, ",") +
                      "&$orderby=" + percent_encode("receivedDateTime desc");
    const std::string origin = origin_of(options_.base_url);
    for (int page = 0; page < MAX_PAGES && out.size() < count; ++page) {
        const HttpResponse res = _get(access_token, url, 0);
        if (res.status != 200) {
            return read_error(res);
        }
        auto doc = core::parse_json(res.body);
        if (!doc.value) {
            return make_error(doc.error, res.status);
        }
        if (const core::Json* value = core::find_key(*doc.value, "value"); value && value->is_array()) {
            for (const auto& msg : *value) {
                ListedMessage listed;
                listed.id = core::read_text(msg, "id");
                listed.received = core::read_text(msg, "receivedDateTime");
                listed.internet_message_id = core::read_text(msg, "internetMessageId");
                if (!listed.id.empty() && out.size() < count) {
                    out.push_back(std::move(listed));
                }
            }
        }
        const std::string next = core::read_text(*doc.value, "@odata.nextLink");
        if (next.empty() || next.rfind(origin, 0) != 0) {
            break;
        }
        url = next;
    }
    return out;
}

Expected<core::Json> MailboxReader::get_message(const std::string& access_token, const std::string& mailbox,
                                                const std::string& message_id)
{
    const std::string url = options_.base_url + "/users/" + encode_path_segment(mailbox) + "/messages/" +
                            encode_path_segment(message_id) + "?$select=" + percent_encode(MESSAGE_SELECT, ",");
    const HttpResponse res = _get(access_token, url, MAX_MESSAGE_BYTES);
    if (res.status != 200) {
        return read_error(res);
    }
    auto doc = core::parse_json(res.body);
    if (!doc.value) {
        return make_error(doc.error, res.status);
    }
    if (!doc.value->is_object()) {
        return make_error("Graph error: the message is not a JSON object", res.status);
    }
    return std::move(*doc.value);
}

} // namespace graph
