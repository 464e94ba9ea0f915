/*
 * Replays the shared inbox's latest messages through the routing engine twice, once under the
 * baseline config and once under the edited one, and reports the messages whose outcome would
 * differ. load_what_if_inputs gathers both configs, the saved state and the activity log path.
 * compare_what_if orders the messages oldest first and rebuilds the state as it stood before the
 * oldest (start_state, with rotation_before reading the log). It gives each side its own copy,
 * skips own messages and hand-backs, and passes each decision pair to classify and describe.
 * summary_of and what_if_json then render the result.
 */
#include "engine/WhatIf.h"

#include "core/ActivityLog.h"
#include "core/ActivityLogReader.h"
#include "core/Clock.h"
#include "core/Config.h"
#include "core/DataDir.h"
#include "core/RoutingEngine.h"
#include "core/RoutingState.h"
#include "core/Text.h"
#include "engine/BatchProcessor.h"
#include "engine/EngineLoop.h"
#include "engine/HandBack.h"
#include "engine/graph/MessageIntake.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <optional>

namespace engine {

using core::Json;

namespace {

// The state keys a decision reads and writes (the registries and the engine's own records
// play no part in it).
constexpr const char* DECISION_KEYS[] = {"schema_version", "ptr", "rr_next_general", "rr_groups", "sticky"};

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// --- outcomes ---------------------------------------------------------------------------------

enum class Outcome
{
    Filter,
    Special,
    Person,
    Held,
};

// The EngineMessage is kept with its decision because describe needs it to find which phrase of a
// filter matched.
struct Decided
{
    Json decision;
    Json message; // the EngineMessage it was made for
};

std::string reason_of(const Json& decision)
{
    return core::read_text(decision, "reason");
}

Outcome outcome_of(const Json& decision)
{
    // The reason prefixes are tested first, so a filter or special decision counts as such
    // whatever its assignee; otherwise reason "RR" with assignee "Ana" is Person, and with "" it
    // is Held.
    const std::string reason = reason_of(decision);
    if (starts_with(reason, "FILTER:")) {
        return Outcome::Filter;
    }
    if (starts_with(reason, "SPECIAL")) {
        return Outcome::Special;
    }
    return core::trim(core::read_text(decision, "assignee")).empty() ? Outcome::Held : Outcome::Person;
}

// The filter's or special rule's name, or "".
std::string rule_of(const Json& decision)
{
    const std::string reason = reason_of(decision);
    switch (outcome_of(decision)) {
    case Outcome::Filter:
        return reason.substr(std::string_view("FILTER:").size());
    case Outcome::Special: {
        // A special decision's own special_rule wins; only when it is empty is the text after the
        // first colon of the reason used, e.g. "SPECIAL:Invoices" gives "Invoices", and a reason
        // with no colon gives "".
        std::string rule = core::read_text(decision, "special_rule");
        const auto colon = reason.find(':');
        return rule.empty() && colon != std::string::npos ? reason.substr(colon + 1) : rule;
    }
    case Outcome::Person:
    case Outcome::Held:
        return {};
    }
    return {};
}

std::string assignee_of(const Json& decision)
{
    return core::trim(core::read_text(decision, "assignee"));
}

std::optional<ChangeKind> classify(const Json& was, const Json& would_be)
{
    const Outcome a = outcome_of(was);
    const Outcome b = outcome_of(would_be);
    // The checks run in a fixed precedence: filter, special, held, then person. Was Special and
    // would be Filter gives NowFiltered; so does Filter "A" to Filter "B", since only the same
    // rule counts as unchanged.
    if (b == Outcome::Filter && !(a == Outcome::Filter && rule_of(was) == rule_of(would_be))) {
        return ChangeKind::NowFiltered;
    }
    if (a == Outcome::Filter && b != Outcome::Filter) {
        return ChangeKind::NoLongerFiltered;
    }
    if (b == Outcome::Special && !(a == Outcome::Special && rule_of(was) == rule_of(would_be))) {
        return ChangeKind::NowSpecial;
    }
    if (a == Outcome::Special && b != Outcome::Special) {
        return ChangeKind::NoLongerSpecial;
    }
    // Only a move into Held counts here; Held to Person falls to the assignee test below and is
    // reported as OtherPerson.
    if (b == Outcome::Held && a != Outcome::Held) {
        return ChangeKind::NowHeld;
    }
    // Reached when neither side's filter or special rule differs and nothing moved into Held, so
    // the same special rule with another assignee shows as OtherPerson; equal assignees mean no
    // change.
    if (assignee_of(was) != assignee_of(would_be)) {
        return ChangeKind::OtherPerson;
    }
    return std::nullopt;
}

std::string in_quotes(const std::string& text)
{
    return "\"" + text + "\"";
}

// Builds one side's display object (reason, assignee, rule, keyword, text); each side is described
// with its own config, so a filter phrase is looked up among the rules that made that decision.
Json describe(const Decided& decided, const Json& config)
{
    const Json& decision = decided.decision;
    const std::string reason = reason_of(decision);
    const std::string assignee = assignee_of(decision);
    const std::string rule = rule_of(decision);
    std::string keyword;
    std::string text;
    switch (outcome_of(decision)) {
    case Outcome::Filter:
        // A filter's keyword is found again from the message and rule name, while a special
        // decision carries its own special_keyword.
        keyword = core::matched_filter_phrase(config, decided.message, rule);
        text = "caught by the filter " + in_quotes(rule);
        break;
    case Outcome::Special:
        keyword = core::read_text(decision, "special_keyword");
        text = assignee + " by the special rule " + in_quotes(rule);
        break;
    case Outcome::Person:
        if (reason == "RR" || reason == "RETURN_TO_ROTATION") {
            text = assignee + " by the rotation";
        } else if (starts_with(reason, "STICKY_THREAD")) {
            text = assignee + ", who had this conversation";
        } else if (starts_with(reason, "STICKY_SENDER")) {
            text = assignee + ", who had this sender";
        } else if (starts_with(reason, "CC_")) {
            text = assignee + ", copied in";
        } else {
            text = assignee;
        }
        break;
    case Outcome::Held: {
        // Held decisions are worded by the activity log's summary from the reason and any
        // forward_to value, the other two arguments left null.
        const Json* forward = core::find_key(decision, "forward_to");
        text = core::friendly_log_summary(Json(reason), Json(nullptr), forward ? *forward : Json(nullptr),
                                          Json(nullptr));
        break;
    }
    }
    // The keyword is appended in quotes, e.g. caught by the filter "Spam" ("unsubscribe").
    if (!keyword.empty()) {
        text += " (" + in_quotes(keyword) + ")";
    }
    Json out = Json::object();
    out["reason"] = reason;
    out["assignee"] = assignee.empty() ? Json(nullptr) : Json(assignee);
    out["rule"] = rule;
    out["keyword"] = keyword;
    out["text"] = text;
    return out;
}

// --- the starting state -------------------------------------------------------------------------

struct Arrived
{
    Json routed;           // the RoutedMessage
    // Sets both the replay order and the fixed clock's time for this message's decisions; received
    // is only copied into the report.
    double arrival = 0;    // Unix seconds
    std::string received;  // as Graph gave it
};

// Where the general rotation stood before the first of the messages, as the activity log
// tells it: the pointer before the decision of the first of them that the log holds (found by
// conversation and sender, logged at or after its arrival), else the pointer after the last
// entry written before the first arrived; nullopt when the log says neither.
std::optional<Json> rotation_before(const std::filesystem::path& log, const std::vector<Arrived>& arrived,
                                    double first_arrival, bool dry_run)
{
    using Key = std::pair<std::string, std::string>; // conversation id, sender
    auto key_of = [](const std::string& conversation, const std::string& sender) {
        return Key(core::trim(conversation), core::clean_key(sender));
    };
    // Keys are made up front for every arrived message, so entries of other conversations or
    // senders are dropped at the find below, and the lookups in the final loop never add keys.
    std::map<Key, std::vector<std::pair<double, Json>>> decided; // key → (ts, ptr_before), file order
    for (const auto& item : arrived) {
        decided.try_emplace(
            key_of(core::read_text(item.routed, "conversation_id"), core::read_text(item.routed, "from_email")));
    }
    std::optional<Json> before_first;
    std::ifstream in(log, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        const Json entry = core::parse_log_line(line);
        // Lines that do not parse and entries of the other mode are skipped; an entry without a
        // dry_run flag counts as a live one.
        if (entry.is_discarded() || core::read_flag(entry, "dry_run", false) != dry_run) {
            continue;
        }
        const Json* ts_value = core::find_key(entry, "ts");
        if (!ts_value || !ts_value->is_number()) {
            continue;
        }
        const double ts = ts_value->get<double>();
        // Entries before the first arrival only update before_first; as the file is read in order,
        // the last such entry with a whole-number ptr_after is what remains.
        if (ts < first_arrival) {
            if (const Json* after = core::find_key(entry, "ptr_after"); after && core::as_whole_number(*after)) {
                before_first = *after;
            }
            continue;
        }
        // From the first arrival on, only routing entries with a whole-number ptr_before are
        // recorded.
        if (!core::is_routing_entry(entry)) {
            continue;
        }
        const Json* ptr = core::find_key(entry, "ptr_before");
        if (!ptr || !core::as_whole_number(*ptr)) {
            continue;
        }
        const auto it = decided.find(
            key_of(core::read_text(entry, "conversationId"), core::read_text(entry, "original_sender")));
        if (it != decided.end()) {
            it->second.emplace_back(ts, *ptr);
        }
    }
    // Messages are visited oldest first, and the first logged entry for a message's key at or
    // after its own arrival wins, even for a later message: A at 100 with no entry, B at 200 with
    // an entry at 205 holding ptr_before 3, gives 3.
    for (const auto& item : arrived) {
        const auto& entries =
            decided[key_of(core::read_text(item.routed, "conversation_id"), core::read_text(item.routed, "from_email"))];
        for (const auto& [ts, ptr] : entries) {
            if (ts >= item.arrival) {
                return ptr;
            }
        }
    }
    return before_first;
}

// Today's state as it was before the first of the messages arrived, as far as the decision
// is concerned: without the ownership records written since then (by these messages), and
// with the rotation where the activity log says it stood.
Json start_state(const WhatIfInputs& inputs, const std::vector<Arrived>& arrived, double first_arrival, bool dry_run)
{
    // Starts from the default state and copies over only the decision keys, so registries and
    // other records of the saved state are left out.
    Json start = core::default_routing_state();
    if (inputs.state.is_object()) {
        for (const char* key : DECISION_KEYS) {
            if (const Json* value = core::find_key(inputs.state, key)) {
                start[key] = *value;
            }
        }
    }
    if (!start["sticky"].is_object()) {
        start["sticky"] = Json::object();
    }
    Json& sticky = start["sticky"];
    // A record is removed only when it is an object with a numeric ts at or after the first
    // arrival; one with no readable ts stays.
    for (auto it = sticky.begin(); it != sticky.end();) {
        const Json* ts = it->is_object() ? core::find_key(*it, "ts") : nullptr;
        if (ts && ts->is_number() && ts->get<double>() >= first_arrival) {
            it = sticky.erase(it);
        } else {
            ++it;
        }
    }
    // When the log gives no pointer, the ptr copied from the saved state stays, or the default one
    // when it had none.
    if (auto ptr = rotation_before(inputs.activity_log, arrived, first_arrival, dry_run)) {
        start["ptr"] = *ptr;
    }
    start["_sticky_skipped_inactive"] = false;
    return start;
}

// A team member returning a message to the rotation: a registered marker, or a copy they
// received directly, as the engine recognises them.
bool is_hand_back(const Json& routed, const WhatIfInputs& inputs, double arrival)
{
    // Only mail from a configured person can be a hand-back; the registry and the direct-copy
    // check read the current saved state, not the replay's starting state.
    if (_configured_person_for_email(inputs.baseline_config, core::read_text(routed, "from_email")).empty()) {
        return false;
    }
    const std::string token = _find_rotate_token(routed);
    if (!token.empty()) {
        const Json* registry = core::find_key(inputs.state, "rotate_registry");
        if (registry && core::find_key(*registry, token)) {
            return true;
        }
    }
    return !_validated_direct_copy_return(routed, inputs.baseline_config, inputs.state,
                                          static_cast<long long>(arrival))
                .empty();
}

// --- the summary --------------------------------------------------------------------------------

std::string count_of(int n, std::string_view one, std::string_view many)
{
    // E.g. 1 gives "1 hand-back", 2 gives "2 hand-backs".
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string joined_list(const std::vector<std::string>& parts)
{
    // E.g. {"a","b","c"} gives "a, b and c"; one part gives it alone and none gives "".
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += i + 1 == parts.size() ? " and " : ", ";
        }
        out += parts[i];
    }
    return out;
}

std::string group_phrase(ChangeKind kind, int n, const std::string& name)
{
    // E.g. NowFiltered, 3, "Spam" gives 3 by the filter "Spam"; for NowHeld the name is unused.
    const std::string count = std::to_string(n);
    switch (kind) {
    case ChangeKind::NowFiltered:
        return count + " by the filter " + in_quotes(name);
    case ChangeKind::NoLongerFiltered:
        return count + " no longer by the filter " + in_quotes(name);
    case ChangeKind::NowSpecial:
        return count + " by the special rule " + in_quotes(name);
    case ChangeKind::NoLongerSpecial:
        return count + " no longer by the special rule " + in_quotes(name);
    case ChangeKind::OtherPerson:
        return count + " would go to " + name;
    case ChangeKind::NowHeld:
        return count + " would be held";
    }
    return count;
}

std::string summary_of(const WhatIfResult& result)
{
    // messages counts every listed message, including those left out, so the opening number can
    // exceed the compared ones.
    if (result.messages == 0) {
        return "The shared inbox has no messages to try this on.";
    }
    std::string text = result.messages == 1 ? std::string("Of the last message, ")
                                            : "Of the last " + std::to_string(result.messages) + " messages, ";
    if (result.changes.empty()) {
        text += "none would be handled differently.";
    } else {
        // One phrase per kind and rule (or person), in the order of the groups.
        std::vector<std::pair<std::pair<ChangeKind, std::string>, int>> groups;
        // The name grouped on is the new rule for Now kinds, the old rule for NoLonger kinds and
        // the new assignee for OtherPerson; all NowHeld changes share one group, and groups keep
        // their order of first appearance.
        for (const auto& change : result.changes) {
            std::string name;
            switch (change.kind) {
            case ChangeKind::NowFiltered:
            case ChangeKind::NowSpecial:
                name = core::read_text(change.would_be, "rule");
                break;
            case ChangeKind::NoLongerFiltered:
            case ChangeKind::NoLongerSpecial:
                name = core::read_text(change.was, "rule");
                break;
            case ChangeKind::OtherPerson:
                name = core::read_text(change.would_be, "assignee");
                break;
            case ChangeKind::NowHeld:
                break;
            }
            const auto key = std::make_pair(change.kind, name);
            auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
            if (it == groups.end()) {
                groups.emplace_back(key, 1);
            } else {
                ++it->second;
            }
        }
        std::vector<std::string> phrases;
        for (const auto& [key, n] : groups) {
            phrases.push_back(group_phrase(key.first, n, key.second));
        }
        // E.g. two changes to Ana and one now held among 5 messages give "Of the last 5 messages,
        // 3 would be handled differently: 2 would go to Ana and 1 would be held."
        text += std::to_string(result.changes.size()) + " would be handled differently: " + joined_list(phrases) + ".";
    }
    std::vector<std::string> left_out;
    if (result.hand_backs > 0) {
        left_out.push_back(count_of(result.hand_backs, "hand-back", "hand-backs"));
    }
    if (result.own_messages > 0) {
        left_out.push_back(count_of(result.own_messages, "message sent by the shared inbox itself",
                                    "messages sent by the shared inbox itself"));
    }
    if (result.unreadable > 0) {
        left_out.push_back(count_of(result.unreadable, "message that could not be read",
                                    "messages that could not be read"));
    }
    if (!left_out.empty()) {
        // The verb agrees with the total left out, e.g. "1 hand-back and 2 messages that could not
        // be read were left out."
        const int total = result.hand_backs + result.own_messages + result.unreadable;
        text += " " + joined_list(left_out) + (total == 1 ? " was" : " were") + " left out.";
    }
    return text;
}

} // namespace

