/*
 * Checks configuration documents for the panel and the engine, and rewrites special rules into one
 * shape. Both validators run common_checks, which reports problems with people, rules and
 * extract_sticky and returns the rules whose type is allowed. The engine validator then checks
 * sticky_thread ttl_hours and checks special rules in detail through check_special.
 * normalise_special_rules rewrites each special rule in place so that route_mode, target,
 * target_group and special_only_members agree, and fill_engine_config_defaults adds dry_run and
 * master_control. Problems are collected as texts rather than thrown.
 */
#include "core/ConfigValidation.h"

#include "core/Config.h"
#include "core/Text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace core {

namespace {

// Only the panel list includes "category", so a configuration with a category rule passes the
// panel check but fails the engine check.
const std::vector<std::string> PANEL_RULE_TYPES = {"category",    "direct_override", "filter",
                                                   "round_robin", "special",         "sticky_thread"};
const std::vector<std::string> ENGINE_RULE_TYPES = {"direct_override", "filter", "round_robin", "special",
                                                    "sticky_thread"};

std::string idx_place(std::size_t idx)
{
    return "rules[" + std::to_string(idx) + "]";
}

// The rule's type as text, trimmed and lower-cased; a value of another kind is read in
// its JSON text form.
std::string cleaned_type(const Json& rule)
{
    const Json* type = find_key(rule, "type");
    if (!type) {
        return {};
    }
    if (type->is_string()) {
        return clean_key(type->get_ref<const std::string&>());
    }
    // A type that is not a string, such as 5, is read as its JSON text, so it is reported as
    // unsupported rather than as missing.
    return clean_key(dump_utf8(*type, -1));
}

std::string allowed_text(const std::vector<std::string>& allowed)
{
    std::string out = "[";
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        // Produces text such as ['filter', 'special'] for the problem message.
        out += "'" + allowed[i] + "'";
    }
    return out + "]";
}

bool is_nonblank_text(const Json* value)
{
    return value && value->is_string() && !is_blank(value->get_ref<const std::string&>());
}

// Checks shared by both validators. Returns the rules that passed the shape and type
// checks, with their index and cleaned type.
struct CheckedRule
{
    std::size_t idx;
    const Json* rule;
    std::string type;
};

std::vector<CheckedRule> common_checks(const Json& cfg, bool check_enabled, const std::vector<std::string>& allowed,
                                       std::vector<std::string>& problems)
{
    const Json* people = find_key(cfg, "people");
    // A missing, non-object or empty people section gives one problem, and the checks go on, so
    // every problem in the document is collected.
    if (!people || !people->is_object() || people->empty()) {
        problems.emplace_back("people must be a non-empty object");
    }
    const Json* rules = find_key(cfg, "rules");
    const bool rules_ok = rules && rules->is_array() && !rules->empty();
    if (!rules_ok) {
        problems.emplace_back("rules must be a non-empty list");
    }

    // extract_sticky is checked only when it is present and not null.
    if (const Json* es = find_key(cfg, "extract_sticky")) {
        if (!es->is_object()) {
            problems.emplace_back("extract_sticky must be an object if provided");
        } else {
            // The type of enabled is checked only by the panel validator.
            if (check_enabled) {
                const Json* enabled = find_key(*es, "enabled");
                if (enabled && !enabled->is_boolean()) {
                    problems.emplace_back("extract_sticky.enabled must be true/false");
                }
            }
            for (const char* k : {"only_if_sender_contains", "only_if_subject_contains", "ignore_domains"}) {
                const Json* list = find_key(*es, k);
                if (list && !list->is_array()) {
                    problems.emplace_back(std::string("extract_sticky.") + k + " must be a list if provided");
                }
            }
            // This uses find rather than find_key, so "regex": null is reported as a problem,
            // whereas a null value counts as absent for the other keys.
            const auto regex = es->find("regex");
            if (regex != es->end() && !is_nonblank_text(&*regex)) {
                problems.emplace_back("extract_sticky.regex must be a non-empty string if provided");
            }
        }
    }

    std::vector<CheckedRule> checked;
    // The "rules must be a non-empty list" problem is already recorded; without an array there are
    // no rules to check one by one.
    if (!rules || !rules->is_array()) {
        return checked;
    }
    for (std::size_t idx = 0; idx < rules->size(); ++idx) {
        const Json& rule = (*rules)[idx];
        // A failing rule gets only its first problem and is then skipped, while the rules after it
        // are still checked.
        if (!rule.is_object()) {
            problems.push_back(idx_place(idx) + " must be an object");
            continue;
        }
        const std::string type = cleaned_type(rule);
        if (type.empty()) {
            problems.push_back(idx_place(idx) + ".type is required");
            continue;
        }
        if (std::find(allowed.begin(), allowed.end(), type) == allowed.end()) {
            problems.push_back(idx_place(idx) + ".type '" + type + "' is not supported (allowed: "
                               + allowed_text(allowed) + ")");
            continue;
        }
        // rule points into cfg, so cfg must outlive the returned list.
        checked.push_back({idx, &rule, type});
    }
    return checked;
}

