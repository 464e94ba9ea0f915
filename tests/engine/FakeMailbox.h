/*
 * Holds scripted mailbox state that a test installs on a FakeTransport, whose handlers then answer
 * the client's Graph-style requests from that state. Tests seed unread messages with add and call
 * install once. Afterwards they read messages, sent, forwards and forward_copies to see what the
 * code under test did. Every handler except the inbox lookup first goes through touch, which
 * reports the operation to on_request and tells whether fail scripts it to fail. Handlers that act
 * on one message find it by its id in the request URL.
 */
#pragma once

#include "core/JsonIo.h"
#include "support/FakeTransport.h"

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace support {

// The one address that every added message is sent to.
inline constexpr const char* MAILBOX = "team@shop.example";

using core::Json;

// A small shared inbox behind the fake transport: it lists unread messages, and marks,
// relabels, moves, forwards and sends as Graph would. Failures are scripted per operation.
class FakeMailbox
{
public:
    // Held by every request handler; a test that reads the mailbox while a server thread
    // answers requests takes it too.
    std::recursive_mutex mutex;
    // Stored messages in Graph's JSON shape; handlers edit them in place by setting isRead,
    // subject or moved.
    std::vector<Json> messages;
    std::vector<Json> sent;                                   // sendMail "message" bodies
    std::vector<std::pair<std::string, std::string>> forwards; // (message id, target)
    std::vector<Json> forward_copies;                         // the forwards' copies in Sent Items, as Graph keeps them
    std::set<std::string> fail;                               // "read", "send", "subject", "forward", "move", "list",
                                                              // "attachments", "folder", "sentitems"; "send-unanswered",
                                                              // "forward-unanswered": no answer and not carried out;
                                                              // "send-answer-lost", "forward-answer-lost": no answer
                                                              // although carried out
    std::function<void(const std::string&)> on_request;        // called with the operation name

    // Appends an unread message whose internetMessageId and conversationId are derived from id, so
    // a message added as m1 belongs to conversation conv-m1; each cc entry becomes its own
    // ccRecipients entry.
    void add(const std::string& id, const std::string& from, const std::string& subject,
             const std::string& body = "Hello", Json cc = Json::array())
    {
        Json m{{"id", id},
               {"internetMessageId", "<" + id + "@customer.example>"},
               {"conversationId", "conv-" + id},
               {"subject", subject},
               {"from", {{"emailAddress", {{"address", from}}}}},
               {"toRecipients", Json::array({{{"emailAddress", {{"address", MAILBOX}}}}})},
               {"ccRecipients", Json::array()},
               {"receivedDateTime", "2026-12-16T09:00:00Z"},
               {"isRead", false},
               {"body", {{"contentType", "html"}, {"content", body}}}};
        for (const auto& address : cc) {
            m["ccRecipients"].push_back({{"emailAddress", {{"address", address}}}});
        }
        messages.push_back(m);
    }

    // Returns the stored message whose id forms a whole segment of the URL, or nullptr when none
    // does.
    Json* find(const std::string& url)
    {
        for (auto& m : messages) {
            const std::string needle = "/messages/" + m["id"].get<std::string>();
            const auto pos = url.find(needle);
            const auto end = pos + needle.size();
            // The needle must be followed by the end, a slash or a query. For a URL ending
            // /messages/m10/forward, the needle /messages/m1 is found but is followed by 0, so it
            // is rejected.
            if (pos != std::string::npos && (end == url.size() || url[end] == '/' || url[end] == '?')) {
                return &m;
            }
        }
        return nullptr;
    }

    // Registers the routes on the transport; every handler captures this, so the mailbox must
    // outlive any request made through them.
    void install(support::FakeTransport& transport)
    {
        using graph::HttpRequest;
        transport.on("GET", "/mailFolders/inbox/messages", [this](const HttpRequest&) {
            // Listing returns only unread messages, so a message drops out of later listings once
            // a read mark has landed.
            if (touch("list")) {
                return support::text_response(500, "listing down");
            }
            Json value = Json::array();
            for (const auto& m : messages) {
                if (!m["isRead"].get<bool>()) {
                    value.push_back(m);
                }
            }
            return support::json_response(200, Json{{"value", value}});
        });
        transport.on("GET", "/attachments", [this](const HttpRequest&) {
            return touch("attachments") ? support::text_response(500, "no")
                                        : support::json_response(200, Json{{"value", Json::array()}});
        });
        transport.on("GET", "/childFolders", [this](const HttpRequest&) {
            return touch("folder") ? support::text_response(500, "no")
                                   : support::json_response(
                                         200, Json{{"value", Json::array({{{"id", "alloc-1"}, {"displayName", "Allocated"}}})}});
        });
        // Answers the inbox id without touch, so this request can neither be failed nor observed.
        transport.on("GET", "/mailFolders/inbox", [](const HttpRequest&) {
            return support::json_response(200, Json{{"id", "inbox-1"}});
        });
        transport.on("POST", "/sendMail", [this](const HttpRequest& r) {
            if (touch("send")) {
                return support::text_response(500, "send refused");
            }
            // A response with only a transport error and no status, as when the connection drops
            // before an answer.
            graph::HttpResponse unanswered;
            unanswered.error = "Connection reset by peer";
            if (fail.count("send-unanswered") > 0) {
                return unanswered;
            }
            // Recorded before the answer-lost check, so with send-answer-lost the mail counts as
            // sent although the caller gets an error.
            sent.push_back(support::request_json(r)["message"]);
            return fail.count("send-answer-lost") > 0 ? unanswered : support::text_response(202, "");
        });
        // Ignores the request's query and returns every sent body and forward copy, so any
        // matching is left to the code under test.
        transport.on("GET", "/mailFolders/sentitems/messages", [this](const HttpRequest&) {
            if (touch("sentitems")) {
                return support::text_response(500, "no");
            }
            Json value = Json::array();
            for (const auto& m : sent) {
                value.push_back(m);
            }
            for (const auto& m : forward_copies) {
                value.push_back(m);
            }
            return support::json_response(200, Json{{"value", value}});
        });
        transport.on("POST", "/forward", [this](const HttpRequest& r) {
            if (touch("forward")) {
                return support::text_response(500, "forward refused");
            }
            graph::HttpResponse unanswered;
            unanswered.error = "Connection reset by peer";
            // Unlike the unanswered send, this reply says that the request did leave.
            unanswered.request_sent = true;
            if (fail.count("forward-unanswered") > 0) {
                return unanswered;
            }
            const Json body = support::request_json(r);
            // Uses the message's current subject, so a subject patched earlier to [SPAM] Offer
            // shows up in the copy as FW: [SPAM] Offer.
            const Json& original = *find(r.url);
            // Records only the forward's first recipient.
            forwards.emplace_back(original.at("id"), body["toRecipients"][0]["emailAddress"]["address"]);
            forward_copies.push_back(Json{{"subject", "FW: " + original["subject"].get<std::string>()},
                                          {"body", {{"contentType", "html"}, {"content", body["comment"]}}},
                                          {"toRecipients", body["toRecipients"]}});
            return fail.count("forward-answer-lost") > 0 ? unanswered : support::text_response(202, "");
        });
        transport.on("POST", "/move", [this](const HttpRequest& r) {
            if (touch("move")) {
                return support::text_response(500, "move refused");
            }
            (*find(r.url))["moved"] = true;
            return support::json_response(201, Json::object());
        });
        transport.on("PATCH", "/messages/", [this](const HttpRequest& r) {
            const Json body = support::request_json(r);
            // A PATCH carrying isRead counts as the read operation and any other PATCH as the
            // subject operation, so each can be failed on its own.
            const bool is_read = body.contains("isRead");
            if (touch(is_read ? "read" : "subject")) {
                return support::text_response(500, "patch refused");
            }
            Json* m = find(r.url);
            if (is_read) {
                (*m)["isRead"] = true;
            } else {
                (*m)["subject"] = body["subject"];
            }
            return support::json_response(200, Json::object());
        });
    }

private:
    // Reports the attempt to on_request before checking fail, so observers also see the attempts
    // that are scripted to fail.
    bool touch(const std::string& operation)
    {
        if (on_request) {
            on_request(operation);
        }
        return fail.count(operation) > 0;
    }
};

} // namespace support
