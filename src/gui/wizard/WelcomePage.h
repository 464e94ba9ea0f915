#pragma once

#include "gui/wizard/WizardPage.h"

namespace gui {

// Step 1: what the wizard is about to do.
class WelcomePage final : public WizardPage
{
    Q_OBJECT
public:
    explicit WelcomePage(WizardWindow* wizard);
};

} // namespace gui
