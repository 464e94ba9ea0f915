#pragma once

// Read-only Graph requests on a mailbox: folder listings newest first and single messages.
//
// Usage (trying a configuration on recent mail):
//
//     graph::CurlTransport transport({.stop = &cancel});
//     graph::GraphClient client(transport, {.stop = &cancel});
//     graph::MailboxReader reader(transport, {.base_url = client.base_url(), .stop = &cancel});
//     auto newest = reader.list_newest(token, mailbox, "inbox", 200);   // ListedMessage, newest first
//     auto message = reader.get_message(token, mailbox, (*newest)[0].id); // status 404 when gone
//
// Only GET requests are sent. Throttling answers (429, 503) are waited out and retried as
// GraphClient does. Calls may come from several threads at once when the transport allows it
// (CurlTransport keeps one connection per thread).

#include "core/JsonIo.h"
#include "engine/graph/Expected.h"
#include "engine/graph/GraphClient.h"
#include "engine/graph/HttpTransport.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace graph {

// One message of a folder listing: what merging listings and reading the message need.
struct ListedMessage
{
    std::string id;
    std::string received; // receivedDateTime as Graph gives it
    std::string internet_message_id;
};

struct MailboxReaderOptions
{
    std::string base_url; // the Graph service root, as GraphClient::base_url() gives it
    const std::atomic<bool>* stop = nullptr;
    WaitFunction wait; // empty: sleep in short slices, cut short by *stop
};

class MailboxReader final
{
public:
    // A message whose answer is larger than this is not read.
    static constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

    MailboxReader(HttpTransport& transport, MailboxReaderOptions options);

    // The newest `count` messages of a folder (a well-known name such as "inbox", or an id),
    // newest first, following continuation links. Failure: "Graph error: {status} {text}".
    Expected<std::vector<ListedMessage>> list_newest(const std::string& access_token, const std::string& mailbox,
                                                     const std::string& folder, std::size_t count);

    // One message with the fields the engine's inbox listing asks for. Failure: "Graph error:
    // {status} {text}" with the status (404 when the message is gone), or the transport's text.
    Expected<core::Json> get_message(const std::string& access_token, const std::string& mailbox,
                                     const std::string& message_id);

private:
    HttpResponse _get(const std::string& access_token, const std::string& url, std::size_t max_body_bytes);

    HttpTransport& transport_;
    MailboxReaderOptions options_;
};

} // namespace graph
