#pragma once

#include "core/JsonIo.h"
#include "gui/pages/PeopleView.h"

#include <QDialog>
#include <QList>

#include <memory>
#include <string>

class QPushButton;

namespace gui {

class Prompts;
class TimeInput;

// "Work hours": the days and the start and end time of one person's schedule. Save replaces the
// person's work_hours; an unreadable time keeps the dialog open, and so does a save the host
// refused. Enter saves, Escape cancels.
class HoursDialog final : public QDialog
{
    Q_OBJECT
public:
    HoursDialog(QWidget* parent, const std::string& pid, const core::Json& pdata, ApplyAndRefresh apply_and_refresh,
                std::shared_ptr<Prompts> prompts);
    Q_DISABLE_COPY_MOVE(HoursDialog)

    const std::string& pid() const { return pid_; }
    const QList<QPushButton*>& day_buttons() const { return day_buttons_; }
    TimeInput* start_input() const { return start_; }
    TimeInput* end_input() const { return end_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* cancel_button() const { return cancel_; }
    QPushButton* weekdays_button() const { return weekdays_; }
    QPushButton* every_day_button() const { return every_day_; }
    QPushButton* clear_button() const { return clear_; }

public slots:
    void on_save();

private:
    void tick_days(int first, int last);

    std::string pid_;
    ApplyAndRefresh apply_and_refresh_;
    std::shared_ptr<Prompts> prompts_;
    QList<QPushButton*> day_buttons_;
    TimeInput* start_ = nullptr;
    TimeInput* end_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* weekdays_ = nullptr;
    QPushButton* every_day_ = nullptr;
    QPushButton* clear_ = nullptr;
};

} // namespace gui