// A whole number, or a text of digits (blanks around allowed). Texts too long for a
// long long saturate, so that "a huge number" still reads as at least 1.
std::optional<long long> whole_number_or_digits(const Json& value)
{
    // true and false are rejected rather than read as 1 and 0.
    if (value.is_boolean()) {
        return std::nullopt;
    }
    if (value.is_number()) {
        // Values too large for long long saturate: an unsigned 18446744073709551615, or a whole
        // float above 9.2e18, gives the long long maximum.
        if (value.is_number_unsigned() && !as_whole_number(value)) {
            return std::numeric_limits<long long>::max();
        }
        if (value.is_number_float()) {
            const double d = value.get<double>();
            if (std::isfinite(d) && std::floor(d) == d && d > 9.2e18) {
                return std::numeric_limits<long long>::max();
            }
        }
        // Floats with a fraction and negative values beyond the range are left to as_whole_number,
        // which gives nullopt for them.
        return as_whole_number(value);
    }
    if (value.is_string()) {
        const std::string text = trim(value.get_ref<const std::string&>());
        if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        // Leading zeros are skipped, so "000123" gives 123, and a text of only zeros gives 0.
        const auto first = text.find_first_not_of('0');
        if (first == std::string::npos) {
            return 0;
        }
        // Eighteen significant digits always fit in a long long, whose maximum has 19 digits, so a
        // longer text such as "1234567890123456789" saturates to that maximum instead of risking
        // stoll's out-of-range throw.
        if (text.size() - first > 18) {
            return std::numeric_limits<long long>::max();
        }
        return std::stoll(text.substr(first));
    }
    return std::nullopt;
}

bool has_person(const Json& cfg, const std::string& id)
{
    const Json* people = find_key(cfg, "people");
    // contains() counts a person whose value is null, unlike find_key.
    return people && people->is_object() && people->contains(id);
}

