/*
 * Decides the assignee for one message. The constructor indexes people and object rules from the
 * configuration in their stored order. It registers one keyword list per filter or special rule
 * with the KeywordMatcher and builds the matcher once. process() first applies the schedule hold.
 * It then runs the steps in a fixed sequence over a Call that bundles the message, the mutable
 * state, one local time and epoch, and lazily cached keyword scans. That sequence is: message
 * facts, availability lists, the sticky-record lookup, copied members, return-to-rotation,
 * filters, then direct members, special rules and sticky records in a configuration-chosen order,
 * and finally general round robin. Each step yields an optional decision, the first one produced
 * is returned, and the steps write the rotation pointer and sticky records into the caller's
 * state.
 */
#include "core/RoutingEngine.h"
#include "core/RoutingEngineParts.h"

#include "core/Config.h"
#include "core/KeywordMatcher.h"
#include "core/RegexPattern.h"
#include "core/Text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace core {

using namespace routing_parts;

// --- the engine -------------------------------------------------------------------------

RoutingEngine::RoutingEngine(const Json& config, const Clock& clock)
    : config_(config)
    , clock_(clock)
    , matcher_(std::make_unique<KeywordMatcher>())
{
    // people_ keeps the configuration's order and points into config_. A non-object entry is kept
    // with a null pointer, so its id still counts as configured but has no fields.
    if (const Json* people = find_key(config_, "people"); people && people->is_object()) {
        for (auto it = people->begin(); it != people->end(); ++it) {
            people_.emplace_back(it.key(), it->is_object() ? &*it : nullptr);
        }
    }
    if (const Json* rules = find_key(config_, "rules"); rules && rules->is_array()) {
        for (const auto& rule : *rules) {
            if (rule.is_object()) {
                rules_.push_back(&rule);
            }
        }
    }
    // rule_types_ and keyword_lists_ stay index-aligned with rules_. A rule with no usable list
    // gets -1.
    for (const Json* rule : rules_) {
        const std::string type = rule_type(*rule);
        rule_types_.push_back(type);
        const Json* list = nullptr;
        if (type == "filter") {
            list = find_key(*rule, "phrases");
            if (!list || !truthy(*list)) {
                list = find_key(*rule, "keywords");
            }
        } else if (type == "special") {
            list = find_key(*rule, "keywords");
        }
        // For filters, a falsy or absent "phrases" falls back to "keywords". An empty or non-array
        // list registers nothing.
        if (list && list->is_array() && !list->empty()) {
            keyword_lists_.push_back(static_cast<long long>(matcher_->add_list(*list)));
        } else {
            keyword_lists_.push_back(-1);
        }
    }
    // Built once after every list is added, so the matcher's lists are fixed for the engine's
    // lifetime.
    matcher_->build();
}

// Works from the raw configuration without the matcher. It finds the first enabled filter whose
// name (defaulting to JUNK) equals `name` and returns the phrase _matched_keyword finds in the
// message's filter text, or "" when none matches.
std::string matched_filter_phrase(const Json& config, const Json& message, std::string_view name)
{
    const Json* rules = find_key(config, "rules");
    if (!rules || !rules->is_array()) {
        return {};
    }
    for (const auto& rule : *rules) {
        if (!rule.is_object() || rule_type(rule) != "filter" || !rule_enabled(rule)) {
            continue;
        }
        std::string rule_name = trim(read_text(rule, "name"));
        // For example, a filter with a blank name matches the argument "JUNK".
        if ((rule_name.empty() ? std::string("JUNK") : rule_name) != name) {
            continue;
        }
        const Json* list = find_key(rule, "phrases");
        if (!list || !truthy(*list)) {
            list = find_key(rule, "keywords");
        }
        if (list && list->is_array()) {
            std::string phrase = _matched_keyword(Json(join_texts(message, false)), *list);
            if (!phrase.empty()) {
                return phrase;
            }
        }
    }
    return {};
}

RoutingEngine::~RoutingEngine() = default;
RoutingEngine::RoutingEngine(RoutingEngine&&) noexcept = default;

