#include "engine/BatchProcessor.h"

#include "core/ActivityLog.h"
#include "core/Config.h"
#include "core/RoutingEngine.h"
#include "core/RuntimeStatus.h"
#include "core/Text.h"
#include "engine/EngineOutput.h"
#include "engine/HandBack.h"
#include "engine/RoutedEmail.h"
#include "engine/graph/MessageIntake.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace engine {

using core::Json;

namespace {

constexpr const char* WARN_SUBJECT = "Subject prefix could not be applied";
constexpr const char* WARN_READ = "Email could not be marked as read";
constexpr const char* WARN_FORWARD = "Filtered email could not be forwarded";
constexpr const char* WARN_NO_FOLDER = "Allocated folder could not be found";
constexpr const char* WARN_MOVE = "Email could not be moved to Allocated";
constexpr const char* WARN_ATTACHMENTS = "Attachments could not be included";

// Looking for an unconfirmed routed e-mail in Sent Items: how far back before the attempt
// (the service's clock may differ from ours), and how long after it a missing copy still
// counts as on its way rather than as never sent.
constexpr double SENT_LOOKBACK_SECONDS = 600;
constexpr double SENT_COPY_GRACE_SECONDS = 120;

// Filter forwards still to do, kept in the message's handled record: the targets left, when
// the first attempt was made, when the next retry is due, how many retries were made, and
// the target whose forward was under way (a process ended then may have sent it).
constexpr const char* FORWARD_PENDING = "forward_pending";
constexpr const char* FORWARD_SINCE = "forward_since";
constexpr const char* FORWARD_NEXT = "forward_next_ts";
constexpr const char* FORWARD_RETRIES = "forward_retries";
constexpr const char* FORWARD_IN_FLIGHT = "forward_in_flight";

// The customer's body as a file of its own: a whole HTML document that declares its encoding.
std::string original_body_document(const Json& routed)
{
    const std::string body = _original_body_html(routed);
    if (core::to_lower(body).find("<html") != std::string::npos) {
        return body;
    }
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>\n" + body + "\n</body></html>\n";
}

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

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

Json address_object(const Json& address)
{
    return Json{{"emailAddress", Json{{"address", address}}}};
}

Json field_or_null(const Json& state, std::string_view key)
{
    const Json* value = core::find_key(state, key);
    return value ? *value : Json();
}

// The parts of the routing state that a decision changes and that must be restored when a
// message is abandoned before anything happened in the mailbox. Ownership records a decision
// adds are kept: they name the person the next decision of the same message picks anyway.
class DecisionSnapshot final
{
public:
    explicit DecisionSnapshot(const Json& state)
    {
        for (const char* key : KEYS) {
            if (state.is_object() && state.contains(key)) {
                values_.emplace_back(key, state[key]);
            } else {
                values_.emplace_back(key, std::nullopt);
            }
        }
    }

    // Also remembers the ownership records under these keys (the ones a decision may write).
    void add_sticky(const Json& state, const std::vector<std::string>& keys)
    {
        const Json* sticky = state.is_object() ? core::find_key(state, "sticky") : nullptr;
        for (const auto& key : keys) {
            const Json* record = sticky && sticky->is_object() ? core::find_key(*sticky, key) : nullptr;
            sticky_.emplace_back(key, record ? std::optional<Json>(*record) : std::nullopt);
        }
    }

    void restore(Json& state) const
    {
        if (!state.is_object()) {
            return;
        }
        for (const auto& [key, value] : values_) {
            if (value) {
                state[key] = *value;
            } else {
                state.erase(key);
            }
        }
        if (sticky_.empty() || !state.contains("sticky") || !state["sticky"].is_object()) {
            return;
        }
        Json& sticky = state["sticky"];
        for (const auto& [key, value] : sticky_) {
            if (value) {
                sticky[key] = *value;
            } else {
                sticky.erase(key);
            }
        }
    }

