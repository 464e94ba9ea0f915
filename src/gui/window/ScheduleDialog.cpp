/*
 * Builds the modal dialog that edits which days and hours the operating schedule allows, seeded
 * from the config's "master_control" object, and turns the widgets' state back into a JSON value.
 * The constructor creates seven checkable day buttons in the same Monday-first order as DAY_CODES,
 * two time inputs, three preset buttons that rewrite every day check at once, and Save and Cancel
 * wired to accept and reject. get_value maps the buttons back to codes by index, so day_buttons_,
 * DAY_CODES and DAY_LABELS must stay aligned. Nothing is validated on the way in or out.
 */
#include "gui/window/ScheduleDialog.h"

#include "core/Config.h"
#include "gui/widgets/TimeInput.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace gui {

namespace {

// Index i names the same day in DAY_CODES, DAY_LABELS and day_buttons_, with Monday at 0; the
// Weekdays preset's i < 5 and get_value's lookup both rely on this order.
constexpr std::array<const char*, 7> DAY_CODES = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<const char*, 7> DAY_LABELS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

QLabel* bold_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("font-weight: 700;"));
    return label;
}

} // namespace

ScheduleDialog::ScheduleDialog(QWidget* parent, const core::Json& cfg)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Edit schedule"));
    setModal(true);
    setMinimumWidth(520);
    setObjectName(QStringLiteral("scheduleDialog"));
    setStyleSheet(QStringLiteral(
        "QDialog#scheduleDialog { background: #FFFFFF; }"
        " QPushButton[dayButton=\"true\"] { background: #FFFFFF; border: 1px solid #D8D2E0; border-radius: 8px;"
        " padding: 4px 8px; font-size: 12px; font-weight: 700; text-align: center; }"
        " QPushButton[dayButton=\"true\"]:checked { background: #F5F4F7; color: #5B2EA6; border: 1px solid #8B5CF6; }"
        " QPushButton[dayButton=\"true\"]:focus { border: 2px solid #8B5CF6; }"));

    // A missing or non-object "master_control" falls back to this empty object, so the reads below
    // find no keys: no day is checked and both times take their fallbacks.
    static const core::Json empty = core::Json::object();
    const core::Json* found = core::find_key(cfg, "master_control");
    const core::Json& mc = found && found->is_object() ? *found : empty;
    const std::vector<std::string> days = core::read_string_list(mc, "days");
    // An empty or absent stored time becomes the fallback, e.g. no "start" key gives "09:00"; any
    // other stored text is passed on as read, without checking that it is a time.
    const auto stored_time = [&](const char* key, const char* fallback) {
        const std::string text = core::read_text(mc, key);
        return QString::fromStdString(text.empty() ? std::string(fallback) : text);
    };

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    auto* intro = new QLabel(QStringLiteral("Choose when Sorvanta is allowed to process emails."), this);
    intro->setStyleSheet(QStringLiteral("font-size: 13px; color: #67636D;"));
    layout->addWidget(intro);

    layout->addWidget(bold_label(QStringLiteral("Days"), this));
    auto* day_row = new QHBoxLayout;
    day_row->setSpacing(8);
    for (std::size_t i = 0; i < DAY_CODES.size(); ++i) {
        auto* button = new QPushButton(QString::fromLatin1(DAY_LABELS[i]), this);
        button->setCheckable(true);
        button->setFixedSize(48, 30);
        // The property matches the style sheet's [dayButton="true"] selectors, which give the day
        // buttons their look and the checked highlight.
        button->setProperty("dayButton", QStringLiteral("true"));
        button->setAccessibleName(QString::fromLatin1(DAY_LABELS[i]));
        // A day is checked only when its exact lowercase code is in the stored list; other
        // spellings and unknown entries are ignored, and a duplicate code still checks one button.
        button->setChecked(std::find(days.begin(), days.end(), DAY_CODES[i]) != days.end());
        day_buttons_.append(button);
        day_row->addWidget(button);
    }
    day_row->addStretch(1);
    layout->addLayout(day_row);

    layout->addWidget(bold_label(QStringLiteral("Hours"), this));
    auto* hours = new QHBoxLayout;
    hours->setSpacing(10);
    auto* start_label = new QLabel(QStringLiteral("Start"), this);
    start_ = new TimeInput(stored_time("start", "09:00"), this);
    start_->setAccessibleName(QStringLiteral("Start"));
    start_label->setBuddy(start_);
    auto* end_label = new QLabel(QStringLiteral("End"), this);
    end_ = new TimeInput(stored_time("end", "18:00"), this);
    end_->setAccessibleName(QStringLiteral("End"));
    end_label->setBuddy(end_);
    hours->addWidget(start_label);
    hours->addWidget(start_);
    hours->addSpacing(12);
    hours->addWidget(end_label);
    hours->addWidget(end_);
    hours->addStretch(1);
    layout->addLayout(hours);

    auto* presets = new QHBoxLayout;
    presets->setSpacing(8);
    weekdays_btn_ = new QPushButton(QStringLiteral("Weekdays"), this);
    every_day_btn_ = new QPushButton(QStringLiteral("Every day"), this);
    clear_btn_ = new QPushButton(QStringLiteral("Clear"), this);
    // With auto-default off, a focused preset or day button does not become the button that Enter
    // presses.
    for (QPushButton* b : {weekdays_btn_, every_day_btn_, clear_btn_}) {
        b->setAutoDefault(false);
        presets->addWidget(b);
    }
    presets->addStretch(1);
    layout->addLayout(presets);
    connect(weekdays_btn_, &QPushButton::clicked, this, [this] {
        for (int i = 0; i < day_buttons_.size(); ++i) {
            // Checks the first five buttons (Mon to Fri) and unchecks Saturday and Sunday,
            // replacing any earlier choice.
            day_buttons_[i]->setChecked(i < 5);
        }
    });
    connect(every_day_btn_, &QPushButton::clicked, this, [this] {
        for (QPushButton* b : day_buttons_) {
            b->setChecked(true);
        }
    });
    connect(clear_btn_, &QPushButton::clicked, this, [this] {
        for (QPushButton* b : day_buttons_) {
            b->setChecked(false);
        }
    });
    for (QPushButton* b : day_buttons_) {
        b->setAutoDefault(false);
    }

    // Save only accepts the dialog; the edited schedule is read afterwards through get_value, and
    // cfg is never written.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// Reads the widgets at call time. Days come out in button order, so the list is Monday first
// whatever order the config held: stored ["fri", "mon"] is returned as ["mon", "fri"]. The times
// are the inputs' text as given.
core::Json ScheduleDialog::get_value() const
{
    core::Json days = core::Json::array();
    for (int i = 0; i < day_buttons_.size(); ++i) {
        if (day_buttons_[i]->isChecked()) {
            days.push_back(DAY_CODES[static_cast<std::size_t>(i)]);
        }
    }
    core::Json value = core::Json::object();
    value["days"] = days;
    value["start"] = start_->time_text().toStdString();
    value["end"] = end_->time_text().toStdString();
    return value;
}

} // namespace gui
