#pragma once

#include "core/JsonIo.h"
#include "engine/BatchContext.h"
#include "engine/HandledMessages.h"

#include <set>
#include <string>
#include <vector>

namespace engine {

// The forwards of filter decisions. The targets still to do are kept in the message's entry of
// the handled record, so that a forward that failed, or one a process ended before, is made
// at a later poll (only to the targets that did not receive it), until FORWARD_RETRY_SECONDS
// after the first attempt. A forward whose answer never came (the connection closed, or the
// process ended while it was under way) may have gone out: it stays unconfirmed until its
// copy turns up in Sent Items (then it is done) or is still missing SENT_COPY_GRACE_SECONDS
// after the attempt (then it is made again, to that target only). Each forward's comment
// carries a mark of the message ("SV-FWD:" and 12 hexadecimal digits) that finds its copy.
class FilterForwards final
{
public:
    FilterForwards(BatchContext& context, HandledMessages& handled)
        : ctx_(context)
        , handled_(handled)
    {
    }

    // Whether a handled entry still has forwards to make or to confirm.
    static bool has_pending(const core::Json& entry);

    // The comment of a filter forward: "Sorvanta | Filtered · {reason}", then " · " and the
    // message's mark when there is one.
    static std::string comment(const std::string& reason, const std::string& mark);

    // Notes the targets of a filter decision for the message (a RoutedMessage) in its handled
    // entry, which must exist, before anything happens in the mailbox.
    void plan(const std::string& graph_id, const core::Json& routed, const std::vector<std::string>& targets);

    // Forwards the targets left in the message's entry, one by one; each is taken off the entry
    // (and the entry saved) as soon as it went out, so that no target receives the message
    // twice. A failure adds "Filtered email could not be forwarded" to `warnings`. Returns
    // true when none is left to retry.
    bool forward_pending(const std::string& graph_id, std::vector<std::string>& warnings);

    // Forwards that failed or went unconfirmed at an earlier poll, settled and retried when
    // due. `unread`: the ids the listing shows unread, whose entries stay until a later poll
    // marks them read.
    void retry(const std::set<std::string>& unread);

private:
    // Looks for the unconfirmed forward to `target` in Sent Items: found or missing, it is no
    // longer unconfirmed (a missing one is for the caller to make again); otherwise it stays.
    SentItemsVerdict settle(core::Json& entry, const std::string& target);
    // Sets when the entry is next due; returns true (and clears its forward keys) when nothing
    // is left to make or confirm.
    bool schedule(core::Json& entry);

    BatchContext& ctx_;
    HandledMessages& handled_;
};

} // namespace engine
