/*
 * Derives what the People pages show from a configuration and the clock: ids and dots for new
 * people, cleaned work-hour days and times, and the status lines of a person. Anonymous helpers
 * read the work_hours object, map day codes to DAY_ORDER indices and test special rules.
 * Availability wraps a RoutingEngine built on an empty object, and every status function asks it
 * for effective or raw availability. A person that is missing or not an object is read as the
 * shared empty object.
 */
#include "gui/pages/PeopleLogic.h"

#include "core/Config.h"
#include "core/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace gui::people {

namespace {

const core::Json& empty_object()
{
    // A function-local static lives for the whole program, so callers can safely hold a reference
    // to it instead of a temporary.
    static const core::Json empty = core::Json::object();
    return empty;
}

const core::Json& work_hours_of(const core::Json& person)
{
    const core::Json* wh = core::find_key(person, "work_hours");
    // A missing or non-object work_hours reads as empty, so later lookups of days, start and end
    // find nothing.
    return wh && wh->is_object() ? *wh : empty_object();
}

// Matches exactly, so "Mon" and " mon" both give -1; _normalise_days trims and lower-cases before
// calling this, _routing_days does not.
int day_index(const std::string& code)
{
    for (std::size_t i = 0; i < DAY_ORDER.size(); ++i) {
        if (DAY_ORDER[i] == code) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int minutes_of(const std::string& hhmm)
{
    // Expects the two-digit "HH:MM" that _normalise_time produces; for example "09:30" gives
    // 9*60+30 = 570.
    return std::stoi(hhmm.substr(0, 2)) * 60 + std::stoi(hhmm.substr(3, 2));
}

// present must have one flag per DAY_ORDER entry. The result is always in Monday-to-Sunday order,
// and a day listed twice appears once, because each day is a single flag.
std::vector<std::string> in_week_order(const std::vector<bool>& present)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < DAY_ORDER.size(); ++i) {
        if (present[i]) {
            out.push_back(DAY_ORDER[i]);
        }
    }
    return out;
}

bool is_special_rule(const core::Json& rule)
{
    const core::Json* type = core::find_key(rule, "type");
    // Only the exact string "special" counts; case and surrounding spaces matter.
    return type && type->is_string() && type->get<std::string>() == "special";
}

bool list_has(const core::Json& rule, const char* key, const std::string& id)
{
    const auto ids = core::read_string_list(rule, key);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

std::string _make_person_id(const std::string& name)
{
    // Example: "anna-marie o'neil" keeps each run of letters and turns '-', ' ' and '\'' into one
    // underscore each, giving "anna_marie_o_neil".
    const std::string lowered = core::to_lower(core::trim(name));
    std::string id;
    bool in_run = false;
    for (const char c : lowered) {
        const auto u = static_cast<unsigned char>(c);
        // Tests bytes, so every byte of a non-ASCII letter falls into the same underscore run as
        // its neighbours.
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
            id.push_back(c);
            in_run = false;
        } else if (!in_run) {
            id.push_back('_');
            in_run = true;
        }
    }
    const auto first = id.find_first_not_of('_');
    // No letter or digit survived, as with "!!!", so the fixed id is used.
    if (first == std::string::npos) {
        return "person";
    }
    const auto last = id.find_last_not_of('_');
    return id.substr(first, last - first + 1);
}

std::string _unique_person_id(const std::string& base, const core::Json& people)
{
    // A non-object people has no taken ids, so base is returned unchanged.
    if (!people.is_object() || !people.contains(base)) {
        return base;
    }
    // Counting starts at 2: with "anna" and "anna_2" taken, the result is "anna_3".
    for (int n = 2;; ++n) {
        std::string candidate = base + "_" + std::to_string(n);
        if (!people.contains(candidate)) {
            return candidate;
        }
    }
}

std::string _next_dot(const core::Json& people)
{
    std::vector<std::string> used;
    if (people.is_object()) {
        for (const auto& [id, person] : people.items()) {
            const std::string dot = core::read_text(person, "dot");
            if (!dot.empty()) {
                // Duplicates are kept, so used.size() counts people who have a dot, not distinct
                // dots.
                used.push_back(dot);
            }
        }
    }
    for (const auto& dot : DOTS) {
        if (std::find(used.begin(), used.end(), dot) == used.end()) {
            return dot;
        }
    }
    // Reached only when every dot is in use. For example, ten people with dots give DOTS[10 % 8] =
    // DOTS[2], so new people cycle through the list.
    return DOTS[used.size() % DOTS.size()];
}

std::optional<std::string> _person_using_dot(const core::Json& cfg, const std::string& dot,
                                             const std::string& exclude_pid)
{
    const core::Json* people = core::find_key(cfg, "people");
    if (!people || !people->is_object()) {
        return std::nullopt;
    }
    for (const auto& [id, person] : people->items()) {
        // An empty exclude_pid excludes nobody.
        if (!exclude_pid.empty() && id == exclude_pid) {
            continue;
        }
        const core::Json* value = core::find_key(person, "dot");
        // A non-string dot is compared in its JSON text form, so it never equals a DOTS entry; a
        // missing dot compares as empty.
        const std::string text = !value ? std::string() : value->is_string() ? value->get<std::string>() : value->dump();
        if (text == dot) {
            const std::string name = core::read_text(person, "name");
            // The first match in people's iteration order wins.
            return name.empty() ? id : name;
        }
    }
    return std::nullopt;
}

std::string _dot_of(const core::Json& person)
{
    const std::string dot = core::read_text(person, "dot");
    return dot.empty() ? NO_DOT : dot;
}

std::string _label_name(const std::string& pid, const core::Json& person)
{
    const std::string name = core::read_text(person, "name");
    return name.empty() ? pid : name;
}

std::vector<std::string> _normalise_days(const core::Json& days)
{
    std::vector<bool> present(DAY_ORDER.size(), false);
    if (days.is_array()) {
        for (const auto& d : days) {
            if (d.is_string()) {
                // This is the lenient form, so " Mon " counts as "mon"; the hours dialog can
                // therefore show days that _routing_days drops.
                const int i = day_index(core::to_lower(core::trim(d.get<std::string>())));
                if (i >= 0) {
                    present[static_cast<std::size_t>(i)] = true;
                }
            }
        }
    }
    return in_week_order(present);
}

std::vector<std::string> _routing_days(const core::Json& days)
{
    std::vector<bool> present(DAY_ORDER.size(), false);
    if (days.is_array()) {
        for (const auto& d : days) {
            if (d.is_string()) {
                // No trimming or lower-casing here, so only codes that routing honours survive.
                const int i = day_index(d.get<std::string>());
                if (i >= 0) {
                    present[static_cast<std::size_t>(i)] = true;
                }
            }
        }
    }
    return in_week_order(present);
}

std::optional<std::string> _normalise_time(const core::Json& value)
{
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string text = core::trim(value.get<std::string>());
    const auto colon = text.find(':');
    // The trimmed text must be one or two digits, a colon, then exactly two digits. "9:05" becomes
    // "09:05"; "09:5" and "123:00" are rejected here, and "24:00" and "9:60" fail the range check
    // below.
    if (colon == std::string::npos || colon < 1 || colon > 2 || text.size() != colon + 3) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != colon && !std::isdigit(static_cast<unsigned char>(text[i]))) {
            return std::nullopt;
        }
    }
    // The digit check above ensures stoi sees only digits, so it cannot throw here.
    const int hours = std::stoi(text.substr(0, colon));
    const int minutes = std::stoi(text.substr(colon + 1));
    if (hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    char out[32];
    std::snprintf(out, sizeof out, "%02d:%02d", hours, minutes);
    return std::string(out);
}

