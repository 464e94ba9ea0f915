/*
 * Shows the activity log as a searchable list of clickable rows and, below it, a card for the
 * general rotation with Reset and Skip buttons. A repeating timer calls refresh_now(), which first
 * redraws the rotation card from config and runtime state, then polls the log through the panel's
 * ActivityLogReader. Each log entry is stored as a compact JSON string plus lower-cased search
 * text, and the list is rebuilt only when the newest shown entry changes or a rebuild was
 * requested. A large backlog is read on a worker thread through a QFutureWatcher; while that runs,
 * the panel leaves the reader alone, and the destructor waits for it. The free functions turn
 * entries into the text that rows and the detail dialog show.
 */
#include "gui/ActivityPanel.h"

#include "core/ActivityLog.h"
#include "core/Config.h"
#include "core/DataDir.h"
#include "core/RoutingEngine.h"
#include "core/RoutingState.h"
#include "core/Text.h"
#include "gui/ActivityDetailDialog.h"
#include "gui/ClickableActivityRow.h"
#include "gui/Prompts.h"
#include "gui/widgets/Card.h"
#include "gui/widgets/LayoutTools.h"
#include "gui/widgets/SectionTitle.h"
#include "gui/widgets/SubtleLabel.h"

#include <QComboBox>
#include <QDateTime>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <exception>
#include <filesystem>
#include <iterator>
#include <set>
#include <stdexcept>

namespace gui {

namespace {

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// Trimmed text of a member, empty when it is absent.
std::string trimmed_text(const core::Json& obj, const char* key)
{
    return core::trim(core::read_text(obj, key));
}

// _next_start_label() uses now.weekday as an index into these arrays, with 0 for Monday.
constexpr std::array<const char*, 7> DAY_CODES = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<const char*, 7> DAY_LABELS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Day list cleaned as the views clean it: trimmed, lower-cased, known codes only, no
// repeats, Monday first. Returns the day indexes.
std::vector<int> clean_days(const core::Json& work_hours)
{
    // The set merges repeats and keeps indexes sorted, which puts Monday first; a code that
    // matches none of the seven is dropped.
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
    // Exactly one ':' is allowed: "9:05:00" splits into three parts and is rejected.
    const QStringList parts = qs(value->get<std::string>()).split(QLatin1Char(':'));
    if (parts.size() != 2) {
        return std::nullopt;
    }
    bool ok_h = false;
    bool ok_m = false;
    const int h = parts[0].trimmed().toInt(&ok_h);
    const int m = parts[1].trimmed().toInt(&ok_m);
    // toInt fails on non-digits, so "9a:00" is rejected, as are values outside range such as
    // "24:00" or "9:60".
    if (!ok_h || !ok_m || h < 0 || h > 23 || m < 0 || m > 59) {
        return std::nullopt;
    }
    // Zero-padded, so "9:5" is written back as "09:05"; _next_start_label() relies on this fixed
    // layout.
    return QStringLiteral("%1:%2").arg(h, 2, 10, QLatin1Char('0')).arg(m, 2, 10, QLatin1Char('0'));
}

// Members of an entry the panel reads; the rest of a log line is not kept in memory.
constexpr std::array<const char*, 27> SHOWN_MEMBERS = {
    "ts", "message_id", "extracted_sender", "original_sender", "display_sender", "from_email", "from",
    "sender_email", "sender", "email", "reply_to", "subject", "prefix", "summary", "matched_rule", "assignee",
    "forward_to", "forwarded_to", "action_warnings", "dry_run", "special_rule", "special_keyword", "returned_by",
    "original_assignee", "move_to_allocated", "return_to_rotation", "returned_by_email"};

// Keys absent from the entry are not added, so later find_key checks still see them as missing.
core::Json shown_members(const core::Json& entry)
{
    core::Json out = core::Json::object();
    for (const char* key : SHOWN_MEMBERS) {
        if (auto it = entry.find(key); it != entry.end()) {
            out[key] = *it;
        }
    }
    return out;
}

// The general rotation's people, by the routing engine's own availability, so that the card
// shows the pool the engine rotates over.
std::vector<std::string> active_people(const core::Json& cfg, const core::Clock& clock)
{
    // A fresh RoutingEngine is built from the config and clock on every call.
    return core::RoutingEngine(cfg, clock)._get_active_people();
}

bool is_active(const core::Json& cfg, const core::Json& person, const core::Clock& clock)
{
    // Builds a RoutingEngine per call, so the tooltip loop builds one per person it checks.
    return core::RoutingEngine(cfg, clock)._effective_availability(person) == "active";
}

// The "Show" drop-down. Its style sheet gives the arrow area no border, which also removes the
// style's arrow; a small chevron is painted in its place.
class LimitBox final : public QComboBox
{
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QComboBox::paintEvent(event);
        // Painted after the base class so the chevron lies on top of the box.
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(0x67, 0x63, 0x6D), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // Chevron centred 16 px from the right edge and 1 px below the middle, 8 px wide and 4 px
        // tall.
        const QPointF c(width() - 16.0, height() / 2.0 + 1.0);
        p.drawPolyline(QPolygonF({c + QPointF(-4, -2.5), c + QPointF(0, 1.5), c + QPointF(4, -2.5)}));
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Entry formatting

QString _value_text(const core::Json& value)
{
    // Null gives empty text, which callers treat as "no value".
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        return qs(value.get<std::string>());
    }
    if (value.is_boolean()) {
        // Booleans read "True" and "False".
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    }
    if (value.is_array()) {
        QStringList parts;
        for (const auto& member : value) {
            // Array members that are strings are quoted and others recurse: ["a", 1, true] reads
            // "['a', 1, True]".
            parts.append(member.is_string() ? QStringLiteral("'%1'").arg(qs(member.get<std::string>()))
                                            : _value_text(member));
        }
        return QStringLiteral("[%1]").arg(parts.join(QStringLiteral(", ")));
    }
    // Numbers and objects come out as single-line JSON.
    return qs(core::dump_utf8(value, -1));
}

QString _clean_sender(const core::Json& entry)
{
    // A sender found by extraction wins over every raw field.
    const std::string extracted = trimmed_text(entry, "extracted_sender");
    if (!extracted.empty()) {
        const std::string original = trimmed_text(entry, "original_sender");
        // The relaying address is added only when it differs in more than case: "ann@x" with
        // "Team@x" reads "ann@x via Team@x".
        if (!original.empty() && core::to_lower(original) != core::to_lower(extracted)) {
            return qs(extracted + " via " + original);
        }
        return qs(extracted);
    }
    if (std::string display = trimmed_text(entry, "display_sender"); !display.empty()) {
        return qs(display);
    }
    // The first raw field that holds non-blank text, or an object with a non-blank
    // emailAddress.address, supplies the sender; with none of them the sender is empty.
    for (const char* key : {"from_email", "from", "sender_email", "sender", "email", "reply_to"}) {
        const core::Json* value = core::find_key(entry, key);
        if (value == nullptr) {
            continue;
        }
        if (value->is_string() && !core::is_blank(value->get<std::string>())) {
            return qs(core::trim(value->get<std::string>()));
        }
        if (const core::Json* address = core::find_key(*value, "emailAddress"); address && address->is_object()) {
            const std::string text = core::read_text(*address, "address");
            if (!core::is_blank(text)) {
                return qs(core::trim(text));
            }
        }
    }
    return {};
}

std::pair<QString, QString> _split_prefix_and_subject(const QString& subject)
{
    const QString text = subject.trimmed();
    const auto close = text.indexOf(QLatin1Char(']'));
    // Only a subject that starts with '[' is split, at its first ']': "[Ops] Disk full" gives
    // "[Ops]" and "Disk full", while "Re: [Ops] x" keeps no prefix.
    if (text.startsWith(QLatin1Char('[')) && close >= 0) {
        return {text.left(close + 1).trimmed(), text.mid(close + 1).trimmed()};
    }
    return {QString(), text};
}

std::pair<QString, QString> _entry_prefix_and_subject(const core::Json& entry)
{
    const QString subject = _value_text(entry.value("subject", core::Json()));
    const core::Json* prefix = core::find_key(entry, "prefix");
    // A stored non-empty prefix wins, and the subject is then only trimmed, never split again.
    if (prefix != nullptr && !_value_text(*prefix).isEmpty()) {
        return {_value_text(*prefix), subject.trimmed()};
    }
    return _split_prefix_and_subject(subject);
}

QString _fmt_time(const core::Json& value)
{
    static const QString pattern = QStringLiteral("dd/MM | HH:mm");
    if (value.is_number()) {
        const double seconds = value.get<double>();
        // The negated range test also rejects NaN; values outside ±1e13 seconds give empty text.
        if (!(seconds > -1e13 && seconds < 1e13)) {
            return {};
        }
        // Whole seconds since the epoch, shown in the local time zone.
        return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds)).toString(pattern);
    }
    if (value.is_string()) {
        // Every 'Z' is removed, so the text is parsed as local time.
        QString text = qs(value.get<std::string>()).remove(QLatin1Char('Z')).trimmed();
        QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs);
        // A date and time separated by a space at position 10 is retried with 'T' there.
        if (!when.isValid() && text.size() > 10 && text[10] == QLatin1Char(' ')) {
            text[10] = QLatin1Char('T');
            when = QDateTime::fromString(text, Qt::ISODateWithMs);
        }
        if (!when.isValid()) {
            // Date-only text falls back to the start of that day.
            const QDate day = QDate::fromString(text, Qt::ISODate);
            if (day.isValid()) {
                when = day.startOfDay();
            }
        }
        return when.isValid() ? when.toString(pattern) : QString();
    }
    return {};
}

