#pragma once

#include "core/Clock.h"
#include "core/JsonIo.h"
#include "core/RoutingState.h"

#include <QString>

#include <string>
#include <vector>

namespace gui {

// The general rotation as the activity panel's card shows it, and the card's two actions.

struct RrSnapshot
{
    long long ptr = 0;
    std::vector<std::string> pool;         // general rotation, in the order of `people`
    std::string next_pid;                  // "" when the pool is empty
    std::vector<std::string> excluded_ids; // active, but special-only members of an enabled special rule
    std::string rr_next_general;
};

// The snapshot for a state already loaded (the same one a reset or skip then writes).
RrSnapshot _rr_snapshot(const core::Json& cfg, const core::Json& state, const core::Clock& clock);
// The rotation fields as a (partial) state that _rr_snapshot() reads.
core::Json _rotation_state(const core::RotationFields& fields);
// The snapshot of the state file of the mode (only its rotation fields are read).
RrSnapshot _rr_snapshot(const core::Json& cfg, bool dry_run, const core::Clock& clock);
// "🔴 Ann  →  <b>[🔵 Bo]</b>  →  Cy" (names escaped for rich text).
QString _rr_chain_html(const core::Json& cfg, const std::vector<std::string>& pool, const std::string& next_pid);
// "Starts today at 09:00", "Starts tomorrow at …", "Starts Mon at …" or "No working hours set".
QString _next_start_label(const core::Json& person, const core::LocalTime& now);
// The tool tip of a held row: people with automatic hours who are not active now, and when
// they start again.
QString _next_available_people_tooltip(const core::Json& cfg, const core::Clock& clock);

} // namespace gui