// The clock is held by reference and must outlive this object; engine_ is given an empty object
// configuration and is used here only for per-person availability.
Availability::Availability(const core::Clock& clock)
    : clock_(clock)
    , engine_(core::Json::object(), clock)
{
}

std::string Availability::effective(const core::Json& person) const
{
    return engine_._effective_availability(person.is_object() ? person : empty_object());
}

std::string Availability::raw(const core::Json& person) const
{
    return engine_._raw_availability(person.is_object() ? person : empty_object());
}

bool _is_special_only_person(const std::string& pid, const core::Json& cfg)
{
    const core::Json* rules = core::find_key(cfg, "rules");
    if (!rules || !rules->is_array()) {
        return false;
    }
    return std::any_of(rules->begin(), rules->end(), [&](const core::Json& rule) {
        // A rule without "enabled" counts as enabled; entries that are not objects are skipped.
        return rule.is_object() && is_special_rule(rule) && core::read_flag(rule, "enabled", true) &&
               list_has(rule, "special_only_members", pid);
    });
}

std::string _displayed_state(const std::string& pid, const core::Json& cfg, const Availability& availability)
{
    const core::Json* people = core::find_key(cfg, "people");
    const core::Json* person = people && people->is_object() ? core::find_key(*people, pid) : nullptr;
    const std::string state = availability.effective(person ? *person : empty_object());
    // A special-only person who is active is shown as available.
    if (state == "active" && _is_special_only_person(pid, cfg)) {
        return "available";
    }
    return state;
}

