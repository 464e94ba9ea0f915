/*
 * Reads a mailbox through Graph. It lists the newest messages of a folder, following next-page
 * links, and fetches one message with the fields the routing reads. Every GET goes through _get,
 * which adds the bearer token and waits out throttling. The wait uses the callback from the
 * options when one is set, and otherwise a wait that ends early on the stop signal.
 */
#include "engine/graph/MailboxReader.h"

#include "core/Config.h"
#include "core/StopWait.h"
#include "engine/graph/GraphClientDetail.h"
#include "engine/graph/HttpFields.h"

#include <algorithm>

namespace graph {

namespace {

// The fields of a message the routing decision and its intake read (as the engine's listing).
constexpr std::string_view MESSAGE_SELECT =
    "id,subject,from,toRecipients,ccRecipients,conversationId,internetMessageId,receivedDateTime,isRead,body,bodyPreview";
// A listing asks only for the three fields it reads.
constexpr std::string_view LISTING_SELECT = "id,receivedDateTime,internetMessageId";
constexpr std::size_t MAX_PAGE = 1000; // Graph's largest $top for messages
// Bounds a listing at 100 pages, however many next links the service returns.
constexpr int MAX_PAGES = 100;

} // namespace

MailboxReader::MailboxReader(HttpTransport& transport, MailboxReaderOptions options)
    : transport_(transport)
    , options_(std::move(options))
{
    // Trailing slashes are removed so that joining with "/users/" never yields a double slash.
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
    // 0 means no limit, which the listing uses; get_message passes MAX_MESSAGE_BYTES, so a longer
    // reply fails with status 0.
    request.max_body_bytes = max_body_bytes;
    request.headers.emplace_back("Authorization", "Bearer " + access_token);
    return perform_waiting_out_throttling(transport_, request, [this](double seconds) {
        return options_.wait ? options_.wait(seconds) : core::wait_unless_stopped(seconds, options_.stop);
    });
}

Expected<std::vector<ListedMessage>> MailboxReader::list_newest(const std::string& access_token,
                                                                const std::string& mailbox,
                                                                const std::string& folder, std::size_t count)
{
    std::vector<ListedMessage> out;
    // A count of zero returns an empty list without making a request.
    if (count == 0) {
        return out;
    }
    // $top is the count capped at 1000. The select list keeps its commas, and the orderby space is
    // sent as %20.
    std::string url = options_.base_url + "/users/" + encode_path_segment(mailbox) + "/mailFolders/" +
                      encode_path_segment(folder) + "/messages?$top=" + std::to_string(std::min(count, MAX_PAGE)) +
                      "&$select=" + percent_encode(LISTING_SELECT, ",") +
                      "&$orderby=" + percent_encode("receivedDateTime desc");
    const std::string origin = detail::origin_of(options_.base_url);
    for (int page = 0; page < MAX_PAGES && out.size() < count; ++page) {
        const HttpResponse res = _get(access_token, url, 0);
        // A failure on any page returns an error, and the messages already gathered are dropped.
        if (res.status != 200) {
            return detail::status_error("Graph error: ", res);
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
                // Entries without an id are skipped, and entries beyond count on the last page are
                // dropped.
                if (!listed.id.empty() && out.size() < count) {
                    out.push_back(std::move(listed));
                }
            }
        }
        const std::string next = core::read_text(*doc.value, "@odata.nextLink");
        // A next link is followed only when it starts with the origin of base_url, so the token is
        // only sent there. An empty link ends the listing.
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
        return detail::status_error("Graph error: ", res);
    }
    auto doc = core::parse_json(res.body);
    if (!doc.value) {
        return make_error(doc.error, res.status);
    }
    // Valid JSON that is not an object, such as an array, is rejected.
    if (!doc.value->is_object()) {
        return make_error("Graph error: the message is not a JSON object", res.status);
    }
    return std::move(*doc.value);
}

} // namespace graph
