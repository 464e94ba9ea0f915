#pragma once

#include "gui/wizard/WizardPage.h"

namespace gui {

// Step 7: a summary of what was chosen; "Finish" writes the configuration.
class FinishPage final : public WizardPage
{
    Q_OBJECT
public:
    explicit FinishPage(WizardWindow* wizard);

    void on_enter() override;

    QLabel* summary_label() const { return summary_; }

private:
    QLabel* summary_ = nullptr;
};

} // namespace gui
