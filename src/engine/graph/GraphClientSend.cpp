/*
 * Sends a routed e-mail through Microsoft Graph. send_routed_message builds the message with its
 * attachments and posts it to sendMail in one request when the serialized text fits
 * SENDMAIL_BODY_LIMIT. When it does not fit and there are attachments, the attachments are
 * stripped and the bare message goes to _send_as_draft. That path creates a draft and adds each
 * attachment through _upload_attachment, either directly or through an upload session filled by
 * chunked PUTs. It then asks Graph to send the draft, deleting the draft if any later step fails.
 */
#include "engine/graph/GraphClient.h"

#include "core/Config.h"
#include "core/Text.h"
#include "engine/graph/GraphClientDetail.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>

// The routed send: one sendMail request, or, when that would be too large, a draft whose
// attachments are added one request each or through upload sessions, then sent.

namespace graph {

using detail::parse_body;
using detail::status_error;

namespace {

// Decodes standard base64, ignoring white space. nullopt when it is not base64.
std::optional<std::string> base64_decode(std::string_view text)
{
    // White space is dropped first so that line-wrapped base64, such as MIME text broken by CRLF,
    // decodes, and so that the length check below counts only alphabet characters.
    std::string clean;
    clean.reserve(text.size());
    for (const char c : text) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') {
            clean.push_back(c);
        }
    }
    // EVP_DecodeBlock works on whole groups of four characters, so a truncated text is rejected
    // here. An empty text passes and decodes to an empty string.
    if (clean.size() % 4 != 0) {
        return std::nullopt;
    }
    // Four characters give at most three bytes, so this buffer holds the largest result; for
    // example, 8 characters reserve 6 bytes.
    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    // EVP_DecodeBlock returns -1 when a character is outside the base64 alphabet.
    if (n < 0) {
        return std::nullopt;
    }
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' removes one byte;
    // for example, "QQ==" gives 3 bytes, trimmed to 1.
    if (!clean.empty() && clean.back() == '=') {
        --size;
        if (clean.size() > 1 && clean[clean.size() - 2] == '=') {
            --size;
        }
    }
    out.resize(size);
    return out;
}

// The routed e-mail as Graph's message object; attachments only when asked.
core::Json routed_message_json(const RoutedMail& mail, const std::string& to, bool with_attachments)
{
    const auto reply_to = recipient_list(mail.reply_to);
    const auto cc = recipient_list(mail.cc);
    // Only a body type of "html", in any case, gives HTML; any other value, including an empty
    // one, is sent as Text.
    const std::string content_type = core::to_lower(mail.body_content_type) == "html" ? "HTML" : "Text";

    core::Json message = core::Json::object();
    message["subject"] = mail.subject;
    core::Json body = core::Json::object();
    body["contentType"] = content_type;
    body["content"] = mail.body_content;
    message["body"] = std::move(body);
    // The message always has exactly one To recipient, the given address.
    message["toRecipients"] = core::Json::array({recipient_object(to)});
    // Attachments are copied as given only when they are a non-empty array; any other value is
    // left out.
    if (with_attachments && mail.attachments.is_array() && !mail.attachments.empty()) {
        message["attachments"] = mail.attachments;
    }
    // replyTo and ccRecipients are omitted when empty rather than sent as empty arrays.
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
    // Builds the message without attachments and with the trimmed target, which is the same text
    // whose size _send_as_draft checks against GRAPH_REQUEST_LIMIT.
    return core::dump_ascii(routed_message_json(mail, core::trim(mail.to_email), false), -1).size();
}

