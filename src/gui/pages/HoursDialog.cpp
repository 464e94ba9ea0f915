/*
 * Builds the modal work-hours dialog for one person and saves its choices through the host's
 * apply-and-refresh callback. The constructor reads the person's work_hours object, ticks one
 * checkable button per entry of people::DAY_ORDER and fills the start and end TimeInput fields,
 * using the people defaults for times that are not stored. The quick buttons tick a run of day
 * buttons by index. on_save collects the ticked days in DAY_ORDER order, normalises and checks
 * both times, then hands over a change that replaces work_hours. The dialog closes only when the
 * callback reports success.
 */
#include "gui/pages/HoursDialog.h"

#include "core/Config.h"
#include "gui/Prompts.h"
#include "gui/pages/PeopleLogic.h"
#include "gui/pages/PeopleStyle.h"
#include "gui/widgets/TimeInput.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace gui {

namespace {

// Plain text, so a name containing markup characters shows as typed; the object name lets the
// dialog's style sheet target the label.
QLabel* make_label(const QString& text, const char* object_name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(object_name));
    label->setTextFormat(Qt::PlainText);
    return label;
}

// With auto-default off, a focused button does not take Enter, so Enter reaches Save, the one
// default button.
QPushButton* make_button(const QString& text, const char* object_name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(object_name));
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

HoursDialog::HoursDialog(QWidget* parent, const std::string& pid, const core::Json& pdata,
                         ApplyAndRefresh apply_and_refresh, std::shared_ptr<Prompts> prompts)
    : QDialog(parent)
    , pid_(pid)
    , apply_and_refresh_(std::move(apply_and_refresh))
    , prompts_(std::move(prompts))
{
    setObjectName(QStringLiteral("hoursDialog"));
    setWindowTitle(tr("Work hours"));
    setModal(true);
    setMinimumWidth(520);
    setStyleSheet(QString::fromLatin1(people_style::DIALOG));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);

    const QString name = QString::fromStdString(people::_label_name(pid, pdata));
    auto* heading = make_label(tr("Work hours for %1").arg(name), "dialogHeading", this);
    heading->setWordWrap(true);
    column->addWidget(heading);
    column->addWidget(make_label(tr("Choose when this person's schedule makes them available."), "dialogLine", this));

    column->addWidget(make_label(tr("Days"), "fieldLabel", this));
    // A missing or non-object work_hours is read as an empty object, so every lookup below falls
    // back to its default.
    const core::Json* wh = core::find_key(pdata, "work_hours");
    const core::Json no_hours = core::Json::object();
    const core::Json& hours = wh && wh->is_object() ? *wh : no_hours;
    // value() gives null when "days" is absent, and _normalise_days receives that null.
    const auto ticked = people::_normalise_days(hours.value("days", core::Json()));
    auto* days_row = new QHBoxLayout();
    days_row->setSpacing(6);
    // Buttons are appended in DAY_ORDER order, so button index i stands for DAY_ORDER[i];
    // tick_days and on_save both rely on this.
    for (std::size_t i = 0; i < people::DAY_ORDER.size(); ++i) {
        auto* day = make_button(QString::fromLatin1(people::DAY_LABELS[i]), "dayButton", this);
        day->setCheckable(true);
        day->setFixedSize(48, 30);
        day->setChecked(std::find(ticked.begin(), ticked.end(), people::DAY_ORDER[i]) != ticked.end());
        // The stored day name rides on the button as a property, beside its shown label.
        day->setProperty("day", QString::fromStdString(people::DAY_ORDER[i]));
        days_row->addWidget(day);
        day_buttons_.append(day);
    }
    days_row->addStretch(1);
    column->addLayout(days_row);

    column->addWidget(make_label(tr("Hours"), "fieldLabel", this));
    auto* times = new QHBoxLayout();
    times->setSpacing(10);
    // Absent key gives the fallback, a string is used as it stands, and any other JSON value is
    // shown as its JSON text; for example, a stored number 9 becomes "9".
    auto text_of = [&](const char* key, const char* fallback) {
        const core::Json* v = core::find_key(hours, key);
        if (!v) {
            return QString::fromLatin1(fallback);
        }
        return v->is_string() ? QString::fromStdString(v->get<std::string>()) : QString::fromStdString(v->dump());
    };
    auto* start_label = make_label(tr("Start"), "fieldLabel", this);
    start_ = new TimeInput(text_of("start", people::DEFAULT_START), this);
    start_->set_time(text_of("start", people::DEFAULT_START));
    start_->setAccessibleName(tr("Start"));
    start_label->setBuddy(start_);
    auto* end_label = make_label(tr("End"), "fieldLabel", this);
    end_ = new TimeInput(text_of("end", people::DEFAULT_END), this);
    end_->set_time(text_of("end", people::DEFAULT_END));
    end_->setAccessibleName(tr("End"));
    end_label->setBuddy(end_);
    times->addWidget(start_label);
    times->addWidget(start_);
    times->addSpacing(8);
    times->addWidget(end_label);
    times->addWidget(end_);
    times->addStretch(1);
    column->addLayout(times);

    auto* quick = new QHBoxLayout();
    quick->setSpacing(8);
    weekdays_ = make_button(tr("Weekdays"), "quickButton", this);
    every_day_ = make_button(tr("Every day"), "quickButton", this);
    clear_ = make_button(tr("Clear"), "quickButton", this);
    quick->addWidget(weekdays_);
    quick->addWidget(every_day_);
    quick->addWidget(clear_);
    quick->addStretch(1);
    column->addLayout(quick);
    // tick_days(0, 4) ticks indices 0 to 4 and clears the rest; (0, -1) clears all, since no index
    // is both at least 0 and at most -1.
    connect(weekdays_, &QPushButton::clicked, this, [this]() { tick_days(0, 4); });
    connect(every_day_, &QPushButton::clicked, this, [this]() { tick_days(0, 6); });
    connect(clear_, &QPushButton::clicked, this, [this]() { tick_days(0, -1); });

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = make_button(tr("Cancel"), "cancelButton", this);
    save_ = make_button(tr("Save"), "saveButton", this);
    save_->setAutoDefault(true);
    // As the default button, Save runs on_save when Enter is pressed anywhere in the dialog.
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    column->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &HoursDialog::on_save);
    start_->setFocus();
}