const Json* RoutingEngine::_person(const std::string& id) const
{
    // Linear search in configuration order, so with repeated ids the first entry wins. The result
    // is null both for unknown ids and for non-object entries.
    for (const auto& [key, person] : people_) {
        if (key == id) {
            return person;
        }
    }
    return nullptr;
}

bool RoutingEngine::_is_configured(const std::string& id) const
{
    // Unlike _person, this is true for non-object entries too.
    return std::any_of(people_.begin(), people_.end(), [&](const auto& p) { return p.first == id; });
}

std::string RoutingEngine::_display_name(const std::string& id) const
{
    const Json* person = _person(id);
    return person ? person_name(id, *person) : id;
}

// --- decision builders ------------------------------------------------------------------------

std::string RoutingEngine::_prefix_for_people(const std::vector<std::string>& ids) const
{
    return _prefix_for_people(ids, clock_.now_local());
}

std::string RoutingEngine::_prefix_for_people(const std::vector<std::string>& ids, const LocalTime& now) const
{
    static const Json empty = Json::object();
    std::string parts;
    for (const std::string& id : ids) {
        const Json* person = _person(id);
        const std::string availability = _effective_availability(person ? *person : empty, now);
        // Only people who are active or available at `now` appear in the prefix. The others are
        // skipped silently.
        if (availability != "active" && availability != "available") {
            continue;
        }
        if (!parts.empty()) {
            parts += " + ";
        }
        const std::string dot = person ? trim(person_dot(*person)) : std::string();
        if (!dot.empty()) {
            parts += dot + " ";
        }
        parts += _display_name(id);
    }
    // For two shown people without dots the result is "[A + B] "; when nobody qualifies it is "".
    return parts.empty() ? std::string() : "[" + parts + "] ";
}

Json RoutingEngine::_decision(Call& call, const std::string& id, const std::string& reason,
                              const Json* forward_override, const std::string& special_rule,
                              const std::string& special_keyword) const
{
    Json d = Json::object();
    d["assignee"] = _display_name(id);
    d["reason"] = reason;
    // An explicit override replaces the person's email entirely. Otherwise forward_to is the
    // trimmed email, or null when that is blank.
    if (forward_override) {
        d["forward_to"] = *forward_override;
    } else {
        const Json* person = _person(id);
        const std::string email = person ? trim(read_text(*person, "email")) : std::string();
        d["forward_to"] = email.empty() ? Json(nullptr) : Json(email);
    }
    d["categories"] = Json::array();
    d["prefix"] = _prefix_for_people({id}, call.local);
    d["move_to_allocated"] = true;
    if (!special_rule.empty()) {
        d["special_rule"] = special_rule;
    }
    if (!special_keyword.empty()) {
        d["special_keyword"] = special_keyword;
    }
    // The skipped-inactive flag is copied into this decision and then cleared, so it is reported
    // on at most one decision per call.
    if (const Json* flag = find_key(call.state, "_sticky_skipped_inactive"); flag && truthy(*flag)) {
        d["sticky_skipped_inactive"] = true;
        call.state["_sticky_skipped_inactive"] = false;
    }
    return d;
}

void RoutingEngine::_rotate(Call& call, const std::vector<std::string>& pool, std::string& assignee) const
{
    long long p = 0;
    // An absent ptr starts at 0, while a present but non-whole value throws instead of being
    // guessed.
    if (const Json* ptr = find_key(call.state, "ptr")) {
        const auto whole = as_whole_number(*ptr);
        if (!whole) {
            throw RoutingError("The routing state's ptr is not a whole number");
        }
        p = *whole;
    }
    const auto n = static_cast<long long>(pool.size());
    // Callers only pass non-empty pools. For example, ptr 4 with 3 people picks index 1 and stores
    // ptr 2, naming pool[2] as the next general assignee.
    const long long index = non_negative_mod(p, n);
    assignee = pool[static_cast<std::size_t>(index)];
    const long long next = (index + 1) % n;
    call.state["ptr"] = next;
    call.state["rr_next_general"] = pool[static_cast<std::size_t>(next)];
}