// Stable machine names, used as the kind in what_if_json.
std::string_view change_kind_name(ChangeKind kind)
{
    switch (kind) {
    case ChangeKind::NowFiltered:
        return "now_filtered";
    case ChangeKind::NoLongerFiltered:
        return "no_longer_filtered";
    case ChangeKind::NowSpecial:
        return "now_special";
    case ChangeKind::NoLongerSpecial:
        return "no_longer_special";
    case ChangeKind::OtherPerson:
        return "other_person";
    case ChangeKind::NowHeld:
        return "now_held";
    }
    return "";
}

std::string_view change_kind_title(ChangeKind kind)
{
    switch (kind) {
    case ChangeKind::NowFiltered:
        return "Now caught by a filter";
    case ChangeKind::NoLongerFiltered:
        return "No longer caught by a filter";
    case ChangeKind::NowSpecial:
        return "Now taken by a special rule";
    case ChangeKind::NoLongerSpecial:
        return "No longer taken by a special rule";
    case ChangeKind::OtherPerson:
        return "To a different person";
    case ChangeKind::NowHeld:
        return "Now held";
    }
    return "";
}

// Removes filter prefixes and bracketed person labels from the front of the subject, repeating
// until neither is found, so both configs judge the subject without them; a filter rule with a
// blank prefix stands for "[JUNK]".
std::string strip_sorvanta_labels(std::string_view subject, const Json& config)
{
    const core::ConfigView view(config);
    std::vector<std::string> filter_labels;
    for (const auto& [index, rule] : view.rules()) {
        if (core::rule_type(*rule) == "filter") {
            const std::string prefix = core::trim(core::read_text(*rule, "prefix"));
            filter_labels.push_back(prefix.empty() ? std::string("[JUNK]") : prefix);
        }
    }
    std::vector<std::string> names;
    for (const auto& [id, person] : view.people()) {
        names.push_back(core::trim(core::person_name(id, *person)));
    }
    // One part of a person label: "{dot} {name}" or "{name}".
    auto is_person_part = [&names](std::string_view part) {
        return std::any_of(names.begin(), names.end(), [part](const std::string& name) {
            // A part matches a name when it equals it or ends with it after a space, e.g. "x Ana"
            // and "Ana" match Ana but "DeAna" does not; blank names never match.
            if (name.empty() || part.size() < name.size() || part.substr(part.size() - name.size()) != name) {
                return false;
            }
            return part.size() == name.size() || part[part.size() - name.size() - 1] == ' ';
        });
    };
    std::string text = core::trim(subject);
    for (bool removed = true; removed;) {
        removed = false;
        for (const auto& label : filter_labels) {
            if (starts_with(text, label) &&
                (text.size() == label.size() || core::trim(text.substr(label.size(), 1)).empty())) {
                text = core::trim(text.substr(label.size()));
                removed = true;
                break;
            }
        }
        // After a filter prefix is removed the loop starts over, so filter prefixes are tried
        // again before any bracket.
        if (removed || text.empty() || text.front() != '[') {
            continue;
        }
        const auto close = text.find(']');
        // No closing bracket or an empty "[]" ends the stripping, as removed stays false.
        if (close == std::string::npos || close == 1) {
            continue;
        }
        const std::string_view inner = std::string_view(text).substr(1, close - 1);
        bool all_people = true;
        // Every " + "-separated part must be a person: "[Ana + Ben] Invoice" with people Ana and
        // Ben leaves "Invoice", while "[Ana + Sales] Invoice" is kept whole.
        for (std::size_t start = 0; all_people;) {
            const auto plus = inner.find(" + ", start);
            all_people = is_person_part(inner.substr(start, plus == std::string_view::npos ? plus : plus - start));
            if (plus == std::string_view::npos) {
                break;
            }
            start = plus + 3;
        }
        if (all_people) {
            text = core::trim(text.substr(close + 1));
            removed = true;
        }
    }
    return text;
}

