/*
 * Runs one poll of the mailbox: lists the inbox, decides each new unread message with the routing
 * engine, carries the decision out through the Graph client and writes each outcome to the
 * activity log. _process_batch builds a BatchRun. Its run() checks whether there is work, loads
 * state only when needed, retries pending forwards, resolves the Allocated folder and asks for all
 * ownership records at once, then hands each message to handle(). handle() picks one of five
 * cases: test mode, filter forward, local assignment, hold or routed send. HandledMessages records
 * messages whose mailbox actions are only partly done, so that finish_handled and settle_sending
 * complete them at later polls instead of routing them twice. A DecisionSnapshot undoes the
 * routing state of a message that is abandoned or fails before anything happens in the mailbox.
 */
#include "engine/BatchProcessor.h"

#include "core/ActivityLog.h"
#include "core/Config.h"
#include "core/RoutingEngine.h"
#include "core/RuntimeStatus.h"
#include "core/Text.h"
#include "engine/BatchContext.h"
#include "engine/EngineOutput.h"
#include "engine/FilterForwards.h"
#include "engine/HandBack.h"
#include "engine/HandledMessages.h"
#include "engine/RoutedEmail.h"
#include "engine/graph/MessageIntake.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace engine {

using core::Json;

namespace {

// Warning texts stored in a decision's action_warnings, one for each failed mailbox step.
constexpr const char* WARN_SUBJECT = "Subject prefix could not be applied";
constexpr const char* WARN_READ = "Email could not be marked as read";
constexpr const char* WARN_NO_FOLDER = "Allocated folder could not be found";
constexpr const char* WARN_MOVE = "Email could not be moved to Allocated";
constexpr const char* WARN_ATTACHMENTS = "Attachments could not be included";

// The customer's body as a file of its own: a whole HTML document that declares its encoding.
std::string original_body_document(const Json& routed)
{
    const std::string body = _original_body_html(routed);
    // A body that already contains "<html" in any case is taken as a whole document; anything else
    // is wrapped in a minimal one whose meta tag declares UTF-8.
    if (core::to_lower(body).find("<html") != std::string::npos) {
        return body;
    }
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>\n" + body + "\n</body></html>\n";
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    // substr stops at the end of the text, so a prefix longer than the text never matches.
    return text.substr(0, prefix.size()) == prefix;
}

Json address_object(const Json& address)
{
    // The recipient shape Graph uses; the address may be null when the routed message has no
    // sender.
    return Json{{"emailAddress", Json{{"address", address}}}};
}

Json field_or_null(const Json& state, std::string_view key)
{
    // A missing key gives null, so the engine message always has each field, null when the routed
    // message lacks it.
    const Json* value = core::find_key(state, key);
    return value ? *value : Json();
}

// The parts of the routing state that a decision changes and that must be restored when a
// message is abandoned before anything happened in the mailbox. Ownership records a decision
// adds are kept: they name the person the next decision of the same message picks anyway.
class DecisionSnapshot final
{
public:
    // Each tracked key is stored as a copy, or as nullopt when absent, so that restore can erase
    // keys the decision added.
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
            // A record missing now is kept as nullopt, which restore turns into an erase.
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
        // Ownership records are put back only while the state still holds a sticky object;
        // otherwise only the top-level keys are restored.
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
        // A state that is no longer an object always counts as changed.
        if (!state.is_object()) {
            return true;
        }
        for (const auto& [key, value] : values_) {
            const Json* now = core::find_key(state, key);
            // A key that was added, removed or given another value counts as a difference.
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
    // When the engine cannot list active people, the config's people with a true active flag are
    // used instead; a missing flag counts as inactive.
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
    // Sorting makes the signature independent of list order: reason "No one available" with active
    // ids sam and ann gives "No one available|active:ann,sam", so a held message logs again only
    // when the reason or the set of active people changes.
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
    // env.client and env.clock are dereferenced here and must be set. Members initialise in
    // declaration order, so ctx_ must stay declared after the members it copies and before
    // handled_ and forwards_, which are built from it.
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
        , ctx_{token, mailbox, config, state, env, *env.client, *env.clock, {}}
        , handled_(ctx_)
        , forwards_(ctx_, handled_)
    {
    }

    BatchResult run();

private:
    // Abandoned means a stop request came before the message changed anything in the mailbox, so
    // its routing state is restored.
    enum class Outcome
    {
        Done,
        Abandoned,
    };

    bool stop_requested() const { return ctx_.stop_requested(); }
    long long now() const { return ctx_.now(); }

    Outcome handle(const Json& routed, const std::string& graph_id, core::RoutingEngine& engine,
                   DecisionSnapshot& snapshot);
    void finish_handled(const Json& routed, const std::string& graph_id, Json entry);
    bool apply_subject(const std::string& graph_id, const std::string& original_subject, const std::string& prefix,
                       Json& message, std::vector<std::string>& warnings, const char* success_label);
    bool mark_read(const std::string& graph_id, std::vector<std::string>& warnings, bool announce);
    void move(const std::string& graph_id, bool decision_moves, std::vector<std::string>& warnings);
    bool settle_sending(const Json& routed, const std::string& graph_id, Json entry);
    void prefetch_sticky(const Json& listing, const core::RoutingEngine& engine);
    void checkpoint() { ctx_.checkpoint(); }
    void mark_changed() { ctx_.mark_changed(); }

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
    BatchContext ctx_;
    HandledMessages handled_;
    FilterForwards forwards_;

    // A reference into ctx_, which is declared above it, so results recorded through ctx_ and
    // through BatchRun are one object.
    BatchResult& result_ = ctx_.result;
    // Looked up once per run, only in live mode with moving enabled; folder_warning_ keeps a
    // failed lookup's warning for each later move.
    std::optional<std::string> folder_id_;
    std::string folder_warning_;
};

BatchResult BatchRun::run()
{
    // The status says "Polling inbox" before the listing request and clears the note once the
    // request returns, so a slow request stays visible.
    core::write_runtime_status(
        Json{{"last_checked_ts", core::unix_now()}, {"engine_state", "running"}, {"engine_note", "Polling inbox"}});
    auto listing = client_.get_inbox_messages(token_, mailbox_, INBOX_PAGE_SIZE);
    if (!listing) {
        // A listing that fails while a stop was requested ends the run quietly; otherwise the
        // error ends the batch as EngineError.
        if (stop_requested()) {
            result_.stopped = true;
            return result_;
        }
        throw EngineError(listing.error().message);
    }
    core::write_runtime_status(
        Json{{"last_checked_ts", core::unix_now()}, {"engine_state", "running"}, {"engine_note", ""}});
    // A listing that is not an array is treated as empty.
    const bool empty = !listing->is_array() || listing->empty();
    if (empty) {
        say("No new emails.");
    }
    // The same test the loop below applies to each message: a non-empty string id, not read, and
    // in test mode not seen at an earlier poll.
    const bool has_candidates = !empty && std::any_of(listing->begin(), listing->end(), [this](const Json& raw) {
        const Json* id = core::find_key(raw, "id");
        return id && id->is_string() && !id->get<std::string>().empty() && !core::read_flag(raw, "isRead", false) &&
               !(dry_run_ && seen_.count(id->get<std::string>()) > 0);
    });
    // Forwards are due only in live mode, for a positive due time that the clock has reached.
    const bool forwards_due =
        !dry_run_ && env_.forwards_due && *env_.forwards_due > 0 && static_cast<double>(now()) >= *env_.forwards_due;
    // With nothing to decide, no forwards due and not the first cycle, the run ends before
    // need_state, so an idle poll never loads the state.
    if (!has_candidates && !env_.first_cycle && !forwards_due) {
        return result_;
    }
    if (env_.need_state) {
        env_.need_state();
    }
    if (!dry_run_) {
        std::set<std::string> unread;
        // Every unread id in the listing goes to retry, whether or not it is a candidate.
        for (const auto& raw : empty ? Json::array() : *listing) {
            if (const Json* id = core::find_key(raw, "id");
                id && id->is_string() && !core::read_flag(raw, "isRead", false)) {
                unread.insert(id->get<std::string>());
            }
        }
        forwards_.retry(unread);
        // A stop during the retries ends the run before any new message is decided.
        if (stop_requested()) {
            result_.stopped = true;
            return result_;
        }
        handled_.log_cut_short(empty ? Json::array() : *listing);
    }
    // Live mode can get this far without candidates, to do the retries above, and stops here.
    if (!has_candidates) {
        return result_;
    }

    core::RoutingEngine engine(config_, clock_);
    // The folder is resolved once for the batch; a failure only warns, and each later move records
    // that warning.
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
            // A message with a handled record was already acted on. An ordinary record has its
            // remaining actions finished; a sending record is looked up in Sent Items, and the
            // message is decided again only when settle_sending finds the send never went out.
            if (const Json* entry = handled_.find(graph_id)) {
                if (!core::read_flag(*entry, "sending", false)) {
                    finish_handled(routed, graph_id, *entry);
                    continue;
                }
                if (!settle_sending(routed, graph_id, Json(*entry))) {
                    continue;
                }
            }
        }
        // Taken before need_sticky and the decision, so a throw or an abandon rolls back the
        // pointer, round-robin and skip fields, while a Done keeps them.
        DecisionSnapshot snapshot(state_);
        Outcome outcome = Outcome::Done;
        try {
            outcome = handle(routed, graph_id, engine, snapshot);
        } catch (...) {
            snapshot.restore(state_);
            throw;
        }
        if (outcome == Outcome::Abandoned) {
            // An abandon comes only from a stop request, so the run ends here as stopped.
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
    // A return-to-rotation marker is checked first; a direct-copy return is looked for only when
    // none was found.
    Json hand_back = _validated_return_rotation(routed, config_, state_);
    if (hand_back.empty()) {
        hand_back = _validated_direct_copy_return(routed, config_, state_, now());
    }
    if (!hand_back.empty()) {
        const std::string source = core::read_text(hand_back, "return_source", "marker");
        // An empty return_source is shown as "marker", as is a missing one.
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
    // The caller may load the ownership records this decision needs before it reads them; the
    // snapshot records them after that, so restore returns to the loaded values.
    if (env_.need_sticky && !sticky_keys.empty()) {
        env_.need_sticky(state_, sticky_keys);
    }
    snapshot.add_sticky(state_, sticky_keys);

    const Json* sticky_before = core::find_key(state_, "sticky");
    // Without a sticky object beforehand, the decision always counts as changing the state.
    const bool had_sticky_object = sticky_before && sticky_before->is_object();
    // The pointer before and after the decision goes into every log entry for this message.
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
    // Filter decisions are recognised only by a reason that starts with "FILTER:".
    const bool is_filter = starts_with(reason, "FILTER:");
    const std::string assignee = core::trim(core::read_text(decision, "assignee"));
    const Json* forward_value = core::find_key(decision, "forward_to");
    const auto targets = _normalise_forward_targets(forward_value ? *forward_value : Json());
    const std::string prefix = core::read_text(decision, "prefix");
    const std::string original_subject = core::read_text(routed, "subject");
    // The subject as it would read with the decision's prefix, used for test mode and for the log;
    // the routed e-mail keeps the original subject.
    const std::string simulated_subject = _apply_prefix_to_subject_if_needed(original_subject, prefix);
    // Every outcome but a hold records something; a hold changes the state only when its
    // decision did (the first time, say), so held mail rewrites nothing poll after poll.
    const bool held = !dry_run_ && !is_filter && assignee.empty() && targets.empty();
    if (!held || decision_changed_state) {
        mark_changed();
    }
    std::vector<std::string> warnings;
    // Warnings are stored on the decision only when there are any, and before each append_log, so
    // the log entry carries them.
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
        // Remembering the id keeps later test-mode polls from deciding the same unread message
        // again.
        seen_.insert(graph_id);
        return Outcome::Done;
    }

    // Case 2: a filter forwards the original to outside addresses.
    if (is_filter) {
        say("Filter rule matched");
        // A stop here comes before any mailbox change, so the decision is undone.
        if (stop_requested()) {
            return Outcome::Abandoned;
        }
        // Once read, the message is never listed again: the forwards still to do are
        // remembered first, so that a failed forward (or a process ended before it) is retried
        // at a later poll instead of being lost.
        if (!targets.empty()) {
            // The pending log entry carries the prefixed subject, which the log would show if
            // every step succeeded.
            Json pending = message;
            if (!prefix.empty()) {
                pending["subject"] = simulated_subject;
            }
            handled_.remember(graph_id, decision, original_subject,
                             core::build_log_entry(pending, decision, false, ptr_before, ptr_after,
                                                   static_cast<long long>(std::floor(core::unix_now()))));
            forwards_.plan(graph_id, routed, targets);
            checkpoint();
        }
        apply_subject(graph_id, original_subject, prefix, message, warnings, "SUBJECT UPDATED → ");
        const bool read = mark_read(graph_id, warnings, true);
        const bool all_forwarded = forwards_.forward_pending(graph_id, warnings);
        store_warnings();
        core::append_log(message, decision, false, ptr_before, ptr_after);
        // Without targets the filter's only work was the subject and the mark-read; an unread
        // message is remembered so that the next poll finishes it instead of deciding it again.
        if (targets.empty()) {
            if (!read) {
                handled_.remember(graph_id, decision, original_subject);
            }
            return Outcome::Done;
        }
        // The entry was just logged; the record is dropped only when all forwards went and the
        // mark-read succeeded, and otherwise it stays for later polls.
        handled_.mark_logged(graph_id);
        if (all_forwarded && read) {
            handled_.forget(graph_id);
        }
        checkpoint();
        return Outcome::Done;
    }

    // Case 3: the people chosen already have the message.
    if (!assignee.empty() && targets.empty()) {
        say("Assigned locally");
        // Stops are checked only up to the mark-read; from there the case runs through to its log
        // entry.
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
            handled_.remember(graph_id, decision, original_subject);
        }
        store_warnings();
        // Registered after the mailbox actions, whatever their results.
        _register_direct_copy_assignment(state_, routed, decision, config_, now());
        core::append_log(message, decision, false, ptr_before, ptr_after);
        return Outcome::Done;
    }