// --- pipeline steps ---------------------------------------------------------------------------

std::string RoutingEngine::_matched_rule_keyword(Call& call, std::size_t rule_pos, bool filter_text) const
{
    // -1 means the rule has no list, so it can never match.
    const long long list = keyword_lists_[rule_pos];
    if (list < 0) {
        return {};
    }
    auto& hits = filter_text ? call.filter_hits : call.special_hits;
    // Filter text and special text are each scanned at most once per Call, however many rules
    // consult them.
    if (!hits) {
        hits = matcher_->scan(join_texts(call.message, !filter_text));
    }
    return matcher_->first_match(static_cast<std::size_t>(list), *hits);
}

std::optional<Json> RoutingEngine::_return_to_rotation(Call& call) const
{
    // Only a validated return request is handled. Anything else lets the pipeline continue.
    const Json* ret = find_key(call.message, "return_rotation");
    if (!ret || !ret->is_object() || !read_flag(*ret, "validated", false)) {
        return std::nullopt;
    }
    const std::string returned_by = trim(read_text(*ret, "returned_by"));
    // The returning person and special-only members are left out of the pool, so the message
    // cannot go back to whoever returned it.
    std::vector<std::string> pool;
    for (const std::string& id : call.active) {
        if (!contains(call.special_only, id) && id != returned_by) {
            pool.push_back(id);
        }
    }
    const Json* cc = find_key(*ret, "original_cc");
    const Json original_cc = cc && cc->is_array() ? *cc : Json::array();
    // With nobody left, the request's fields are echoed in a hold decision, and the next general
    // name is cleared.
    if (pool.empty()) {
        call.state["rr_next_general"] = "";
        Json d = hold("RETURN_TO_ROTATION_NO_USERS");
        d["return_to_rotation"] = true;
        d["returned_by"] = returned_by;
        d["returned_by_email"] = read_text(*ret, "returned_by_email");
        d["original_assignee"] = read_text(*ret, "original_assignee");
        d["special_rule"] = read_text(*ret, "special_rule");
        d["special_keyword"] = read_text(*ret, "special_keyword");
        d["rotate_token"] = read_text(*ret, "token");
        d["original_reply_target"] = read_text(*ret, "original_reply_target");
        d["original_cc"] = original_cc;
        return d;
    }
    std::string assignee;
    _rotate(call, pool, assignee);
    const std::string conversation = trim(read_text(*ret, "original_conversation_id"));
    const std::string original_sender = clean_key(read_text(*ret, "original_sender"));
    // The thread and sender sticky records are rewritten to the new assignee, so follow-ups track
    // the reassignment. put_record receives each record's current position in the store.
    if (!conversation.empty()) {
        long long pos = position_of(call.sticky(), "thread:" + conversation);
        put_record(call.sticky(), "thread:" + conversation, pos, assignee, call.epoch);
    }
    if (!original_sender.empty()) {
        long long pos = position_of(call.sticky(), "sender:" + original_sender);
        put_record(call.sticky(), "sender:" + original_sender, pos, assignee, call.epoch);
    }
    Json d = _decision(call, assignee, "RETURN_TO_ROTATION");
    d["return_to_rotation"] = true;
    d["returned_by"] = returned_by;
    d["returned_by_email"] = read_text(*ret, "returned_by_email");
    d["original_assignee"] = read_text(*ret, "original_assignee");
    d["original_reason"] = read_text(*ret, "original_reason");
    // The sender is shown lowercased here, while the sticky key uses clean_key.
    d["original_sender"] = to_lower(read_text(*ret, "original_sender"));
    d["original_conversation_id"] = read_text(*ret, "original_conversation_id");
    d["original_subject"] = read_text(*ret, "original_subject");
    d["special_rule"] = read_text(*ret, "special_rule");
    d["special_keyword"] = read_text(*ret, "special_keyword");
    d["rotate_token"] = read_text(*ret, "token");
    d["original_reply_target"] = read_text(*ret, "original_reply_target");
    d["original_cc"] = original_cc;
    return d;
}