QString _friendly_rule(const QString& rule)
{
    const QString text = rule.trimmed();
    if (text.isEmpty()) {
        return {};
    }
    // Matching ignores case. Longer codes are tested before the shorter codes they begin with
    // (RETURN_TO_ROTATION_NO_USERS, STICKY_THREAD, SPECIAL_RR), so the more specific wording wins.
    const QString up = text.toUpper();
    const auto starts = [&](const char* head) { return up.startsWith(QLatin1String(head)); };
    // Tested anywhere in the text and ahead of the STICKY prefixes, since it also begins with
    // STICKY.
    if (up.contains(QLatin1String("STICKY_SKIPPED_INACTIVE"))) {
        return QStringLiteral("Reassigned because previous owner was unavailable");
    }
    if (starts("RETURN_TO_ROTATION_NO_USERS")) {
        return QStringLiteral("Returned to rotation, but no one was available");
    }
    if (starts("RETURN_TO_ROTATION")) {
        return QStringLiteral("Returned to general rotation");
    }
    if (starts("NO_EFFECTIVE_ACTIVE_USERS")) {
        return QStringLiteral("Held because no team members are available");
    }
    if (starts("NO_GENERAL_RR_USERS")) {
        return QStringLiteral("Held because no general rotation users are available");
    }
    if (starts("CC_OFF_HOLD")) {
        return QStringLiteral("Held because copied team members are unavailable");
    }
    if (starts("CC_SHARED")) {
        return QStringLiteral("Shared between copied team members");
    }
    if (starts("CC_DIRECT")) {
        return QStringLiteral("Assigned because a team member was copied in");
    }
    if (starts("SPECIAL_CC_OVERRIDE")) {
        return QStringLiteral("Assigned by copied specialist rule");
    }
    if (starts("FILTER")) {
        return QStringLiteral("Handled by filter rule");
    }
    if (starts("STICKY_THREAD")) {
        return QStringLiteral("Assigned to previous thread owner");
    }
    if (starts("STICKY_SENDER")) {
        return QStringLiteral("Assigned to previous sender owner");
    }
    if (starts("STICKY")) {
        return QStringLiteral("Assigned by Sticky ownership");
    }
    if (starts("SPECIAL_RR")) {
        return QStringLiteral("Assigned by Special Round Robin");
    }
    if (starts("SPECIAL")) {
        return QStringLiteral("Assigned by Special rule");
    }
    // "RR" must match exactly, while ROUND_ROBIN may appear anywhere.
    if (up == QLatin1String("RR") || up.contains(QLatin1String("ROUND_ROBIN"))) {
        return QStringLiteral("Assigned by general rotation");
    }
    if (starts("MASTER_INVALID_HOURS")) {
        return QStringLiteral("Held because schedule settings need attention");
    }
    if (starts("MASTER_OFF_DAY")) {
        return QStringLiteral("Held because Sorvanta is outside scheduled days");
    }
    if (starts("MASTER_OFF_HOURS")) {
        return QStringLiteral("Held because Sorvanta is outside scheduled hours");
    }
    // An unknown rule is shown trimmed, as written.
    return text;
}

