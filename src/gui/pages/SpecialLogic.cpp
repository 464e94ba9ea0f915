/*
 * Reads and edits the entries of a config's rules array whose type is "special", addressing each
 * by its position among only those entries. Every lookup recomputes the positions from the current
 * config, so an index held across edits points at whatever rule now has that rank. Read helpers
 * resolve a rule's route mode, title and id lists. _patch_special_index writes a patch onto one
 * rule: it first pins route_mode to what the page shows, then makes people newly listed as
 * special-only available and inactive. The builders return whole rules or mode-change patches from
 * a rule as stored, dropping ids that are not keys of the people object.
 */
#include "gui/pages/SpecialLogic.h"

#include "core/Config.h"
#include "core/Text.h"

#include <algorithm>

namespace gui::special {

namespace {

// Exact, case-sensitive match: a type of "Special" or " special" is not counted.
bool is_special(const core::Json& rule)
{
    return rule.is_object() && rule.contains("type") && rule["type"].is_string() &&
           rule["type"].get<std::string>() == "special";
}

// An empty id is never a person, even if people happened to have an empty key.
bool has_person(const core::Json& people, const std::string& id)
{
    return !id.empty() && people.is_object() && people.contains(id);
}

// Linear search, used both to test membership and to drop duplicates while keeping first-seen
// order.
bool contains(const std::vector<std::string>& list, const std::string& id)
{
    return std::find(list.begin(), list.end(), id) != list.end();
}

core::Json to_json(const std::vector<std::string>& ids)
{
    core::Json out = core::Json::array();
    for (const auto& id : ids) {
        out.push_back(id);
    }
    return out;
}

} // namespace

// Indexes into rules, not special indexes; a missing or non-array rules gives an empty list.
std::vector<std::size_t> _special_positions(const core::Json& cfg)
{
    std::vector<std::size_t> out;
    const core::Json* rules = core::find_key(cfg, "rules");
    if (rules && rules->is_array()) {
        for (std::size_t i = 0; i < rules->size(); ++i) {
            if (is_special((*rules)[i])) {
                out.push_back(i);
            }
        }
    }
    return out;
}

// Example: rules [general, special, general, special] give positions {1, 3}, so special index 1
// returns &rules[3] and index 2 or -1 returns null. rules must exist when positions is non-empty,
// so the const lookup finds it.
const core::Json* _special_rule(const core::Json& cfg, int special_index)
{
    const auto positions = _special_positions(cfg);
    if (special_index < 0 || static_cast<std::size_t>(special_index) >= positions.size()) {
        return nullptr;
    }
    return &cfg["rules"][positions[static_cast<std::size_t>(special_index)]];
}

// The stored text is trimmed and lowercased, so " Round_Robin " counts as round_robin. An unknown
// value such as "weighted" falls back to the group test: with target_group ["a"] it shows as
// round_robin, and with [] it shows as single.
std::string _route_mode_for_rule(const core::Json& rule)
{
    const std::string mode = core::to_lower(core::trim(core::read_text(rule, "route_mode")));
    if (mode == "single" || mode == "round_robin") {
        return mode;
    }
    const core::Json* group = core::find_key(rule, "target_group");
    return group && group->is_array() && !group->empty() ? "round_robin" : "single";
}

// There is no fallback here: a non-string route_mode or an unknown string is invalid, while "
// SINGLE " passes after trimming and lowercasing.
bool _has_valid_route_mode(const core::Json& rule)
{
    const core::Json* value = core::find_key(rule, "route_mode");
    if (!value) {
        return true;
    }
    if (!value->is_string()) {
        return false;
    }
    const std::string mode = core::to_lower(core::trim(value->get<std::string>()));
    return mode == "single" || mode == "round_robin";
}

std::vector<std::string> _id_list(const core::Json& rule, const char* key)
{
    return core::read_string_list(rule, key);
}

void _patch_special_index(core::Json& cfg, int special_index, const core::Json& patch)
{
    const auto positions = _special_positions(cfg);
    if (special_index < 0 || static_cast<std::size_t>(special_index) >= positions.size()) {
        return;
    }
    core::Json& rule = cfg["rules"][positions[static_cast<std::size_t>(special_index)]];
    // Taken before the patch, so only ids the patch adds are treated as newly special-only below.
    const auto before = _id_list(rule, "special_only_members");
    // What is saved must route the way the page shows it: an absent route_mode is read as
    // "single" by routing even when the rule has a group, and an unknown one disables the rule.
    const core::Json* stored_mode = core::find_key(rule, "route_mode");
    const std::string shown_mode = _route_mode_for_rule(rule);
    // Three cases. An invalid stored mode is replaced by the shown one. An absent mode shown as
    // round_robin (non-empty group) is written out. An absent mode shown as single stays absent,
    // since that already routes as single.
    if (!_has_valid_route_mode(rule) || (!stored_mode && shown_mode != "single")) {
        rule["route_mode"] = shown_mode;
    }
    // Each patch key replaces the whole stored value, without merging arrays. A route_mode in the
    // patch overrides the one pinned above.
    for (const auto& [key, value] : patch.items()) {
        rule[key] = value;
    }
    const auto after = _id_list(rule, "special_only_members");
    // The patch is kept even when there is no people object; only the availability step is
    // skipped.
    if (!cfg.contains("people") || !cfg["people"].is_object()) {
        return;
    }
    core::Json& people = cfg["people"];
    for (const auto& id : after) {
        // Example: before [a], after [a, b] changes only b; a keeps whatever availability and
        // active it had. Ids that are not object entries in people are skipped.
        if (!contains(before, id) && people.contains(id) && people[id].is_object()) {
            people[id]["availability"] = "available";
            people[id]["active"] = false;
        }
    }
}

// Empty when the patch does not touch special_only_members. The result is deduplicated and keeps
// only ids that are keys of people, so it can be shorter than what _patch_special_index would
// actually change.
std::vector<std::string> _newly_special_only(const core::Json& cfg, const core::Json& rule, const core::Json& patch)
{
    const core::Json* members = core::find_key(patch, "special_only_members");
    if (!members) {
        return {};
    }
    const core::Json* people = core::find_key(cfg, "people");
    const auto before = _id_list(rule, "special_only_members");
    std::vector<std::string> out;
    for (const auto& id : _id_list(patch, "special_only_members")) {
        if (!contains(before, id) && !contains(out, id) && people && has_person(*people, id)) {
            out.push_back(id);
        }
    }
    return out;
}

// Empty when the index names no rule or people is missing or not an object.
std::vector<std::string> _stranded_without_rule(const core::Json& cfg, int special_index)
{
    const core::Json* rule = _special_rule(cfg, special_index);
    const core::Json* people = core::find_key(cfg, "people");
    if (!rule || !people || !people->is_object()) {
        return {};
    }
    // Who another enabled rule routes to, read as routing reads the rule.
    std::vector<std::string> reached;
    const auto positions = _special_positions(cfg);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const core::Json& other = cfg["rules"][positions[i]];
        const auto keywords = core::read_string_list(other, "keywords");
        const bool has_keyword = std::any_of(keywords.begin(), keywords.end(),
                                             [](const std::string& k) { return !core::trim(k).empty(); });
        // Skipped: this rule itself, rules switched off (enabled counts as true when absent),
        // rules with no non-blank keyword, and rules whose stored route_mode is invalid.
        if (static_cast<int>(i) == special_index || !core::read_flag(other, "enabled", true) || !has_keyword ||
            !_has_valid_route_mode(other)) {
            continue;
        }
        // Read straight from route_mode with no group fallback: an absent mode takes the single
        // branch even if target_group is set, so such a rule reaches only its target.
        const std::string mode = core::to_lower(core::trim(core::read_text(other, "route_mode")));
        if (mode == "round_robin") {
            for (const auto& id : _id_list(other, "target_group")) {
                reached.push_back(core::trim(id));
            }
        } else {
            reached.push_back(core::trim(core::read_text(other, "target")));
        }
    }
    std::vector<std::string> out;
    // Each special-only member of this rule that is an object in people and is reached by no other
    // rule is kept once.
    for (const auto& id : _id_list(*rule, "special_only_members")) {
        const core::Json* person = core::find_key(*people, id);
        if (!person || !person->is_object() || contains(reached, id) || contains(out, id)) {
            continue;
        }
        // As routing reads it: an "available" person is not in general round robin.
        const std::string availability = core::clean_key(core::read_text(*person, "availability"));
        if (availability == "available") {
            out.push_back(id);
        }
    }
    return out;
}

