#include "engine/graph/GraphClient.h"

#include "core/Config.h"
#include "core/StopWait.h"
#include "core/Text.h"
#include "engine/graph/HttpFields.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <thread>

namespace graph {

namespace {

constexpr std::string_view INBOX_SELECT =
    "id,subject,from,toRecipients,ccRecipients,conversationId,internetMessageId,receivedDateTime,isRead,body,bodyPreview";
// Graph requires the ordered property to appear first in the filter.
constexpr std::string_view INBOX_FILTER = "receivedDateTime ge 1900-01-01T00:00:00Z and isRead eq false";
constexpr std::string_view INBOX_ORDER = "receivedDateTime asc";
constexpr int MAX_CONTINUATION_PAGES = 100;
constexpr int MAX_SENT_ITEMS_PAGES = 10;

std::string origin_of(const std::string& url)
{
    const auto sep = url.find("://");
    if (sep == std::string::npos) {
        return url;
    }
    const auto slash = url.find('/', sep + 3);
    return url.substr(0, slash == std::string::npos ? url.size() : slash) + "/";
}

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

std::string four_line_error(const std::string& first, const HttpResponse& res)
{
    if (res.status == 0) {
        return first + "\n\nStatus: 0\nResponse: " + res.error;
    }
    return first + "\n\nStatus: " + std::to_string(res.status) + "\nResponse: " + res.body;
}

// Decodes standard base64, ignoring white space. nullopt when it is not base64.
std::optional<std::string> base64_decode(std::string_view text)
{
    std::string clean;
    clean.reserve(text.size());
    for (const char c : text) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') {
            clean.push_back(c);
        }
    }
    if (clean.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) {
        return std::nullopt;
    }
    std::size_t size = static_cast<std::size_t>(n);
    if (!clean.empty() && clean.back() == '=') {
        --size;
        if (clean.size() > 1 && clean[clean.size() - 2] == '=') {
            --size;
        }
    }
    out.resize(size);
    return out;
}

} // namespace

std::string base64_encode(std::string_view bytes)
{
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
    std::cout << line << std::endl;
}

std::string GraphClient::_url(std::initializer_list<std::string_view> segments) const
{
    std::string url = base_url_;
    for (const auto segment : segments) {
        url += '/';
        url += segment;
    }
    return url;
}

HttpResponse GraphClient::_send_raw(HttpRequest request)
{
    HttpResponse res;
    for (int attempt = 0;; ++attempt) {
        res = transport_.perform(request);
        if (res.status == 401) {
            // Remember the refused token, so that the sign-in does not hand it out again.
            static constexpr std::string_view BEARER = "Bearer ";
            for (const auto& [name, value] : request.headers) {
                if (name == "Authorization" && value.rfind(BEARER, 0) == 0) {
                    rejected_token_ = value.substr(BEARER.size());
                }
            }
        }
        const bool throttled = res.status == 429 || res.status == 503;
        if (!throttled || attempt >= MAX_THROTTLE_RETRIES) {
            return res;
        }
        double delay = parse_retry_after(res.header("Retry-After"));
        if (delay < 0) {
            delay = std::pow(2.0, attempt); // 1 s, then 2 s
        }
        delay = std::min(delay, MAX_RETRY_WAIT_SECONDS);
        if (!_wait(delay)) {
            return res;
        }
    }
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
    if (body || json_header_without_body) {
        request.headers.emplace_back("Content-Type", "application/json");
    }
    return _send_raw(std::move(request));
}

