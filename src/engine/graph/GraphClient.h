#pragma once

// Every Microsoft Graph request Sorvanta makes.
//
// Usage (engine):
//
//     std::atomic<bool> stop{false};                       // set by the signal handler
//     graph::CurlTransport transport;                      // one per thread; keeps connections open
//     graph::GraphClient client(transport, {.stop = &stop});
//     auto listing = client.get_inbox_messages(token, mailbox, 100);  // Expected<core::Json> (array)
//     if (!listing) { /* listing.error().message is the cycle's error text */ }
//     for (const auto& msg : *listing) {
//         core::Json routed = graph::graph_to_sorvanta(msg, mailbox);   // MessageIntake.h
//         ...
//         graph::RoutedMail mail{.to_email = target, .subject = subject, .body_content = html,
//                                .reply_to = reply_target, .attachments = *client.get_message_attachments(...)};
//         graph::Status sent = client.send_routed_message(token, mailbox, mail);
//         if (!sent) std::cout << "⚠️ Routed send failed: " << sent.error().message << "\n";
//     }
//
// Every operation returns Expected<T> / Status and never throws; a failure carries the
// operation's own message (e.g. "Graph mark-as-read error: 404 {...}"), which the batch turns
// into an action warning. Throttling answers (429, 503) are waited out (Retry-After, at most
// 30 s per wait, cut short when *stop becomes true) and retried twice. The subject update
// retries change-key conflicts itself and prints its "SUBJECT PATCH CONFLICT" line through
// `out`. The access token is never part of an error text or an output line.

#include "core/JsonIo.h"
#include "engine/graph/Expected.h"
#include "engine/graph/HttpTransport.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace graph {

// Waits `seconds`; returns false when it was cut short by a stop request.
using WaitFunction = std::function<bool(double seconds)>;
// Receives one line of the engine's standard output (without the line feed).
using OutputFunction = std::function<void(const std::string& line)>;

// The Graph v1.0 service root, unless SORVANTA_GRAPH_URL overrides it.
inline constexpr std::string_view GRAPH_BASE_URL = "https://graph.microsoft.com/v1.0";

// Time limits of one request, in milliseconds.
inline constexpr long MESSAGE_TIMEOUT_MS = 30000; // message operations and the listing
inline constexpr long SETUP_TIMEOUT_MS = 20000;   // folder lookup and setup operations
inline constexpr long UPLOAD_TIMEOUT_MS = 120000; // one chunk of an attachment upload

// The listing follows continuation links until it holds this many messages.
inline constexpr std::size_t MAX_LISTED_MESSAGES = 2000;

// Graph refuses any request body over this many bytes, base64 content and JSON included.
inline constexpr std::size_t GRAPH_REQUEST_LIMIT = 4000000;
// A routed e-mail whose sendMail request would exceed this is sent as a draft, with its
// attachments added one request each.
inline constexpr std::size_t SENDMAIL_BODY_LIMIT = GRAPH_REQUEST_LIMIT;
// An attachment is added in one request when it is at most this big (decoded) and its request
// fits GRAPH_REQUEST_LIMIT; otherwise through an upload session.
inline constexpr std::size_t DIRECT_ATTACHMENT_LIMIT = 3000000;
inline constexpr std::size_t UPLOAD_CHUNK_BYTES = 12 * 327680; // 3.75 MiB, below 4 MB

// GraphError codes of failures without an answer from Graph. UNANSWERED: the request went
// out, so Graph may have acted on it. REQUEST_TOO_LARGE: the e-mail's body alone is over
// GRAPH_REQUEST_LIMIT, so no request can carry it.
inline constexpr std::string_view UNANSWERED = "unanswered";
inline constexpr std::string_view REQUEST_TOO_LARGE = "request_too_large";
// The failure text when the connection closed before an answer came.
inline constexpr std::string_view CONNECTION_CLOSED_TEXT = "the connection closed before Graph answered";

inline constexpr double MAX_RETRY_WAIT_SECONDS = 30.0;
inline constexpr int MAX_THROTTLE_RETRIES = 2;

// Sends `request`; a throttling answer (429, 503) is waited out (its Retry-After, else 1 s,
// then 2 s; at most MAX_RETRY_WAIT_SECONDS) and the request sent again, up to
// MAX_THROTTLE_RETRIES times. Returns the last answer, also when `wait` was cut short.
HttpResponse perform_waiting_out_throttling(HttpTransport& transport, const HttpRequest& request,
                                            const WaitFunction& wait);

struct GraphClientOptions
{
    std::string base_url;               // empty: SORVANTA_GRAPH_URL, else GRAPH_BASE_URL
    const std::atomic<bool>* stop = nullptr;
    WaitFunction wait;                  // empty: sleep in short slices, cut short by *stop
    OutputFunction out;                 // empty: standard output, flushed per line
};

// What a copy in Sent Items must match: tells whether a request whose answer never came (a
// routed send, a forward) went out after all.
struct SentCopy
{
    std::vector<std::string> subjects; // the copy's subject is exactly one of these
    double since = 0;                  // sent at or after (Unix seconds)
    std::string marker;                // the body carries it (any case)
    std::string to;                    // among the To recipients (any case); empty: any
};