QString _rule_title(const core::Json& rule)
{
    const QString name = QString::fromStdString(core::read_text(rule, "name")).trimmed();
    // QString trimming applies here, so a name of only spaces also becomes "Untitled Rule".
    return name.isEmpty() ? QStringLiteral("Untitled Rule") : name;
}

// Example: index 0, name " Legal ", no enabled key, no route_mode and target_group ["a"] gives "1.
// Legal | On | Special Round Robin".
QString _summary_for_rule(const core::Json& rule, int special_index)
{
    const bool enabled = core::read_flag(rule, "enabled", true);
    const bool single = _route_mode_for_rule(rule) == "single";
    return QStringLiteral("%1. %2 | %3 | %4")
        .arg(special_index + 1)
        .arg(_rule_title(rule), enabled ? QStringLiteral("On") : QStringLiteral("Off"),
             single ? QStringLiteral("Single person") : QStringLiteral("Special Round Robin"));
}

core::Json _new_special_rule(const core::Json& cfg)
{
    std::string first;
    const core::Json* people = core::find_key(cfg, "people");
    if (people && people->is_object() && !people->empty()) {
        // The first key in people's iteration order becomes the target; an empty or missing people
        // object leaves the target empty.
        first = people->begin().key();
    }
    // It starts switched off with no keywords, so it routes nothing until edited.
    return core::Json{{"type", "special"},
                      {"name", "New Special rule"},
                      {"enabled", false},
                      {"keywords", core::Json::array()},
                      {"route_mode", "single"},
                      {"target", first},
                      {"target_group", core::Json::array()},
                      {"special_only_members", core::Json::array()}};
}