void check_special(const Json& cfg, std::size_t idx, const Json& rule, std::vector<std::string>& problems)
{
    const std::string at = idx_place(idx);
    if (!is_nonblank_text(find_key(rule, "name"))) {
        problems.push_back(at + " special requires name (non-empty string)");
    }
    const Json* keywords = find_key(rule, "keywords");
    bool has_keyword = false;
    if (keywords && keywords->is_array()) {
        has_keyword = std::any_of(keywords->begin(), keywords->end(),
                                  [](const Json& k) { return is_nonblank_text(&k); });
    }
    if (!has_keyword) {
        problems.push_back(at + " special must include non-empty keywords (list of strings)");
    }

    // A missing route_mode is treated as "single", and one that is not a string fails.
    std::string mode = "single";
    bool mode_ok = true;
    if (const Json* m = find_key(rule, "route_mode")) {
        mode_ok = m->is_string();
        if (mode_ok) {
            mode = clean_key(m->get_ref<const std::string&>());
        }
    }
    if (!mode_ok || (mode != "single" && mode != "round_robin")) {
        problems.push_back(at + ".route_mode must be 'single' or 'round_robin'");
        // With an unusable route_mode, the target checks below are skipped for this rule.
        return;
    }

    static const Json empty_list = Json::array();
    const Json* group = find_key(rule, "target_group");
    if (group && !group->is_array()) {
        problems.push_back(at + ".target_group must be a list");
        // A list of the wrong type is reported once and then treated as empty, so the checks below
        // do not report it again.
        group = nullptr;
    }
    const Json* only = find_key(rule, "special_only_members");
    if (only && !only->is_array()) {
        problems.push_back(at + ".special_only_members must be a list");
        only = nullptr;
    }
    if (!group) {
        group = &empty_list;
    }
    if (!only) {
        only = &empty_list;
    }

    // The const operator[] is only used after contains(), because a missing key must not be read.
    // The value found may still be null, which is_nonblank_text rejects.
    const Json* target_value = rule.contains("target") ? &rule["target"] : nullptr;
    if (mode == "single") {
        std::string target;
        if (!is_nonblank_text(target_value)) {
            problems.push_back(at + ".target must be a non-empty string when route_mode='single'");
        } else {
            target = trim(target_value->get_ref<const std::string&>());
            // The target is trimmed before lookup, so " ann " matches the person "ann".
            if (!has_person(cfg, target)) {
                problems.push_back(at + ".target '" + target + "' not found in people");
            }
        }
        if (!group->empty()) {
            problems.push_back(at + ".target_group must be empty when route_mode='single'");
        }
        for (std::size_t j = 0; j < only->size(); ++j) {
            const Json& member = (*only)[j];
            const std::string place = at + ".special_only_members[" + std::to_string(j) + "]";
            if (!is_nonblank_text(&member)) {
                problems.push_back(place + " must be a non-empty string");
            } else if (trim(member.get_ref<const std::string&>()) != target) {
                problems.push_back(place + " must match target when route_mode='single'");
            }
        }
        return;
    }

    // round_robin accepts a target that is absent, null or exactly "", while " " is reported.
    if (target_value && !target_value->is_null()
        && !(target_value->is_string() && target_value->get_ref<const std::string&>().empty())) {
        problems.push_back(at + ".target must be empty when route_mode='round_robin'");
    }
    // Collects the trimmed valid ids of target_group for the membership check of
    // special_only_members below.
    std::set<std::string> members;
    if (group->empty()) {
        problems.push_back(at + ".target_group must be a non-empty list when route_mode='round_robin'");
    }
    for (std::size_t j = 0; j < group->size(); ++j) {
        const Json& member = (*group)[j];
        if (!is_nonblank_text(&member)) {
            problems.push_back(at + ".target_group[" + std::to_string(j) + "] must be a non-empty string");
            continue;
        }
        const std::string id = trim(member.get_ref<const std::string&>());
        members.insert(id);
        if (!has_person(cfg, id)) {
            problems.push_back(at + ".target_group '" + id + "' not found in people");
        }
    }
    for (std::size_t j = 0; j < only->size(); ++j) {
        const Json& member = (*only)[j];
        if (!is_nonblank_text(&member)) {
            problems.push_back(at + ".special_only_members[" + std::to_string(j) + "] must be a non-empty string");
            continue;
        }
        const std::string id = trim(member.get_ref<const std::string&>());
        if (!has_person(cfg, id)) {
            problems.push_back(at + ".special_only_members '" + id + "' not found in people");
        }
        // A member that is missing from people and also missing from target_group gets both
        // messages.
        if (members.count(id) == 0) {
            problems.push_back(at + ".special_only_members '" + id + "' must also be in target_group");
        }
    }
}

// String members of a list, trimmed, without empty ones and without repeats (first kept).
std::vector<std::string> clean_unique(const Json& list, const std::set<std::string>* only_in = nullptr)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    if (!list.is_array()) {
        return out;
    }
    for (const Json& item : list) {
        if (!item.is_string()) {
            continue;
        }
        std::string id = trim(item.get_ref<const std::string&>());
        // only_in keeps ids that are in the set: with a group of {"a","b"}, the list ["b","
        // b","c"] gives ["b"].
        if (id.empty() || seen.count(id) || (only_in && only_in->count(id) == 0)) {
            continue;
        }
        seen.insert(id);
        out.push_back(std::move(id));
    }
    return out;
}

Json to_json_list(const std::vector<std::string>& items)
{
    Json out = Json::array();
    for (const auto& item : items) {
        out.push_back(item);
    }
    return out;
}

