/*
 * Keeps the forwarding of filtered messages going across polls by storing, in each message's
 * handled entry, the targets still to forward to, the forwards sent without an answer, a retry
 * count and the next due time. plan writes the first list, and forward_pending works through it,
 * saving the entry before every send. When a forward got no answer, settle looks for its copy in
 * Sent Items. retry, called each poll, settles those forwards, re-sends the missing and failed
 * ones once due, and gives up once FORWARD_RETRY_SECONDS have passed since the first attempt.
 * schedule sets the next due time, and the earliest one across messages is kept in
 * ctx_.env.forwards_due.
 */
#include "engine/FilterForwards.h"

#include "core/Config.h"
#include "engine/EngineOutput.h"
#include "engine/HandBack.h"
#include "engine/RoutedEmail.h"

#include <algorithm>
#include <limits>

namespace engine {

using core::Json;

namespace {

constexpr const char* WARN_FORWARD = "Filtered email could not be forwarded";

// Filter forwards still to do, kept in the message's handled entry: the targets left, when
// the first attempt was made, when the entry is next due, how many retries were made, the
// forwards made whose outcome is not known yet (target → when it was attempted), and the
// message's mark in the forwards' comment.
constexpr const char* FORWARD_PENDING = "forward_pending";
constexpr const char* FORWARD_SINCE = "forward_since";
constexpr const char* FORWARD_NEXT = "forward_next_ts";
constexpr const char* FORWARD_RETRIES = "forward_retries";
constexpr const char* FORWARD_UNCONFIRMED = "forward_unconfirmed";
constexpr const char* FORWARD_MARK = "forward_mark";

// The mark is the first MARK_LENGTH characters of the message's 40-character hex token, put after
// this prefix in the forward's comment.
constexpr std::string_view MARK_PREFIX = "SV-FWD:";
constexpr std::size_t MARK_LENGTH = 12;
// Graph's subject of a forward.
constexpr std::string_view FORWARD_SUBJECT_PREFIX = "FW: ";

// Joins with ", " between items, so {"a","b"} gives "a, b" and an empty list gives "".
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

// The unconfirmed forwards of an entry (target → attempt time); made an object when asked to.
Json* unconfirmed_of(Json& record, bool create)
{
    // With create set, a missing or non-object value is replaced by an empty object. Without it,
    // the result is null whenever no usable object is there.
    if (create && (!record.contains(FORWARD_UNCONFIRMED) || !record[FORWARD_UNCONFIRMED].is_object())) {
        record[FORWARD_UNCONFIRMED] = Json::object();
    }
    Json* found = record.contains(FORWARD_UNCONFIRMED) ? &record[FORWARD_UNCONFIRMED] : nullptr;
    return found && found->is_object() ? found : nullptr;
}

// The keys of the unconfirmed object, which are the target addresses.
std::vector<std::string> unconfirmed_targets(Json& record)
{
    std::vector<std::string> out;
    if (const Json* unconfirmed = unconfirmed_of(record, false)) {
        for (auto it = unconfirmed->begin(); it != unconfirmed->end(); ++it) {
            out.push_back(it.key());
        }
    }
    return out;
}

// Drops one target from the unconfirmed object and removes the key once the object is empty, so a
// finished entry carries no empty map.
void confirm(Json& record, const std::string& target)
{
    if (Json* unconfirmed = unconfirmed_of(record, false)) {
        unconfirmed->erase(target);
        if (unconfirmed->empty()) {
            record.erase(FORWARD_UNCONFIRMED);
        }
    }
}

// The subjects a forward of the message may carry: the message's own, or the labelled one
// when the label was applied before the forward.
std::vector<std::string> forwarded_subjects(const Json& record)
{
    // The first subject is always "FW: " plus the message's subject. A second is added only when
    // applying the stored prefix changes the subject, so Sent Items is searched for both forms.
    const std::string subject = core::read_text(record, "subject");
    std::vector<std::string> out{std::string(FORWARD_SUBJECT_PREFIX) + subject};
    if (const std::string prefix = core::read_text(record, "prefix"); !prefix.empty()) {
        const std::string labelled = std::string(FORWARD_SUBJECT_PREFIX) + _apply_prefix_to_subject_if_needed(subject, prefix);
        if (labelled != out.front()) {
            out.push_back(labelled);
        }
    }
    return out;
}

// A due value of 0 or below means unset and takes next as it is. Otherwise the earlier time wins:
// due 300 with next 500 stays 300.
void lower_due(double* due, double next)
{
    if (due) {
        *due = *due > 0 ? std::min(*due, next) : next;
    }
}

} // namespace

// True when the pending array has any target or the unconfirmed object has any entry, whether it
// is waiting to be sent or waiting to be confirmed.
bool FilterForwards::has_pending(const Json& entry)
{
    const Json* pending = core::find_key(entry, FORWARD_PENDING);
    const Json* unconfirmed = core::find_key(entry, FORWARD_UNCONFIRMED);
    return (pending && pending->is_array() && !pending->empty()) ||
           (unconfirmed && unconfirmed->is_object() && !unconfirmed->empty());
}

// Appends " · " plus the prefixed mark only when there is a mark, so a message without a token
// gets a comment that settle cannot match by mark.
std::string FilterForwards::comment(const std::string& reason, const std::string& mark)
{
    std::string out = "Sorvanta | Filtered · " + reason;
    if (!mark.empty()) {
        out += " · " + std::string(MARK_PREFIX) + mark;
    }
    return out;
}

void FilterForwards::plan(const std::string& graph_id, const Json& routed, const std::vector<std::string>& targets)
{
    // Indexing the state by key creates the handled entry and this record if they are missing. Any
    // earlier plan for the message is overwritten.
    Json& record = ctx_.state[std::string(HANDLED_KEY)][graph_id];
    record[FORWARD_PENDING] = Json(targets);
    record[FORWARD_SINCE] = ctx_.now();
    // An empty token gives an empty mark.
    record[FORWARD_MARK] = _rotate_token_for_routed_msg(routed).substr(0, MARK_LENGTH);
}

bool FilterForwards::forward_pending(const std::string& graph_id, std::vector<std::string>& warnings)
{
    // A message with no handled entry has nothing to forward, so it counts as finished.
    Json* found = handled_.find(graph_id);
    if (!found) {
        return true;
    }
    Json& record = *found;
    const std::vector<std::string> targets = core::read_string_list(record, FORWARD_PENDING);
    const std::string text = comment(core::read_text(record, "reason"), core::read_text(record, FORWARD_MARK));
    std::vector<std::string> left;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string& target = targets[i];
        if (ctx_.stop_requested()) {
            // When a stop is requested, this target and all after it are kept as pending for a
            // later poll.
            left.insert(left.end(), targets.begin() + static_cast<std::ptrdiff_t>(i), targets.end());
            break;
        }
        // Saved before each forward: the ones still to do, and this one as unconfirmed, so
        // that a process ending before the answer leaves it to be looked up in Sent Items.
        std::vector<std::string> still = left;
        // Still holds the earlier failures plus the targets after this one, so this target is no
        // longer pending while it is being sent.
        still.insert(still.end(), targets.begin() + static_cast<std::ptrdiff_t>(i) + 1, targets.end());
        record[FORWARD_PENDING] = Json(still);
        (*unconfirmed_of(record, true))[target] = ctx_.now();
        // The checkpoint comes before the network call, so a crash during the send leaves this
        // target unconfirmed instead of pending, and it is not sent twice blindly.
        ctx_.checkpoint();
        auto sent = ctx_.client.forward_message(ctx_.token, ctx_.mailbox, graph_id, target, text);
        if (sent) {
            confirm(record, target);
            say("FILTER FORWARDED → " + target);
        } else if (sent.error().status == 0 && sent.error().code == graph::UNANSWERED) {
            say("⚠️ Filter forward to " + target + " unconfirmed: " + sent.error().message +
                "; it is looked up in Sent Items before it is sent again");
            const SentItemsVerdict verdict = settle(record, target);
            if (verdict != SentItemsVerdict::Found) {
                warnings.emplace_back(WARN_FORWARD);
            }
            if (verdict == SentItemsVerdict::Missing) {
                left.push_back(target);
            }
        } else {
            // A definite failure means nothing went out, so the target leaves the unconfirmed set
            // and goes straight back to pending.
            confirm(record, target);
            say("⚠️ Filter forward failed to " + target + ": " + sent.error().message);
            warnings.emplace_back(WARN_FORWARD);
            left.push_back(target);
        }
    }
    ctx_.mark_changed();
    // The final pending list holds only the targets to send again. The return value is schedule's,
    // so true means the entry is finished.
    record[FORWARD_PENDING] = Json(left);
    return schedule(record);
}