    // Whether the state differs from what was remembered (a decision that changed nothing,
    // such as a hold decided the same way again, leaves nothing to save).
    bool differs(const Json& state) const
    {
        if (!state.is_object()) {
            return true;
        }
        for (const auto& [key, value] : values_) {
            const Json* now = core::find_key(state, key);
            if (value.has_value() != (now != nullptr) || (now && *now != *value)) {
                return true;
            }
        }
        const Json* sticky = core::find_key(state, "sticky");
        for (const auto& [key, value] : sticky_) {
            const Json* now = sticky && sticky->is_object() ? core::find_key(*sticky, key) : nullptr;
            if (value.has_value() != (now != nullptr) || (now && *now != *value)) {
                return true;
            }
        }
        return false;
    }

private:
    static constexpr const char* KEYS[] = {"ptr", "rr_next_general", "rr_groups", "_sticky_skipped_inactive"};
    std::vector<std::pair<std::string, std::optional<Json>>> values_;
    std::vector<std::pair<std::string, std::optional<Json>>> sticky_;
};

std::string signature_of(const Json& decision, const Json& config, const core::RoutingEngine& engine)
{
    std::vector<std::string> active;
    try {
        active = engine._get_active_people();
    } catch (const std::exception&) {
        active.clear();
        for (const auto& [id, person] : core::ConfigView(config).people()) {
            if (core::read_flag(*person, "active", false)) {
                active.push_back(id);
            }
        }
    }
    std::sort(active.begin(), active.end());
    std::string out = core::read_text(decision, "reason") + "|active:";
    for (std::size_t i = 0; i < active.size(); ++i) {
        out += (i > 0 ? "," : "") + active[i];
    }
    return out;
}

// One run of _process_batch.
class BatchRun final
{
public:
    BatchRun(const std::string& token, const std::string& mailbox, const Json& config, Json& state, bool dry_run,
             std::set<std::string>& dry_run_seen_ids, std::map<std::string, std::string>& held_seen,
             const BatchEnvironment& env)
        : token_(token)
        , mailbox_(mailbox)
        , config_(config)
        , view_(config)
        , state_(state)
        , dry_run_(dry_run)
        , seen_(dry_run_seen_ids)
        , held_seen_(held_seen)
        , env_(env)
        , client_(*env.client)
        , clock_(*env.clock)
    {
    }

    BatchResult run();

private:
    enum class Outcome
    {
        Done,
        Abandoned,
    };

    bool stop_requested() const { return env_.stop && env_.stop->load(); }
    long long now() const { return static_cast<long long>(std::floor(clock_.now_epoch())); }

    Outcome handle(const Json& routed, const std::string& graph_id, core::RoutingEngine& engine,
                   DecisionSnapshot& snapshot);
    void finish_handled(const Json& routed, const std::string& graph_id, Json entry);
    bool apply_subject(const std::string& graph_id, const std::string& original_subject, const std::string& prefix,
                       Json& message, std::vector<std::string>& warnings, const char* success_label);
    bool mark_read(const std::string& graph_id, std::vector<std::string>& warnings, bool announce);
    void move(const std::string& graph_id, bool decision_moves, std::vector<std::string>& warnings);
    void remember_handled(const std::string& graph_id, const Json& decision, const std::string& subject,
                          Json log_entry = nullptr);
    void mark_logged(const std::string& graph_id);
    void remember_sending(const std::string& graph_id, const Json& decision, const std::string& subject,
                          const Json& log_entry, const std::string& target, const std::string& marker, double send_ts);
    bool settle_sending(const Json& routed, const std::string& graph_id, Json entry);
    void log_cut_short(const Json& listing);
    void forget_handled(const std::string& graph_id);
    bool forward_pending(const std::string& graph_id, std::vector<std::string>& warnings);
    void retry_forwards(const std::set<std::string>& unread);
    void checkpoint();
    void prefetch_sticky(const Json& listing, const core::RoutingEngine& engine);
    void mark_changed()
    {
        result_.state_changed = true;
        if (env_.state_changed) {
            *env_.state_changed = true;
        }
    }

    const std::string& token_;
    const std::string& mailbox_;
    const Json& config_;
    core::ConfigView view_;
    Json& state_;
    bool dry_run_;
    std::set<std::string>& seen_;
    std::map<std::string, std::string>& held_seen_;
    const BatchEnvironment& env_;
    graph::GraphClient& client_;
    const core::Clock& clock_;