QStringList _action_warnings(const core::Json& entry)
{
    QStringList out;
    const core::Json* warnings = core::find_key(entry, "action_warnings");
    if (warnings == nullptr || !warnings->is_array()) {
        return out;
    }
    // Blank strings and non-string members are dropped; a missing or non-array member gives an
    // empty list.
    for (const auto& w : *warnings) {
        if (w.is_string() && !core::is_blank(w.get<std::string>())) {
            out.append(qs(core::trim(w.get<std::string>())));
        }
    }
    return out;
}

QString _detail_value(const core::Json& entry, std::initializer_list<const char*> keys, const QString& fallback)
{
    // The first key with a usable value wins; blank strings are passed over, and numbers and
    // booleans are formatted by _value_text().
    for (const char* key : keys) {
        const core::Json* value = core::find_key(entry, key);
        if (value == nullptr) {
            continue;
        }
        if (value->is_string()) {
            if (core::is_blank(value->get<std::string>())) {
                continue;
            }
            return qs(core::trim(value->get<std::string>()));
        }
        if ((value->is_array() || value->is_object()) && value->empty()) {
            continue; // an empty list is no value ("[]" would mean nothing to a reader)
        }
        return _value_text(*value);
    }
    // Returned only when no key gave a value.
    return fallback;
}

std::string _entry_search_text(const core::Json& entry)
{
    QStringList parts;
    parts.append(_clean_sender(entry));
    for (const char* key : {"subject", "summary", "matched_rule", "assignee", "forward_to"}) {
        parts.append(_value_text(entry.value(key, core::Json())));
    }
    parts.append(_action_warnings(entry).join(QLatin1Char(' ')));
    // Built once when the entry is read. Both this text and search_key_ go through core::to_lower,
    // so a search is a plain substring test.
    return core::to_lower(parts.join(QLatin1Char(' ')).toStdString());
}

bool _is_held_entry(const core::Json& entry)
{
    // Only NO_EFFECTIVE_ACTIVE_USERS, in any case, counts as held; the other "Held because" rules
    // do not.
    return _value_text(entry.value("matched_rule", core::Json()))
        .trimmed()
        .toUpper()
        .startsWith(QLatin1String("NO_EFFECTIVE_ACTIVE_USERS"));
}