WhatIfInputs load_what_if_inputs(Json edited_config)
{
    WhatIfInputs inputs;
    inputs.baseline_config = load_runtime_config();
    inputs.edited_config = std::move(edited_config);
    inputs.state = core::load_runtime_state(core::ConfigView(inputs.baseline_config).dry_run(true));
    inputs.activity_log = core::activity_log_path();
    return inputs;
}

WhatIfResult compare_what_if(const WhatIfInputs& inputs, const std::vector<ReadMessage>& newest_first, int last)
{
    WhatIfResult result;
    result.last = last;
    result.messages = static_cast<int>(newest_first.size());
    const core::ConfigView view(inputs.baseline_config);
    const std::string mailbox = view.shared_inbox();
    const bool dry_run = view.dry_run(true);

    // Oldest first; a time that cannot be read keeps the place the listing gave it.
    std::vector<Arrived> arrived;
    double first_arrival = std::numeric_limits<double>::infinity();
    double previous = -std::numeric_limits<double>::infinity();
    // Walks the listing backwards to go oldest first; an unparseable time takes the previous
    // message's time, or the current time for the first, and unreadable messages can lower
    // first_arrival too.
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
        const auto parsed = core::parse_utc_time(it->received);
        const double arrival = parsed ? static_cast<double>(*parsed)
                                      : std::isfinite(previous) ? previous : core::SystemClock().now_epoch();
        previous = arrival;
        first_arrival = std::min(first_arrival, arrival);
        if (!it->graph.is_object()) {
            ++result.unreadable;
            continue;
        }
        arrived.push_back(Arrived{graph::graph_to_sorvanta(it->graph, mailbox), arrival, it->received});
    }
    std::stable_sort(arrived.begin(), arrived.end(),
                     [](const Arrived& a, const Arrived& b) { return a.arrival < b.arrival; });

    // The clock given to both engines is set to each message's arrival before its two decisions.
    core::FixedClock clock(0);
    // Any exception while building the state or deciding ends the comparison with error set, no
    // changes and no summary; counts already made stay.
    try {
        Json baseline_state = start_state(inputs, arrived, first_arrival, dry_run);
        // Both sides start from the same state, then each carries its own forward, so a different
        // decision early on can also move the rotation for later messages.
        Json edited_state = baseline_state;
        core::RoutingEngine baseline(inputs.baseline_config, clock);
        core::RoutingEngine edited(inputs.edited_config, clock);
        const std::string own_address = core::clean_key(mailbox);
        std::vector<std::pair<double, WhatIfChange>> changes;
        for (Arrived& item : arrived) {
            // Mail from the shared inbox's own address, compared after clean_key, is skipped; an
            // empty inbox address turns this test off.
            if (!own_address.empty() && core::clean_key(core::read_text(item.routed, "from_email")) == own_address) {
                ++result.own_messages;
                continue;
            }
            if (is_hand_back(item.routed, inputs, item.arrival)) {
                ++result.hand_backs;
                continue;
            }
            // The subject stripped with the baseline config's labels is what both sides decide on
            // and what the report shows.
            item.routed["subject"] = strip_sorvanta_labels(core::read_text(item.routed, "subject"), inputs.baseline_config);
            clock.set_epoch(item.arrival);
            Decided was{Json(), _build_engine_message(item.routed, inputs.baseline_config)};
            was.decision = baseline.process(was.message, baseline_state);
            Decided would_be{Json(), _build_engine_message(item.routed, inputs.edited_config)};
            would_be.decision = edited.process(would_be.message, edited_state);
            ++result.compared;
            const auto kind = classify(was.decision, would_be.decision);
            if (!kind) {
                continue;
            }
            WhatIfChange change;
            change.kind = *kind;
            change.received = item.received;
            change.sender = core::read_text(item.routed, "from_email");
            change.subject = core::read_text(item.routed, "subject");
            change.was = describe(was, inputs.baseline_config);
            change.would_be = describe(would_be, inputs.edited_config);
            changes.emplace_back(item.arrival, std::move(change));
        }
        // Changes are ordered by kind in ChangeKind's declaration order, newest first within a
        // kind; the summary's groups follow this order.
        std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) {
            if (a.second.kind != b.second.kind) {
                return a.second.kind < b.second.kind;
            }
            return a.first > b.first;
        });
        for (auto& [arrival, change] : changes) {
            result.changes.push_back(std::move(change));
        }
    } catch (const std::exception& e) {
        result.error = std::string("A message could not be decided: ") + e.what();
        return result;
    }
    result.summary = summary_of(result);
    return result;
}

Json what_if_json(const WhatIfResult& result)
{
    Json out = Json::object();
    out["summary"] = result.summary;
    Json counts = Json::object();
    counts["last"] = result.last;
    counts["messages"] = result.messages;
    counts["compared"] = result.compared;
    // compared minus changed is the number of messages decided alike.
    counts["changed"] = result.changes.size();
    counts["hand_backs"] = result.hand_backs;
    counts["own_messages"] = result.own_messages;
    counts["unreadable"] = result.unreadable;
    out["counts"] = std::move(counts);
    Json changes = Json::array();
    for (const auto& change : result.changes) {
        Json item = Json::object();
        item["kind"] = std::string(change_kind_name(change.kind));
        item["received"] = change.received;
        item["from"] = change.sender;
        item["subject"] = change.subject;
        item["was"] = change.was;
        item["would_be"] = change.would_be;
        changes.push_back(std::move(item));
    }
    out["changes"] = std::move(changes);
    return out;
}

} // namespace engine
