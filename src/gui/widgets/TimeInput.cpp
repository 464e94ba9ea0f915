/*
 * Turns loosely typed times into "HH:MM" and keeps a fixed-width line edit showing that form.
 * normalise_time_text splits on a colon, or reads a bare run of one to four digits by its length,
 * then checks the ranges. TimeInput uses it when a value is set, when editing finishes and
 * whenever its value is read.
 */
#include "gui/widgets/TimeInput.h"

#include <QFocusEvent>
#include <QTimer>

namespace gui {

namespace {

bool all_digits(const QString& text)
{
    // Empty parts count as not digits, so ":30", "9:" and "" are all rejected; only ASCII 0-9
    // pass.
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

// Digits of any length (leading zeros allowed) read as a number; nothing when absurdly large.
std::optional<int> read_number(const QString& digits)
{
    qsizetype first = 0;
    // Leading zeros are skipped but the last digit is kept, so "000" reads as 0 and "0009" as 9;
    // more than four significant digits gives nothing instead of reaching toInt.
    while (first + 1 < digits.size() && digits[first] == QLatin1Char('0')) {
        ++first;
    }
    const QString significant = digits.mid(first);
    if (significant.size() > 4) {
        return std::nullopt;
    }
    return significant.toInt();
}

} // namespace

std::optional<QString> normalise_time_text(const QString& value)
{
    QString text = value.trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    // Dots become colons and every space is dropped, so "9 . 30" ends as "9:30".
    text.replace(QLatin1Char('.'), QLatin1Char(':'));
    QString compact;
    for (const QChar c : text) {
        if (!c.isSpace()) {
            compact.append(c);
        }
    }
    text = compact;

    std::optional<int> hours;
    std::optional<int> minutes;
    if (text.contains(QLatin1Char(':'))) {
        // More than one colon, as in "9:30:00", gives three parts and is refused.
        const QStringList parts = text.split(QLatin1Char(':'));
        if (parts.size() != 2 || !all_digits(parts[0]) || !all_digits(parts[1])) {
            return std::nullopt;
        }
        QString mins = parts[1];
        if (mins.size() == 1) {
            mins.append(QLatin1Char('0')); // "9:3" means half past nine
        }
        hours = read_number(parts[0]);
        minutes = read_number(mins);
    } else {
        if (!all_digits(text)) {
            return std::nullopt;
        }
        // Bare digits are split by length: "7" is 07:00, "930" is 9 and 30, "1745" is 17 and 45;
        // five or more digits are refused.
        switch (text.size()) {
        case 1:
        case 2:
            hours = text.toInt();
            minutes = 0;
            break;
        case 3:
            hours = text.left(1).toInt();
            minutes = text.mid(1).toInt();
            break;
        case 4:
            hours = text.left(2).toInt();
            minutes = text.mid(2).toInt();
            break;
        default:
            return std::nullopt;
        }
    }
    // Either read can fail on too many significant digits, hence the emptiness checks; "24:00" and
    // "9:60" fail the ranges.
    if (!hours || !minutes || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59) {
        return std::nullopt;
    }
    return QStringLiteral("%1:%2").arg(*hours, 2, 10, QLatin1Char('0')).arg(*minutes, 2, 10, QLatin1Char('0'));
}

TimeInput::TimeInput(const QString& value, QWidget* parent)
    : QLineEdit(parent)
{
    setObjectName(QStringLiteral("timeInput"));
    setPlaceholderText(QStringLiteral("09:00"));
    setFixedWidth(92);
    setMinimumHeight(38);
    setAlignment(Qt::AlignCenter);
    // Five characters fit the normal form "HH:MM".
    setMaxLength(5);
    setStyleSheet(QStringLiteral(
        "QLineEdit#timeInput { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 8px;"
        " padding: 6px 8px; font-size: 14px; min-width: 92px; max-width: 92px; }"
        " QLineEdit#timeInput:focus { border: 1px solid #8B5CF6; background: #FFFFFF; }"));
    set_time(value);
    connect(this, &QLineEdit::editingFinished, this, &TimeInput::normalise);
}

void TimeInput::set_time(const QString& value)
{
    setText(normalise_time_text(value).value_or(QStringLiteral("09:00")));
}

QString TimeInput::time_text() const
{
    return normalise_time_text(text()).value_or(QString());
}

void TimeInput::normalise()
{
    if (const auto normal = normalise_time_text(text()); normal && *normal != text()) {
        setText(*normal);
    }
}

void TimeInput::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    selectAll();
    // A mouse click that gave the focus would place the cursor after this and undo the
    // selection; select again once the click has been handled.
    if (event->reason() == Qt::MouseFocusReason) {
        QTimer::singleShot(0, this, &QLineEdit::selectAll);
    }
}

} // namespace gui
