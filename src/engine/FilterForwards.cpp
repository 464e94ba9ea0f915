#include "engine/FilterForwards.h"

#include "core/Config.h"
#include "engine/EngineOutput.h"

#include <algorithm>

namespace engine {

using core::Json;

namespace {

constexpr const char* WARN_FORWARD = "Filtered email could not be forwarded";

// Filter forwards still to do, kept in the message's handled entry: the targets left, when
// the first attempt was made, when the next retry is due, how many retries were made, and
// the target whose forward was under way (a process ended then may have sent it).
constexpr const char* FORWARD_PENDING = "forward_pending";
constexpr const char* FORWARD_SINCE = "forward_since";
constexpr const char* FORWARD_NEXT = "forward_next_ts";
constexpr const char* FORWARD_RETRIES = "forward_retries";
constexpr const char* FORWARD_IN_FLIGHT = "forward_in_flight";

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : ", ") + item;
    }
    return out;
}

long long read_whole(const Json& record, const char* key)
{
    const Json* value = core::find_key(record, key);
    return value && value->is_number() ? static_cast<long long>(value->get<double>()) : 0;
}

} // namespace

bool FilterForwards::has_pending(const Json& entry)
{
    const Json* pending = core::find_key(entry, FORWARD_PENDING);
    return pending && pending->is_array() && !pending->empty();
}

void FilterForwards::plan(const std::string& graph_id, const std::vector<std::string>& targets)
{
    Json& record = ctx_.state[std::string(HANDLED_KEY)][graph_id];
    record[FORWARD_PENDING] = Json(targets);
    record[FORWARD_SINCE] = ctx_.now();
}

bool FilterForwards::forward_pending(const std::string& graph_id, std::vector<std::string>& warnings)
{
    Json* found = handled_.find(graph_id);
    if (!found) {
        return true;
    }
    Json& record = *found;
    const std::vector<std::string> targets = core::read_string_list(record, FORWARD_PENDING);
    const std::string comment = "Sorvanta | Filtered · " + core::read_text(record, "reason");
    std::vector<std::string> left;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string& target = targets[i];
        if (ctx_.stop_requested()) {
            left.insert(left.end(), targets.begin() + static_cast<std::ptrdiff_t>(i), targets.end());
            break;
        }
        // Saved before each forward: the ones still to do, and this one as under way.
        std::vector<std::string> still = left;
        still.insert(still.end(), targets.begin() + static_cast<std::ptrdiff_t>(i), targets.end());
        record[FORWARD_PENDING] = Json(still);
        record[FORWARD_IN_FLIGHT] = target;
        ctx_.checkpoint();
        auto sent = ctx_.client.forward_message(ctx_.token, ctx_.mailbox, graph_id, target, comment);
        record.erase(FORWARD_IN_FLIGHT);
        if (sent) {
            say("FILTER FORWARDED → " + target);
        } else if (sent.error().status == 0 && sent.error().code == graph::UNANSWERED) {
            say("⚠️ Filter forward to " + target + " unconfirmed: " + sent.error().message +
                "; it may have gone out and is not sent again");
            warnings.emplace_back(WARN_FORWARD);
        } else {
            say("⚠️ Filter forward failed to " + target + ": " + sent.error().message);
            warnings.emplace_back(WARN_FORWARD);
            left.push_back(target);
        }
    }
    ctx_.mark_changed();
    if (left.empty()) {
        for (const char* key : {FORWARD_PENDING, FORWARD_SINCE, FORWARD_NEXT, FORWARD_RETRIES}) {
            record.erase(key);
        }
        return true;
    }
    record[FORWARD_PENDING] = Json(left);
    const long long retries = read_whole(record, FORWARD_RETRIES);
    record[FORWARD_NEXT] = ctx_.now() + std::min<long long>(FORWARD_RETRY_FIRST_SECONDS << std::min<long long>(retries, 10),
                                                            FORWARD_RETRY_MAX_GAP_SECONDS);
    if (ctx_.env.forwards_due) {
        const double next = static_cast<double>(read_whole(record, FORWARD_NEXT));
        double& due = *ctx_.env.forwards_due;
        due = due > 0 ? std::min(due, next) : next;
    }
    return false;
}

// Only the targets that failed are retried, until FORWARD_RETRY_SECONDS after the first
// attempt; then the warning in the message's log entry stands. The message itself is not
// logged again.
void FilterForwards::retry(const std::set<std::string>& unread)
{
    if (ctx_.env.forwards_due) {
        *ctx_.env.forwards_due = 0;
    }
    Json* handled = handled_.entries();
    if (!handled) {
        return;
    }
    std::vector<std::string> ids;
    for (auto it = handled->begin(); it != handled->end(); ++it) {
        if (has_pending(*it)) {
            ids.push_back(it.key());
        }
    }
    for (const auto& graph_id : ids) {
        if (ctx_.stop_requested()) {
            return;
        }
        Json& record = (*handled)[graph_id];
        const std::string subject = core::read_text(record, "subject");
        // A forward under way when the process ended may have gone out: it is not repeated.
        if (const std::string in_flight = core::read_text(record, FORWARD_IN_FLIGHT); !in_flight.empty()) {
            say("⚠️ Filter forward to " + in_flight + " of \"" + subject +
                "\" was under way when the engine stopped; it may have gone out and is not sent again");
            std::vector<std::string> left;
            for (const auto& target : core::read_string_list(record, FORWARD_PENDING)) {
                if (target != in_flight) {
                    left.push_back(target);
                }
            }
            record[FORWARD_PENDING] = Json(left);
            record.erase(FORWARD_IN_FLIGHT);
            ctx_.mark_changed();
        }
        std::vector<std::string> warnings;
        bool done = core::read_string_list(record, FORWARD_PENDING).empty();
        if (!done && ctx_.now() - read_whole(record, FORWARD_SINCE) > FORWARD_RETRY_SECONDS) {
            say("⚠️ Filter forward of \"" + subject + "\" given up after 24 hours; not forwarded to " +
                joined(core::read_string_list(record, FORWARD_PENDING)));
            done = true;
        } else if (!done && ctx_.now() < read_whole(record, FORWARD_NEXT)) {
            const double next = static_cast<double>(read_whole(record, FORWARD_NEXT));
            if (ctx_.env.forwards_due) {
                double& due = *ctx_.env.forwards_due;
                due = due > 0 ? std::min(due, next) : next;
            }
            continue;
        } else if (!done) {
            say("");
            say("---");
            say("Subject: " + subject);
            say("FILTER FORWARD RETRY");
            record[FORWARD_RETRIES] = read_whole(record, FORWARD_RETRIES) + 1;
            done = forward_pending(graph_id, warnings);
        }
        if (done) {
            for (const char* key : {FORWARD_PENDING, FORWARD_SINCE, FORWARD_NEXT, FORWARD_RETRIES, FORWARD_IN_FLIGHT}) {
                record.erase(key);
            }
            // A message still unread keeps its record until a later poll marks it read.
            if (unread.count(graph_id) == 0 && !core::find_key(record, "log_entry")) {
                handled_.forget(graph_id);
            }
        }
        ctx_.mark_changed();
        ctx_.checkpoint();
    }
}

} // namespace engine