    // Case 4: nobody may take it; it stays unread and is logged once per signature.
    if (targets.empty()) {
        // A message held under signature "No one available|active:" is logged once; while the
        // signature stays the same, later polls return here silently, and once someone becomes
        // active the new signature logs it again.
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
    // Only the first forward target receives the routed e-mail; the decision's reply target wins
    // over one derived from the message.
    std::string reply_target = core::read_text(decision, "original_reply_target");
    // An empty derived reply target leaves reply_to null.
    if (reply_target.empty()) {
        reply_target = _original_reply_target(routed, config_);
    }
    const std::string html = _build_routed_email_html(decision, routed, config_);
    if (stop_requested()) {
        return Outcome::Abandoned;
    }
    Json attachments;
    auto fetched = client_.get_message_attachments(token_, mailbox_, graph_id);
    // A failed attachment fetch does not stop the send: the mail goes without attachments and the
    // decision carries a warning.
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
    // The draft is measured as it would be sent, attachments included; the replacement body suits
    // an attached original, which travels base64-encoded under ORIGINAL_BODY_FILE_NAME.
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
    // Without a marker there is nothing to search Sent Items for, so no sending record is kept or
    // checkpointed.
    if (!marker.empty()) {
        handled_.remember_sending(graph_id, decision, original_subject, log_entry, target, marker, send_ts);
        checkpoint();
    }
    auto sent = client_.send_routed_message(token_, mailbox_, mail);
    if (!sent) {
        // Status 0 is taken as a request that got no answer; only then, and only with a marker, is
        // Sent Items searched straight away.
        const bool unanswered = sent.error().status == 0 && !marker.empty();
        std::optional<bool> went_out;
        if (unanswered) {
            if (auto found = client_.find_sent_message(
                    token_, mailbox_,
                    graph::SentCopy{{original_subject}, send_ts - SENT_LOOKBACK_SECONDS, rotate_marker_text(marker), ""})) {
                went_out = *found;
            }
        }
        // A failed or empty search counts as not sent. An unanswered send keeps its sending record
        // for settle_sending at later polls; a plain failure drops its record, so the next poll
        // decides the message afresh.
        if (!went_out || !*went_out) {
            // The message stays unread and is decided again at the next poll (the rotation
            // keeps the step this decision took) — unless the send went unanswered: then the
            // next polls first look for it in Sent Items.
            if (unanswered) {
                say("⚠️ Routed send unconfirmed: " + sent.error().message +
                    "; the send is looked up in Sent Items before anything is sent again");
            } else {
                say("⚠️ Routed send failed: " + sent.error().message);
                handled_.forget(graph_id);
            }
            return Outcome::Done;
        }
    }
    say("ROUTED SEND → " + target);
    // The return marker and the direct-copy assignment are registered only once the send is
    // confirmed, either by its answer or through Sent Items.
    const std::string rotate_token = _register_rotate_marker(state_, routed, decision, config_, now());
    if (!rotate_token.empty()) {
        say("RETURN MARKER REGISTERED → " + rotate_token);
    }
    _register_direct_copy_assignment(state_, routed, decision, config_, now());
    // Until it is marked read, remember that it was sent, so that nothing sends it twice.
    handled_.remember(graph_id, decision, original_subject, log_entry);
    checkpoint();

    if (!prefix.empty()) {
        message["subject"] = simulated_subject;
    }
    apply_subject(graph_id, original_subject, prefix, message, warnings, "SUBJECT UPDATED → ");
    // Here the mark-read is not announced; success drops the record, and failure keeps it so that
    // a later poll finishes the actions.
    if (mark_read(graph_id, warnings, false)) {
        handled_.forget(graph_id);
    }
    move(graph_id, core::read_flag(decision, "move_to_allocated", false), warnings);
    store_warnings();
    core::append_log(message, decision, false, ptr_before, ptr_after);
    // Marked after the log write, so a record kept for an unread message does not lead
    // finish_handled to log the entry again.
    handled_.mark_logged(graph_id);
    return Outcome::Done;
}

void BatchRun::finish_handled(const Json& routed, const std::string& graph_id, Json entry)
{
    say("");
    say("---");
    say("Subject: " + core::read_text(routed, "subject"));
    say("ALREADY HANDLED → finishing remaining actions without routing again");
    std::vector<std::string> warnings;
    // Nothing logs this message object, so the subject the patch would set on it is discarded.
    Json unused = Json::object();
    // The current subject may already carry the prefix from an earlier patch, and apply_subject
    // then leaves it as it is.
    const std::string current_subject = core::read_text(routed, "subject");
    apply_subject(graph_id, current_subject, core::read_text(entry, "prefix"), unused, warnings, "SUBJECT UPDATED → ");
    const bool read = mark_read(graph_id, warnings, true);
    move(graph_id, core::read_flag(entry, "move_to_allocated", false), warnings);
    // A routing cut short before its log entry was written is logged now, once.
    if (const Json* pending = core::find_key(entry, "log_entry"); pending && pending->is_object()) {
        // The stored entry is logged with this attempt's warnings added.
        Json logged = *pending;
        if (!warnings.empty()) {
            logged["action_warnings"] = Json(warnings);
        }
        core::append_log_entry(logged);
        handled_.mark_logged(graph_id);
    }
    // The record is dropped only when the message is read and no forwards remain pending;
    // otherwise the next poll comes back here.
    if (read && !FilterForwards::has_pending(entry)) {
        handled_.forget(graph_id);
    }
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
        handled_.forget(graph_id);
        return true;
    }
    const Json* ts = core::find_key(entry, "send_ts");
    // Missing times count as 0, so a record without ts looks long past the grace period: an absent
    // copy then reads as Missing and the message is decided again.
    const double send_ts = ts && ts->is_number() ? ts->get<double>() : 0.0;
    const Json* attempted = core::find_key(entry, "ts");
    switch (ctx_.look_in_sent_items(
        graph::SentCopy{{subject}, send_ts - SENT_LOOKBACK_SECONDS, rotate_marker_text(marker), ""},
        attempted && attempted->is_number() ? attempted->get<double>() : 0.0, "send")) {
    // Unknown and OnItsWay leave the message unread and undecided this poll, and the record stays
    // for the next look.
    case SentItemsVerdict::Unknown:
    case SentItemsVerdict::OnItsWay:
        return false; // looked for again at the next poll
    case SentItemsVerdict::Missing:
        handled_.forget(graph_id);
        return true;
    case SentItemsVerdict::Found:
        break;
    }
    // It went out: finish it as if the answer had come.
    const Json* stored = core::find_key(entry, "decision");
    // A stored decision that is missing or not an object is replaced by an empty object.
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
    // Remembered as an ordinary handled message with its saved log entry, checkpointed, then
    // finished at once; returning false keeps run() from deciding it again.
    handled_.remember(graph_id, decision, subject, log_entry ? *log_entry : Json());
    checkpoint();
    finish_handled(routed, graph_id, *handled_.find(graph_id));
    return false;
}

bool BatchRun::apply_subject(const std::string& graph_id, const std::string& original_subject,
                             const std::string& prefix, Json& message, std::vector<std::string>& warnings,
                             const char* success_label)
{
    // Having nothing to do counts as success: colour coding off, no prefix, or a subject that
    // already begins with the prefix.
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
    // The message's subject changes only after a successful patch, so the log shows the subject
    // the mailbox really has.
    message["subject"] = patched;
    say(success_label + patched);
    return true;
}

bool BatchRun::mark_read(const std::string& graph_id, std::vector<std::string>& warnings, bool announce)
{
    auto result = client_.mark_as_read(token_, mailbox_, graph_id);
    // A failure adds WARN_READ and returns false, so callers keep a record for a later poll.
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
    // The decision's move_to_allocated flag governs; the config's setting only decides whether a
    // missing folder is warned about.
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
        // The folder lookup's failure is reported when there was one, otherwise the general move
        // warning.
        warnings.emplace_back(folder_warning_.empty() ? std::string(WARN_MOVE) : folder_warning_);
    }
}