bool _is_simulated_entry(const core::Json& entry)
{
    const core::Json* value = core::find_key(entry, "dry_run");
    // Only the boolean true counts; a string such as "true" does not.
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

QString _person_display_name(const core::Json& cfg, const QString& who)
{
    // Blank input comes back empty.
    const QString text = who.trimmed();
    if (text.isEmpty()) {
        return text;
    }
    for (const auto& [id, person] : core::ConfigView(cfg).people()) {
        const QString name = qs(core::read_text(*person, "name"));
        const QString email = qs(core::read_text(*person, "email"));
        // Matches a person's id, name or email, ignoring case; the first person in config order
        // that matches wins.
        if (text.compare(qs(id), Qt::CaseInsensitive) == 0 || text.compare(name, Qt::CaseInsensitive) == 0
            || (!email.isEmpty() && text.compare(email.trimmed(), Qt::CaseInsensitive) == 0)) {
            return qs(core::person_name(id, *person));
        }
    }
    // Someone who is not in the config keeps the given text, trimmed.
    return text;
}

// ---------------------------------------------------------------------------------------------
// Rotation

RrSnapshot _rr_snapshot(const core::Json& cfg, const core::Json& state, const core::Clock& clock)
{
    // Shared by the card, which passes the state file's content, and by Reset and Skip, which pass
    // the state about to be written.
    RrSnapshot snap;
    if (state.is_object()) {
        if (const core::Json* ptr = core::find_key(state, "ptr")) {
            // A pointer that is not a whole number throws: refresh_now() then shows its failure
            // text, and Reset and Skip abort their write.
            const auto whole = core::as_whole_number(*ptr);
            if (!whole) {
                throw std::runtime_error("the rotation pointer is not a whole number");
            }
            snap.ptr = *whole;
        }
        snap.rr_next_general = trimmed_text(state, "rr_next_general");
    }

    std::set<std::string> special_only;
    for (const auto& [index, rule] : core::ConfigView(cfg).rules()) {
        (void)index;
        if (core::rule_type(*rule) != "special") {
            continue;
        }
        // A rule whose enabled member is missing or not a boolean counts as enabled.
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

    // Active people keep their engine order; those reserved by an enabled special rule are listed
    // as excluded instead of joining the pool.
    for (const std::string& id : active_people(cfg, clock)) {
        (special_only.count(id) ? snap.excluded_ids : snap.pool).push_back(id);
    }
    if (!snap.pool.empty()) {
        // A stored next person still in the pool wins over the pointer.
        if (std::find(snap.pool.begin(), snap.pool.end(), snap.rr_next_general) != snap.pool.end()) {
            snap.next_pid = snap.rr_next_general;
        } else {
            const auto n = static_cast<long long>(snap.pool.size());
            // Non-negative modulo: ptr 7 with 3 people picks index 1, and ptr -1 picks index 2.
            snap.next_pid = snap.pool[static_cast<std::size_t>(((snap.ptr % n) + n) % n)];
        }
    }
    return snap;
}

RrSnapshot _rr_snapshot(const core::Json& cfg, bool dry_run, const core::Clock& clock)
{
    // Reads the test-mode or live runtime state, as dry_run selects.
    return _rr_snapshot(cfg, core::load_runtime_state(dry_run), clock);
}

QString _rr_chain_html(const core::Json& cfg, const std::vector<std::string>& pool, const std::string& next_pid)
{
    const core::ConfigView view(cfg);
    QStringList parts;
    for (const std::string& id : pool) {
        const core::Json* person = view.person(id);
        const core::Json empty = core::Json::object();
        // An id missing from the config gets an empty object, so only the id can name it.
        const core::Json& p = person ? *person : empty;
        const QString text = (qs(core::trim(core::person_dot(p))) + QLatin1Char(' ')
                              + qs(core::person_name(id, p)))
                                 .trimmed()
                                 .toHtmlEscaped();
        // The next person is shown bold in brackets.
        parts.append(id == next_pid ? QStringLiteral("<b>[%1]</b>").arg(text) : text);
    }
    // Non-breaking spaces keep each arrow with its neighbours when the label wraps.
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
    // All three settings must be valid, even though only the start time is shown.
    if (days.empty() || !start || !end) {
        return QStringLiteral("No working hours set");
    }
    const auto works = [&](int day) { return std::find(days.begin(), days.end(), day) != days.end(); };
    // The start time is zero-padded "HH:MM", so fixed positions work: "09:30" gives 570 minutes.
    const int start_minutes = start->left(2).toInt() * 60 + start->mid(3).toInt();
    // "Today" only before the start time; at or after it, the search moves on to later days.
    if (works(now.weekday) && now.minutes_of_day() < start_minutes) {
        return QStringLiteral("Starts today at %1").arg(*start);
    }
    // The search runs up to 7 days ahead, so someone who works only today and has already started
    // is labelled with the same weekday a week on.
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
        const core::Json* auto_hours = core::find_key(*person, "auto_hours_enabled");
        // Only people with auto hours switched on, and who are not active now, are listed.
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
    // Sorted by name ignoring case; the stable sort keeps config order among equal names.
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
        return a.first.compare(b.first, Qt::CaseInsensitive) < 0;
    });
    QStringList out;
    // At most eight lines, plus an ellipsis when more people qualify.
    for (std::size_t i = 0; i < lines.size() && i < 8; ++i) {
        out.append(lines[i].second);
    }
    if (lines.size() > 8) {
        out.append(QStringLiteral("…"));
    }
    return out.join(QLatin1Char('\n'));
}

// ---------------------------------------------------------------------------------------------
// The panel

ActivityPanel::ActivityPanel(const core::Json& cfg, int limit, int refresh_ms, std::shared_ptr<Prompts> prompts,
                             std::shared_ptr<const core::Clock> clock, QWidget* parent)
    : QWidget(parent)
    , cfg_(cfg)
    , limit_(limit)
    , prompts_(prompts ? std::move(prompts) : message_box_prompts())
    , clock_(clock ? std::move(clock) : std::make_shared<core::SystemClock>())
    , reader_(std::make_unique<core::ActivityLogReader>(core::activity_log_path()))
{
    setObjectName(QStringLiteral("activityPanel"));
    _build_ui();

    // Single-shot: each flash ends by putting back the plain card style.
    flash_timer_ = new QTimer(this);
    flash_timer_->setSingleShot(true);
    connect(flash_timer_, &QTimer::timeout, this, [this]() { _set_rr_card_style(false); });

    // The first fill runs at once and relies on the widgets built above; the repeating timer
    // starts only after it.
    refresh_now();

    timer_ = new QTimer(this);
    timer_->setInterval(refresh_ms);
    connect(timer_, &QTimer::timeout, this, &ActivityPanel::refresh_now);
    timer_->start();
}

ActivityPanel::~ActivityPanel()
{
    // The background read uses the reader owned here.
    if (background_read_ != nullptr) {
        // The worker reads through reader_, which dies with the panel, so its end is awaited. The
        // watcher is disconnected first, so its finished handler cannot run on a panel that is
        // being destroyed.
        background_read_->disconnect(this);
        background_read_->waitForFinished();
    }
}

bool ActivityPanel::is_loading() const
{
    // True from the start of a background read until its batch has been applied.
    return background_read_ != nullptr;
}

void ActivityPanel::set_config(const core::Json& cfg)
{
    // Only stored; the card and rows use the new config at the next refresh.
    cfg_ = cfg;
}

bool ActivityPanel::dry_run() const
{
    // Test mode defaults to off when the config does not set it.
    return core::ConfigView(cfg_).dry_run(false);
}

