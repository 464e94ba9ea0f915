#pragma once

#include "core/Clock.h"
#include "core/JsonIo.h"
#include "engine/graph/GraphClient.h"

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace engine {

// Messages listed per poll.
inline constexpr int INBOX_PAGE_SIZE = 100;

// Key of the routing state under which the engine remembers live messages that were already
// sent or forwarded but not yet marked read, so that a later poll only finishes them.
inline constexpr std::string_view HANDLED_KEY = "_engine_handled";
inline constexpr std::size_t HANDLED_LIMIT = 1000;
inline constexpr long long HANDLED_MAX_AGE_SECONDS = 7 * 24 * 3600;

// A filter forward that failed is retried at later polls, only to the targets that failed:
// first after FORWARD_RETRY_FIRST_SECONDS, then at doubling gaps of at most
// FORWARD_RETRY_MAX_GAP_SECONDS, until FORWARD_RETRY_SECONDS after the first attempt. One that
// went unanswered is looked up in Sent Items first and made again only when it is not there.
inline constexpr long long FORWARD_RETRY_FIRST_SECONDS = 60;
inline constexpr long long FORWARD_RETRY_MAX_GAP_SECONDS = 3600;
inline constexpr long long FORWARD_RETRY_SECONDS = 24 * 3600;

// A routed send or filter forward whose answer never came may have gone out: Graph keeps a
// copy in Sent Items, looked for from SENT_LOOKBACK_SECONDS before the attempt (the service's
// clock may differ from ours). Until SENT_COPY_GRACE_SECONDS after the attempt a missing copy
// counts as on its way; after that, as never sent.
inline constexpr double SENT_LOOKBACK_SECONDS = 600;
inline constexpr double SENT_COPY_GRACE_SECONDS = 120;

// What a batch needs besides the cycle's documents.
struct BatchEnvironment
{
    graph::GraphClient* client = nullptr;
    const core::Clock* clock = nullptr;
    const std::atomic<bool>* stop = nullptr;
    // Persists the state right after an action in the mailbox that cannot be repeated safely
    // (a routed send, a filter forward), so that even a killed process remembers it.
    std::function<void(core::Json& state)> checkpoint;
    // Called once, before the first message that needs a decision, so that the caller can load
    // the routing state only when there is something to route.
    std::function<void()> need_state;
    // Called before each decision with the sticky keys it may use, when the caller keeps the
    // sticky records outside the state in memory: it puts the records it has under those
    // keys into state["sticky"].
    std::function<void(core::Json& state, const std::vector<std::string>& keys)> need_sticky;
    // The run's first poll: the state is loaded even when nothing is to be routed, so that a
    // routing that an ended process left without its log entry is logged.
    bool first_cycle = false;
    // Set to true whenever the batch changes the state (the caller clears it after a save).
    bool* state_changed = nullptr;
    // Kept by the caller between polls: when filter forwards wait for a retry, the moment
    // (Unix seconds) the first is due, else 0. A poll at or after it loads the state even when
    // nothing new is to be routed.
    double* forwards_due = nullptr;
};

struct BatchResult
{
    bool stopped = false;       // a stop request ended the batch early
    bool state_changed = false; // the state in memory differs from the one passed in
};

// The EngineMessage of one RoutedMessage.
core::Json _build_engine_message(const core::Json& routed_msg, const core::Json& config);

// Forward targets of a decision's forward_to: trimmed strings, blanks dropped, in order.
std::vector<std::string> _normalise_forward_targets(const core::Json& value);

// Signature of a held decision: the reason and who is active ("REASON|active:a,b").
std::string _routing_signature(const core::Json& decision, const core::Json& config, const core::Clock& clock);

// One poll of the shared inbox: decides, carries out and logs every unread message.
// Throws EngineError when the listing fails and core::RoutingError when a decision cannot be
// made. Whether it returns or throws, `state` then holds exactly the changes of the messages
// that were completed; those of a message abandoned halfway are undone.
BatchResult _process_batch(const std::string& token, const std::string& mailbox, const core::Json& config,
                           core::Json& state, bool dry_run, std::set<std::string>& dry_run_seen_ids,
                           std::map<std::string, std::string>& held_seen, const BatchEnvironment& env);

} // namespace engine