void normalise_special_rule(Json& rule)
{
    std::string mode;
    if (const Json* m = find_key(rule, "route_mode"); m && m->is_string()) {
        mode = clean_key(m->get_ref<const std::string&>());
    }
    // A route_mode that is missing or unknown is derived: a non-empty target_group list gives
    // round_robin, otherwise single. Since the check command normalises first, check_special never
    // sees the unknown value.
    if (mode != "single" && mode != "round_robin") {
        const Json* group = find_key(rule, "target_group");
        mode = group && group->is_array() && !group->empty() ? "round_robin" : "single";
    }
    rule["route_mode"] = mode;

    // A missing or null target becomes "".
    if (!find_key(rule, "target")) {
        rule["target"] = "";
    }
    if (!rule.contains("target_group") || !rule["target_group"].is_array()) {
        rule["target_group"] = Json::array();
    }
    if (!rule.contains("special_only_members") || !rule["special_only_members"].is_array()) {
        Json derived = Json::array();
        // special_only_members is derived from exclude_from_main_rr only when the list is missing
        // or is not a list; an existing list is kept.
        if (read_flag(rule, "exclude_from_main_rr", false)) {
            const Json& target = rule["target"];
            // In single mode only a truthy (non-empty) target is copied, and in round_robin mode
            // the whole target_group is copied.
            if (mode == "single" && truthy(target)) {
                derived.push_back(target);
            } else if (mode == "round_robin") {
                derived = rule["target_group"];
            }
        }
        rule["special_only_members"] = derived;
    }

    // In single mode target_group is cleared, and special_only_members shrinks to the trimmed
    // target when the target was listed; otherwise it becomes empty.
    if (mode == "single") {
        rule["target_group"] = Json::array();
        const Json& target = rule["target"];
        const std::string wanted = target.is_string() ? trim(target.get_ref<const std::string&>()) : std::string();
        bool listed = false;
        if (!wanted.empty()) {
            for (const Json& member : rule["special_only_members"]) {
                if (member.is_string() && trim(member.get_ref<const std::string&>()) == wanted) {
                    listed = true;
                    break;
                }
            }
        }
        rule["special_only_members"] = listed ? Json::array({wanted}) : Json::array();
        return;
    }

    // In round_robin mode: target_group [" a","a","b"] with special_only_members ["b","c"] becomes
    // group ["a","b"] and members ["b"]. Both are derived from the cleaned group before
    // target_group is overwritten.
    rule["target"] = "";
    const std::vector<std::string> group = clean_unique(rule["target_group"]);
    const std::set<std::string> in_group(group.begin(), group.end());
    rule["special_only_members"] = to_json_list(clean_unique(rule["special_only_members"], &in_group));
    rule["target_group"] = to_json_list(group);
}

} // namespace

std::vector<std::string> validate_config_for_panel(const Json& cfg)
{
    std::vector<std::string> problems;
    // The checked rules are discarded, because the panel does not check special or sticky_thread
    // details.
    common_checks(cfg, true, PANEL_RULE_TYPES, problems);
    return problems;
}

std::vector<std::string> validate_config_for_engine(const Json& cfg)
{
    std::vector<std::string> problems;
    for (const CheckedRule& checked : common_checks(cfg, false, ENGINE_RULE_TYPES, problems)) {
        if (checked.type == "sticky_thread") {
            // ttl_hours is optional: 24 and "24" pass, while 0, "1.5" and -3 fail.
            if (const Json* ttl = find_key(*checked.rule, "ttl_hours")) {
                const auto hours = whole_number_or_digits(*ttl);
                if (!hours || *hours < 1) {
                    problems.push_back(idx_place(checked.idx) + ".ttl_hours must be an int >= 1 if provided");
                }
            }
        } else if (checked.type == "special") {
            check_special(cfg, checked.idx, *checked.rule, problems);
        }
    }
    return problems;
}

void normalise_special_rules(Json& cfg)
{
    if (!cfg.is_object()) {
        return;
    }
    const auto rules = cfg.find("rules");
    if (rules == cfg.end() || !rules->is_array()) {
        return;
    }
    for (Json& rule : *rules) {
        // Only a type whose text is exactly "special" is normalised; any other spelling is left as
        // it is.
        if (rule.is_object() && read_text(rule, "type") == "special") {
            normalise_special_rule(rule);
        }
    }
}

void fill_engine_config_defaults(Json& cfg)
{
    if (!cfg.is_object()) {
        return;
    }
    if (!find_key(cfg, "dry_run")) {
        // dry_run is added only when absent or null, and a non-boolean value already present is
        // kept for the caller to reject.
        cfg["dry_run"] = false;
    }
    const Json defaults = {{"enabled", true},
                           {"days", {"mon", "tue", "wed", "thu", "fri"}},
                           {"start", "00:00"},
                           {"end", "23:59"}};
    // A master_control that is missing or not an object is replaced whole by the defaults.
    // Otherwise only missing keys are added, and existing keys, even null ones, are kept.
    auto mc = cfg.find("master_control");
    if (mc == cfg.end() || !mc->is_object()) {
        cfg["master_control"] = defaults;
        return;
    }
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        if (!mc->contains(it.key())) {
            (*mc)[it.key()] = it.value();
        }
    }
}

std::optional<long long> as_whole_number_or_digits(const Json& value)
{
    // Gives callers outside this file the same reader the ttl_hours check uses; the check command
    // uses it for passes and sleep_seconds.
    return whole_number_or_digits(value);
}

} // namespace core