void ActivityPanel::_build_ui()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 28, 24, 0);
    column->setSpacing(12);

    auto* title = new SectionTitle(tr("Activity"), this);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600; color: #211827;"));
    column->addWidget(title);
    column->addSpacing(10);

    auto* card = new Card(this);
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(18, 16, 18, 18);
    inner->setSpacing(11);
    column->addWidget(card, 1);
    column->addStretch();

    subtitle_ = new SubtleLabel(tr("Loading…"), card);
    subtitle_->setObjectName(QStringLiteral("activitySubtitle"));
    subtitle_->setWordWrap(false);
    subtitle_->setStyleSheet(QStringLiteral("font-size: 11px; color: #67636D;"));
    subtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    inner->addWidget(subtitle_);

    auto* search_row = new QHBoxLayout();
    search_row->setSpacing(10);
    search_ = new QLineEdit(card);
    search_->setObjectName(QStringLiteral("activitySearch"));
    search_->setPlaceholderText(tr("Search activity…"));
    search_->setMinimumHeight(34);
    search_->setStyleSheet(QStringLiteral(
        "QLineEdit { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 10px; padding: 7px 10px;"
        " font-size: 12px; color: #211827; }"
        " QLineEdit:hover { background: #F8F7FA; }"
        " QLineEdit:focus { border: 1px solid #5B2EA6; background: #FFFFFF; }"));
    search_row->addWidget(search_, 1);
    auto* show_label = new QLabel(tr("Show"), card);
    show_label->setStyleSheet(QStringLiteral("font-size: 11px; color: #67636D;"));
    search_row->addWidget(show_label);
    limit_box_ = new LimitBox(card);
    limit_box_->setObjectName(QStringLiteral("activityLimit"));
    for (const int value : {15, 30, 50, 100}) {
        limit_box_->addItem(QString::number(value), value);
    }
    limit_box_->setMinimumSize(82, 34);
    limit_box_->setStyleSheet(QStringLiteral(
        "QComboBox { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 10px;"
        " padding: 6px 28px 6px 10px; font-size: 12px; color: #211827; min-width: 58px; }"
        " QComboBox:hover { border: 1px solid #D8D2E0; background: #F8F7FA; }"
        " QComboBox:focus { border: 1px solid #5B2EA6; }"
        " QComboBox::drop-down { width: 24px; border: none; }"));
    // A limit that is not one of the four choices leaves the box on its first item while limit_
    // keeps the value.
    if (const int index = limit_box_->findData(limit_); index >= 0) {
        limit_box_->setCurrentIndex(index);
    }
    search_row->addWidget(limit_box_);
    inner->addLayout(search_row);

    scroll_ = new QScrollArea(card);
    scroll_->setObjectName(QStringLiteral("activityScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll_->viewport()->setAutoFillBackground(false);
    // Created without a parent; setWidget() hands it to the scroll area, which owns it from then
    // on.
    list_host_ = new QWidget();
    list_host_->setObjectName(QStringLiteral("activityListHost"));
    list_host_->setAttribute(Qt::WA_TranslucentBackground);
    list_host_->setStyleSheet(QStringLiteral("QWidget#activityListHost { background: transparent; }")
                              + ClickableActivityRow::style_sheet());
    list_layout_ = new QVBoxLayout(list_host_);
    list_layout_->setContentsMargins(0, 0, 0, 0);
    list_layout_->setSpacing(8);
    scroll_->setWidget(list_host_);
    inner->addWidget(scroll_, 1);

    rr_card_ = new Card(card);
    rr_card_->setObjectName(QStringLiteral("rrCard"));
    _set_rr_card_style(false);
    auto* rr = new QVBoxLayout(rr_card_);
    rr->setContentsMargins(14, 12, 14, 12);
    rr->setSpacing(8);
    auto* rr_title = new QLabel(tr("General rotation"), rr_card_);
    rr_title->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: 700; color: #211827; border: none;"
                                           " background: transparent;"));
    rr->addWidget(rr_title);
    rr_order_ = new QLabel(rr_card_);
    rr_order_->setObjectName(QStringLiteral("rrOrder"));
    rr_order_->setTextFormat(Qt::RichText);
    rr_order_->setWordWrap(true);
    rr_order_->setStyleSheet(QStringLiteral("font-size: 12px; color: #211827; border: none; background: transparent;"));
    rr->addWidget(rr_order_);
    rr_excluded_ = new QLabel(rr_card_);
    rr_excluded_->setObjectName(QStringLiteral("rrExcluded"));
    // Plain text, because the excluded names are not HTML-escaped.
    rr_excluded_->setTextFormat(Qt::PlainText);
    rr_excluded_->setWordWrap(true);
    rr_excluded_->setStyleSheet(
        QStringLiteral("font-size: 11px; color: #67636D; border: none; background: transparent;"));
    rr_excluded_->hide();
    rr->addWidget(rr_excluded_);
    rr->addSpacing(6);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    const QString button_style = QStringLiteral(
        "QPushButton#rrActionButton { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 10px;"
        " padding: 10px 14px; font-weight: 600; color: #211827; min-width: 120px; }"
        " QPushButton#rrActionButton:hover { background: #F8F7FA; border: 1px solid #D8D2E0; }"
        " QPushButton#rrActionButton:pressed { background: #F5F4F7; }"
        " QPushButton#rrActionButton:disabled { color: #9CA3AF; background: #F8F7FA; }");
    reset_btn_ = new QPushButton(tr("Reset"), rr_card_);
    skip_btn_ = new QPushButton(tr("Skip"), rr_card_);
    for (QPushButton* button : {reset_btn_, skip_btn_}) {
        button->setObjectName(QStringLiteral("rrActionButton"));
        button->setStyleSheet(button_style);
        button->setMinimumWidth(120);
        button->setAutoDefault(false);
    }
    buttons->addWidget(reset_btn_);
    buttons->addStretch();
    buttons->addWidget(skip_btn_);
    rr->addLayout(buttons);
    inner->addWidget(rr_card_);

    // Connected last, so setting the items and the initial choice above calls no handler.
    connect(search_, &QLineEdit::textChanged, this, &ActivityPanel::_on_search_changed);
    connect(limit_box_, &QComboBox::currentIndexChanged, this, &ActivityPanel::_on_limit_changed);
    connect(reset_btn_, &QPushButton::clicked, this, &ActivityPanel::_reset_rr_clicked);
    connect(skip_btn_, &QPushButton::clicked, this, &ActivityPanel::_skip_rr_clicked);
}