SentItemsVerdict FilterForwards::settle(Json& record, const std::string& target)
{
    const Json* unconfirmed = unconfirmed_of(record, false);
    const Json* attempt = unconfirmed ? core::find_key(*unconfirmed, target) : nullptr;
    const double attempted = attempt && attempt->is_number() ? attempt->get<double>() : 0.0;
    // The search window opens SENT_LOOKBACK_SECONDS before the earlier of the first attempt and
    // this target's attempt. A missing attempt time counts as 0.
    const double since = std::min(static_cast<double>(read_whole(record, FORWARD_SINCE)), attempted);
    const std::string mark = core::read_text(record, FORWARD_MARK);
    graph::SentCopy copy{forwarded_subjects(record), since - SENT_LOOKBACK_SECONDS,
                         mark.empty() ? std::string() : std::string(MARK_PREFIX) + mark, target};
    // A verdict other than Found or Missing leaves the target unconfirmed, and schedule plans
    // another lookup.
    const SentItemsVerdict verdict = ctx_.look_in_sent_items(copy, attempted, "filter forward");
    if (verdict == SentItemsVerdict::Found) {
        confirm(record, target);
        say("FILTER FORWARDED → " + target + " (found in Sent Items)");
    } else if (verdict == SentItemsVerdict::Missing) {
        confirm(record, target);
        say("⚠️ Filter forward to " + target + " is not in Sent Items; it is forwarded again");
    }
    ctx_.mark_changed();
    return verdict;
}

