/*
 * Keeps a bounded record, inside the routing state, of messages already sent or forwarded but not
 * yet finished, so a later poll can finish them instead of routing them again. Each entry is keyed
 * by the message id and carries the decision's reason, prefix and move flag, a timestamp and,
 * until it is logged, the pending activity-log entry. remember creates or replaces an entry and
 * prunes the record. remember_sending builds on remember and adds what a later poll needs to find
 * the send. mark_logged drops the pending log entry after logging. log_cut_short writes the
 * pending log entries a previous run may have left unwritten.
 */
#include "engine/HandledMessages.h"

#include "core/ActivityLog.h"
#include "core/Config.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

namespace engine {

using core::Json;

Json* HandledMessages::entries()
{
    Json& state = ctx_.state;
    // contains is checked before operator[] so that a mere lookup never adds an empty key to the
    // state.
    Json* handled = state.is_object() && state.contains(HANDLED_KEY) ? &state[std::string(HANDLED_KEY)] : nullptr;
    return handled && handled->is_object() ? handled : nullptr;
}

Json* HandledMessages::find(const std::string& graph_id)
{
    Json* handled = entries();
    // Checked with contains first so a miss does not insert a null entry under graph_id.
    if (!handled || !handled->contains(graph_id) || !(*handled)[graph_id].is_object()) {
        return nullptr;
    }
    return &(*handled)[graph_id];
}

void HandledMessages::remember(const std::string& graph_id, const Json& decision, const std::string& subject,
                               Json log_entry)
{
    Json& state = ctx_.state;
    if (!state.is_object()) {
        return;
    }
    Json& handled = state[std::string(HANDLED_KEY)];
    if (!handled.is_object()) {
        handled = Json::object();
    }
    const long long now = ctx_.now();
    // The earlier entry is removed first, so the new entry goes in as a new key rather than being
    // overwritten in place.
    handled.erase(graph_id);
    handled[graph_id] = Json{{"ts", now},
                             {"reason", core::read_text(decision, "reason")},
                             {"prefix", core::read_text(decision, "prefix")},
                             {"subject", subject},
                             {"move_to_allocated", core::read_flag(decision, "move_to_allocated", false)}};
    if (log_entry.is_object()) {
        handled[graph_id]["log_entry"] = std::move(log_entry);
    }
    // Bounded in age and size: the oldest go first.
    const long long oldest_allowed = now - HANDLED_MAX_AGE_SECONDS;
    // An entry whose "ts" is missing or not a number is pruned too. For example, with now = 1000
    // and a maximum age of 600, oldest_allowed is 400: ts 399 goes and ts 400 stays. The new entry
    // has ts = now, so age pruning keeps it.
    for (auto it = handled.begin(); it != handled.end();) {
        const Json* ts = core::find_key(*it, "ts");
        if (!ts || !ts->is_number() || ts->get<double>() < static_cast<double>(oldest_allowed)) {
            it = handled.erase(it);
        } else {
            ++it;
        }
    }
    // Whatever is still over HANDLED_LIMIT after age pruning is removed from the front of the
    // object's iteration order.
    while (handled.size() > HANDLED_LIMIT) {
        handled.erase(handled.begin());
    }
    ctx_.mark_changed();
}

void HandledMessages::remember_sending(const std::string& graph_id, const Json& decision, const std::string& subject,
                                       const Json& log_entry, const std::string& target, const std::string& marker,
                                       double send_ts)
{
    // remember writes the base entry first, and the send-specific fields below are added to that
    // same entry.
    remember(graph_id, decision, subject, log_entry);
    Json& record = ctx_.state[std::string(HANDLED_KEY)][graph_id];
    record["sending"] = true;
    record["to"] = target;
    record["marker"] = marker;
    record["send_ts"] = send_ts;
    record["decision"] = decision;
}

void HandledMessages::forget(const std::string& graph_id)
{
    Json& state = ctx_.state;
    if (!state.is_object() || !state.contains(HANDLED_KEY)) {
        return;
    }
    Json& handled = state[std::string(HANDLED_KEY)];
    if (handled.is_object() && handled.erase(graph_id) > 0) {
        ctx_.mark_changed();
    }
    // An empty record is dropped from the state altogether, and entries() then returns nullptr for
    // it.
    if (handled.is_object() && handled.empty()) {
        state.erase(std::string(HANDLED_KEY));
    }
}

void HandledMessages::mark_logged(const std::string& graph_id)
{
    Json* record = find(graph_id);
    // The state is marked changed only when a pending log entry was actually there to remove.
    if (record && record->erase("log_entry") > 0) {
        ctx_.mark_changed();
    }
}

void HandledMessages::log_cut_short(const Json& listing)
{
    Json* handled = entries();
    if (!handled) {
        return;
    }
    std::set<std::string> unread;
    for (const auto& raw : listing) {
        // A listing item without "isRead" counts as unread, because the flag defaults to false.
        if (const Json* id = core::find_key(raw, "id"); id && id->is_string() && !core::read_flag(raw, "isRead", false)) {
            unread.insert(id->get<std::string>());
        }
    }
    // Messages sent but no longer unread, whose entry the handled record still carries: the
    // process ended after the send and the read mark, and may or may not have logged it
    // (the record on disk predates the log entry). The record stays, in case the message
    // turns up unread again.
    std::vector<Json*> cut_short;
    std::set<std::string> message_ids;
    long long since = std::numeric_limits<long long>::max();
    for (auto it = handled->begin(); it != handled->end(); ++it) {
        const Json* pending = core::find_key(*it, "log_entry");
        // Entries still unread may yet be finished normally, and entries with "sending" set are
        // skipped here.
        if (pending && pending->is_object() && unread.count(it.key()) == 0 && !core::read_flag(*it, "sending", false)) {
            cut_short.push_back(&*it);
            message_ids.insert(core::read_text(*pending, "message_id"));
            const Json* ts = core::find_key(*pending, "ts");
            // since is the earliest pending timestamp, or 0 when any entry lacks one. For example,
            // ts 1700 and 1650 give 1650, so a single activity-log query covers every candidate.
            since = std::min(since, ts && ts->is_number() ? static_cast<long long>(ts->get<double>()) : 0LL);
        }
    }
    if (cut_short.empty()) {
        return;
    }
    const std::set<std::string> logged = core::logged_since(message_ids, since);
    // The pointers stay valid because nothing is inserted into or erased from the handled object
    // between collecting them and this loop.
    for (Json* record : cut_short) {
        const Json& pending = (*record)["log_entry"];
        if (logged.count(core::read_text(pending, "message_id")) == 0) {
            core::append_log_entry(pending);
        }
        // The pending entry is dropped whether it was appended now or found already logged, so it
        // is never written twice.
        record->erase("log_entry");
        ctx_.mark_changed();
    }
}

} // namespace engine
