#pragma once

// The special rules as the Special page reads and patches them. Rules are addressed by their
// special index: the position among the rules whose type is exactly "special".

#include "core/JsonIo.h"

#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace gui::special {

// Positions in `rules` of the special rules, in list order.
std::vector<std::size_t> _special_positions(const core::Json& cfg);
// The special rule with that index, or null.
const core::Json* _special_rule(const core::Json& cfg, int special_index);

// "single" or "round_robin": a valid stored route_mode, else round robin when target_group is a
// non-empty array, else single.
std::string _route_mode_for_rule(const core::Json& rule);
// The stored route_mode is one the routing decision reads as a mode ("single" when absent).
bool _has_valid_route_mode(const core::Json& rule);
// String members of rule[key] when it is an array.
std::vector<std::string> _id_list(const core::Json& rule, const char* key);

// Sets every member of patch on the special rule with that index (nothing when there is none).
// A rule whose stored route_mode the routing decision cannot read gets the mode the page shows.
// Every person newly listed in special_only_members becomes available (active false).
void _patch_special_index(core::Json& cfg, int special_index, const core::Json& patch);

// Ids of people that patch would newly list in the rule's special_only_members.
std::vector<std::string> _newly_special_only(const core::Json& cfg, const core::Json& rule, const core::Json& patch);
// People Special only in the special rule whom nothing would route email to without it: kept
// out of general round robin (their availability is "available") and the target or a group
// member of no other enabled special rule with keywords.
std::vector<std::string> _stranded_without_rule(const core::Json& cfg, int special_index);

// "{idx + 1}. {name} | On | Single person".
QString _summary_for_rule(const core::Json& rule, int special_index);
// The rule's name trimmed, or "Untitled Rule".
QString _rule_title(const core::Json& rule);

// A new special rule: switched off until the user completes it and switches it on.
core::Json _new_special_rule(const core::Json& cfg);
// A copy of the rule named "{name} Copy", switched off, whose people are those still configured.
core::Json _duplicate_rule_of(const core::Json& rule, const core::Json& people);

// Patches of a mode change, from the rule as stored.
core::Json _patch_to_single(const core::Json& rule, const core::Json& people);
core::Json _patch_to_round_robin(const core::Json& rule, const core::Json& people);

} // namespace gui::special
