#pragma once

#include "core/JsonIo.h"

#include <QDialog>
#include <QList>

#include <memory>

class QPushButton;

namespace gui {

class Prompts;
class TimeInput;

// The modal dialog in which the days and hours of the operating schedule are edited. Save
// is refused while the start or end cannot be read as a time (an unreadable schedule would
// stop all routing): a box names the field and the dialog stays open. No days and equal
// times are returned as they are.
class ScheduleDialog final : public QDialog
{
    Q_OBJECT
public:
    // prompts: where the refusal is shown (null: real message boxes).
    ScheduleDialog(QWidget* parent, const core::Json& cfg, std::shared_ptr<Prompts> prompts = nullptr);
    Q_DISABLE_COPY_MOVE(ScheduleDialog)

    // Save: closes the dialog as accepted only when both times can be read.
    void accept() override;

    // {"days": [checked codes, Monday first], "start": "HH:MM" or "", "end": "HH:MM" or ""}.
    core::Json get_value() const;

    QPushButton* day_button(int weekday) const { return day_buttons_.value(weekday); }
    TimeInput* start_input() const { return start_; }
    TimeInput* end_input() const { return end_; }
    QPushButton* weekdays_button() const { return weekdays_btn_; }
    QPushButton* every_day_button() const { return every_day_btn_; }
    QPushButton* clear_button() const { return clear_btn_; }

private:
    std::shared_ptr<Prompts> prompts_;
    QList<QPushButton*> day_buttons_;
    TimeInput* start_ = nullptr;
    TimeInput* end_ = nullptr;
    QPushButton* weekdays_btn_ = nullptr;
    QPushButton* every_day_btn_ = nullptr;
    QPushButton* clear_btn_ = nullptr;
};

} // namespace gui