void ActivityPanel::_on_search_changed(const QString& text)
{
    // Qt form, used to choose the empty-list message.
    search_text_ = text.trimmed().toLower();
    // Standard-string form, compared with each entry's search text.
    search_key_ = core::to_lower(core::trim(text.toStdString()));
    // Cached matches belong to the old text, so the scan starts again from the first entry.
    search_matches_.clear();
    search_scanned_ = 0;
    rebuild_pending_ = true;
    refresh_now();
}

void ActivityPanel::_on_limit_changed(int index)
{
    bool ok = false;
    const int value = limit_box_->itemData(index).toInt(&ok);
    // Item data that is not a positive number falls back to DEFAULT_ACTIVITY_LIMIT.
    limit_ = ok && value > 0 ? value : DEFAULT_ACTIVITY_LIMIT;
    rebuild_pending_ = true;
    refresh_now();
}

ActivityPanel::LogBatch ActivityPanel::_read_log_batch(core::ActivityLogReader& reader)
{
    // Runs on a worker thread for a large backlog, so it works only through the reader it is
    // given.
    core::ActivityLogReader::Update update = reader.poll();
    LogBatch batch;
    batch.reset = update.reset;
    batch.entries.reserve(update.added.size());
    for (const core::Json& entry : update.added) {
        // Log lines that are not JSON objects are dropped.
        if (!entry.is_object()) {
            continue;
        }
        const core::Json kept = shown_members(entry);
        // Only the compact text and the search text are kept per entry; rows parse the text again
        // when they are built.
        batch.entries.push_back({core::dump_utf8(kept, -1), _entry_search_text(kept)});
    }
#if defined(__GLIBC__)
    // The first read of a long log parses every line into full documents at once; give
    // that memory back to the system now that only the compact copies are kept.
    if (update.added.size() > 10000) {
        // The parsed documents are freed before malloc_trim so that their memory can actually be
        // returned.
        update.added.clear();
        update.added.shrink_to_fit();
        malloc_trim(0);
    }
#endif
    return batch;
}

void ActivityPanel::_apply_log_batch(LogBatch&& batch)
{
    // A reset means the log was replaced: stored indexes no longer point to the same entries, so
    // cached matches go too.
    if (batch.reset) {
        entries_.clear();
        search_matches_.clear();
        search_scanned_ = 0;
    }
    if (entries_.empty()) {
        // A first batch is moved in whole, with no copying.
        entries_ = std::move(batch.entries);
        return;
    }
    // An exact reserve on every small append would copy the whole vector each time.
    if (batch.entries.size() > entries_.capacity() - entries_.size()) {
        // Capacity at least doubles: 1000 entries at capacity 1000 plus 5 new ones reserve 2000.
        entries_.reserve(std::max(entries_.size() + batch.entries.size(), entries_.size() * 2));
    }
    std::move(batch.entries.begin(), batch.entries.end(), std::back_inserter(entries_));
}