std::optional<Json> RoutingEngine::_filters(Call& call) const
{
    // Enabled filters are tried in configuration order, and the first whose list matches decides.
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const Json& rule = *rules_[i];
        if (rule_types_[i] != "filter" || !rule_enabled(rule)) {
            continue;
        }
        if (_matched_rule_keyword(call, i, true).empty()) {
            continue;
        }
        std::string name = trim(read_text(rule, "name"));
        if (name.empty()) {
            name = "JUNK";
        }
        std::string prefix;
        // A prefix is set only when colour coding is on, with "[JUNK] " as the default text.
        if (ConfigView(config_).colour_code_original()) {
            prefix = trim(read_text(rule, "prefix"));
            if (prefix.empty()) {
                prefix = "[JUNK] ";
            }
        }
        Json forward = nullptr;
        // forward_to may be a list or a single string. Blank entries are dropped, and if nothing
        // remains forward_to is null.
        if (const Json* to = find_key(rule, "forward_to")) {
            if (to->is_array()) {
                Json list = Json::array();
                for (const auto& item : *to) {
                    if (item.is_string()) {
                        if (auto a = trim(item.get_ref<const std::string&>()); !a.empty()) {
                            list.push_back(std::move(a));
                        }
                    }
                }
                if (!list.empty()) {
                    forward = std::move(list);
                }
            } else if (to->is_string()) {
                if (auto a = trim(to->get_ref<const std::string&>()); !a.empty()) {
                    forward = Json::array({a});
                }
            }
        }
        Json d = Json::object();
        d["assignee"] = nullptr;
        d["reason"] = "FILTER:" + name;
        d["forward_to"] = std::move(forward);
        d["categories"] = Json::array();
        d["prefix"] = prefix;
        // Filtered mail gets no assignee and is not moved to the allocated folder.
        d["move_to_allocated"] = false;
        return d;
    }
    return std::nullopt;
}

Json RoutingEngine::_general_rotation(Call& call) const
{
    // The general pool is active people minus special-only members, in configuration order.
    std::vector<std::string> pool;
    for (const std::string& id : call.active) {
        if (!contains(call.special_only, id)) {
            pool.push_back(id);
        }
    }
    // The skipped-inactive flag is read and then reset here, so the hold decision still reports
    // it.
    if (pool.empty()) {
        call.state["rr_next_general"] = "";
        const Json* flag = find_key(call.state, "_sticky_skipped_inactive");
        const bool skipped = flag && truthy(*flag);
        call.state["_sticky_skipped_inactive"] = false;
        Json d = hold("NO_GENERAL_RR_USERS");
        d["sticky_skipped_inactive"] = skipped;
        return d;
    }
    std::string assignee;
    // Ownership is recorded only after _rotate picks the assignee and before the decision is
    // built.
    _rotate(call, pool, assignee);
    _record_ownership(call, assignee);
    return _decision(call, assignee, "RR");
}

void RoutingEngine::_prepare_message_facts(Call& call) const
{
    call.subject = read_text(call.message, "subject");
    call.conv_id = trim(read_text(call.message, "conversationId"));
    // Without a "from" field, sender keeps its default value.
    if (const Json* from = find_key(call.message, "from")) {
        call.sender = address_of(*from);
    }
}

// --- process ----------------------------------------------------------------------------------

