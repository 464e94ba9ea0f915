#pragma once

#include <QString>

#include <memory>

class QWidget;

namespace gui {

// Every modal message box the control panel shows goes through this interface, so tests can
// answer the boxes and the windows never call QMessageBox themselves.
class Prompts
{
public:
    virtual ~Prompts() = default;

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
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    void show_critical(QWidget* parent, const QString& title, const QString& text) override;
    void show_warning(QWidget* parent, const QString& title, const QString& text) override;
    void show_information(QWidget* parent, const QString& title, const QString& text) override;
};

std::shared_ptr<Prompts> message_box_prompts();

} // namespace gui