Status GraphClient::send_routed_message(const std::string& access_token, const std::string& mailbox,
                                        const RoutedMail& mail)
{
    const std::string to = core::trim(mail.to_email);
    // A target that is empty after trimming fails before any request is made.
    if (to.empty()) {
        return make_error("Graph sendMail error: missing target email");
    }
    const bool has_attachments = mail.attachments.is_array() && !mail.attachments.empty();
    core::Json request = core::Json::object();
    request["message"] = routed_message_json(mail, to, true);
    request["saveToSentItems"] = mail.save_to_sent_items;

    std::string text = core::dump_ascii(request, -1);
    // A message without attachments cannot be split, so it fails with REQUEST_TOO_LARGE as its
    // code.
    if (text.size() > SENDMAIL_BODY_LIMIT) {
        if (!has_attachments) {
            return make_error("Graph sendMail error: the message is too large for one request", 0,
                              std::string(REQUEST_TOO_LARGE));
        }
        text.clear();
        // The message is moved out of the request, so the request is not used after this. Its
        // attachments are erased because each one is added to the draft separately.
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
    // A sendMail must not be delivered twice. If the connection dies after the request went out,
    // this yields status 0 and an error instead of a silent resend.
    req.send_once = true;
    const HttpResponse res = _send_raw(std::move(req));
    // Only 202 Accepted counts as success; any other status, 200 included, is reported as an
    // error.
    if (res.status != 202) {
        return status_error("Graph sendMail error: ", res);
    }
    return success();
}

Status GraphClient::_send_as_draft(const std::string& access_token, const std::string& mailbox,
                                   const core::Json& message, const core::Json& attachments)
{
    const std::string box = encode_path_segment(mailbox);
    // The bare message must fit one request on its own; leaving out the attachments cannot shrink
    // it further.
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
    // The draft id is needed for every later URL. A reply without one is reported with its status
    // and body.
    const std::string draft_id = core::read_text(*doc, "id");
    if (draft_id.empty()) {
        return make_error("Graph sendMail error: " + std::to_string(created.status) + " " + created.body,
                          created.status);
    }
    // Deletes the draft and returns the error it was given; the DELETE result is ignored.
    auto discard = [&](GraphError error) -> Status {
        // Leave no half-built draft behind; a failure here changes nothing for the caller.
        _send(access_token, "DELETE", _url({"users", box, "messages", encode_path_segment(draft_id)}), nullptr,
              MESSAGE_TIMEOUT_MS);
        return error;
    };
    // Attachments are added in order. The first failure stops the loop and discards the draft
    // along with any attachments already added.
    for (const auto& attachment : attachments) {
        const Status added = _upload_attachment(access_token, mailbox, draft_id, attachment);
        if (!added) {
            return discard(added.error());
        }
    }
    const HttpResponse sent = _send(access_token, "POST",
                                    _url({"users", box, "messages", encode_path_segment(draft_id), "send"}), nullptr,
                                    MESSAGE_TIMEOUT_MS, true, true);
    // The send is accepted only with 202; on any other status the draft is deleted.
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
    // A missing contentBytes reads as empty and takes the direct path.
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
    // Only the session path decodes the content; the direct path posts the base64 text as it
    // stands.
    const auto content = base64_decode(encoded);
    if (!content) {
        return make_error("Graph sendMail error: attachment content is not valid base64");
    }
    core::Json item = core::Json::object();
    item["attachmentType"] = "file";
    item["name"] = core::read_text(attachment, "name");
    // The declared size is the decoded byte count, which the chunks below add up to exactly.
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
    // A session reply without uploadUrl is reported with its status and body.
    if (upload_url.empty()) {
        return make_error("Graph sendMail error: " + std::to_string(session.status) + " " + session.body,
                          session.status);
    }
    const std::size_t total = content->size();
    std::size_t offset = 0;
    // Content-Range ends are inclusive. With total 10 and a chunk of 4, the ranges are 0-3/10,
    // 4-7/10 and 8-9/10. With total 0 the loop runs zero times and no PUT is sent.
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
        // Any of 200, 201 or 202 accepts a chunk. The first failure returns at once, and the
        // caller then deletes the draft.
        if (res.status != 200 && res.status != 201 && res.status != 202) {
            return status_error("Graph sendMail error: ", res);
        }
        offset += length;
    }
    return success();
}

} // namespace graph