core::Json _duplicate_rule_of(const core::Json& rule, const core::Json& people)
{
    // Every other key, such as keywords and route_mode, is copied unchanged.
    core::Json copy = rule;
    const std::string target = core::read_text(rule, "target");
    const std::string new_target = has_person(people, target) ? target : std::string();
    std::vector<std::string> group;
    for (const auto& id : _id_list(rule, "target_group")) {
        if (has_person(people, id)) {
            group.push_back(id);
        }
    }
    std::vector<std::string> only;
    for (const auto& id : _id_list(rule, "special_only_members")) {
        // Special-only entries survive only if they are in the filtered group or are the kept
        // target. Example: target "x" no longer in people, group ["a", "z"] with z gone, only
        // ["a", "x"] give target "", group ["a"], only ["a"].
        if (contains(group, id) || (!new_target.empty() && id == new_target)) {
            only.push_back(id);
        }
    }
    copy["target"] = new_target;
    copy["target_group"] = to_json(group);
    copy["special_only_members"] = to_json(only);
    const core::Json* name = core::find_key(rule, "name");
    // A missing or non-string name gives "Rule Copy".
    const std::string old_name = name && name->is_string() ? name->get<std::string>() : std::string("Rule");
    copy["name"] = old_name + " Copy";
    // A copy routes nothing until the user has made it different and switches it on.
    copy["enabled"] = false;
    return copy;
}

core::Json _patch_to_single(const core::Json& rule, const core::Json& people)
{
    // The target is trimmed and kept only if it is still a person. Every other special-only entry
    // is dropped, and the target stays special-only only if it already was. Example: target "b",
    // only ["b", "c"] give target "b", only ["b"].
    const std::string stored = core::trim(core::read_text(rule, "target"));
    const std::string target = has_person(people, stored) ? stored : std::string();
    const bool was_only = !target.empty() && contains(_id_list(rule, "special_only_members"), target);
    return core::Json{{"route_mode", "single"},
                      {"target", target},
                      {"target_group", core::Json::array()},
                      {"special_only_members", was_only ? core::Json::array({target}) : core::Json::array()}};
}

core::Json _patch_to_round_robin(const core::Json& rule, const core::Json& people)
{
    std::vector<std::string> group;
    for (const auto& id : _id_list(rule, "target_group")) {
        if (has_person(people, id)) {
            group.push_back(id);
        }
    }
    const std::string target = core::read_text(rule, "target");
    // When no listed group member remains, the former single target seeds the group. Example:
    // target "b", empty group, only ["b"] give group ["b"], only ["b"], target "".
    if (group.empty() && has_person(people, target)) {
        group.push_back(target);
    }
    std::vector<std::string> only;
    for (const auto& id : _id_list(rule, "special_only_members")) {
        if (contains(group, id)) {
            only.push_back(id);
        }
    }
    return core::Json{{"route_mode", "round_robin"},
                      {"target", ""},
                      {"target_group", to_json(group)},
                      {"special_only_members", to_json(only)}};
}

} // namespace gui::special
