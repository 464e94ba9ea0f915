// Availability of each person and the operating schedule.

#include "core/RoutingEngine.h"
#include "core/RoutingEngineParts.h"

namespace core {

using namespace routing_parts;

// An explicit "availability" counts only when clean_key turns it into off, active or available.
// Anything else falls back to the "active" flag, which defaults to false, so an empty person is
// "off".
std::string RoutingEngine::_raw_availability(const Json& person) const
{
    const std::string value = clean_key(read_text(person, "availability"));
    if (value == "off" || value == "active" || value == "available") {
        return value;
    }
    return read_flag(person, "active", false) ? "active" : "off";
}

std::string RoutingEngine::_effective_availability(const Json& person) const
{
    return _effective_availability(person, clock_.now_local());
}

std::string RoutingEngine::_effective_availability(const Json& person, const LocalTime& now) const
{
    const std::string raw = _raw_availability(person);
    // Without auto hours, the work schedule is ignored and the raw value stands.
    if (!read_flag(person, "auto_hours_enabled", false)) {
        return raw;
    }
    // With auto hours on, any missing or invalid part of work_hours (no object, no listed days, an
    // unparsable time, or start equal to end) makes the person off.
    const Json* hours = find_key(person, "work_hours");
    if (!hours || !hours->is_object()) {
        return "off";
    }
    const Json* days = find_key(*hours, "days");
    if (!has_days(days)) {
        return "off";
    }
    const auto start = parse_time_of_day(find_key(*hours, "start"));
    const auto end = parse_time_of_day(find_key(*hours, "end"));
    if (!start || !end || *start == *end) {
        return "off";
    }
    const long long minute = now.minutes_of_day();
    bool inside = false;
    // When end is not after start, the shift crosses midnight. For start 22:00 (1320) and end
    // 06:00 (360), 23:00 checks today's weekday, 02:00 checks yesterday's ((weekday + 6) % 7, so 0
    // becomes 6), and 06:00 to 21:59 is outside.
    if (*end > *start) {
        inside = day_listed(days, now.weekday) && *start <= minute && minute < *end;
    } else if (minute >= *start) {
        inside = day_listed(days, now.weekday);
    } else if (minute < *end) {
        inside = day_listed(days, (now.weekday + 6) % 7);
    }
    if (!inside) {
        return "off";
    }
    // Inside working hours, a raw "off" is raised to "available", while raw "active" or
    // "available" is kept.
    return raw == "off" ? "available" : raw;
}

std::vector<std::string> RoutingEngine::_people_with(std::string_view availability, const LocalTime& now) const
{
    static const Json empty = Json::object();
    std::vector<std::string> out;
    for (const auto& [id, person] : people_) {
        // A null person entry is evaluated as an empty object, which yields "off", so it never
        // joins the active or available lists.
        if (_effective_availability(person ? *person : empty, now) == availability) {
            out.push_back(id);
        }
    }
    return out;
}

std::vector<std::string> RoutingEngine::_get_active_people() const
{
    return _people_with("active", clock_.now_local());
}

std::vector<std::string> RoutingEngine::_get_available_people() const
{
    return _people_with("available", clock_.now_local());
}

std::optional<std::string> RoutingEngine::_schedule_hold() const
{
    return _schedule_hold(clock_.now_local());
}

std::optional<std::string> RoutingEngine::_schedule_hold(const LocalTime& now) const
{
    static const Json empty = Json::object();
    const Json* found = find_key(config_, "master_control");
    const Json& mc = found && found->is_object() ? *found : empty;
    // A missing or non-object master_control still counts as enabled, and its missing start and
    // end then give MASTER_INVALID_HOURS.
    if (!read_flag(mc, "enabled", true)) {
        return std::nullopt;
    }
    const auto start = parse_time_of_day(find_key(mc, "start"));
    const auto end = parse_time_of_day(find_key(mc, "end"));
    if (!start || !end) {
        return "MASTER_INVALID_HOURS";
    }
    if (*start == *end) {
        return "MASTER_OFF_HOURS";
    }
    const Json* days = find_key(mc, "days");
    // An absent or empty days list means the schedule applies on every weekday.
    const bool every_day = !has_days(days);
    const long long minute = now.minutes_of_day();
    if (*end > *start) {
        if (!every_day && !day_listed(days, now.weekday)) {
            return "MASTER_OFF_DAY";
        }
        if (!(*start <= minute && minute < *end)) {
            return "MASTER_OFF_HOURS";
        }
        return std::nullopt;
    }
    // On a schedule that crosses midnight, a day that is not listed is reported as
    // MASTER_OFF_HOURS, not MASTER_OFF_DAY.
    bool open = false;
    if (minute >= *start) {
        open = every_day || day_listed(days, now.weekday);
    } else if (minute < *end) {
        open = every_day || day_listed(days, (now.weekday + 6) % 7);
    }
    return open ? std::nullopt : std::optional<std::string>("MASTER_OFF_HOURS");
}

} // namespace core