QString _routing_status_for_person(const std::string& pid, const core::Json& cfg, const Availability& availability)
{
    bool takes_part = false;
    bool special_only = false;
    if (const core::Json* rules = core::find_key(cfg, "rules"); rules && rules->is_array()) {
        for (const auto& rule : *rules) {
            if (!rule.is_object() || !is_special_rule(rule) || !core::read_flag(rule, "enabled", true)) {
                continue;
            }
            // route_mode defaults to "single" and is trimmed and lower-cased, but target is
            // compared with pid exactly.
            const std::string mode = core::to_lower(core::trim(core::read_text(rule, "route_mode", "single")));
            if (mode == "single" && core::read_text(rule, "target") == pid) {
                takes_part = true;
            } else if (mode == "round_robin" && list_has(rule, "target_group", pid)) {
                takes_part = true;
            }
            if (list_has(rule, "special_only_members", pid)) {
                special_only = true;
            }
        }
    }
    // Special-only outranks availability, so an off person in special_only_members still shows
    // "Special only". Otherwise, for example, an active round_robin member shows "General +
    // Special".
    if (special_only) {
        return QStringLiteral("Special only");
    }
    const core::Json* people = core::find_key(cfg, "people");
    const core::Json* person = people && people->is_object() ? core::find_key(*people, pid) : nullptr;
    const std::string state = availability.effective(person ? *person : empty_object());
    if (state == "active") {
        return takes_part ? QStringLiteral("General + Special") : QStringLiteral("General");
    }
    if (state == "available") {
        return takes_part ? QStringLiteral("Special") : QStringLiteral("Available");
    }
    return QStringLiteral("Off");
}

QString _hours_summary_line(const core::Json& person)
{
    if (!core::read_flag(person, "auto_hours_enabled", false)) {
        return {};
    }
    const core::Json& wh = work_hours_of(person);
    const auto days = _routing_days(wh.value("days", core::Json()));
    const core::Json* start_value = core::find_key(wh, "start");
    const core::Json* end_value = core::find_key(wh, "end");
    // Start and end are shown as written after trimming, not normalised, so "9:00" stays "9:00"; a
    // non-string value shows its JSON text.
    const std::string start = start_value && start_value->is_string() ? core::trim(start_value->get<std::string>())
                              : start_value                            ? start_value->dump()
                                                                       : std::string();
    const std::string end = end_value && end_value->is_string() ? core::trim(end_value->get<std::string>())
                            : end_value                          ? end_value->dump()
                                                                 : std::string();
    if (days.empty() || start.empty() || end.empty()) {
        return QStringLiteral("Schedule on");
    }
    QString day_text;
    const std::vector<std::string> weekdays(DAY_ORDER.begin(), DAY_ORDER.begin() + 5);
    const std::vector<std::string> weekend(DAY_ORDER.begin() + 5, DAY_ORDER.end());
    // days is already in week order without repeats, so plain vector equality detects Mon–Fri and
    // Sat–Sun, and seven days means every day.
    if (days == weekdays) {
        day_text = QStringLiteral("Mon–Fri");
    } else if (days == weekend) {
        day_text = QStringLiteral("Sat–Sun");
    } else if (days.size() == DAY_ORDER.size()) {
        day_text = QStringLiteral("Every day");
    } else {
        QStringList labels;
        for (const auto& d : days) {
            // day_index cannot give -1 here, because _routing_days keeps only DAY_ORDER codes; mon
            // and wed give "Mon, Wed".
            labels.append(QString::fromLatin1(DAY_LABELS[static_cast<std::size_t>(day_index(d))]));
        }
        day_text = labels.join(QStringLiteral(", "));
    }
    return QStringLiteral("Schedule • %1 • %2–%3")
        .arg(day_text, QString::fromStdString(start), QString::fromStdString(end));
}

