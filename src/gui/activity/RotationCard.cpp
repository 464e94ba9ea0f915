/*
 * Computes what the rotation card shows. It builds a snapshot of the general rotation: the pool,
 * the members taken out by enabled special rules, and the next person. It also renders the HTML
 * chain of the pool with the next person marked, and a tooltip of when absent auto-hours people
 * start again. The snapshot reads the pointer and the preferred next id from a state object, or in
 * the dry-run overload from the state file's rotation fields. It takes the active people from the
 * routing engine, so the pool matches what the engine rotates over.
 */
#include "gui/activity/RotationCard.h"

#include "core/Config.h"
#include "core/RoutingEngine.h"
#include "core/Text.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <stdexcept>

namespace gui {

namespace {

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string trimmed_text(const core::Json& obj, const char* key)
{
    return core::trim(core::read_text(obj, key));
}

// Index 0 is Monday; _next_start_label uses now.weekday directly as an index into these arrays.
constexpr std::array<const char*, 7> DAY_CODES = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<const char*, 7> DAY_LABELS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Day list cleaned as the views clean it: trimmed, lower-cased, known codes only, no
// repeats, Monday first. Returns the day indexes.
std::vector<int> clean_days(const core::Json& work_hours)
{
    // A set keeps the indexes sorted and unique: ["Fri", " mon", "fri", "xyz"] gives {0, 4}.
    std::set<int> days;
    for (const std::string& raw : core::read_string_list(work_hours, "days")) {
        const std::string code = core::clean_key(raw);
        for (int i = 0; i < 7; ++i) {
            if (code == DAY_CODES[static_cast<std::size_t>(i)]) {
                days.insert(i);
            }
        }
    }
    return {days.begin(), days.end()};
}

// "H:MM" with hours 0-23 and minutes 0-59, written back with two digits each.
std::optional<QString> read_clock_time(const core::Json& work_hours, const char* key)
{
    const core::Json* value = core::find_key(work_hours, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    // Parts are trimmed before parsing, so " 9: 5" gives "09:05"; "24:00", "9:60" or "9:30:00"
    // give nullopt.
    const QStringList parts = qs(value->get<std::string>()).split(QLatin1Char(':'));
    if (parts.size() != 2) {
        return std::nullopt;
    }
    bool ok_h = false;
    bool ok_m = false;
    const int h = parts[0].trimmed().toInt(&ok_h);
    const int m = parts[1].trimmed().toInt(&ok_m);
    if (!ok_h || !ok_m || h < 0 || h > 23 || m < 0 || m > 59) {
        return std::nullopt;
    }
    return QStringLiteral("%1:%2").arg(h, 2, 10, QLatin1Char('0')).arg(m, 2, 10, QLatin1Char('0'));
}

// The general rotation's people, by the routing engine's own availability, so that the card
// shows the pool the engine rotates over.
std::vector<std::string> active_people(const core::Json& cfg, const core::Clock& clock)
{
    // Each call constructs a RoutingEngine from the config and clock.
    return core::RoutingEngine(cfg, clock)._get_active_people();
}

bool is_active(const core::Json& cfg, const core::Json& person, const core::Clock& clock)
{
    return core::RoutingEngine(cfg, clock)._effective_availability(person) == "active";
}

} // namespace

RrSnapshot _rr_snapshot(const core::Json& cfg, const core::Json& state, const core::Clock& clock)
{
    RrSnapshot snap;
    // A non-object state leaves ptr and rr_next_general at RrSnapshot's defaults.
    if (state.is_object()) {
        if (const core::Json* ptr = core::find_key(state, "ptr")) {
            const auto whole = core::as_whole_number(*ptr);
            if (!whole) {
                // A "ptr" that is present but not a whole number throws; an absent one keeps the
                // default.
                throw std::runtime_error("the rotation pointer is not a whole number");
            }
            snap.ptr = *whole;
        }
        snap.rr_next_general = trimmed_text(state, "rr_next_general");
    }

    std::set<std::string> special_only;
    // Only special rules count, and a rule is skipped only when "enabled" is the boolean false; a
    // missing or non-boolean value counts as enabled.
    for (const auto& [index, rule] : core::ConfigView(cfg).rules()) {
        (void)index;
        if (core::rule_type(*rule) != "special") {
            continue;
        }
        if (const core::Json* enabled = core::find_key(*rule, "enabled");
            enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) {
            continue;
        }
        for (const std::string& member : core::read_string_list(*rule, "special_only_members")) {
            if (!core::is_blank(member)) {
                special_only.insert(core::trim(member));
            }
        }
    }

    // People keep the engine's order; anyone named by an enabled special rule goes to
    // excluded_ids, everyone else to the pool.
    for (const std::string& id : active_people(cfg, clock)) {
        (special_only.count(id) ? snap.excluded_ids : snap.pool).push_back(id);
    }
    if (!snap.pool.empty()) {
        // A stored rr_next_general wins when it is in the pool. Otherwise the pointer wraps into
        // the pool even when negative: ptr -1 with 3 people gives ((-1 % 3) + 3) % 3 = 2, the
        // third person. An empty pool leaves next_pid unset.
        if (std::find(snap.pool.begin(), snap.pool.end(), snap.rr_next_general) != snap.pool.end()) {
            snap.next_pid = snap.rr_next_general;
        } else {
            const auto n = static_cast<long long>(snap.pool.size());
            snap.next_pid = snap.pool[static_cast<std::size_t>(((snap.ptr % n) + n) % n)];
        }
    }
    return snap;
}

core::Json _rotation_state(const core::RotationFields& fields)
{
    core::Json state = core::Json::object();
    state["ptr"] = fields.ptr;
    // The key is left out when null rather than stored as null.
    if (!fields.rr_next_general.is_null()) {
        state["rr_next_general"] = fields.rr_next_general;
    }
    return state;
}

RrSnapshot _rr_snapshot(const core::Json& cfg, bool dry_run, const core::Clock& clock)
{
    // Reads the state file's rotation fields afresh on every call.
    return _rr_snapshot(cfg, _rotation_state(core::read_rotation_fields(core::state_path(dry_run))), clock);
}

QString _rr_chain_html(const core::Json& cfg, const std::vector<std::string>& pool, const std::string& next_pid)
{
    const core::ConfigView view(cfg);
    QStringList parts;
    for (const std::string& id : pool) {
        const core::Json* person = view.person(id);
        // An id not found in the config is formatted from an empty object.
        const core::Json empty = core::Json::object();
        const core::Json& p = person ? *person : empty;
        // The name is escaped before it is wrapped in <b>[…]</b>, so the next-person marker is the
        // only markup, e.g. "<b>[● Ann]</b>".
        const QString text = (qs(core::trim(core::person_dot(p))) + QLatin1Char(' ')
                              + qs(core::person_name(id, p)))
                                 .trimmed()
                                 .toHtmlEscaped();
        parts.append(id == next_pid ? QStringLiteral("<b>[%1]</b>").arg(text) : text);
    }
    // Non-breaking spaces keep each arrow attached to the names beside it.
    return parts.join(QStringLiteral("&nbsp;&nbsp;→&nbsp;&nbsp;"));
}

QString _next_start_label(const core::Json& person, const core::LocalTime& now)
{
    const core::Json empty = core::Json::object();
    const core::Json* hours = core::find_key(person, "work_hours");
    const core::Json& wh = (hours != nullptr && hours->is_object()) ? *hours : empty;
    const std::vector<int> days = clean_days(wh);
    const auto start = read_clock_time(wh, "start");
    const auto end = read_clock_time(wh, "end");
    if (days.empty() || !start || !end) {
        return QStringLiteral("No working hours set");
    }
    const auto works = [&](int day) { return std::find(days.begin(), days.end(), day) != days.end(); };
    // read_clock_time always returns "HH:MM", so "09:30" gives 9 * 60 + 30 = 570.
    const int start_minutes = start->left(2).toInt() * 60 + start->mid(3).toInt();
    // Today counts only while its start is still ahead. Checking up to seven days ahead reaches
    // the same weekday next week: if the only working day is today and its start has passed, the
    // result is "Starts <today's label> at <start>".
    if (works(now.weekday) && now.minutes_of_day() < start_minutes) {
        return QStringLiteral("Starts today at %1").arg(*start);
    }
    for (int ahead = 1; ahead <= 7; ++ahead) {
        const int day = (now.weekday + ahead) % 7;
        if (works(day)) {
            if (ahead == 1) {
                return QStringLiteral("Starts tomorrow at %1").arg(*start);
            }
            return QStringLiteral("Starts %1 at %2").arg(QLatin1String(DAY_LABELS[static_cast<std::size_t>(day)]),
                                                         *start);
        }
    }
    return QStringLiteral("No working hours set");
}

QString _next_available_people_tooltip(const core::Json& cfg, const core::Clock& clock)
{
    const core::LocalTime now = clock.now_local();
    std::vector<std::pair<QString, QString>> lines; // (name, line)
    for (const auto& [id, person] : core::ConfigView(cfg).people()) {
        // Only people with auto_hours_enabled set to true who are not active right now are listed.
        const core::Json* auto_hours = core::find_key(*person, "auto_hours_enabled");
        if (auto_hours == nullptr || !auto_hours->is_boolean() || !auto_hours->get<bool>()) {
            continue;
        }
        if (is_active(cfg, *person, clock)) {
            continue;
        }
        const QString name = qs(core::person_name(id, *person));
        lines.emplace_back(name, QStringLiteral("%1: %2").arg(name, _next_start_label(*person, now)));
    }
    if (lines.empty()) {
        return QStringLiteral("No auto-hours users due back later.");
    }
    // The sort is stable and case-insensitive, so equal names keep config order. At most 8 lines
    // are shown, and an ellipsis marks that more were cut.
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
        return a.first.compare(b.first, Qt::CaseInsensitive) < 0;
    });
    QStringList out;
    for (std::size_t i = 0; i < lines.size() && i < 8; ++i) {
        out.append(lines[i].second);
    }
    if (lines.size() > 8) {
        out.append(QStringLiteral("…"));
    }
    return out.join(QLatin1Char('\n'));
}

} // namespace gui
