/*
 * Builds one clickable row of the activity list from a log entry. The row holds an elided sender
 * line and an optional time. A held entry then gets a hold line, and any other entry gets a result
 * line made from the prefix, the friendly rule name and a simulated marker. The subject follows,
 * and a warning badge is added when the entry has action warnings. The look is chosen by object
 * names matched in style_sheet() and by a dynamic "hover" property that the enter and leave events
 * flip and re-polish. A left click passes a copy of the entry to the owner's callback.
 */
#include "gui/activity/ClickableActivityRow.h"

#include "gui/activity/ActivityFormat.h"
#include "gui/widgets/ElidedLabel.h"

#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

namespace gui {

namespace {

// Entry texts come from outside e-mail: always shown as plain text, never as markup.
QLabel* plain_label(const QString& text, const QString& name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // The object name is what style_sheet() selects on; for example, "rowTime" gets the 11px grey
    // font.
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

QString ClickableActivityRow::style_sheet()
{
    // The sender is matched as QWidget#rowSender, so the rule reaches the ElidedLabel whatever its
    // class. The [hover="true"] rule only applies after set_hover() re-polishes the row.
    return QStringLiteral(
        "QWidget#activityRow { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 12px; }"
        " QWidget#activityRow[hover=\"true\"] { background: #F8F7FA; border: 1px solid #5B2EA6; }"
        " QWidget#activityRow QLabel { background: transparent; border: none; }"
        " QWidget#rowSender { font-size: 13px; font-weight: 700; color: #211827; }"
        " QLabel#rowTime { font-size: 11px; color: #67636D; }"
        " QLabel#rowHeld { font-size: 12px; font-weight: 600; color: #92400E; }"
        " QLabel#rowResult { font-size: 13px; color: #211827; padding: 1px 0px 2px 0px; }"
        " QLabel#rowSubject { font-size: 12px; color: #211827; }"
        " QWidget#activityRow QLabel#rowWarning { font-size: 12px; font-weight: 600; color: #92400E;"
        " background: #FFFBEB; border: 1px solid #FDE68A; border-radius: 8px; padding: 4px 7px; }");
}

ClickableActivityRow::ClickableActivityRow(const core::Json& entry, std::function<void(const core::Json&)> on_click,
                                           const QString& held_tooltip, QWidget* parent)
    : QWidget(parent)
    , entry_(entry)
    , on_click_(std::move(on_click))
{
    setObjectName(QStringLiteral("activityRow"));
    // Without this a plain QWidget subclass does not paint the style sheet's background and
    // border.
    setAttribute(Qt::WA_StyledBackground);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    // Starts as false so the hover rule stays off until the pointer enters.
    setProperty("hover", false);
    // A list sets style_sheet() once on the rows' parent; a row on its own carries it itself.
    if (parent == nullptr) {
        setStyleSheet(style_sheet());
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 9, 12, 9);
    column->setSpacing(4);

    // A long address ends in an ellipsis at the row's edge instead of widening the list; the
    // whole of it is the tool tip and the accessible name.
    sender_ = new ElidedLabel(_clean_sender(entry), this);
    sender_->setObjectName(QStringLiteral("rowSender"));
    // An ignored horizontal policy and a 1px minimum let the layout shrink the label below its
    // text width, so it elides instead.
    sender_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    sender_->setMinimumWidth(1);
    column->addWidget(sender_);

    const QString when = _fmt_time(entry.value("ts", core::Json()));
    // With no formatted time no label is made and time_label() returns null; result_, subject_ and
    // badge_ can likewise stay null.
    if (!when.isEmpty()) {
        time_ = plain_label(when, QStringLiteral("rowTime"), this);
        column->addWidget(time_);
    }

    const bool simulated = _is_simulated_entry(entry);
    const auto [prefix, subject] = _entry_prefix_and_subject(entry);
    const QString subject_name = QStringLiteral("rowSubject");

    // A held entry shows the hold line, its held_tooltip and the subject; its rule name and
    // warning badge are not shown.
    if (_is_held_entry(entry)) {
        QString line = tr("Held — waiting for availability");
        if (simulated) {
            line += QStringLiteral(" · 🧪 Simulated");
        }
        result_ = plain_label(line, QStringLiteral("rowHeld"), this);
        result_->setWordWrap(true);
        result_->setToolTip(held_tooltip);
        column->addWidget(result_);
        if (!subject.isEmpty()) {
            subject_ = plain_label(subject, subject_name, this);
            subject_->setWordWrap(true);
            column->addWidget(subject_);
        }
    } else {
        QStringList parts;
        const QString rule = _friendly_rule(_value_text(entry.value("matched_rule", core::Json())));
        if (!prefix.isEmpty()) {
            parts.append(prefix);
        }
        if (!rule.isEmpty()) {
            // The "· " separator goes only between parts. Prefix "X", rule "R" and simulated join
            // with spaces to "X · R · 🧪 Simulated"; a rule alone gives just "R".
            parts.append(parts.isEmpty() ? rule : QStringLiteral("· ") + rule);
        }
        if (simulated) {
            parts.append(parts.isEmpty() ? QStringLiteral("🧪 Simulated") : QStringLiteral("· 🧪 Simulated"));
        }
        const QString line = parts.join(QLatin1Char(' '));
        // When prefix, rule and simulated marker are all absent, no result label is created.
        if (!line.isEmpty()) {
            result_ = plain_label(line, QStringLiteral("rowResult"), this);
            result_->setMinimumHeight(22);
            result_->setWordWrap(true);
            column->addWidget(result_);
        }
        if (!subject.isEmpty()) {
            subject_ = plain_label(subject, subject_name, this);
            subject_->setWordWrap(true);
            column->addWidget(subject_);
        }
        if (!_action_warnings(entry).isEmpty()) {
            badge_ = plain_label(tr("⚠ Needs attention"), QStringLiteral("rowWarning"), this);
            column->addWidget(badge_, 0, Qt::AlignLeft);
        }
    }
}

void ClickableActivityRow::mousePressEvent(QMouseEvent* event)
{
    // Only a left press with a callback set is consumed; other presses reach the base class.
    if (event->button() == Qt::LeftButton && on_click_) {
        // Copies: the owner may rebuild the list (and schedule this row for deletion) while
        // its dialog is open.
        const auto action = on_click_;
        const core::Json entry = entry_;
        action(entry);
        return;
    }
    QWidget::mousePressEvent(event);
}

void ClickableActivityRow::enterEvent(QEnterEvent* event)
{
    set_hover(true);
    QWidget::enterEvent(event);
}

void ClickableActivityRow::leaveEvent(QEvent* event)
{
    set_hover(false);
    QWidget::leaveEvent(event);
}

void ClickableActivityRow::set_hover(bool on)
{
    setProperty("hover", on);
    // Unpolish then polish makes the style re-read the property selector; setting the property
    // alone does not change the drawn background.
    style()->unpolish(this);
    style()->polish(this);
    update();
}

} // namespace gui
