#pragma once

#include "core/Clock.h"
#include "core/JsonIo.h"

#include <string>

namespace core {

// How the control panel sees the operating schedule (`master_control` of a Config).
enum class ScheduleStatus
{
    Off,      // the schedule is switched off
    Invalid,  // a time cannot be read: the engine holds every message
    Inside,   // routing may go on now
    Outside,  // outside the days or hours
};

// "off", "invalid", "inside" or "outside".
const char* schedule_status_name(ScheduleStatus status);

// True unless master_control.enabled is present and false (an absent or null master_control
// counts as switched on).
bool schedule_enabled(const Json& config);

// The status at local time `now`, by the engine's own gate (schedule_hold), so the panel starts
// and stops the engine exactly when the engine would route: the hours after midnight of an
// overnight window belong to the day on which the window opened.
ScheduleStatus schedule_status(const Json& config, const LocalTime& now);

// The one-line summary beside the Schedule switch: "Schedule off", or the days ("Mon–Fri",
// "Every day", "No days set", or "Mon, Wed, Fri") followed by " · {start}–{end}" when both
// times are set.
std::string format_operating_schedule(const Json& config);

} // namespace core
