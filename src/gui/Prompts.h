#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>

#include <memory>

class QAbstractButton;
class QWidget;

namespace gui {

// One button of a message box: a standard button (its text comes from Qt) or a custom text
// with the role it plays.
struct PromptButton
{
    QMessageBox::StandardButton standard = QMessageBox::NoButton;
    QString text;                                    // used when standard is NoButton
    QMessageBox::ButtonRole role = QMessageBox::AcceptRole;

    static PromptButton of(QMessageBox::StandardButton button) { return {button, {}, QMessageBox::InvalidRole}; }
    static PromptButton custom(const QString& label, QMessageBox::ButtonRole button_role)
    {
        return {QMessageBox::NoButton, label, button_role};
    }
};

// Everything a modal box shows. default_button and escape_button are indexes into buttons
// (-1: Qt's choice for the default; for Escape, the box is closed without a button and the
// answer is -1).
struct PromptSpec
{
    QMessageBox::Icon icon = QMessageBox::Information;
    QString title;
    QString text;
    QList<PromptButton> buttons;
    int default_button = -1;
    int escape_button = -1;
    QString informative_text; // the further text under the main text (empty: none)
};

// Every modal message box the control panel shows goes through this interface, so tests can
// answer the boxes and the windows never call QMessageBox themselves.
class Prompts
{
public:
    virtual ~Prompts() = default;

    // The general box: returns the index in spec.buttons of the button pressed, or -1 when
    // the box was closed without one (Escape with no escape button, or the window's close).
    virtual int ask(QWidget* parent, const PromptSpec& spec) = 0;

    // A question box with the buttons Yes and No; true only when Yes was chosen.
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_critical(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_information(QWidget* parent, const QString& title, const QString& text) = 0;
};

// The real thing: modal QMessageBoxes.
class MessageBoxPrompts final : public Prompts
{
public:
    int ask(QWidget* parent, const PromptSpec& spec) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    void show_critical(QWidget* parent, const QString& title, const QString& text) override;
    void show_warning(QWidget* parent, const QString& title, const QString& text) override;
    void show_information(QWidget* parent, const QString& title, const QString& text) override;
};

std::shared_ptr<Prompts> message_box_prompts();

// The QMessageBox that MessageBoxPrompts::ask() shows for spec (not yet shown); the buttons
// made, in the order of spec.buttons, go to *buttons when given. For screenshots and tests.
std::unique_ptr<QMessageBox> build_message_box(QWidget* parent, const PromptSpec& spec,
                                               QList<QAbstractButton*>* buttons = nullptr);

} // namespace gui
