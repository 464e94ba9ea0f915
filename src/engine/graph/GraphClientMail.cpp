/*
 * Carries out the mail operations on one mailbox, each through GraphClient::_send, and judges each
 * answer by the status it expects. The listings of inbox messages, Sent Items matches, attachments
 * and inbox child folders share one loop: fetch a page, parse it with parse_body and collect its
 * value array. The loop then follows @odata.nextLink only while it starts with the base address's
 * origin, under a page cap. Failures become GraphError through status_error, or through
 * four_line_error for the setup wizard's texts. Setup looks up the inbox before its child folders,
 * because those are listed under the inbox's id.
 */
#include "engine/graph/GraphClient.h"

#include "core/Config.h"
#include "core/Text.h"
#include "engine/graph/GraphClientDetail.h"
#include "engine/graph/HttpFields.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

// The mail operations: the engine's listing, lookups and actions on one message, and the
// wizard's setup operations.

namespace graph {

using detail::origin_of;
using detail::parse_body;
using detail::status_error;

namespace {

constexpr std::string_view INBOX_SELECT =
    "id,subject,from,toRecipients,ccRecipients,conversationId,internetMessageId,receivedDateTime,isRead,body,bodyPreview";
// Graph requires the ordered property to appear first in the filter.
constexpr std::string_view INBOX_FILTER = "receivedDateTime ge 1900-01-01T00:00:00Z and isRead eq false";
constexpr std::string_view INBOX_ORDER = "receivedDateTime asc";
// Caps on the pages followed per listing, so a service that keeps sending continuation links
// cannot hold a loop forever. The Sent Items search has its own smaller cap for each subject.
constexpr int MAX_CONTINUATION_PAGES = 100;
constexpr int MAX_SENT_ITEMS_PAGES = 10;

// Builds the wizard's error text: the first line, a blank line, then a Status line and a Response
// line. Without an answer the transport's error text takes the place of the body.
std::string four_line_error(const std::string& first, const HttpResponse& res)
{
    if (res.status == 0) {
        return first + "\n\nStatus: 0\nResponse: " + res.error;
    }
    return first + "\n\nStatus: " + std::to_string(res.status) + "\nResponse: " + res.body;
}

} // namespace

Expected<core::Json> GraphClient::get_inbox_messages(const std::string& access_token, const std::string& mailbox,
                                                     int top)
{
    // A top of zero or below falls back to 10 messages per page.
    if (top <= 0) {
        top = 10;
    }
    std::string url = _url({"users", encode_path_segment(mailbox), "mailFolders", "inbox", "messages"});
    // The second argument of percent_encode names characters left unencoded, so the commas of
    // $select and the colons of the $filter timestamp stay as they are.
    url += "?$top=" + std::to_string(top) + "&$select=" + percent_encode(INBOX_SELECT, ",") +
           "&$filter=" + percent_encode(INBOX_FILTER, ":") + "&$orderby=" + percent_encode(INBOX_ORDER, "");
    const std::string origin = origin_of(base_url_);
    core::Json messages = core::Json::array();
    for (int page = 0; page < MAX_CONTINUATION_PAGES; ++page) {
        // After the first page, url is the continuation link itself, which already carries the
        // whole query.
        const HttpResponse res = _send(access_token, "GET", url, nullptr, MESSAGE_TIMEOUT_MS);
        if (res.status != 200) {
            return status_error("Graph error: ", res);
        }
        auto doc = parse_body(res);
        if (!doc) {
            return doc.error();
        }
        if (const core::Json* value = core::find_key(*doc, "value"); value && value->is_array()) {
            for (const auto& msg : *value) {
                messages.push_back(msg);
            }
        }
        // The size check runs after a whole page is appended, so the result can pass
        // MAX_LISTED_MESSAGES by up to one page: with top 300, seven pages give 2100 messages. A
        // continuation link to another origin ends the listing with what was gathered, not with an
        // error.
        const std::string next = core::read_text(*doc, "@odata.nextLink");
        // The token goes only to the service it was issued for.
        if (next.empty() || next.rfind(origin, 0) != 0 || messages.size() >= MAX_LISTED_MESSAGES) {
            break;
        }
        url = next;
    }
    return messages;
}

Expected<bool> GraphClient::find_sent_message(const std::string& access_token, const std::string& mailbox,
                                               const SentCopy& copy)
{
    char when[32] = {};
    // The since time is floored to whole seconds, with negative values clamped to 0, and written
    // as UTC in the form the sentDateTime filter compares against.
    const auto seconds = static_cast<std::time_t>(std::max(0.0, std::floor(copy.since)));
    struct tm utc = {};
    gmtime_r(&seconds, &utc);
    std::strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string needle = core::to_lower(copy.marker);
    const std::string to = core::to_lower(core::trim(copy.to));
    // An empty To target accepts any message. Otherwise one toRecipients address must equal it
    // after trimming and lowercasing, and a message without a toRecipients array never matches.
    const auto addressed_to = [&to](const core::Json& msg) {
        if (to.empty()) {
            return true;
        }
        const core::Json* list = core::find_key(msg, "toRecipients");
        if (!list || !list->is_array()) {
            return false;
        }
        return std::any_of(list->begin(), list->end(), [&to](const core::Json& recipient) {
            const core::Json* email = core::find_key(recipient, "emailAddress");
            return email && core::to_lower(core::trim(core::read_text(*email, "address"))) == to;
        });
    };
    const std::string origin = origin_of(base_url_);
    // Each subject gets its own filtered query, paged separately. A failing answer on any of them
    // fails the whole search, even when earlier subjects were already searched without error.
    for (const auto& subject : copy.subjects) {
        // OData string literal: quotes doubled.
        std::string literal;
        // "O'Brien" becomes "O''Brien", which the single-quoted literal below needs.
        for (const char c : subject) {
            literal += c;
            if (c == '\'') {
                literal += '\'';
            }
        }
        const std::string filter = std::string("sentDateTime ge ") + when + " and subject eq '" + literal + "'";
        std::string url = _url({"users", encode_path_segment(mailbox), "mailFolders", "sentitems", "messages"});
        url += "?$top=50&$select=subject,body,toRecipients&$filter=" + percent_encode(filter, ":");
        for (int page = 0; page < MAX_SENT_ITEMS_PAGES; ++page) {
            const HttpResponse res = _send(access_token, "GET", url, nullptr, MESSAGE_TIMEOUT_MS);
            if (res.status != 200) {
                return status_error("Graph sent items error: ", res);
            }
            auto doc = parse_body(res);
            if (!doc) {
                return doc.error();
            }
            if (const core::Json* value = core::find_key(*doc, "value"); value && value->is_array()) {
                for (const auto& msg : *value) {
                    const core::Json* body = core::find_key(msg, "body");
                    const std::string content = body ? core::read_text(*body, "content") : std::string();
                    // An empty marker never matches, so the search then reads every page and
                    // returns false. The marker match ignores case because both sides are
                    // lowercased.
                    if (!needle.empty() && core::to_lower(content).find(needle) != std::string::npos &&
                        addressed_to(msg)) {
                        return true;
                    }
                }
            }
            const std::string next = core::read_text(*doc, "@odata.nextLink");
            if (next.empty() || next.rfind(origin, 0) != 0) {
                break;
            }
            url = next;
        }
    }
    return false;
}

Status GraphClient::forward_message(const std::string& access_token, const std::string& mailbox,
                                    const std::string& message_id, const std::string& to_email,
                                    const std::string& comment)
{
    core::Json body = core::Json::object();
    body["comment"] = comment;
    body["toRecipients"] = core::Json::array({recipient_object(to_email)});
    const HttpResponse res = _send(access_token, "POST",
                                   _url({"users", encode_path_segment(mailbox), "messages",
                                         encode_path_segment(message_id), "forward"}),
                                   &body, MESSAGE_TIMEOUT_MS, false, true);
    // Only 202 Accepted counts as forwarded; any other status, including other 2xx codes, is
    // reported as a failure.
    if (res.status != 202) {
        return status_error("Graph forward error: ", res);
    }
    return success();
}

Status GraphClient::patch_subject(const std::string& access_token, const std::string& mailbox,
                                  const std::string& message_id, const std::string& new_subject)
{
    constexpr int max_attempts = 3;
    core::Json body = core::Json::object();
    body["subject"] = new_subject;
    const std::string url = _url({"users", encode_path_segment(mailbox), "messages", encode_path_segment(message_id)});
    // Attempts run from 1 to 3. A conflict on attempt 1 waits 0.6 s and prints "(attempt 2/3)",
    // one on attempt 2 waits 1.2 s and prints "(attempt 3/3)", and one on attempt 3 returns its
    // error. Any other failure returns at once.
    for (int attempt = 1;; ++attempt) {
        const HttpResponse res = _send(access_token, "PATCH", url, &body, MESSAGE_TIMEOUT_MS);
        if (res.status == 200) {
            return success();
        }
        // A 412 counts as retryable only when its body names ErrorIrresolvableConflict; any other
        // precondition failure ends the loop.
        const bool conflict = res.status == 412 && res.body.find("ErrorIrresolvableConflict") != std::string::npos;
        if (!conflict || attempt >= max_attempts) {
            return status_error("Graph patch subject error: ", res);
        }
        const double delay = 0.6 * attempt;
        char line[160];
        std::snprintf(line, sizeof line, "SUBJECT PATCH CONFLICT → retrying in %.1fs (attempt %d/%d)", delay,
                      attempt + 1, max_attempts);
        _out(line);
        // A wait cut short by a stop reports the conflict answer's error instead of sending again.
        if (!_wait(delay)) {
            return status_error("Graph patch subject error: ", res);
        }
    }
}

Status GraphClient::mark_as_read(const std::string& access_token, const std::string& mailbox,
                                 const std::string& message_id)
{
    core::Json body = core::Json::object();
    body["isRead"] = true;
    const HttpResponse res =
        _send(access_token, "PATCH",
              _url({"users", encode_path_segment(mailbox), "messages", encode_path_segment(message_id)}), &body,
              MESSAGE_TIMEOUT_MS);
    // Only 200 counts, and the body of the answer is not read.
    if (res.status != 200) {
        return status_error("Graph mark-as-read error: ", res);
    }
    return success();
}

Status GraphClient::move_to_folder_by_id(const std::string& access_token, const std::string& mailbox,
                                         const std::string& message_id, const std::string& folder_id)
{
    core::Json body = core::Json::object();
    body["destinationId"] = folder_id;
    const HttpResponse res = _send(
        access_token, "POST",
        _url({"users", encode_path_segment(mailbox), "messages", encode_path_segment(message_id), "move"}), &body,
        MESSAGE_TIMEOUT_MS);
    // The move is accepted with either 200 or 201.
    if (res.status != 200 && res.status != 201) {
        return status_error("Graph move error: ", res);
    }
    return success();
}

Expected<core::Json> GraphClient::get_message_attachments(const std::string& access_token,
                                                          const std::string& mailbox,
                                                          const std::string& message_id)
{
    std::string url = _url(
        {"users", encode_path_segment(mailbox), "messages", encode_path_segment(message_id), "attachments"});
    const std::string origin = origin_of(base_url_);
    core::Json out = core::Json::array();
    for (int page = 0; page < MAX_CONTINUATION_PAGES; ++page) {
        const HttpResponse res = _send(access_token, "GET", url, nullptr, MESSAGE_TIMEOUT_MS);
        if (res.status != 200) {
            return status_error("Graph attachments error: ", res);
        }
        auto doc = parse_body(res);
        if (!doc) {
            return doc.error();
        }
        if (const core::Json* value = core::find_key(*doc, "value"); value && value->is_array()) {
            for (const auto& item : *value) {
                // Only file attachments are kept, and an item of any other @odata.type is skipped.
                if (core::read_text(item, "@odata.type") != "#microsoft.graph.fileAttachment") {
                    continue;
                }
                core::Json attachment = core::Json::object();
                attachment["@odata.type"] = "#microsoft.graph.fileAttachment";
                const core::Json* name = core::find_key(item, "name");
                // A missing name, contentBytes or contentType becomes null rather than being left
                // out, so each object has all four keys.
                attachment["name"] = name ? *name : core::Json(nullptr);
                const core::Json* bytes = core::find_key(item, "contentBytes");
                attachment["contentBytes"] = bytes ? *bytes : core::Json(nullptr);
                const core::Json* type = core::find_key(item, "contentType");
                attachment["contentType"] = type ? *type : core::Json(nullptr);
                out.push_back(std::move(attachment));
            }
        }
        const std::string next = core::read_text(*doc, "@odata.nextLink");
        if (next.empty() || next.rfind(origin, 0) != 0) {
            break;
        }
        url = next;
    }
    return out;
}

Expected<std::string> GraphClient::get_allocated_folder_id(const std::string& access_token,
                                                           const std::string& mailbox)
{
    const std::string box = encode_path_segment(mailbox);
    // Child folders are addressed under the inbox's id, so the inbox is fetched first. These GETs
    // send Content-Type: application/json without a body.
    const HttpResponse inbox_res =
        _send(access_token, "GET", _url({"users", box, "mailFolders", "inbox"}), nullptr, SETUP_TIMEOUT_MS, true);
    if (inbox_res.status != 200) {
        return status_error("Could not get Inbox for " + mailbox + ": ", inbox_res);
    }
    auto inbox = parse_body(inbox_res);
    if (!inbox) {
        return inbox.error();
    }
    const std::string inbox_id = core::read_text(*inbox, "id");
    if (inbox_id.empty()) {
        return make_error("Could not find Inbox ID for " + mailbox);
    }
    std::string url = _url({"users", box, "mailFolders", encode_path_segment(inbox_id), "childFolders"});
    const std::string origin = origin_of(base_url_);
    for (int page = 0; page < MAX_CONTINUATION_PAGES; ++page) {
        const HttpResponse res = _send(access_token, "GET", url, nullptr, SETUP_TIMEOUT_MS, true);
        if (res.status != 200) {
            return status_error("Could not list child folders for " + mailbox + ": ", res);
        }
        auto doc = parse_body(res);
        if (!doc) {
            return doc.error();
        }
        if (const core::Json* value = core::find_key(*doc, "value"); value && value->is_array()) {
            for (const auto& folder : *value) {
                const std::string name = core::clean_key(core::read_text(folder, "displayName"));
                const std::string id = core::read_text(folder, "id");
                // The cleaned display name must be "allocated" or start with "allocated ". The
                // first such folder with a non-empty id, in page order, wins.
                if ((name == "allocated" || name.rfind("allocated ", 0) == 0) && !id.empty()) {
                    return id;
                }
            }
        }
        const std::string next = core::read_text(*doc, "@odata.nextLink");
        if (next.empty() || next.rfind(origin, 0) != 0) {
            break;
        }
        url = next;
    }
    return make_error("Allocated folder not found for " + mailbox);
}

core::Json GraphClient::get_mailboxes(const std::string& access_token)
{
    core::Json out = core::Json::array();
    // With no token no request is made, and every failure of the lookup yields the same empty
    // array, so the caller cannot tell them apart.
    if (access_token.empty()) {
        return out;
    }
    auto address = get_signed_in_address(access_token);
    if (!address) {
        return out;
    }
    core::Json entry = core::Json::object();
    entry["title"] = "Your inbox";
    entry["email"] = *address;
    entry["subtitle"] = "Your main mailbox";
    out.push_back(std::move(entry));
    return out;
}

Expected<std::string> GraphClient::get_signed_in_address(const std::string& access_token)
{
    const HttpResponse res = _send(access_token, "GET", _url({"me"}), nullptr, SETUP_TIMEOUT_MS);
    if (res.status != 200) {
        return status_error("Graph error: ", res);
    }
    auto doc = parse_body(res);
    if (!doc) {
        return doc.error();
    }
    // When neither mail nor userPrincipalName is present, the result is an empty address that
    // still counts as success.
    std::string address = core::read_text(*doc, "mail");
    if (address.empty()) {
        address = core::read_text(*doc, "userPrincipalName");
    }
    return address;
}

Status GraphClient::ensure_allocated_folder(const std::string& access_token, const std::string& mailbox_email)
{
    // The address is trimmed and checked for blank before any request; validate_send_permission
    // uses its address untrimmed.
    const std::string mailbox = core::trim(mailbox_email);
    if (mailbox.empty()) {
        return make_error("No inbox was selected.");
    }
    const std::string box = encode_path_segment(mailbox);
    const HttpResponse inbox_res =
        _send(access_token, "GET", _url({"users", box, "mailFolders", "inbox"}), nullptr, SETUP_TIMEOUT_MS, true);
    if (inbox_res.status != 200) {
        return make_error(four_line_error("Could not access Inbox for " + mailbox + ".", inbox_res), inbox_res.status);
    }
    auto inbox = parse_body(inbox_res);
    if (!inbox) {
        return inbox.error();
    }
    const std::string inbox_id = core::read_text(*inbox, "id");
    if (inbox_id.empty()) {
        return make_error("Could not find Inbox ID for " + mailbox + ".");
    }
    // The creation POST needs the first-page address, which url loses once it follows a
    // continuation link.
    const std::string children_url = _url({"users", box, "mailFolders", encode_path_segment(inbox_id), "childFolders"});
    std::string url = children_url;
    const std::string origin = origin_of(base_url_);
    for (int page = 0; page < MAX_CONTINUATION_PAGES; ++page) {
        const HttpResponse res = _send(access_token, "GET", url, nullptr, SETUP_TIMEOUT_MS, true);
        if (res.status != 200) {
            return make_error(four_line_error("Could not read Inbox folders for " + mailbox + ".", res), res.status);
        }
        auto doc = parse_body(res);
        if (!doc) {
            return doc.error();
        }
        if (const core::Json* value = core::find_key(*doc, "value"); value && value->is_array()) {
            for (const auto& folder : *value) {
                // Only a cleaned name equal to "allocated" counts here, so a folder whose cleaned
                // name is "allocated 2" does not prevent a new one from being created, although
                // get_allocated_folder_id would accept it.
                if (core::clean_key(core::read_text(folder, "displayName")) == "allocated") {
                    return success();
                }
            }
        }
        const std::string next = core::read_text(*doc, "@odata.nextLink");
        if (next.empty() || next.rfind(origin, 0) != 0) {
            break;
        }
        url = next;
    }
    // Reached when every page, or the page cap, passed without a match.
    core::Json body = core::Json::object();
    body["displayName"] = "Allocated";
    const HttpResponse created = _send(access_token, "POST", children_url, &body, SETUP_TIMEOUT_MS);
    if (created.status != 200 && created.status != 201) {
        return make_error(four_line_error("Could not create Inbox/Allocated for " + mailbox + ".", created),
                          created.status);
    }
    return success();
}

Status GraphClient::validate_send_permission(const std::string& access_token, const std::string& mailbox_email)
{
    // A real message addressed to the mailbox itself; saveToSentItems false keeps it out of Sent
    // Items.
    core::Json message = core::Json::object();
    message["subject"] = "Sorvanta permission check";
    core::Json body = core::Json::object();
    body["contentType"] = "Text";
    body["content"] = "Sorvanta permission validation.";
    message["body"] = std::move(body);
    message["toRecipients"] = core::Json::array({recipient_object(mailbox_email)});
    core::Json request = core::Json::object();
    request["message"] = std::move(message);
    request["saveToSentItems"] = false;
    const HttpResponse res = _send(access_token, "POST", _url({"users", encode_path_segment(mailbox_email), "sendMail"}),
                                   &request, SETUP_TIMEOUT_MS);
    // sendMail answers 202 when it accepts the message.
    if (res.status == 202) {
        return success();
    }
    // Only a refusal is a missing permission; a lost connection, throttling, a server fault
    // or an expired token says nothing about "Send As".
    if (res.status != 403) {
        return status_error("Graph sendMail error: ", res);
    }
    // The 403 text tells the user how to grant Send As and keeps status 403 for the caller.
    return make_error("Sorvanta can read " + mailbox_email +
                          ", but Microsoft has not allowed this account to send from it yet.\n\n"
                          "To continue:\n"
                          "• Open Microsoft 365 Admin Center\n"
                          "• Open the shared mailbox\n"
                          "• Grant 'Send As' permission to the signed-in user\n\n"
                          "Microsoft permission changes can sometimes take 5–30 minutes to fully apply.\n\n"
                          "Once complete, sign in again and retry setup.",
                      res.status);
}

} // namespace graph
