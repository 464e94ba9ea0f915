#pragma once

#include "gui/wizard/WizardPage.h"

namespace gui {

// Step 3: the device-code sign-in. The code box and the "Finish sign-in" box come first;
// the wait for the user runs off the GUI thread with the code, the address and "Cancel"
// on the busy line.
class MicrosoftLoginPage final : public WizardPage
{
    Q_OBJECT
public:
    explicit MicrosoftLoginPage(WizardWindow* wizard);

    bool validate_page() override;

    // The sign-in button's action.
    void on_sign_in();
    // Back to "Not signed in yet": the stored sign-in no longer gives a token.
    void reset_sign_in();

    QLabel* status_pill() const { return pill_; }
    QLabel* account_label() const { return account_; }
    QPushButton* sign_in_button() const { return button_; }

private:
    void _connected(const QString& address);

    QLabel* pill_ = nullptr;
    QLabel* account_ = nullptr;
    QPushButton* button_ = nullptr;
};

} // namespace gui