// The ownership records every new message of the listing may use, asked for at once, so
// that a caller keeping them on disk reads its file once for the whole batch rather than once
// per message. A message whose keys cannot be worked out here asks again when it is decided.
void BatchRun::prefetch_sticky(const Json& listing, const core::RoutingEngine& engine)
{
    // Nothing is asked for without a need_sticky callback or when the listing is not an array.
    if (!env_.need_sticky || !listing.is_array()) {
        return;
    }
    std::vector<std::string> keys;
    for (const auto& raw : listing) {
        // A failure for one message, whether in conversion or in key lookup, skips only that
        // message.
        try {
            const Json routed = graph::graph_to_sorvanta(raw, mailbox_);
            const std::string graph_id = core::read_text(routed, "graph_id");
            // The same candidate test as in run(), so only messages about to be decided contribute
            // keys; keys repeated across messages are passed on as they are.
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

} // namespace

Json _build_engine_message(const Json& routed_msg, const Json& config)
{
    // The extracted sender, when there is one, is shown as the sender; the mailbox's own from
    // address stays in from and original_sender.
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
    // bodyPreview carries the whole plain-text body.
    message["bodyPreview"] = body_text;
    // HTML is preferred; without it the plain text is used, with contentType text.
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
    // Builds a routing engine of its own, outside a batch, to compute the same signature that
    // handle() stores for held messages.
    const core::RoutingEngine engine(config, clock);
    return signature_of(decision, config, engine);
}

BatchResult _process_batch(const std::string& token, const std::string& mailbox, const Json& config, Json& state,
                           bool dry_run, std::set<std::string>& dry_run_seen_ids,
                           std::map<std::string, std::string>& held_seen, const BatchEnvironment& env)
{
    // Each call gets a fresh BatchRun; dry_run_seen_ids and held_seen belong to the caller and so
    // outlive the batch.
    BatchRun run(token, mailbox, config, state, dry_run, dry_run_seen_ids, held_seen, env);
    return run.run();
}

} // namespace engine