    BatchResult result_;
    std::optional<std::string> folder_id_;
    std::string folder_warning_;
};

BatchResult BatchRun::run()
{
    core::write_runtime_status(
        Json{{"last_checked_ts", core::unix_now()}, {"engine_state", "running"}, {"engine_note", "Polling inbox"}});
    auto listing = client_.get_inbox_messages(token_, mailbox_, INBOX_PAGE_SIZE);
    if (!listing) {
        if (stop_requested()) {
            result_.stopped = true;
            return result_;
        }
        throw EngineError(listing.error().message);
    }
    core::write_runtime_status(
        Json{{"last_checked_ts", core::unix_now()}, {"engine_state", "running"}, {"engine_note", ""}});
    const bool empty = !listing->is_array() || listing->empty();
    if (empty) {
        say("No new emails.");
    }
    const bool has_candidates = !empty && std::any_of(listing->begin(), listing->end(), [this](const Json& raw) {
        const Json* id = core::find_key(raw, "id");
        return id && id->is_string() && !id->get<std::string>().empty() && !core::read_flag(raw, "isRead", false) &&
               !(dry_run_ && seen_.count(id->get<std::string>()) > 0);
    });
    const bool forwards_due =
        !dry_run_ && env_.forwards_due && *env_.forwards_due > 0 && static_cast<double>(now()) >= *env_.forwards_due;
    if (!has_candidates && !env_.first_cycle && !forwards_due) {
        return result_;
    }
    if (env_.need_state) {
        env_.need_state();
    }
    if (!dry_run_) {
        std::set<std::string> unread;
        for (const auto& raw : empty ? Json::array() : *listing) {
            if (const Json* id = core::find_key(raw, "id");
                id && id->is_string() && !core::read_flag(raw, "isRead", false)) {
                unread.insert(id->get<std::string>());
            }
        }
        retry_forwards(unread);
        if (stop_requested()) {
            result_.stopped = true;
            return result_;
        }
        log_cut_short(empty ? Json::array() : *listing);
    }
    if (!has_candidates) {
        return result_;
    }

    core::RoutingEngine engine(config_, clock_);
    if (!dry_run_ && view_.move_to_allocated(false)) {
        auto folder = client_.get_allocated_folder_id(token_, mailbox_);
        if (folder) {
            folder_id_ = *folder;
        } else {
            folder_warning_ = WARN_NO_FOLDER;
            say("⚠️ Could not resolve Allocated folder: " + folder.error().message);
        }
    }

    prefetch_sticky(*listing, engine);

    for (const auto& raw : *listing) {
        if (stop_requested()) {
            result_.stopped = true;
            return result_;
        }
        const Json routed = graph::graph_to_sorvanta(raw, mailbox_);
        const std::string graph_id = core::read_text(routed, "graph_id");
        if (graph_id.empty() || core::read_flag(routed, "is_read", false) ||
            (dry_run_ && seen_.count(graph_id) > 0)) {
            continue;
        }
        if (!dry_run_) {
            const Json* handled = core::find_key(state_, HANDLED_KEY);
            if (const Json* entry = handled ? core::find_key(*handled, graph_id) : nullptr; entry && entry->is_object()) {
                if (!core::read_flag(*entry, "sending", false)) {
                    finish_handled(routed, graph_id, *entry);
                    continue;
                }
                if (!settle_sending(routed, graph_id, Json(*entry))) {
                    continue;
                }
            }
        }
        DecisionSnapshot snapshot(state_);
        Outcome outcome = Outcome::Done;
        try {
            outcome = handle(routed, graph_id, engine, snapshot);
        } catch (...) {
            snapshot.restore(state_);
            throw;
        }
        if (outcome == Outcome::Abandoned) {
            snapshot.restore(state_);
            result_.stopped = true;
            return result_;
        }
    }
    return result_;
}

BatchRun::Outcome BatchRun::handle(const Json& routed, const std::string& graph_id, core::RoutingEngine& engine,
                                   DecisionSnapshot& snapshot)
{
    Json message = _build_engine_message(routed, config_);
    Json hand_back = _validated_return_rotation(routed, config_, state_);
    if (hand_back.empty()) {
        hand_back = _validated_direct_copy_return(routed, config_, state_, now());
    }
    if (!hand_back.empty()) {
        const std::string source = core::read_text(hand_back, "return_source", "marker");
        say("RETURN TO ROTATION DETECTED → " + core::read_text(hand_back, "returned_by") + " (" +
            (source.empty() ? std::string("marker") : source) + ")");
        message["return_rotation"] = hand_back;
    }

    // The ownership records this decision may read or write; the caller may keep them on disk.
    std::vector<std::string> sticky_keys;
    try {
        sticky_keys = engine.sticky_keys(message);
    } catch (const core::RoutingError&) {
        // The decision below fails the same way and reports it.
    }
    if (env_.need_sticky && !sticky_keys.empty()) {
        env_.need_sticky(state_, sticky_keys);
    }
    snapshot.add_sticky(state_, sticky_keys);

    const Json* sticky_before = core::find_key(state_, "sticky");
    const bool had_sticky_object = sticky_before && sticky_before->is_object();
    const Json ptr_before = field_or_null(state_, "ptr");
    Json decision = engine.process(message, state_);
    const Json ptr_after = field_or_null(state_, "ptr");
    const bool decision_changed_state = !had_sticky_object || snapshot.differs(state_);

    say("");
    say("---");
    say("Subject: " + core::read_text(routed, "subject"));
    say("From: " + core::read_text(routed, "from_email"));
    say("Decision: " + core::dump_utf8(decision, -1));

    const std::string reason = core::read_text(decision, "reason");
    const bool is_filter = starts_with(reason, "FILTER:");
    const std::string assignee = core::trim(core::read_text(decision, "assignee"));
    const Json* forward_value = core::find_key(decision, "forward_to");
    const auto targets = _normalise_forward_targets(forward_value ? *forward_value : Json());
    const std::string prefix = core::read_text(decision, "prefix");
    const std::string original_subject = core::read_text(routed, "subject");
    const std::string simulated_subject = _apply_prefix_to_subject_if_needed(original_subject, prefix);
    // Every outcome but a hold records something; a hold changes the state only when its
    // decision did (the first time, say), so held mail rewrites nothing poll after poll.
    const bool held = !dry_run_ && !is_filter && assignee.empty() && targets.empty();
    if (!held || decision_changed_state) {
        mark_changed();
    }
    std::vector<std::string> warnings;
    auto store_warnings = [&decision, &warnings] {
        if (!warnings.empty()) {
            Json list = Json::array();
            for (const auto& w : warnings) {
                list.push_back(w);
            }
            decision["action_warnings"] = list;
        }
    };

    // Case 1: test mode decides and logs, and changes nothing in the mailbox.
    if (dry_run_) {
        say("TEST MODE → simulating routing with no mailbox changes");
        message["subject"] = simulated_subject;
        core::append_log(message, decision, true, ptr_before, ptr_after);
        seen_.insert(graph_id);
        return Outcome::Done;
    }

    // Case 2: a filter forwards the original to outside addresses.
    if (is_filter) {
        say("Filter rule matched");
        if (stop_requested()) {
            return Outcome::Abandoned;
        }
        // Once read, the message is never listed again: the forwards still to do are
        // remembered first, so that a failed forward (or a process ended before it) is retried
        // at a later poll instead of being lost.
        if (!targets.empty()) {
            Json pending = message;
            if (!prefix.empty()) {
                pending["subject"] = simulated_subject;
            }
            remember_handled(graph_id, decision, original_subject,
                             core::build_log_entry(pending, decision, false, ptr_before, ptr_after,
                                                   static_cast<long long>(std::floor(core::unix_now()))));
            Json& record = state_[std::string(HANDLED_KEY)][graph_id];
            record[FORWARD_PENDING] = Json(targets);
            record[FORWARD_SINCE] = now();
            checkpoint();
        }
        apply_subject(graph_id, original_subject, prefix, message, warnings, "SUBJECT UPDATED → ");
        const bool read = mark_read(graph_id, warnings, true);
        const bool all_forwarded = forward_pending(graph_id, warnings);
        store_warnings();
        core::append_log(message, decision, false, ptr_before, ptr_after);
        if (targets.empty()) {
            if (!read) {
                remember_handled(graph_id, decision, original_subject);
            }
            return Outcome::Done;
        }
        mark_logged(graph_id);
        if (all_forwarded && read) {
            forget_handled(graph_id);
        }
        checkpoint();
        return Outcome::Done;
    }

    // Case 3: the people chosen already have the message.
    if (!assignee.empty() && targets.empty()) {
        say("Assigned locally");
        if (stop_requested()) {
            return Outcome::Abandoned;
        }
        apply_subject(graph_id, original_subject, prefix, message, warnings, "SUBJECT UPDATED → ");
        if (stop_requested()) {
            return Outcome::Abandoned;
        }
        const bool read = mark_read(graph_id, warnings, true);
        move(graph_id, core::read_flag(decision, "move_to_allocated", false), warnings);
        if (!read) {
            remember_handled(graph_id, decision, original_subject);
        }
        store_warnings();
        _register_direct_copy_assignment(state_, routed, decision, config_, now());
        core::append_log(message, decision, false, ptr_before, ptr_after);
        return Outcome::Done;
    }

    // Case 4: nobody may take it; it stays unread and is logged once per signature.
    if (targets.empty()) {
        const std::string signature = signature_of(decision, config_, engine);
        const auto it = held_seen_.find(graph_id);
        if (it != held_seen_.end() && it->second == signature) {
            return Outcome::Done;
        }
        say("Held in inbox");
        core::append_log(message, decision, false, ptr_before, ptr_after);
        held_seen_[graph_id] = signature;
        return Outcome::Done;
    }

    // Case 5: the chosen person receives the routed e-mail.
    const std::string& target = targets.front();
    std::string reply_target = core::read_text(decision, "original_reply_target");
    if (reply_target.empty()) {
        reply_target = _original_reply_target(routed, config_);
    }
    const std::string html = _build_routed_email_html(decision, routed, config_);
    if (stop_requested()) {
        return Outcome::Abandoned;
    }
    Json attachments;
    auto fetched = client_.get_message_attachments(token_, mailbox_, graph_id);
    if (fetched) {
        attachments = *fetched;
    } else {
        say("⚠️ Could not fetch attachments: " + fetched.error().message);
        warnings.emplace_back(WARN_ATTACHMENTS);
    }
    if (stop_requested()) {
        return Outcome::Abandoned;
    }
    graph::RoutedMail mail;
    mail.to_email = target;
    mail.subject = original_subject;
    mail.body_content = html;
    mail.reply_to = reply_target.empty() ? Json() : Json(reply_target);
    mail.attachments = attachments.is_array() && !attachments.empty() ? attachments : Json();
    mail.save_to_sent_items = true;
    if (graph::routed_mail_draft_bytes(mail) > graph::GRAPH_REQUEST_LIMIT) {
        // No request can carry a body this large: it travels as an attached file instead.
        mail.body_content = _build_routed_email_html_body_attached(decision, routed, config_);
        Json list = mail.attachments.is_array() ? mail.attachments : Json::array();
        list.push_back(Json{{"@odata.type", "#microsoft.graph.fileAttachment"},
                            {"name", ORIGINAL_BODY_FILE_NAME},
                            {"contentType", "text/html"},
                            {"contentBytes", graph::base64_encode(original_body_document(routed))}});
        mail.attachments = std::move(list);
        say(std::string("BODY ATTACHED → ") + std::string(ORIGINAL_BODY_FILE_NAME) + " (too large for one request)");
    }

    // Its log entry, kept with the records below so that a routing cut short still reaches
    // the log.
    Json pending = message;
    if (!prefix.empty()) {
        pending["subject"] = simulated_subject;
    }
    Json log_entry = core::build_log_entry(pending, decision, false, ptr_before, ptr_after,
                                           static_cast<long long>(std::floor(core::unix_now())));
    // A send whose answer is lost (or a process killed while sending) may have gone out:
    // remember the attempt first, so that a later poll looks for the routed e-mail in Sent
    // Items instead of routing the message a second time.
    const std::string marker = _rotate_token_for_routed_msg(routed);
    const double send_ts = core::unix_now();
    if (!marker.empty()) {
        remember_sending(graph_id, decision, original_subject, log_entry, target, marker, send_ts);
        checkpoint();
    }
    auto sent = client_.send_routed_message(token_, mailbox_, mail);
    if (!sent) {
        const bool unanswered = sent.error().status == 0 && !marker.empty();
        std::optional<bool> went_out;
        if (unanswered) {
            if (auto found = client_.find_sent_message(token_, mailbox_, original_subject, send_ts - SENT_LOOKBACK_SECONDS,
                                                       rotate_marker_text(marker))) {
                went_out = *found;
            }
        }
        if (!went_out || !*went_out) {
            // The message stays unread and is decided again at the next poll (the rotation
            // keeps the step this decision took) — unless the send went unanswered: then the
            // next polls first look for it in Sent Items.
            if (unanswered) {
                say("⚠️ Routed send unconfirmed: " + sent.error().message +
                    "; the send is looked up in Sent Items before anything is sent again");
            } else {
                say("⚠️ Routed send failed: " + sent.error().message);
                forget_handled(graph_id);
            }
            return Outcome::Done;
        }
    }
    say("ROUTED SEND → " + target);
    const std::string rotate_token = _register_rotate_marker(state_, routed, decision, config_, now());
    if (!rotate_token.empty()) {
        say("RETURN MARKER REGISTERED → " + rotate_token);
    }
    _register_direct_copy_assignment(state_, routed, decision, config_, now());
    // Until it is marked read, remember that it was sent, so that nothing sends it twice.
    remember_handled(graph_id, decision, original_subject, log_entry);
    checkpoint();

    if (!prefix.empty()) {
        message["subject"] = simulated_subject;
    }
    apply_subject(graph_id, original_subject, prefix, message, warnings, "SUBJECT UPDATED → ");
    if (mark_read(graph_id, warnings, false)) {
        forget_handled(graph_id);
    }
    move(graph_id, core::read_flag(decision, "move_to_allocated", false), warnings);
    store_warnings();
    core::append_log(message, decision, false, ptr_before, ptr_after);
    mark_logged(graph_id);
    return Outcome::Done;
}

void BatchRun::finish_handled(const Json& routed, const std::string& graph_id, Json entry)
{
    say("");
    say("---");
    say("Subject: " + core::read_text(routed, "subject"));
    say("ALREADY HANDLED → finishing remaining actions without routing again");
    std::vector<std::string> warnings;
    Json unused = Json::object();
    const std::string current_subject = core::read_text(routed, "subject");
    apply_subject(graph_id, current_subject, core::read_text(entry, "prefix"), unused, warnings, "SUBJECT UPDATED → ");
    const bool read = mark_read(graph_id, warnings, true);
    move(graph_id, core::read_flag(entry, "move_to_allocated", false), warnings);
    // A routing cut short before its log entry was written is logged now, once.
    if (const Json* pending = core::find_key(entry, "log_entry"); pending && pending->is_object()) {
        Json logged = *pending;
        if (!warnings.empty()) {
            logged["action_warnings"] = Json(warnings);
        }
        core::append_log_entry(logged);
        mark_logged(graph_id);
    }
    const Json* pending = core::find_key(entry, FORWARD_PENDING);
    if (read && !(pending && pending->is_array() && !pending->empty())) {
        forget_handled(graph_id);
    }
}

// Forwards the targets left in the message's handled record, one by one; each is taken off
// the record (and the record saved) as soon as it went out, so that no target receives the
// message twice. Returns true when none is left to retry.
bool BatchRun::forward_pending(const std::string& graph_id, std::vector<std::string>& warnings)
{
    Json* handled = state_.is_object() && state_.contains(HANDLED_KEY) ? &state_[std::string(HANDLED_KEY)] : nullptr;
    if (!handled || !handled->is_object() || !handled->contains(graph_id)) {
        return true;
    }
    Json& record = (*handled)[graph_id];
    const std::vector<std::string> targets = core::read_string_list(record, FORWARD_PENDING);
    const std::string comment = "Sorvanta | Filtered · " + core::read_text(record, "reason");
    std::vector<std::string> left;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string& target = targets[i];
        if (stop_requested()) {
            left.insert(left.end(), targets.begin() + static_cast<std::ptrdiff_t>(i), targets.end());
            break;
        }
        // Saved before each forward: the ones still to do, and this one as under way.
        std::vector<std::string> still = left;
        still.insert(still.end(), targets.begin() + static_cast<std::ptrdiff_t>(i), targets.end());
        record[FORWARD_PENDING] = Json(still);
        record[FORWARD_IN_FLIGHT] = target;
        checkpoint();
        auto sent = client_.forward_message(token_, mailbox_, graph_id, target, comment);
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
    mark_changed();
    if (left.empty()) {
        for (const char* key : {FORWARD_PENDING, FORWARD_SINCE, FORWARD_NEXT, FORWARD_RETRIES}) {
            record.erase(key);
        }
        return true;
    }
    record[FORWARD_PENDING] = Json(left);
    const long long retries = read_whole(record, FORWARD_RETRIES);
    record[FORWARD_NEXT] = now() + std::min<long long>(FORWARD_RETRY_FIRST_SECONDS << std::min<long long>(retries, 10),
                                                       FORWARD_RETRY_MAX_GAP_SECONDS);
    if (env_.forwards_due) {
        const double next = static_cast<double>(read_whole(record, FORWARD_NEXT));
        *env_.forwards_due = *env_.forwards_due > 0 ? std::min(*env_.forwards_due, next) : next;
    }
    return false;
}

// Filter forwards that failed at an earlier poll, retried when due: only the targets that
// failed, until FORWARD_RETRY_SECONDS after the first attempt; then the warning in the
// message's log entry stands. The message itself is not logged again.
void BatchRun::retry_forwards(const std::set<std::string>& unread)
{
    if (env_.forwards_due) {
        *env_.forwards_due = 0;
    }
    Json* handled = state_.is_object() && state_.contains(HANDLED_KEY) ? &state_[std::string(HANDLED_KEY)] : nullptr;
    if (!handled || !handled->is_object()) {
        return;
    }
    std::vector<std::string> ids;
    for (auto it = handled->begin(); it != handled->end(); ++it) {
        const Json* pending = core::find_key(*it, FORWARD_PENDING);
        if (pending && pending->is_array() && !pending->empty()) {
            ids.push_back(it.key());
        }
    }
    for (const auto& graph_id : ids) {
        if (stop_requested()) {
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
            mark_changed();
        }
        std::vector<std::string> warnings;
        bool done = core::read_string_list(record, FORWARD_PENDING).empty();
        if (!done && now() - read_whole(record, FORWARD_SINCE) > FORWARD_RETRY_SECONDS) {
            say("⚠️ Filter forward of \"" + subject + "\" given up after 24 hours; not forwarded to " +
                joined(core::read_string_list(record, FORWARD_PENDING)));
            done = true;
        } else if (!done && now() < read_whole(record, FORWARD_NEXT)) {
            const double next = static_cast<double>(read_whole(record, FORWARD_NEXT));
            if (env_.forwards_due) {
                *env_.forwards_due = *env_.forwards_due > 0 ? std::min(*env_.forwards_due, next) : next;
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
                forget_handled(graph_id);
            }
        }
        mark_changed();
        checkpoint();
    }
}

void BatchRun::log_cut_short(const Json& listing)
{
    Json* handled = state_.is_object() && state_.contains(HANDLED_KEY) ? &state_[std::string(HANDLED_KEY)] : nullptr;
    if (!handled || !handled->is_object()) {
        return;
    }
    std::set<std::string> unread;
    for (const auto& raw : listing) {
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
        if (pending && pending->is_object() && unread.count(it.key()) == 0 && !core::read_flag(*it, "sending", false)) {
            cut_short.push_back(&*it);
            message_ids.insert(core::read_text(*pending, "message_id"));
            const Json* ts = core::find_key(*pending, "ts");
            since = std::min(since, ts && ts->is_number() ? static_cast<long long>(ts->get<double>()) : 0LL);
        }
    }
    if (cut_short.empty()) {
        return;
    }
    const std::set<std::string> logged = core::logged_since(message_ids, since);
    for (Json* record : cut_short) {
        const Json& pending = (*record)["log_entry"];
        if (logged.count(core::read_text(pending, "message_id")) == 0) {
            core::append_log_entry(pending);
        }
        record->erase("log_entry");
        mark_changed();
    }
}

void BatchRun::remember_sending(const std::string& graph_id, const Json& decision, const std::string& subject,
                                const Json& log_entry, const std::string& target, const std::string& marker,
                                double send_ts)
{
    remember_handled(graph_id, decision, subject, log_entry);
    Json& record = state_[std::string(HANDLED_KEY)][graph_id];
    record["sending"] = true;
    record["to"] = target;
    record["marker"] = marker;
    record["send_ts"] = send_ts;
    record["decision"] = decision;
}

// A message whose routed send was attempted but never confirmed. Returns true when it is to
// be decided again (the routed e-mail is not in Sent Items, long enough after the attempt);
// otherwise it was finished here, or stays unread for the next poll to look again.
bool BatchRun::settle_sending(const Json& routed, const std::string& graph_id, Json entry)
{
    const std::string subject = core::read_text(entry, "subject");
    const std::string marker = core::read_text(entry, "marker");
    if (marker.empty()) {
        // A damaged record: nothing to look for, so the message is decided as if never sent.
        forget_handled(graph_id);
        return true;
    }
    const Json* ts = core::find_key(entry, "send_ts");
    const double send_ts = ts && ts->is_number() ? ts->get<double>() : 0.0;
    auto found = client_.find_sent_message(token_, mailbox_, subject, send_ts - SENT_LOOKBACK_SECONDS,
                                           rotate_marker_text(marker));
    if (!found) {
        say("⚠️ Could not check an unconfirmed send: " + found.error().message);
        return false;
    }
    if (!*found) {
        const Json* attempted = core::find_key(entry, "ts");
        const double age = static_cast<double>(now()) - (attempted && attempted->is_number() ? attempted->get<double>() : 0.0);
        if (age < SENT_COPY_GRACE_SECONDS) {
            return false; // its copy may still be on its way to Sent Items
        }
        forget_handled(graph_id);
        return true;
    }
    // It went out: finish it as if the answer had come.
    const Json* stored = core::find_key(entry, "decision");
    const Json decision = stored && stored->is_object() ? *stored : Json::object();
    say("");
    say("---");
    say("Subject: " + core::read_text(routed, "subject"));
    say("ROUTED SEND → " + core::read_text(entry, "to"));
    const std::string rotate_token = _register_rotate_marker(state_, routed, decision, config_, now());
    if (!rotate_token.empty()) {
        say("RETURN MARKER REGISTERED → " + rotate_token);
    }
    _register_direct_copy_assignment(state_, routed, decision, config_, now());
    const Json* log_entry = core::find_key(entry, "log_entry");
    remember_handled(graph_id, decision, subject, log_entry ? *log_entry : Json());
    checkpoint();
    finish_handled(routed, graph_id, state_[std::string(HANDLED_KEY)][graph_id]);
    return false;
}

void BatchRun::mark_logged(const std::string& graph_id)
{
    if (!state_.is_object() || !state_.contains(HANDLED_KEY) || !state_[std::string(HANDLED_KEY)].is_object()) {
        return;
    }
    Json& handled = state_[std::string(HANDLED_KEY)];
    if (handled.contains(graph_id) && handled[graph_id].is_object() && handled[graph_id].erase("log_entry") > 0) {
        mark_changed();
    }
}

bool BatchRun::apply_subject(const std::string& graph_id, const std::string& original_subject,
                             const std::string& prefix, Json& message, std::vector<std::string>& warnings,
                             const char* success_label)
{
    if (!view_.colour_code_original() || prefix.empty() || starts_with(original_subject, prefix)) {
        return true;
    }
    const std::string patched = _apply_prefix_to_subject_if_needed(original_subject, prefix);
    auto result = client_.patch_subject(token_, mailbox_, graph_id, patched);
    if (!result) {
        say("⚠️ Subject patch failed: " + result.error().message);
        warnings.emplace_back(WARN_SUBJECT);
        return false;
    }
    message["subject"] = patched;
    say(success_label + patched);
    return true;
}

bool BatchRun::mark_read(const std::string& graph_id, std::vector<std::string>& warnings, bool announce)
{
    auto result = client_.mark_as_read(token_, mailbox_, graph_id);
    if (!result) {
        say("⚠️ Mark as read failed: " + result.error().message);
        warnings.emplace_back(WARN_READ);
        return false;
    }
    if (announce) {
        say("MARKED AS READ");
    }
    return true;
}

void BatchRun::move(const std::string& graph_id, bool decision_moves, std::vector<std::string>& warnings)
{
    if (!decision_moves) {
        return;
    }
    if (folder_id_) {
        auto result = client_.move_to_folder_by_id(token_, mailbox_, graph_id, *folder_id_);
        if (result) {
            say("MOVED → Allocated");
        } else {
            say("⚠️ Move failed: " + result.error().message);
            warnings.emplace_back(WARN_MOVE);
        }
        return;
    }
    if (view_.move_to_allocated(false)) {
        warnings.emplace_back(folder_warning_.empty() ? std::string(WARN_MOVE) : folder_warning_);
    }
}

void BatchRun::remember_handled(const std::string& graph_id, const Json& decision, const std::string& subject,
                                Json log_entry)
{
    if (!state_.is_object()) {
        return;
    }
    Json& handled = state_[std::string(HANDLED_KEY)];
    if (!handled.is_object()) {
        handled = Json::object();
    }
    handled.erase(graph_id);
    handled[graph_id] = Json{{"ts", now()},
                             {"reason", core::read_text(decision, "reason")},
                             {"prefix", core::read_text(decision, "prefix")},
                             {"subject", subject},
                             {"move_to_allocated", core::read_flag(decision, "move_to_allocated", false)}};
    if (log_entry.is_object()) {
        handled[graph_id]["log_entry"] = std::move(log_entry);
    }
    // Bounded in age and size: the oldest go first.
    const long long oldest_allowed = now() - HANDLED_MAX_AGE_SECONDS;
    for (auto it = handled.begin(); it != handled.end();) {
        const Json* ts = core::find_key(*it, "ts");
        if (!ts || !ts->is_number() || ts->get<double>() < static_cast<double>(oldest_allowed)) {
            it = handled.erase(it);
        } else {
            ++it;
        }
    }
    while (handled.size() > HANDLED_LIMIT) {
        handled.erase(handled.begin());
    }
    mark_changed();
}

void BatchRun::forget_handled(const std::string& graph_id)
{
    if (!state_.is_object() || !state_.contains(HANDLED_KEY)) {
        return;
    }
    Json& handled = state_[std::string(HANDLED_KEY)];
    if (handled.is_object() && handled.erase(graph_id) > 0) {
        mark_changed();
    }
    if (handled.is_object() && handled.empty()) {
        state_.erase(std::string(HANDLED_KEY));
    }
}

// The ownership records every new message of the listing may use, asked for at once, so
// that a caller keeping them on disk reads its file once for the whole batch rather than once
// per message. A message whose keys cannot be worked out here asks again when it is decided.
void BatchRun::prefetch_sticky(const Json& listing, const core::RoutingEngine& engine)
{
    if (!env_.need_sticky || !listing.is_array()) {
        return;
    }
    std::vector<std::string> keys;
    for (const auto& raw : listing) {
        try {
            const Json routed = graph::graph_to_sorvanta(raw, mailbox_);
            const std::string graph_id = core::read_text(routed, "graph_id");
            if (graph_id.empty() || core::read_flag(routed, "is_read", false) ||
                (dry_run_ && seen_.count(graph_id) > 0)) {
                continue;
            }
            for (auto& key : engine.sticky_keys(_build_engine_message(routed, config_))) {
                keys.push_back(std::move(key));
            }
        } catch (const std::exception&) {
            // Decided (and reported) with the message itself.
        }
    }
    if (!keys.empty()) {
        env_.need_sticky(state_, keys);
    }
}

void BatchRun::checkpoint()
{
    if (env_.checkpoint) {
        env_.checkpoint(state_);
    }
}

} // namespace

