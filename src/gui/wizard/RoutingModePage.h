#pragma once

#include "gui/wizard/WizardPage.h"

namespace gui {

class ToggleSwitch;

// Step 6: test mode explained, and the two settings for the original e-mail.
class RoutingModePage final : public WizardPage
{
    Q_OBJECT
public:
    explicit RoutingModePage(WizardWindow* wizard);

    void on_enter() override;
    bool validate_page() override;

    ToggleSwitch* move_toggle() const { return move_; }
    ToggleSwitch* label_toggle() const { return label_; }

private:
    ToggleSwitch* move_ = nullptr;
    ToggleSwitch* label_ = nullptr;
};

} // namespace gui
