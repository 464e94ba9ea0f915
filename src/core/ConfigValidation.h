#pragma once

#include "core/JsonIo.h"

#include <optional>
#include <string>
#include <vector>

namespace core {

// The control panel's validator (used by the configuration store). Returns every
// problem found, in order; empty means the configuration is acceptable.
std::vector<std::string> validate_config_for_panel(const Json& cfg);

// The engine's stricter validation of rule contents (used by the configuration check,
// after normalise_special_rules()). Empty means acceptable.
std::vector<std::string> validate_config_for_engine(const Json& cfg);

// Normalises every rule whose type is exactly "special": route_mode, target,
// target_group and special_only_members (including the older exclude_from_main_rr flag).
void normalise_special_rules(Json& cfg);

// Fills in the engine-side defaults: dry_run false when absent, and master_control
// (enabled true, days mon-fri, start "00:00", end "23:59") for absent keys, or wholly
// when it is not an object.
void fill_engine_config_defaults(Json& cfg);

// A whole number, or a text of decimal digits (surrounding blanks allowed); digit texts
// too large for a long long give its largest value. Booleans and fractions give nullopt.
std::optional<long long> as_whole_number_or_digits(const Json& value);

} // namespace core
