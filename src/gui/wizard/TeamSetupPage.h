#pragma once

#include "gui/wizard/WizardPage.h"

#include <QLineEdit>

namespace gui {

class ToggleSwitch;

// Step 5: the people who receive e-mail, each active now or not yet.
class TeamSetupPage final : public WizardPage
{
    Q_OBJECT
public:
    explicit TeamSetupPage(WizardWindow* wizard);

    void on_enter() override;
    bool validate_page() override;

    // The "Add team member" action; false when a field was refused.
    bool on_add_member();

    QLineEdit* name_edit() const { return name_; }
    QLineEdit* email_edit() const { return email_; }
    ToggleSwitch* active_toggle() const { return active_; }
    QPushButton* add_button() const { return add_; }
    QWidget* list_widget() const { return list_; }

    // Upper-cased first letters of the first two words; "?" without any.
    static QString initials(const QString& name);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _rebuild_list();

    QLineEdit* name_ = nullptr;
    QLineEdit* email_ = nullptr;
    ToggleSwitch* active_ = nullptr;
    QPushButton* add_ = nullptr;
    QWidget* list_ = nullptr;
};

} // namespace gui