Json _build_engine_message(const Json& routed_msg, const Json& config)
{
    const std::string extracted = _extract_email_from_routed_msg(routed_msg, config);
    const Json from_email = field_or_null(routed_msg, "from_email");
    const std::string from_text = core::read_text(routed_msg, "from_email");
    Json to = Json::array();
    for (const auto& address : core::read_string_list(routed_msg, "to")) {
        to.push_back(address_object(address));
    }
    Json cc = Json::array();
    for (const auto& address : core::read_string_list(routed_msg, "cc")) {
        cc.push_back(address_object(address));
    }
    const std::string body_html = core::read_text(routed_msg, "body_html");
    const std::string body_text = core::read_text(routed_msg, "body_text");
    Json message = Json::object();
    message["id"] = field_or_null(routed_msg, "graph_id");
    message["internetMessageId"] = field_or_null(routed_msg, "internet_message_id");
    message["conversationId"] = field_or_null(routed_msg, "conversation_id");
    message["subject"] = field_or_null(routed_msg, "subject");
    message["from"] = address_object(from_email);
    message["display_sender"] = extracted.empty() ? from_text : extracted;
    message["original_sender"] = from_text;
    message["extracted_sender"] = extracted;
    message["toRecipients"] = to;
    message["ccRecipients"] = cc;
    message["bodyPreview"] = body_text;
    message["body"] = Json{{"contentType", body_html.empty() ? "text" : "html"},
                           {"content", body_html.empty() ? body_text : body_html}};
    return message;
}

std::vector<std::string> _normalise_forward_targets(const Json& value)
{
    std::vector<std::string> out;
    if (value.is_string()) {
        std::string trimmed = core::trim(value.get<std::string>());
        if (!trimmed.empty()) {
            out.push_back(std::move(trimmed));
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            if (item.is_string()) {
                std::string trimmed = core::trim(item.get<std::string>());
                if (!trimmed.empty()) {
                    out.push_back(std::move(trimmed));
                }
            }
        }
    }
    return out;
}

std::string _routing_signature(const Json& decision, const Json& config, const core::Clock& clock)
{
    const core::RoutingEngine engine(config, clock);
    return signature_of(decision, config, engine);
}

BatchResult _process_batch(const std::string& token, const std::string& mailbox, const Json& config, Json& state,
                           bool dry_run, std::set<std::string>& dry_run_seen_ids,
                           std::map<std::string, std::string>& held_seen, const BatchEnvironment& env)
{
    BatchRun run(token, mailbox, config, state, dry_run, dry_run_seen_ids, held_seen, env);
    return run.run();
}

} // namespace engine
