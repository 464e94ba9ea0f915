/*
 * Turns logged routing entries, which are JSON objects, into the text that the activity panel, its
 * rows and the detail dialog show: sender, prefix and subject, time, a readable routing reason,
 * warnings, search text and people's names from the configuration. Each function works only on the
 * values it is given and keeps no state between calls. A missing key or a value of an unexpected
 * type gives empty text or falls through to the next choice. _entry_search_text also runs on the
 * panel's background log read, and its output is what the panel's search key is matched against.
 */
#include "gui/activity/ActivityFormat.h"

#include "core/Config.h"
#include "core/Text.h"

#include <QDateTime>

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

} // namespace

// Checked in order: null gives "", a string is returned as it is, a boolean gives "True" or
// "False", an array is rendered member by member, and numbers and objects fall to their JSON text.
// Example: ["a", 2, true] gives ['a', 2, True].
QString _value_text(const core::Json& value)
{
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        return qs(value.get<std::string>());
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    }
    if (value.is_array()) {
        QStringList parts;
        for (const auto& member : value) {
            // Only strings inside an array are quoted, so "a" shows as a but ["a"] as ['a']; a
            // nested array goes through the recursive call.
            parts.append(member.is_string() ? QStringLiteral("'%1'").arg(qs(member.get<std::string>()))
                                            : _value_text(member));
        }
        return QStringLiteral("[%1]").arg(parts.join(QStringLiteral(", ")));
    }
    return qs(core::dump_utf8(value, -1));
}

// Preference order: extracted_sender, with the original sender appended when it differs; then
// display_sender; then the first listed key holding a non-blank string or a non-blank
// emailAddress.address. Example: extracted "cust" and original "relay" give "cust via relay",
// while an original of "CUST" gives just "cust".
QString _clean_sender(const core::Json& entry)
{
    const std::string extracted = trimmed_text(entry, "extracted_sender");
    if (!extracted.empty()) {
        const std::string original = trimmed_text(entry, "original_sender");
        if (!original.empty() && core::to_lower(original) != core::to_lower(extracted)) {
            return qs(extracted + " via " + original);
        }
        return qs(extracted);
    }
    if (std::string display = trimmed_text(entry, "display_sender"); !display.empty()) {
        return qs(display);
    }
    for (const char* key : {"from_email", "from", "sender_email", "sender", "email", "reply_to"}) {
        const core::Json* value = core::find_key(entry, key);
        if (value == nullptr) {
            continue;
        }
        if (value->is_string() && !core::is_blank(value->get<std::string>())) {
            return qs(core::trim(value->get<std::string>()));
        }
        // A key holding an object of the form {"emailAddress": {"address": ...}} is accepted too;
        // a key holding anything else is passed over for the next key.
        if (const core::Json* address = core::find_key(*value, "emailAddress"); address && address->is_object()) {
            const std::string text = core::read_text(*address, "address");
            if (!core::is_blank(text)) {
                return qs(core::trim(text));
            }
        }
    }
    return {};
}

// Splits only when the trimmed subject starts with '[' and contains a ']', cutting after the first
// ']'. "[Urgent] Help" gives ("[Urgent]", "Help"); "Re: [x] y" gives ("", "Re: [x] y"); "[open"
// gives ("", "[open").
std::pair<QString, QString> _split_prefix_and_subject(const QString& subject)
{
    const QString text = subject.trimmed();
    const auto close = text.indexOf(QLatin1Char(']'));
    if (text.startsWith(QLatin1Char('[')) && close >= 0) {
        return {text.left(close + 1).trimmed(), text.mid(close + 1).trimmed()};
    }
    return {QString(), text};
}

// A non-empty logged prefix wins and the subject is then kept whole, tag included: prefix "[P]"
// with subject "[Q] hi" gives ("[P]", "[Q] hi").
std::pair<QString, QString> _entry_prefix_and_subject(const core::Json& entry)
{
    const QString subject = _value_text(entry.value("subject", core::Json()));
    const core::Json* prefix = core::find_key(entry, "prefix");
    if (prefix != nullptr && !_value_text(*prefix).isEmpty()) {
        return {_value_text(*prefix), subject.trimmed()};
    }
    return _split_prefix_and_subject(subject);
}

