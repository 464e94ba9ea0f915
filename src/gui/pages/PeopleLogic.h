#pragma once

// What the People and Special pages show about the team, computed from a configuration and the
// clock: person ids, dots, days and times of work hours, and the status texts of a person.
// Availability is asked of the routing engine itself, so a page never shows a person as routing
// when routing treats them as off.

#include "core/Clock.h"
#include "core/JsonIo.h"
#include "core/RoutingEngine.h"

#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace gui::people {

// The eight person markers, in the order new people receive them.
inline const std::array<std::string, 8> DOTS = {"\U0001F534", "\U0001F535", "\U0001F7E2", "\U0001F7E1",
                                               "\U0001F7E0", "\U0001F7E3", "\u26AB",     "\u26AA"};
// What a screen reader says for each dot.
inline const std::array<const char*, 8> DOT_NAMES = {"Red circle",    "Blue circle",   "Green circle", "Yellow circle",
                                                     "Orange circle", "Purple circle", "Black circle", "White circle"};
// Shown for a person without a dot.
inline const std::string NO_DOT = "\u26AA";

inline const std::array<std::string, 7> DAY_ORDER = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
inline const std::array<const char*, 7> DAY_LABELS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

inline constexpr int CARD_W = 470;
inline constexpr int CARD_H = 160;
inline constexpr int CLOCK_REFRESH_MS = 5000;
inline constexpr const char* DEFAULT_START = "09:00";
inline constexpr const char* DEFAULT_END = "17:30";

// The id a new person gets from their name: lower-case a-z and 0-9, every other run of
// characters one underscore, no underscores at the ends; "person" when nothing is left.
std::string _make_person_id(const std::string& name);
// base, or base_2, base_3, ... : the first that is not a key of people.
std::string _unique_person_id(const std::string& base, const core::Json& people);
// The first dot nobody uses; with all eight taken, the one at (dots in use) mod 8.
std::string _next_dot(const core::Json& people);
// The name (or id) of the first person other than exclude_pid whose dot is `dot`.
std::optional<std::string> _person_using_dot(const core::Json& cfg, const std::string& dot,
                                             const std::string& exclude_pid = {});
// A person's dot, or the white circle when they have none.
std::string _dot_of(const core::Json& person);
// The person's name, or the id when the name is empty.
std::string _label_name(const std::string& pid, const core::Json& person);

// Day codes cleaned for the hours dialog: strings trimmed and lower-cased, unknown codes and
// repeats dropped, Monday to Sunday.
std::vector<std::string> _normalise_days(const core::Json& days);
// The day codes routing honours: those written exactly as a code, Monday to Sunday.
std::vector<std::string> _routing_days(const core::Json& days);
// "HH:MM" of a text of one or two hour digits, a colon and two minute digits within range.
std::optional<std::string> _normalise_time(const core::Json& value);

// A person's effective availability now, as the routing decision computes it.
class Availability
{
public:
    explicit Availability(const core::Clock& clock);
    // "active", "available" or "off"; a value that is not an object is "off".
    std::string effective(const core::Json& person) const;
    std::string raw(const core::Json& person) const;
    core::LocalTime now() const { return clock_.now_local(); }

private:
    const core::Clock& clock_;
    core::RoutingEngine engine_;
};

// The person is in special_only_members of an enabled special rule.
bool _is_special_only_person(const std::string& pid, const core::Json& cfg);
// The effective availability, with "active" shown as "available" for a special-only person.
std::string _displayed_state(const std::string& pid, const core::Json& cfg, const Availability& availability);
// "Special only", "General + Special", "General", "Special", "Available" or "Off".
QString _routing_status_for_person(const std::string& pid, const core::Json& cfg, const Availability& availability);
// "Schedule • Mon–Fri • 09:00–17:30" (empty when the schedule is off).
QString _hours_summary_line(const core::Json& person);
// "Active until 17:30", "Starts tomorrow 09:00 → Active", ... (empty when the schedule is off).
QString _auto_hours_status_line(const core::Json& person, const Availability& availability);
// "Starts 09:00", "Starts tomorrow 09:00", "Starts Mon 09:00" or "Schedule on".
QString _next_start_label(const core::Json& person, const core::LocalTime& now);
// People whose effective availability is active or available.
int _count_routing_people(const core::Json& people, const Availability& availability);

} // namespace gui::people
