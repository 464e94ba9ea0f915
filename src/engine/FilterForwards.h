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
// after the first attempt.
class FilterForwards final
{
public:
    FilterForwards(BatchContext& context, HandledMessages& handled)
        : ctx_(context)
        , handled_(handled)
    {
    }

    // Whether a handled entry still has forwards to make.
    static bool has_pending(const core::Json& entry);

    // Notes the targets of a filter decision in the message's handled entry (which must exist)
    // before anything happens in the mailbox.
    void plan(const std::string& graph_id, const std::vector<std::string>& targets);

    // Forwards the targets left in the message's entry, one by one; each is taken off the entry
    // (and the entry saved) as soon as it went out, so that no target receives the message
    // twice. A failure adds "Filtered email could not be forwarded" to `warnings`. Returns
    // true when none is left to retry.
    bool forward_pending(const std::string& graph_id, std::vector<std::string>& warnings);

    // Forwards that failed at an earlier poll, retried when due. `unread`: the ids the listing
    // shows unread, whose entries stay until a later poll marks them read.
    void retry(const std::set<std::string>& unread);

private:
    BatchContext& ctx_;
    HandledMessages& handled_;
};

} // namespace engine
