/*
 * Presents a painted switch to assistive technology as a check box, reading its state and flipping
 * it only through the two callbacks the switch class supplies.
 */
#include "gui/widgets/SwitchAccessible.h"

#include <QWidget>

namespace gui {

SwitchAccessible::SwitchAccessible(QWidget* widget, std::function<bool()> is_checked, std::function<void()> flip)
    : QAccessibleWidget(widget, QAccessible::CheckBox)
    , is_checked_(std::move(is_checked))
    , flip_(std::move(flip))
{
}

QAccessible::State SwitchAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    // Read live on every query, so no cached state can go stale.
    state.checked = is_checked_();
    return state;
}

QStringList SwitchAccessible::actionNames() const
{
    QStringList names;
    if (widget()->isEnabled()) {
        names << toggleAction();
    }
    return names + QAccessibleWidget::actionNames();
}

void SwitchAccessible::doAction(const QString& action_name)
{
    // Press flips too; on a disabled widget either action is swallowed without reaching the base.
    if (action_name == toggleAction() || action_name == pressAction()) {
        if (widget()->isEnabled()) {
            flip_();
        }
        return;
    }
    QAccessibleWidget::doAction(action_name);
}

QStringList SwitchAccessible::keyBindingsForAction(const QString& action_name) const
{
    if (action_name == toggleAction() || action_name == pressAction()) {
        return {QStringLiteral("Space")};
    }
    return QAccessibleWidget::keyBindingsForAction(action_name);
}

void announce_checked_change(QWidget* widget)
{
    QAccessible::State changed;
    // Only the checked bit marks what changed; readers then ask state() for the new value.
    changed.checked = true;
    QAccessibleStateChangeEvent event(widget, changed);
    QAccessible::updateAccessibility(&event);
}

} // namespace gui