QString _next_start_label(const core::Json& person, const core::LocalTime& now)
{
    const core::Json& wh = work_hours_of(person);
    const auto days = _routing_days(wh.value("days", core::Json()));
    const auto start = _normalise_time(wh.value("start", core::Json()));
    const auto end = _normalise_time(wh.value("end", core::Json()));
    if (days.empty() || !start || !end) {
        return QStringLiteral("Schedule on");
    }
    auto is_day = [&](int index) {
        // now.weekday is used directly as a DAY_ORDER index, so 0 is read as Monday.
        return std::find(days.begin(), days.end(), DAY_ORDER[static_cast<std::size_t>(index % 7)]) != days.end();
    };
    const QString start_text = QString::fromStdString(*start);
    // Today counts only while the current time is before the start; once the start has passed, the
    // search moves on to later days.
    if (is_day(now.weekday) && now.minutes_of_day() < minutes_of(*start)) {
        return QStringLiteral("Starts %1").arg(start_text);
    }
    // With ahead reaching 7, today's weekday next week is found too. Example: Friday (4) at 18:00
    // with Mon–Fri days, ahead 3 gives day 0 and "Starts Mon 09:00".
    for (int ahead = 1; ahead <= 7; ++ahead) {
        const int day = (now.weekday + ahead) % 7;
        if (is_day(day)) {
            if (ahead == 1) {
                return QStringLiteral("Starts tomorrow %1").arg(start_text);
            }
            return QStringLiteral("Starts %1 %2").arg(QString::fromLatin1(DAY_LABELS[static_cast<std::size_t>(day)]),
                                                      start_text);
        }
    }
    return QStringLiteral("Schedule on");
}

QString _auto_hours_status_line(const core::Json& person, const Availability& availability)
{
    if (!core::read_flag(person, "auto_hours_enabled", false)) {
        return {};
    }
    const core::Json& wh = work_hours_of(person);
    const auto start = _normalise_time(wh.value("start", core::Json()));
    const auto end = _normalise_time(wh.value("end", core::Json()));
    if (!start || !end) {
        return QStringLiteral("Schedule on");
    }
    const std::string state = availability.effective(person);
    if (state == "active") {
        return QStringLiteral("Active until %1").arg(QString::fromStdString(*end));
    }
    if (state == "available") {
        return QStringLiteral("Available until %1").arg(QString::fromStdString(*end));
    }
    // Off now: the raw availability gives the state the person takes when the schedule starts, for
    // example "Starts tomorrow 09:00 → Active".
    const QString coming = availability.raw(person) == "active" ? QStringLiteral("Active") : QStringLiteral("Available");
    const QString label = _next_start_label(person, availability.now());
    // Only a "Starts…" label gets the arrow; "Schedule on" is returned alone.
    if (label.startsWith(QStringLiteral("Starts"))) {
        return QStringLiteral("%1 → %2").arg(label, coming);
    }
    return label;
}

int _count_routing_people(const core::Json& people, const Availability& availability)
{
    int count = 0;
    if (people.is_object()) {
        for (const auto& [id, person] : people.items()) {
            const std::string state = availability.effective(person);
            // Both routing states count; "off" and any other text do not.
            if (state == "active" || state == "available") {
                ++count;
            }
        }
    }
    return count;
}

} // namespace gui::people