// The routed e-mail of send_routed_message.
struct RoutedMail
{
    std::string to_email;
    std::string subject;
    std::string body_content;
    std::string body_content_type = "html"; // "html" in any case gives HTML, anything else Text
    core::Json reply_to;                    // null, a string or an array of strings
    core::Json cc;                          // likewise
    core::Json attachments;                 // null or an array of attachment objects
    bool save_to_sent_items = true;
};

// A reply-to or CC value as an address list: a string gives itself trimmed; an array its
// string elements trimmed, blanks and case-insensitive repeats dropped; anything else nothing.
std::vector<std::string> recipient_list(const core::Json& value);

// Graph's recipient object: {"emailAddress": {"address": ...}}.
core::Json recipient_object(const std::string& address);

// Percent-encodes text as one path segment (only unreserved characters and "@" stay).
std::string encode_path_segment(std::string_view text);

// Standard base64 with padding, as Graph's contentBytes.
std::string base64_encode(std::string_view bytes);

// Bytes of the request that creates a draft of the routed e-mail (all but its attachments).
// Over GRAPH_REQUEST_LIMIT, no request can carry its body.
std::size_t routed_mail_draft_bytes(const RoutedMail& mail);

// The operations on one mailbox through one transport.
class GraphClient final
{
public:
    explicit GraphClient(HttpTransport& transport, GraphClientOptions options = {});

    const std::string& base_url() const { return base_url_; }

    // The last access token Graph answered with 401 (empty when none since the last clear):
    // the sign-in must not hand it out again.
    const std::string& rejected_token() const { return rejected_token_; }
    void clear_rejected_token() { rejected_token_.clear(); }

    // --- message operations (engine) ---

    // Unread messages of the inbox, oldest first, `top` per page, following continuation
    // links up to MAX_LISTED_MESSAGES. Result: a JSON array of Graph messages.
    Expected<core::Json> get_inbox_messages(const std::string& access_token, const std::string& mailbox,
                                            int top = 10);

    Status forward_message(const std::string& access_token, const std::string& mailbox,
                           const std::string& message_id, const std::string& to_email,
                           const std::string& comment = "");

    // sendMail; when the request would be too large, a draft with uploaded attachments.
    Status send_routed_message(const std::string& access_token, const std::string& mailbox, const RoutedMail& mail);

    // Whether the mailbox's Sent Items hold a message that matches `copy`. Failure:
    // "Graph sent items error: …".
    Expected<bool> find_sent_message(const std::string& access_token, const std::string& mailbox,
                                     const SentCopy& copy);

    // Retries a change-key conflict (412 with "ErrorIrresolvableConflict") twice, after 0.6 s and 1.2 s.
    Status patch_subject(const std::string& access_token, const std::string& mailbox, const std::string& message_id,
                         const std::string& new_subject);

    Status mark_as_read(const std::string& access_token, const std::string& mailbox, const std::string& message_id);

    Status move_to_folder_by_id(const std::string& access_token, const std::string& mailbox,
                                const std::string& message_id, const std::string& folder_id);

    // File attachments only, each as {@odata.type, name, contentBytes, contentType}.
    Expected<core::Json> get_message_attachments(const std::string& access_token, const std::string& mailbox,
                                                 const std::string& message_id);

    // Id of the inbox's child folder "Allocated" (or "Allocated ...").
    Expected<std::string> get_allocated_folder_id(const std::string& access_token, const std::string& mailbox);

    // --- setup operations (wizard) ---

    // "Your inbox" entry for the signed-in user; empty array on any failure. Never fails.
    core::Json get_mailboxes(const std::string& access_token);

    // The signed-in user's address (`mail`, else `userPrincipalName`, else empty) from /me.
    // Fails with "Graph error: {status} {text}" when /me does not answer 200.
    Expected<std::string> get_signed_in_address(const std::string& access_token);

    // Creates Inbox/Allocated when no child folder is named exactly "Allocated".
    Status ensure_allocated_folder(const std::string& access_token, const std::string& mailbox_email);

    // Sends one real message from the mailbox to itself.
    Status validate_send_permission(const std::string& access_token, const std::string& mailbox_email);

private:
    HttpResponse _send(const std::string& access_token, const std::string& method, const std::string& url,
                       const core::Json* body, long timeout_ms, bool json_header_without_body = false,
                       bool send_once = false);
    HttpResponse _send_raw(HttpRequest request);
    bool _wait(double seconds);
    void _out(const std::string& line);
    std::string _url(std::initializer_list<std::string_view> segments) const;
    Status _send_as_draft(const std::string& access_token, const std::string& mailbox, const core::Json& message,
                          const core::Json& attachments);
    Status _upload_attachment(const std::string& access_token, const std::string& mailbox,
                              const std::string& draft_id, const core::Json& attachment);

    HttpTransport& transport_;
    std::string base_url_;
    std::string rejected_token_;
    const std::atomic<bool>* stop_;
    WaitFunction wait_;
    OutputFunction out_;
};

} // namespace graph