bool FilterForwards::schedule(Json& record)
{
    // With nothing pending or unconfirmed, every forward key is erased and the entry reports
    // finished.
    if (!has_pending(record)) {
        for (const char* key : {FORWARD_PENDING, FORWARD_SINCE, FORWARD_NEXT, FORWARD_RETRIES, FORWARD_UNCONFIRMED,
                                FORWARD_MARK}) {
            record.erase(key);
        }
        return true;
    }
    const long long now = ctx_.now();
    const long long retries = read_whole(record, FORWARD_RETRIES);
    // The gap doubles with each retry, with the shift capped at 10 and the result at
    // FORWARD_RETRY_MAX_GAP_SECONDS. With a first gap of 60 s, 3 retries give 480 s unless the cap
    // is lower.
    const long long gap =
        std::min<long long>(FORWARD_RETRY_FIRST_SECONDS << std::min<long long>(retries, 10), FORWARD_RETRY_MAX_GAP_SECONDS);
    // When nothing is pending, only the unconfirmed forwards set the due time, so this starts at
    // the largest value.
    long long next = core::read_string_list(record, FORWARD_PENDING).empty() ? std::numeric_limits<long long>::max()
                                                                             : now + gap;
    // An unconfirmed forward is looked up again once its copy had time to arrive; one whose
    // lookup failed after that, at the next retry.
    if (const Json* unconfirmed = unconfirmed_of(record, false)) {
        for (auto it = unconfirmed->begin(); it != unconfirmed->end(); ++it) {
            const long long attempted = it->is_number() ? static_cast<long long>(it->get<double>()) : 0;
            const long long settled = attempted + static_cast<long long>(SENT_COPY_GRACE_SECONDS);
            // Example: with now 1000, grace 600 and an attempt at 700, the lookup is due at 1300.
            // Once the grace has passed, it is due at now plus gap.
            next = std::min(next, settled > now ? settled : now + gap);
        }
    }
    record[FORWARD_NEXT] = next;
    // Reports the time upward so the caller knows when the next retry is due.
    lower_due(ctx_.env.forwards_due, static_cast<double>(next));
    return false;
}