// Numbers are epoch seconds shown in local time. Strings are tried as an ISO date-time, then with
// a space in place of the 'T', then as a bare ISO date shown at the start of that day; anything
// else gives "".
QString _fmt_time(const core::Json& value)
{
    static const QString pattern = QStringLiteral("dd/MM | HH:mm");
    if (value.is_number()) {
        const double seconds = value.get<double>();
        // The negated comparison also turns away NaN, and the bounds keep the value inside qint64
        // before the cast drops any fraction.
        if (!(seconds > -1e13 && seconds < 1e13)) {
            return {};
        }
        return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds)).toString(pattern);
    }
    if (value.is_string()) {
        QString text = qs(value.get<std::string>()).remove(QLatin1Char('Z')).trimmed();
        QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs);
        // Index 10 is where the 'T' stands after a "yyyy-MM-dd" date, so "yyyy-MM-dd HH:mm" is
        // retried as "yyyy-MM-ddTHH:mm".
        if (!when.isValid() && text.size() > 10 && text[10] == QLatin1Char(' ')) {
            text[10] = QLatin1Char('T');
            when = QDateTime::fromString(text, Qt::ISODateWithMs);
        }
        if (!when.isValid()) {
            const QDate day = QDate::fromString(text, Qt::ISODate);
            if (day.isValid()) {
                when = day.startOfDay();
            }
        }
        return when.isValid() ? when.toString(pattern) : QString();
    }
    return {};
}

// Matched on the upper-cased text, so case does not matter, and mostly by prefix, so the order
// counts: RETURN_TO_ROTATION_NO_USERS, STICKY_THREAD, STICKY_SENDER, SPECIAL_CC_OVERRIDE and
// SPECIAL_RR must stay ahead of the shorter codes they start with. "sticky_thread:42" gives
// "Assigned to previous thread owner"; an unknown code comes back trimmed in its own case.
QString _friendly_rule(const QString& rule)
{
    const QString text = rule.trimmed();
    if (text.isEmpty()) {
        return {};
    }
    const QString up = text.toUpper();
    const auto starts = [&](const char* head) { return up.startsWith(QLatin1String(head)); };
    // Found anywhere in the text and tested first, so it wins over whatever prefix the code starts
    // with.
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
    // Only the exact code RR counts here, while ROUND_ROBIN counts anywhere in the text.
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
    return text;
}

QStringList _action_warnings(const core::Json& entry)
{
    QStringList out;
    const core::Json* warnings = core::find_key(entry, "action_warnings");
    if (warnings == nullptr || !warnings->is_array()) {
        return out;
    }
    for (const auto& w : *warnings) {
        if (w.is_string() && !core::is_blank(w.get<std::string>())) {
            out.append(qs(core::trim(w.get<std::string>())));
        }
    }
    return out;
}

// Blank strings and empty arrays or objects count as missing, so the next key is tried; keys {"a",
// "b"} with a = " " and b = 3 give "3".
QString _detail_value(const core::Json& entry, std::initializer_list<const char*> keys, const QString& fallback)
{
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
    return fallback;
}

// Sender, subject, summary, matched_rule, assignee, forward_to and warnings, joined by spaces; a
// missing key adds an empty part. core::to_lower is the call the panel also applies to its search
// key, so both sides compare alike.
std::string _entry_search_text(const core::Json& entry)
{
    QStringList parts;
    parts.append(_clean_sender(entry));
    for (const char* key : {"subject", "summary", "matched_rule", "assignee", "forward_to"}) {
        parts.append(_value_text(entry.value(key, core::Json())));
    }
    parts.append(_action_warnings(entry).join(QLatin1Char(' ')));
    return core::to_lower(parts.join(QLatin1Char(' ')).toStdString());
}

// Trimmed and upper-cased first, so " no_effective_active_users" counts as held.
bool _is_held_entry(const core::Json& entry)
{
    return _value_text(entry.value("matched_rule", core::Json()))
        .trimmed()
        .toUpper()
        .startsWith(QLatin1String("NO_EFFECTIVE_ACTIVE_USERS"));
}

// Only a JSON true counts; the text "true" or the number 1 does not.
bool _is_simulated_entry(const core::Json& entry)
{
    const core::Json* value = core::find_key(entry, "dry_run");
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Compares the trimmed text, ignoring case, with each person's id, name and trimmed email (when
// non-empty), in the order people() gives; the first match returns core::person_name for that
// person.
QString _person_display_name(const core::Json& cfg, const QString& who)
{
    const QString text = who.trimmed();
    if (text.isEmpty()) {
        return text;
    }
    for (const auto& [id, person] : core::ConfigView(cfg).people()) {
        const QString name = qs(core::read_text(*person, "name"));
        const QString email = qs(core::read_text(*person, "email"));
        if (text.compare(qs(id), Qt::CaseInsensitive) == 0 || text.compare(name, Qt::CaseInsensitive) == 0
            || (!email.isEmpty() && text.compare(email.trimmed(), Qt::CaseInsensitive) == 0)) {
            return qs(core::person_name(id, *person));
        }
    }
    return text;
}

} // namespace gui