bool ActivityPanel::_poll_log()
{
    // While a background read runs, the reader belongs to it.
    if (background_read_ != nullptr) {
        return false; // the reader belongs to the background read until it is done
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(reader_->path(), ec);
    // When the file is shorter than the reader's offset it was truncated or replaced, and its
    // whole size counts as backlog. A size that cannot be read counts as 0, which leaves the
    // reader to poll on this thread.
    const std::uint64_t backlog = ec ? 0 : (size >= reader_->offset() ? size - reader_->offset() : size);
    if (backlog < BACKGROUND_READ_BYTES) {
        _apply_log_batch(_read_log_batch(*reader_));
        return true;
    }
    // A long log (the first read, or a log that was replaced) is read away from the GUI thread;
    // only what is appended afterwards is read here.
    background_read_ = new QFutureWatcher<LogBatch>(this);
    // When the read ends, its batch is applied here on the GUI thread and a full rebuild is
    // forced.
    connect(background_read_, &QFutureWatcher<LogBatch>::finished, this, [this]() {
        LogBatch batch = background_read_->result();
        background_read_->deleteLater();
        background_read_ = nullptr;
        _apply_log_batch(std::move(batch));
        rebuild_pending_ = true;
        refresh_now();
    });
    // A raw pointer is safe to pass because the panel owns the reader, leaves it alone while
    // background_read_ is set, and waits for the worker in its destructor.
    core::ActivityLogReader* reader = reader_.get();
    background_read_->setFuture(QtConcurrent::run([reader]() { return _read_log_batch(*reader); }));
    return false;
}

core::Json ActivityPanel::_entry_at(std::size_t index) const
{
    // Throws when the stored text does not parse back; refresh_now() catches this and shows its
    // failure text.
    auto parsed = core::parse_json(entries_.at(index).compact);
    if (!parsed.value) {
        throw std::runtime_error("stored activity entry could not be read back");
    }
    return std::move(*parsed.value);
}

std::vector<std::size_t> ActivityPanel::_matching_indices()
{
    // A limit of 0 or below is treated as 1.
    const auto limit = static_cast<std::size_t>(std::max(limit_, 1));
    std::vector<std::size_t> result;
    if (search_key_.empty()) {
        // Without a search, the newest entries are taken: with 40 entries and a limit of 15,
        // indexes 25 to 39.
        const std::size_t first = entries_.size() > limit ? entries_.size() - limit : 0;
        for (std::size_t i = first; i < entries_.size(); ++i) {
            result.push_back(i);
        }
        return result;
    }
    // Only entries appended since the last look are searched again.
    for (; search_scanned_ < entries_.size(); ++search_scanned_) {
        if (entries_[search_scanned_].search.find(search_key_) != std::string::npos) {
            search_matches_.push_back(search_scanned_);
        }
    }
    // The newest matches up to the limit, oldest first.
    const std::size_t first = search_matches_.size() > limit ? search_matches_.size() - limit : 0;
    result.assign(search_matches_.begin() + static_cast<std::ptrdiff_t>(first), search_matches_.end());
    return result;
}

void ActivityPanel::_set_subtitle(std::size_t count)
{
    const QString base = tr("Showing latest %1 activity items").arg(count);
    // The time of the refresh, on the local clock.
    const QString stamp = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    subtitle_->setText(dry_run() ? tr("%1 · Test mode · refreshed %2").arg(base, stamp)
                                 : tr("%1 · refreshed %2").arg(base, stamp));
}

void ActivityPanel::refresh_now()
{
    // A call made while a refresh is still running returns at once.
    if (refreshing_) {
        return;
    }
    refreshing_ = true;
    try {
        // The card is refreshed first, so it stays current even while the log is still loading.
        _refresh_rr_panel();
        if (!_poll_log()) {
            subtitle_->setText(tr("Loading…"));
            // Every early return clears the flag; otherwise later refreshes would all be skipped.
            refreshing_ = false;
            return;
        }

        QScrollBar* bar = scroll_->verticalScrollBar();
        const bool at_top = bar->value() <= 0;
        // Within 4 px of the end counts as the bottom.
        const bool at_bottom = bar->value() >= std::max(0, bar->maximum() - 4);
        if (!at_top && !at_bottom) {
            // A reader scrolled to the middle is not disturbed: the list stays as it is and only
            // the subtitle changes, counting all entries up to the limit.
            _set_subtitle(std::min(entries_.size(), static_cast<std::size_t>(std::max(limit_, 1))));
            refreshing_ = false;
            return;
        }

        const std::vector<std::size_t> indices = _matching_indices();
        QString signature;
        if (!indices.empty()) {
            const core::Json newest = _entry_at(indices.back());
            // The newest shown entry's id and time plus the number shown: a new entry, or a change
            // in the match count, changes it.
            signature = QStringLiteral("%1|%2|%3")
                            .arg(_value_text(newest.value("message_id", core::Json())),
                                 _value_text(newest.value("ts", core::Json())))
                            .arg(indices.size());
        }
        const bool rebuild = rebuild_pending_ || signature != signature_;
        signature_ = signature;
        rebuild_pending_ = false;
        _set_subtitle(indices.size());
        if (rebuild) {
            // Rows are not rebuilt while the signature holds unless a search, a limit change, a
            // background read or a failure asked for it.
            _rebuild_list(indices);
            // Keep the reader's place once the new rows are laid out.
            QPointer<QScrollBar> guard(bar);
            const auto restore = [guard, at_top]() {
                if (guard) {
                    guard->setValue(at_top ? 0 : guard->maximum());
                }
            };
            // Applied now and again once queued events have run, when the new rows have settled
            // the scroll range; the guard drops the queued call if the bar is gone by then.
            restore();
            QTimer::singleShot(0, this, restore);
        }
    } catch (const std::exception&) {
        // Any failure, from a bad rotation pointer to an unreadable entry, replaces the list with
        // the failure text.
        _show_failure();
    }
    refreshing_ = false;
}

void ActivityPanel::_rebuild_list(const std::vector<std::size_t>& indices)
{
    ++rebuild_count_;
    clear_layout(list_layout_);
    if (indices.empty()) {
        auto* label = new SubtleLabel(search_text_.isEmpty() ? tr("No recent activity") : tr("No matching activity"),
                                      list_host_);
        label->setObjectName(QStringLiteral("activityEmpty"));
        list_layout_->addWidget(label);
    } else {
        QString held_tip;
        bool held_tip_ready = false;
        // Walked in reverse so the newest entry is placed at the top.
        for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
            const core::Json entry = _entry_at(*it);
            // The tooltip is computed at most once per rebuild, when the first held entry is met;
            // that row and every row after it get it, and earlier rows get empty text.
            if (_is_held_entry(entry) && !held_tip_ready) {
                held_tip = _next_available_people_tooltip(cfg_, *clock_);
                held_tip_ready = true;
            }
            list_layout_->addWidget(new ClickableActivityRow(
                entry, [this](const core::Json& e) { _show_entry_dialog(e); }, held_tip, list_host_));
        }
    }
    // The stretch keeps a short list at the top of the scroll area.
    list_layout_->addStretch();
}

void ActivityPanel::_show_failure()
{
    clear_layout(list_layout_);
    signature_.clear();
    // The cleared signature and the pending flag make the next successful refresh replace the
    // error label with rows.
    rebuild_pending_ = true;
    subtitle_->setText(tr("Activity unavailable"));
    auto* label = new QLabel(tr("Unable to load activity"), list_host_);
    label->setObjectName(QStringLiteral("activityError"));
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("font-size: 12px; color: #991B1B;"));
    list_layout_->addWidget(label);
    list_layout_->addStretch();
}

void ActivityPanel::_show_entry_dialog(const core::Json& entry)
{
    ActivityDetailDialog dialog(entry, cfg_, this);
    // Modal; the call returns when the dialog closes.
    dialog.exec();
}

void ActivityPanel::_set_rr_card_style(bool flashed)
{
    flashed_ = flashed;
    rr_card_->setStyleSheet(
        flashed ? QStringLiteral("QFrame#rrCard { background: #F5F4F7; border: 1px solid #8B5CF6; border-radius: 14px; }")
                : QStringLiteral("QFrame#rrCard { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 14px; }"));
}

void ActivityPanel::_flash_rr_panel()
{
    _set_rr_card_style(true);
    // Restarting the timer lets a new flash run its full RR_FLASH_MS even while an earlier one is
    // showing.
    flash_timer_->stop();
    flash_timer_->start(RR_FLASH_MS);
}

