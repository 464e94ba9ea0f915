#pragma once

// What the parts of one batch share: the mailbox they act on, the routing state they change
// and the caller's environment. Internal to the batch's files.

#include "core/Clock.h"
#include "core/JsonIo.h"
#include "engine/BatchProcessor.h"
#include "engine/graph/GraphClient.h"

#include <cmath>
#include <string>
#include <string_view>

namespace engine {

// What Sent Items tell of a request that went unanswered (it may or may not have gone out).
enum class SentItemsVerdict
{
    Found,    // its copy is there: it went out
    OnItsWay, // no copy yet, but the attempt is too recent to tell
    Missing,  // no copy SENT_COPY_GRACE_SECONDS after the attempt: it never went out
    Unknown,  // Sent Items could not be read; ask again later
};

struct BatchContext
{
    const std::string& token;
    const std::string& mailbox;
    const core::Json& config;
    core::Json& state;
    const BatchEnvironment& env;
    graph::GraphClient& client;
    const core::Clock& clock;
    BatchResult result;

    bool stop_requested() const { return env.stop && env.stop->load(); }
    long long now() const { return static_cast<long long>(std::floor(clock.now_epoch())); }

    // The state now differs from the one the batch was given.
    void mark_changed()
    {
        result.state_changed = true;
        if (env.state_changed) {
            *env.state_changed = true;
        }
    }

    // Persists the state at once (after an action in the mailbox that cannot be repeated safely).
    void checkpoint()
    {
        if (env.checkpoint) {
            env.checkpoint(state);
        }
    }

    // Looks for the copy of an unanswered request made at `attempted` (the batch's clock). A
    // failed lookup is reported as "⚠️ Could not check an unconfirmed {what}: {error}".
    SentItemsVerdict look_in_sent_items(const graph::SentCopy& copy, double attempted, std::string_view what) const;
};

} // namespace engine
