#pragma once

#include "gui/wizard/WizardPage.h"

#include <QLineEdit>

namespace gui {

// Step 2: registering the app in Microsoft Entra and pasting its two ids.
class AzureSetupPage final : public WizardPage
{
    Q_OBJECT
public:
    explicit AzureSetupPage(WizardWindow* wizard);

    void on_enter() override;
    bool validate_page() override;

    QLineEdit* client_id_edit() const { return client_edit_; }
    QLineEdit* tenant_id_edit() const { return tenant_edit_; }

private:
    QLineEdit* client_edit_ = nullptr;
    QLineEdit* tenant_edit_ = nullptr;
};

} // namespace gui
