#pragma once

#include "core/JsonIo.h"
#include "gui/pages/PeopleView.h"

#include <QDialog>
#include <QList>

#include <memory>
#include <string>

class QLineEdit;
class QPushButton;

namespace gui {

class Prompts;

// "Add person": name, e-mail address and icon of a new team member, who starts out active.
// Enter saves, Escape cancels; a refused save keeps the dialog open with what was typed.
class AddPersonDialog final : public QDialog
{
    Q_OBJECT
public:
    AddPersonDialog(QWidget* parent, const core::Json& cfg, ApplyAndRefresh apply_and_refresh,
                    std::shared_ptr<Prompts> prompts);
    Q_DISABLE_COPY_MOVE(AddPersonDialog)

    QLineEdit* name_field() const { return name_; }
    QLineEdit* email_field() const { return email_; }
    const QList<QPushButton*>& dot_buttons() const { return dot_buttons_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* cancel_button() const { return cancel_; }
    std::string selected_dot() const { return selected_; }
    void select_dot(const std::string& dot);

public slots:
    void on_save();

private:
    core::Json cfg_;
    ApplyAndRefresh apply_and_refresh_;
    std::shared_ptr<Prompts> prompts_;
    std::string selected_;
    QLineEdit* name_ = nullptr;
    QLineEdit* email_ = nullptr;
    QList<QPushButton*> dot_buttons_;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// Asks whether to use a dot another person already has ("Icon already in use", Yes default).
bool confirm_dot_in_use(Prompts& prompts, QWidget* parent, const std::string& existing_name);

} // namespace gui