// Sets every button, not just the range, so a quick button replaces the selection instead of
// adding to it.
void HoursDialog::tick_days(int first, int last)
{
    for (int i = 0; i < day_buttons_.size(); ++i) {
        day_buttons_[i]->setChecked(i >= first && i <= last);
    }
}

void HoursDialog::on_save()
{
    // Days come out in DAY_ORDER order whatever order they were ticked in; with none ticked, an
    // empty array is saved.
    core::Json days = core::Json::array();
    for (std::size_t i = 0; i < static_cast<std::size_t>(day_buttons_.size()); ++i) {
        if (day_buttons_[static_cast<int>(i)]->isChecked()) {
            days.push_back(people::DAY_ORDER[i]);
        }
    }
    // Normalising first makes time_text return the normalised form; an empty or unreadable time
    // shows a message and returns with nothing saved and the dialog still open.
    start_->normalise();
    end_->normalise();
    const QString start = start_->time_text();
    const QString end = end_->time_text();
    if (start.isEmpty() || end.isEmpty() || !people::_normalise_time(start.toStdString()) ||
        !people::_normalise_time(end.toStdString())) {
        prompts_->show_information(this, tr("Invalid time"), tr("Please enter times in HH:MM format."));
        return;
    }
    // The change captures copies of pid, days and both times, so it does not read the dialog's
    // state when it runs.
    const std::string pid = pid_;
    const bool saved = apply_and_refresh_([pid, days, start, end](core::Json& cfg) {
        // The change does nothing unless people is an object holding this pid as an object;
        // otherwise it replaces work_hours as a whole, dropping any other keys it held.
        core::Json* people = cfg.contains("people") ? &cfg["people"] : nullptr;
        if (!people || !people->is_object() || !people->contains(pid) || !(*people)[pid].is_object()) {
            return;
        }
        (*people)[pid]["work_hours"] =
            core::Json{{"days", days}, {"start", start.toStdString()}, {"end", end.toStdString()}};
    });
    // A refused save leaves the dialog open with the user's entries.
    if (saved) {
        accept();
    }
}

} // namespace gui
