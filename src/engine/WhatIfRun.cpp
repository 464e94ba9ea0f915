// The reading half of trying a configuration on recent mail: which messages, and each of them
// through Graph with a few requests at once.

#include "engine/WhatIf.h"

#include "core/Config.h"
#include "engine/graph/CurlTransport.h"
#include "engine/graph/GraphClient.h"
#include "engine/graph/MailboxReader.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace engine {

using core::Json;

namespace {

bool cancelled(const WhatIfRun& run)
{
    return run.cancel && run.cancel->load();
}

// A refused token or mailbox ends the run: every further request would fail the same way.
bool ends_the_run(const graph::GraphError& error)
{
    return error.status == 401 || error.status == 403;
}

// The newest `last` messages of the inbox and of its "Allocated" folder together, newest first.
graph::Expected<std::vector<graph::ListedMessage>> newest_messages(graph::GraphClient& client,
                                                                   graph::MailboxReader& reader,
                                                                   const WhatIfRun& run, const std::string& mailbox)
{
    const auto count = static_cast<std::size_t>(run.last);
    auto listed = reader.list_newest(run.access_token, mailbox, "inbox", count);
    if (!listed) {
        return listed.error();
    }
    auto folder = client.get_allocated_folder_id(run.access_token, mailbox);
    if (folder) {
        auto allocated = reader.list_newest(run.access_token, mailbox, *folder, count);
        if (!allocated) {
            return allocated.error();
        }
        listed->insert(listed->end(), allocated->begin(), allocated->end());
    } else if (folder.error().status != 0 || folder.error().message != "Allocated folder not found for " + mailbox) {
        // Without the folder the inbox holds everything; any other failure is the mailbox's.
        return folder.error();
    }
    // The same Graph date-time form throughout, so the texts sort as the times do.
    std::stable_sort(listed->begin(), listed->end(),
                     [](const auto& a, const auto& b) { return a.received > b.received; });
    // A message moved between the two listings is in both, under two ids.
    std::vector<graph::ListedMessage> out;
    std::set<std::string> seen;
    for (auto& message : *listed) {
        if (out.size() >= count) {
            break;
        }
        if (!message.internet_message_id.empty() && !seen.insert(message.internet_message_id).second) {
            continue;
        }
        out.push_back(std::move(message));
    }
    return out;
}

} // namespace

WhatIfResult run_what_if(const WhatIfInputs& inputs, const WhatIfRun& run)
{
    WhatIfResult result;
    result.last = run.last;
    if (run.last < 1 || run.last > WHAT_IF_MAX_LAST) {
        result.error = "The number of messages must be between 1 and " + std::to_string(WHAT_IF_MAX_LAST) + ".";
        return result;
    }
    const std::string mailbox = core::ConfigView(inputs.baseline_config).shared_inbox();
    if (mailbox.empty()) {
        result.error = "No shared inbox is configured.";
        return result;
    }
    graph::CurlTransport own_transport(graph::CurlTransportOptions{.stop = run.cancel});
    graph::HttpTransport& transport = run.transport ? *run.transport : own_transport;
    graph::GraphClientOptions client_options;
    client_options.base_url = run.graph_url;
    client_options.stop = run.cancel;
    graph::GraphClient client(transport, client_options);
    graph::MailboxReader reader(transport, graph::MailboxReaderOptions{client.base_url(), run.cancel, {}});

    auto listed = newest_messages(client, reader, run, mailbox);
    if (cancelled(run)) {
        result.cancelled = true;
        return result;
    }
    if (!listed) {
        result.error = listed.error().message;
        return result;
    }

    const std::vector<graph::ListedMessage>& wanted = *listed;
    std::vector<ReadMessage> read(wanted.size());
    std::mutex mutex; // guards done, fatal and the progress calls
    int done = 0;
    std::optional<std::string> fatal;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop_reading{false};
    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= wanted.size() || stop_reading.load() || cancelled(run)) {
                return;
            }
            read[i].received = wanted[i].received;
            auto message = reader.get_message(run.access_token, mailbox, wanted[i].id);
            std::lock_guard<std::mutex> lock(mutex);
            if (message) {
                read[i].graph = std::move(*message);
            } else if (ends_the_run(message.error()) && !fatal) {
                fatal = message.error().message;
                stop_reading.store(true);
            }
            ++done;
            if (run.progress && !cancelled(run)) {
                run.progress(done, static_cast<int>(wanted.size()));
            }
        }
    };
    const std::size_t threads = std::min<std::size_t>(WHAT_IF_REQUESTS_IN_FLIGHT, wanted.size());
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) {
        pool.emplace_back(work);
    }
    if (threads > 0) {
        work();
    }
    for (auto& thread : pool) {
        thread.join();
    }
    if (cancelled(run)) {
        result.cancelled = true;
        return result;
    }
    if (fatal) {
        result.error = *fatal;
        return result;
    }
    return compare_what_if(inputs, read, run.last);
}

} // namespace engine
