#pragma once

#include "core/JsonIo.h"

#include <QDialog>
#include <QList>

class QPushButton;

namespace gui {

class TimeInput;

// The modal dialog in which the days and hours of the operating schedule are edited. It
// checks nothing: no days, equal times and unreadable times are all returned as they are.
class ScheduleDialog final : public QDialog
{
    Q_OBJECT
public:
    ScheduleDialog(QWidget* parent, const core::Json& cfg);
    Q_DISABLE_COPY_MOVE(ScheduleDialog)

    // {"days": [checked codes, Monday first], "start": "HH:MM" or "", "end": "HH:MM" or ""}.
    core::Json get_value() const;

    QPushButton* day_button(int weekday) const { return day_buttons_.value(weekday); }
    TimeInput* start_input() const { return start_; }
    TimeInput* end_input() const { return end_; }
    QPushButton* weekdays_button() const { return weekdays_btn_; }
    QPushButton* every_day_button() const { return every_day_btn_; }
    QPushButton* clear_button() const { return clear_btn_; }

private:
    QList<QPushButton*> day_buttons_;
    TimeInput* start_ = nullptr;
    TimeInput* end_ = nullptr;
    QPushButton* weekdays_btn_ = nullptr;
    QPushButton* every_day_btn_ = nullptr;
    QPushButton* clear_btn_ = nullptr;
};

} // namespace gui
