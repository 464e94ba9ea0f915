#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QPushButton;

namespace gui {

// Two side-by-side buttons, "Single person" and "Special Round Robin", one always checked.
// Clicking the other one (or checking it through its accessibility action) switches the value
// and reports it ("single" or "round_robin"); clicking the selected one reports nothing.
class SegmentedModeSwitch final : public QWidget
{
    Q_OBJECT
public:
    SegmentedModeSwitch(const std::string& value, std::function<void(const std::string&)> on_change,
                        QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(SegmentedModeSwitch)

    std::string value() const { return value_; }
    QPushButton* single_button() const { return single_; }
    QPushButton* round_robin_button() const { return round_robin_; }

private:
    void choose(const std::string& value);
    void restyle();

    std::string value_;
    std::function<void(const std::string&)> on_change_;
    QPushButton* single_ = nullptr;
    QPushButton* round_robin_ = nullptr;
};

} // namespace gui
