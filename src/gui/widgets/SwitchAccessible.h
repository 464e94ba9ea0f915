#pragma once

#include <QAccessibleWidget>

#include <functional>

namespace gui {

// What assistive technology sees of a painted on/off switch: a check box with the switch's
// accessible name and its checked state, which the toggle (or press) action flips exactly as
// the user's click does. Each switch class installs a factory that makes one for it.
class SwitchAccessible final : public QAccessibleWidget
{
public:
    SwitchAccessible(QWidget* widget, std::function<bool()> is_checked, std::function<void()> flip);

    QAccessible::State state() const override;
    QStringList actionNames() const override;
    void doAction(const QString& action_name) override;
    QStringList keyBindingsForAction(const QString& action_name) const override;

private:
    std::function<bool()> is_checked_;
    std::function<void()> flip_;
};

// Tells assistive technology that a switch's checked state changed.
void announce_checked_change(QWidget* widget);

} // namespace gui