// Only the targets that failed are retried, until FORWARD_RETRY_SECONDS after the first
// attempt; then the warning in the message's log entry stands. The message itself is not
// logged again.
void FilterForwards::retry(const std::set<std::string>& unread)
{
    // The due time is rebuilt on each pass: it is reset here, then lowered by each entry that is
    // skipped or rescheduled.
    if (ctx_.env.forwards_due) {
        *ctx_.env.forwards_due = 0;
    }
    Json* handled = handled_.entries();
    if (!handled) {
        return;
    }
    // Ids are collected first because forget may erase entries from the handled object while the
    // loop runs.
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
        std::vector<std::string> warnings;
        bool done = false;
        // After FORWARD_RETRY_SECONDS from the first attempt, pending and unconfirmed targets are
        // reported and dropped with no more sends.
        if (ctx_.now() - read_whole(record, FORWARD_SINCE) > FORWARD_RETRY_SECONDS) {
            if (const auto pending = core::read_string_list(record, FORWARD_PENDING); !pending.empty()) {
                say("⚠️ Filter forward of \"" + subject + "\" given up after 24 hours; not forwarded to " +
                    joined(pending));
            }
            if (const auto unconfirmed = unconfirmed_targets(record); !unconfirmed.empty()) {
                say("⚠️ Filter forward of \"" + subject + "\" given up after 24 hours; never confirmed in Sent Items for " +
                    joined(unconfirmed));
            }
            done = true;
        } else if (ctx_.now() < read_whole(record, FORWARD_NEXT)) {
            lower_due(ctx_.env.forwards_due, static_cast<double>(read_whole(record, FORWARD_NEXT)));
            continue;
        } else {
            say("");
            say("---");
            say("Subject: " + subject);
            say("FILTER FORWARD RETRY");
            // The retry count goes up before forward_pending so that schedule computes the next
            // gap from the new count.
            record[FORWARD_RETRIES] = read_whole(record, FORWARD_RETRIES) + 1;
            std::vector<std::string> pending = core::read_string_list(record, FORWARD_PENDING);
            // Each unconfirmed forward is looked up first. A Missing one joins the pending list
            // unless it is already there, so it is sent again only to that target.
            for (const auto& target : unconfirmed_targets(record)) {
                if (settle(record, target) == SentItemsVerdict::Missing &&
                    std::find(pending.begin(), pending.end(), target) == pending.end()) {
                    pending.push_back(target);
                }
            }
            record[FORWARD_PENDING] = Json(pending);
            done = forward_pending(graph_id, warnings);
        }
        if (done) {
            for (const char* key : {FORWARD_PENDING, FORWARD_SINCE, FORWARD_NEXT, FORWARD_RETRIES, FORWARD_UNCONFIRMED,
                                    FORWARD_MARK}) {
                record.erase(key);
            }
            // A message still unread keeps its record until a later poll marks it read.
            if (unread.count(graph_id) == 0 && !core::find_key(record, "log_entry")) {
                handled_.forget(graph_id);
            }
        }
        ctx_.mark_changed();
        // Saves after each message so a stop between messages keeps the progress already made.
        ctx_.checkpoint();
    }
}

} // namespace engine