void ActivityPanel::_refresh_rr_panel()
{
    const RrSnapshot snap = _rr_snapshot(cfg_, dry_run(), *clock_);
    // A flash marks a change of next person; the first known person shows no flash, and an empty
    // next person keeps the last one remembered.
    if (!snap.next_pid.empty() && snap.next_pid != last_next_pid_) {
        if (!last_next_pid_.empty()) {
            _flash_rr_panel();
        }
        last_next_pid_ = snap.next_pid;
    }
    if (snap.pool.empty()) {
        rr_order_->setText(tr("Order: No one is currently eligible for general rotation."));
        // With an empty pool both buttons are disabled, and Skip stays disabled after its pause
        // ends.
        reset_btn_->setEnabled(false);
        skip_btn_->setEnabled(false);
    } else {
        rr_order_->setText(tr("Order: %1").arg(_rr_chain_html(cfg_, snap.pool, snap.next_pid)));
        reset_btn_->setEnabled(true);
        // Skip stays disabled during the pause that follows a click.
        skip_btn_->setEnabled(!skip_paused_);
    }
    if (!snap.excluded_ids.empty()) {
        const core::ConfigView view(cfg_);
        QStringList names;
        for (const std::string& id : snap.excluded_ids) {
            const core::Json* person = view.person(id);
            // Excluded people missing from the config are shown by id.
            names.append(qs(person ? core::person_name(id, *person) : id));
        }
        rr_excluded_->setText(tr("Excluded from general RR: %1").arg(names.join(QStringLiteral(", "))));
        rr_excluded_->show();
    } else {
        rr_excluded_->hide();
    }
}

void ActivityPanel::_reset_rr_clicked()
{
    const QString question = tr("Reset round robin to the beginning of the current active pool?\n\n"
                                "This will:\n"
                                "• Rebuild the pool\n"
                                "• Set pointer to 0\n"
                                "• Set next to first person\n\n"
                                "Continue?");
    // Nothing changes unless the user confirms.
    if (!prompts_->ask_yes_no(this, tr("Reset rotation"), question)) {
        return;
    }
    const bool mode = dry_run();
    RrSnapshot before;
    std::string error;
    try {
        const bool written = core::update_runtime_state_from_panel(
            mode,
            [&](core::Json& state) {
                try {
                    // The snapshot is taken from the state being written, not from what the card
                    // last showed, so the logged values match what the write replaces.
                    before = _rr_snapshot(cfg_, state, *clock_);
                } catch (const std::exception& e) {
                    error = e.what();
                    // Returning false writes nothing; the message ends up in the error dialog.
                    return false;
                }
                state["ptr"] = 0;
                // An empty pool stores an empty next person.
                state["rr_next_general"] = before.pool.empty() ? std::string() : before.pool.front();
                return true;
            },
            &error);
        if (!written) {
            // A refused write without a message gets a generic reason.
            throw std::runtime_error(error.empty() ? std::string("the state file could not be written") : error);
        }
        // Logged only after the state was written: old pointer and next person against 0 and the
        // first in the pool.
        core::append_manual_action("reset_rotation", mode, before.ptr, 0, before.next_pid,
                                   before.pool.empty() ? std::string() : before.pool.front(), before.pool);
        _flash_rr_panel();
        refresh_now();
    } catch (const std::exception& e) {
        prompts_->show_critical(this, tr("Error"), tr("Failed to reset rotation:\n%1").arg(qs(e.what())));
    }
}

void ActivityPanel::_skip_rr_clicked()
{
    // Skip is disabled at once so that repeated clicks cannot advance the rotation more than once.
    skip_paused_ = true;
    skip_btn_->setEnabled(false);
    // After SKIP_DISABLE_MS the card is redrawn, which re-enables Skip unless the pool is empty;
    // if that redraw throws, Skip is enabled directly.
    const auto resume_later = [this]() {
        QTimer::singleShot(SKIP_DISABLE_MS, this, [this]() {
            skip_paused_ = false;
            // The card decides whether "Skip" may be used at all (an empty pool disables it).
            try {
                _refresh_rr_panel();
            } catch (const std::exception&) {
                skip_btn_->setEnabled(true);
            }
        });
    };

    const bool mode = dry_run();
    RrSnapshot before;
    long long new_ptr = 0;
    bool empty_pool = false;
    std::string error;
    try {
        const bool written = core::update_runtime_state_from_panel(
            mode,
            [&](core::Json& state) {
                try {
                    before = _rr_snapshot(cfg_, state, *clock_);
                } catch (const std::exception& e) {
                    error = e.what();
                    return false;
                }
                // An empty pool writes nothing and shows no error; Skip just resumes after the
                // pause.
                if (before.pool.empty()) {
                    empty_pool = true;
                    return false;
                }
                const auto n = static_cast<long long>(before.pool.size());
                // Advances from the pointer, not from the stored next person: ptr 2 with 3 people
                // gives 0, and the first person in the pool becomes next.
                new_ptr = (((before.ptr + 1) % n) + n) % n;
                state["ptr"] = new_ptr;
                state["rr_next_general"] = before.pool[static_cast<std::size_t>(new_ptr)];
                return true;
            },
            &error);
        // Checked before written, because the callback refused the write on purpose.
        if (empty_pool) {
            resume_later();
            return;
        }
        if (!written) {
            throw std::runtime_error(error.empty() ? std::string("the state file could not be written") : error);
        }
        // Logs the old and new pointer and next person together with the pool they were taken
        // from.
        core::append_manual_action("skip_rotation", mode, before.ptr, new_ptr, before.next_pid,
                                   before.pool[static_cast<std::size_t>(new_ptr)], before.pool);
        _flash_rr_panel();
        refresh_now();
        resume_later();
    } catch (const std::exception& e) {
        // After a failure Skip is enabled again at once, since no pause is scheduled.
        skip_paused_ = false;
        skip_btn_->setEnabled(true);
        prompts_->show_critical(this, tr("Error"), tr("Failed to skip rotation:\n%1").arg(qs(e.what())));
    }
}

} // namespace gui
