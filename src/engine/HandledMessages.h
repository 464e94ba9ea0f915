#pragma once

#include "core/JsonIo.h"
#include "engine/BatchContext.h"

#include <string>

namespace engine {

// The record of live messages that were sent or forwarded but are not finished yet, kept in
// the routing state under HANDLED_KEY: a later poll only finishes them (label, read mark,
// move, log entry) and never routes them again. Each entry carries "ts", "reason", "prefix",
// "subject", "move_to_allocated" and, until the message is logged, its "log_entry"; a routed
// send under way also "sending", "to", "marker", "send_ts" and "decision".
class HandledMessages final
{
public:
    explicit HandledMessages(BatchContext& context)
        : ctx_(context)
    {
    }

    // The message's entry, or nullptr.
    core::Json* find(const std::string& graph_id);
    // Every entry (an object keyed by message id), or nullptr when there is none.
    core::Json* entries();

    // A new entry for the message, replacing any earlier one; the record is kept bounded in
    // age (HANDLED_MAX_AGE_SECONDS) and size (HANDLED_LIMIT), the oldest going first.
    void remember(const std::string& graph_id, const core::Json& decision, const std::string& subject,
                  core::Json log_entry = nullptr);
    // Remembers a routed send about to be attempted, with what a later poll needs to look for
    // it in Sent Items.
    void remember_sending(const std::string& graph_id, const core::Json& decision, const std::string& subject,
                          const core::Json& log_entry, const std::string& target, const std::string& marker,
                          double send_ts);
    void forget(const std::string& graph_id);
    // The message's log entry was written.
    void mark_logged(const std::string& graph_id);

    // Messages no longer unread in the listing whose entry still carries a log entry: the
    // process ended after their read mark and may not have logged them. Logs each that the
    // activity log does not hold yet.
    void log_cut_short(const core::Json& listing);

private:
    BatchContext& ctx_;
};

} // namespace engine