Json RoutingEngine::process(const Json& message, Json& state)
{
    if (!message.is_object()) {
        throw RoutingError("The message is not a JSON object");
    }
    // A null state is replaced by an empty object before any check, so the caller always gets an
    // object back.
    if (state.is_null()) {
        state = Json::object();
    }
    if (!state.is_object()) {
        throw RoutingError("The routing state is not a JSON object");
    }
    try {
        Call call(message, state, clock_.now_local(), clock_.now_epoch());
        // The schedule hold returns before any other state change, so during closed hours the
        // state comes back as it was (apart from null becoming {}).
        if (auto reason = _schedule_hold(call.local)) {
            return hold(*reason);
        }

        // Preparation.
        _prepare_message_facts(call);
        // Both lists use call.local, so every step judges availability at the same moment.
        call.active = _people_with("active", call.local);
        call.available = _people_with("available", call.local);
        // A non-object sticky store is replaced by an empty one before lookups and writes.
        if (const Json* sticky = find_key(state, "sticky"); !sticky || !sticky->is_object()) {
            state["sticky"] = Json::object();
        }
        // Cleared on every call, so the flag only reflects what later steps in this call set.
        state["_sticky_skipped_inactive"] = false;

        _find_sticky_keys(call);
        // thread_pos and sender_pos become the indices, in the store's iteration order, of the
        // first keys that same_key accepts. Because of the else-if, a single entry can fill only
        // one of the two positions.
        if (!call.thread_key.empty() || !call.sender_key.empty()) {
            // One pass over the store finds both records.
            const auto& object = call.sticky().get_ref<const Json::object_t&>();
            const std::size_t count = object.size();
            for (std::size_t i = 0; i < count; ++i) {
                // Keys live on the heap; fetch a few entries ahead so the scan is not bound by
                // one cache miss per record.
                if (i + 8 < count) {
                    // A GCC/Clang hint that reads eight entries ahead, with no effect on results.
                    __builtin_prefetch((object.begin() + static_cast<std::ptrdiff_t>(i + 8))->first.data());
                }
                const std::string& key = (object.begin() + static_cast<std::ptrdiff_t>(i))->first;
                if (call.thread_pos < 0 && same_key(key, call.thread_key)) {
                    call.thread_pos = static_cast<long long>(i);
                } else if (call.sender_pos < 0 && same_key(key, call.sender_key)) {
                    call.sender_pos = static_cast<long long>(i);
                }
            }
        }

        // Copied team members.
        const std::vector<std::string> recipients = message_recipients(message);
        // A member counts as copied when their person_email appears among the message's
        // recipients. Null entries are skipped.
        for (const auto& [id, person] : people_) {
            if (!person) {
                continue;
            }
            const std::string email = person_email(*person);
            if (!email.empty() && contains(recipients, email)) {
                call.copied.push_back(id);
            }
        }
        // The pipeline continues when only available people exist. It stops only when both lists
        // are empty.
        if (call.active.empty() && call.available.empty()) {
            return hold("NO_EFFECTIVE_ACTIVE_USERS");
        }

        // Collects active members named by enabled special rules, each id once. These people are
        // left out of the general and return-to-rotation pools.
        for (std::size_t i = 0; i < rules_.size(); ++i) {
            if (rule_types_[i] != "special" || !rule_enabled(*rules_[i])) {
                continue;
            }
            for (const std::string& id : read_string_list(*rules_[i], "special_only_members")) {
                if (contains(call.active, id) && !contains(call.special_only, id)) {
                    call.special_only.push_back(id);
                }
            }
        }

        const ConfigView options(config_);
        const bool prefer_cc = options.prefer_cc_over_sticky();
        const bool special_first = options.special_overrides_sticky();

        if (auto d = _return_to_rotation(call)) {
            return *d;
        }
        if (auto d = _filters(call)) {
            return *d;
        }
        // With prefer_cc, direct members are tried before sticky and special. Without it they are
        // tried after both. special_first decides whether special or sticky goes first.
        if (prefer_cc) {
            if (auto d = _handle_direct_members(call)) {
                return *d;
            }
        }
        if (special_first) {
            if (auto d = _special_step(call)) {
                return *d;
            }
            if (auto d = _sticky_step(call)) {
                return *d;
            }
        } else {
            if (auto d = _sticky_step(call)) {
                return *d;
            }
            if (auto d = _special_step(call)) {
                return *d;
            }
        }
        if (!prefer_cc) {
            if (auto d = _handle_direct_members(call)) {
                return *d;
            }
        }
        return _general_rotation(call);
    } catch (const RoutingError&) {
        throw;
    } catch (const std::exception& e) {
        throw RoutingError(std::string("Routing failed: ") + e.what());
    }
}

} // namespace core
