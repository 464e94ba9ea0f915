/*
 * Answers the control panel's questions about a config's master_control section: whether the
 * schedule is switched on, its status at a local time, and a one-line summary for display. The
 * status comes from schedule_hold, so the panel and the engine agree on when routing may run. A
 * master_control that is missing or not an object reads as an empty object, which leaves the
 * schedule switched on.
 */
#include "core/OperatingSchedule.h"

#include "core/Config.h"
#include "core/RoutingEngine.h"
#include "core/Text.h"

#include <array>
#include <string_view>

namespace core {

namespace {

constexpr std::array<std::string_view, 7> DAY_CODES = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 7> DAY_LABELS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Hands back a static empty object rather than null, so callers read fields without checks; the
// reference stays valid for the life of the program.
const Json& master_control(const Json& config)
{
    static const Json empty = Json::object();
    const Json* mc = find_key(config, "master_control");
    return mc && mc->is_object() ? *mc : empty;
}

} // namespace

const char* schedule_status_name(ScheduleStatus status)
{
    switch (status) {
    case ScheduleStatus::Off:
        return "off";
    case ScheduleStatus::Invalid:
        return "invalid";
    case ScheduleStatus::Inside:
        return "inside";
    case ScheduleStatus::Outside:
        return "outside";
    }
    return "invalid";
}

bool schedule_enabled(const Json& config)
{
    return read_flag(master_control(config), "enabled", true);
}

ScheduleStatus schedule_status(const Json& config, const LocalTime& now)
{
    if (!schedule_enabled(config)) {
        return ScheduleStatus::Off;
    }
    const auto hold = schedule_hold(config, now);
    if (!hold) {
        return ScheduleStatus::Inside;
    }
    // schedule_hold gives a reason only when routing must wait. Only the reason
    // "MASTER_INVALID_HOURS" maps to Invalid; any other reason counts as Outside.
    return *hold == "MASTER_INVALID_HOURS" ? ScheduleStatus::Invalid : ScheduleStatus::Outside;
}

std::string format_operating_schedule(const Json& config)
{
    if (!schedule_enabled(config)) {
        return "Schedule off";
    }
    const Json& mc = master_control(config);
    const std::vector<std::string> listed = read_string_list(mc, "days");
    std::array<bool, 7> present = {};
    // Unknown codes are ignored, duplicates set the same flag again, and matching is
    // case-sensitive: ["mon","mon","Tue"] marks Monday only.
    for (const std::string& code : listed) {
        for (std::size_t i = 0; i < DAY_CODES.size(); ++i) {
            present[i] = present[i] || code == DAY_CODES[i];
        }
    }
    std::string days;
    int count = 0;
    for (std::size_t i = 0; i < DAY_CODES.size(); ++i) {
        if (present[i]) {
            days += (count++ ? ", " : "") + std::string(DAY_LABELS[i]);
        }
    }
    // Monday to Friday gives count 5 with Saturday and Sunday absent, so the list becomes a range;
    // any other five days stay a list.
    const bool weekdays = count == 5 && !present[5] && !present[6];
    if (weekdays) {
        days = "Mon\u2013Fri";
    } else if (count == 7) {
        days = "Every day";
    } else if (count == 0) {
        days = "No days set";
    }
    const std::string start = read_text(mc, "start");
    const std::string end = read_text(mc, "end");
    // Either time blank shows the days alone; the times are shown as written, not checked.
    if (is_blank(start) || is_blank(end)) {
        return days;
    }
    return days + " \u00b7 " + start + "\u2013" + end;
}

} // namespace core