Expected<core::Json> GraphClient::get_inbox_messages(const std::string& access_token, const std::string& mailbox,
                                                     int top)
{
    if (top <= 0) {
        top = 10;
    }
    std::string url = _url({"users", encode_path_segment(mailbox), "mailFolders", "inbox", "messages"});
    url += "?$top=" + std::to_string(top) + "&$select=" + percent_encode(INBOX_SELECT, ",") +
           "&$filter=" + percent_encode(INBOX_FILTER, ":") + "&$orderby=" + percent_encode(INBOX_ORDER, "");
    const std::string origin = origin_of(base_url_);
    core::Json messages = core::Json::array();
    for (int page = 0; page < MAX_CONTINUATION_PAGES; ++page) {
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
                                               const std::string& subject, double since, const std::string& marker)
{
    char when[32] = {};
    const auto seconds = static_cast<std::time_t>(std::max(0.0, std::floor(since)));
    struct tm utc = {};
    gmtime_r(&seconds, &utc);
    std::strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &utc);
    // OData string literal: quotes doubled.
    std::string literal;
    for (const char c : subject) {
        literal += c;
        if (c == '\'') {
            literal += '\'';
        }
    }
    const std::string filter = std::string("sentDateTime ge ") + when + " and subject eq '" + literal + "'";
    std::string url = _url({"users", encode_path_segment(mailbox), "mailFolders", "sentitems", "messages"});
    url += "?$top=50&$select=subject,body&$filter=" + percent_encode(filter, ":");
    const std::string origin = origin_of(base_url_);
    const std::string needle = core::to_lower(marker);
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
                if (!needle.empty() && core::to_lower(content).find(needle) != std::string::npos) {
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
    if (res.status != 202) {
        return status_error("Graph forward error: ", res);
    }
    return success();
}

namespace {

// The routed e-mail as Graph's message object; attachments only when asked.
core::Json routed_message_json(const RoutedMail& mail, const std::string& to, bool with_attachments)
{
    const auto reply_to = recipient_list(mail.reply_to);
    const auto cc = recipient_list(mail.cc);
    const std::string content_type = core::to_lower(mail.body_content_type) == "html" ? "HTML" : "Text";

    core::Json message = core::Json::object();
    message["subject"] = mail.subject;
    core::Json body = core::Json::object();
    body["contentType"] = content_type;
    body["content"] = mail.body_content;
    message["body"] = std::move(body);
    message["toRecipients"] = core::Json::array({recipient_object(to)});
    if (with_attachments && mail.attachments.is_array() && !mail.attachments.empty()) {
        message["attachments"] = mail.attachments;
    }
    if (!reply_to.empty()) {
        core::Json list = core::Json::array();
        for (const auto& address : reply_to) {
            list.push_back(recipient_object(address));
        }
        message["replyTo"] = std::move(list);
    }
    if (!cc.empty()) {
        core::Json list = core::Json::array();
        for (const auto& address : cc) {
            list.push_back(recipient_object(address));
        }
        message["ccRecipients"] = std::move(list);
    }
    return message;
}

} // namespace

std::size_t routed_mail_draft_bytes(const RoutedMail& mail)
{
    return core::dump_ascii(routed_message_json(mail, core::trim(mail.to_email), false), -1).size();
}

Status GraphClient::send_routed_message(const std::string& access_token, const std::string& mailbox,
                                        const RoutedMail& mail)
{
    const std::string to = core::trim(mail.to_email);
    if (to.empty()) {
        return make_error("Graph sendMail error: missing target email");
    }
    const bool has_attachments = mail.attachments.is_array() && !mail.attachments.empty();
    core::Json request = core::Json::object();
    request["message"] = routed_message_json(mail, to, true);
    request["saveToSentItems"] = mail.save_to_sent_items;

    std::string text = core::dump_ascii(request, -1);
    if (text.size() > SENDMAIL_BODY_LIMIT) {
        if (!has_attachments) {
            return make_error("Graph sendMail error: the message is too large for one request", 0,
                              std::string(REQUEST_TOO_LARGE));
        }
        text.clear();
        core::Json draft = std::move(request["message"]);
        draft.erase("attachments");
        return _send_as_draft(access_token, mailbox, draft, mail.attachments);
    }
    HttpRequest req;
    req.method = "POST";
    req.url = _url({"users", encode_path_segment(mailbox), "sendMail"});
    req.timeout_ms = MESSAGE_TIMEOUT_MS;
    req.headers.emplace_back("Authorization", "Bearer " + access_token);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(text);
    req.send_once = true;
    const HttpResponse res = _send_raw(std::move(req));
    if (res.status != 202) {
        return status_error("Graph sendMail error: ", res);
    }
    return success();
}

Status GraphClient::_send_as_draft(const std::string& access_token, const std::string& mailbox,
                                   const core::Json& message, const core::Json& attachments)
{
    const std::string box = encode_path_segment(mailbox);
    if (core::dump_ascii(message, -1).size() > GRAPH_REQUEST_LIMIT) {
        return make_error("Graph sendMail error: the message is too large for one request", 0,
                          std::string(REQUEST_TOO_LARGE));
    }
    const HttpResponse created = _send(access_token, "POST", _url({"users", box, "messages"}), &message,
                                       MESSAGE_TIMEOUT_MS);
    if (created.status != 201 && created.status != 200) {
        return status_error("Graph sendMail error: ", created);
    }
    auto doc = parse_body(created);
    if (!doc) {
        return doc.error();
    }
    const std::string draft_id = core::read_text(*doc, "id");
    if (draft_id.empty()) {
        return make_error("Graph sendMail error: " + std::to_string(created.status) + " " + created.body,
                          created.status);
    }
    auto discard = [&](GraphError error) -> Status {
        // Leave no half-built draft behind; a failure here changes nothing for the caller.
        _send(access_token, "DELETE", _url({"users", box, "messages", encode_path_segment(draft_id)}), nullptr,
              MESSAGE_TIMEOUT_MS);
        return error;
    };
    for (const auto& attachment : attachments) {
        const Status added = _upload_attachment(access_token, mailbox, draft_id, attachment);
        if (!added) {
            return discard(added.error());
        }
    }
    const HttpResponse sent = _send(access_token, "POST",
                                    _url({"users", box, "messages", encode_path_segment(draft_id), "send"}), nullptr,
                                    MESSAGE_TIMEOUT_MS, true, true);
    if (sent.status != 202) {
        return discard(status_error("Graph sendMail error: ", sent));
    }
    return success();
}

Status GraphClient::_upload_attachment(const std::string& access_token, const std::string& mailbox,
                                       const std::string& draft_id, const core::Json& attachment)
{
    const std::string box = encode_path_segment(mailbox);
    const std::string id = encode_path_segment(draft_id);
    const std::string encoded = core::read_text(attachment, "contentBytes");
    // Graph limits the request, base64 and JSON included, not the file: decide by both.
    if (encoded.size() / 4 * 3 <= DIRECT_ATTACHMENT_LIMIT &&
        core::dump_ascii(attachment, -1).size() <= GRAPH_REQUEST_LIMIT) {
        const HttpResponse res = _send(access_token, "POST", _url({"users", box, "messages", id, "attachments"}),
                                       &attachment, MESSAGE_TIMEOUT_MS);
        if (res.status != 201 && res.status != 200) {
            return status_error("Graph sendMail error: ", res);
        }
        return success();
    }
    const auto content = base64_decode(encoded);
    if (!content) {
        return make_error("Graph sendMail error: attachment content is not valid base64");
    }
    core::Json item = core::Json::object();
    item["attachmentType"] = "file";
    item["name"] = core::read_text(attachment, "name");
    item["size"] = content->size();
    const std::string content_type = core::read_text(attachment, "contentType");
    if (!content_type.empty()) {
        item["contentType"] = content_type;
    }
    core::Json session_request = core::Json::object();
    session_request["AttachmentItem"] = std::move(item);
    const HttpResponse session =
        _send(access_token, "POST", _url({"users", box, "messages", id, "attachments", "createUploadSession"}),
              &session_request, MESSAGE_TIMEOUT_MS);
    if (session.status != 201 && session.status != 200) {
        return status_error("Graph sendMail error: ", session);
    }
    auto doc = parse_body(session);
    if (!doc) {
        return doc.error();
    }
    const std::string upload_url = core::read_text(*doc, "uploadUrl");
    if (upload_url.empty()) {
        return make_error("Graph sendMail error: " + std::to_string(session.status) + " " + session.body,
                          session.status);
    }
    const std::size_t total = content->size();
    std::size_t offset = 0;
    while (offset < total) {
        const std::size_t length = std::min(UPLOAD_CHUNK_BYTES, total - offset);
        HttpRequest put;
        put.method = "PUT";
        put.url = upload_url;
        put.timeout_ms = UPLOAD_TIMEOUT_MS;
        // The upload address carries its own authorisation; the access token is not sent there.
        put.headers.emplace_back("Content-Type", "application/octet-stream");
        put.headers.emplace_back("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                      std::to_string(offset + length - 1) + "/" +
                                                      std::to_string(total));
        put.body = content->substr(offset, length);
        const HttpResponse res = _send_raw(std::move(put));
        if (res.status != 200 && res.status != 201 && res.status != 202) {
            return status_error("Graph sendMail error: ", res);
        }
        offset += length;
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
    for (int attempt = 1;; ++attempt) {
        const HttpResponse res = _send(access_token, "PATCH", url, &body, MESSAGE_TIMEOUT_MS);
        if (res.status == 200) {
            return success();
        }
        const bool conflict = res.status == 412 && res.body.find("ErrorIrresolvableConflict") != std::string::npos;
        if (!conflict || attempt >= max_attempts) {
            return status_error("Graph patch subject error: ", res);
        }
        const double delay = 0.6 * attempt;
        char line[160];
        std::snprintf(line, sizeof line, "SUBJECT PATCH CONFLICT → retrying in %.1fs (attempt %d/%d)", delay,
                      attempt + 1, max_attempts);
        _out(line);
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
                if (core::read_text(item, "@odata.type") != "#microsoft.graph.fileAttachment") {
                    continue;
                }
                core::Json attachment = core::Json::object();
                attachment["@odata.type"] = "#microsoft.graph.fileAttachment";
                const core::Json* name = core::find_key(item, "name");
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
    std::string address = core::read_text(*doc, "mail");
    if (address.empty()) {
        address = core::read_text(*doc, "userPrincipalName");
    }
    return address;
}

Status GraphClient::ensure_allocated_folder(const std::string& access_token, const std::string& mailbox_email)
{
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
    if (res.status == 202) {
        return success();
    }
    // Only a refusal is a missing permission; a lost connection, throttling, a server fault
    // or an expired token says nothing about "Send As".
    if (res.status != 403) {
        return status_error("Graph sendMail error: ", res);
    }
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
