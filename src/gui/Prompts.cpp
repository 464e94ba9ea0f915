#include "gui/Prompts.h"

#include <QMessageBox>

namespace gui {

bool MessageBoxPrompts::ask_yes_no(QWidget* parent, const QString& title, const QString& text)
{
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void MessageBoxPrompts::show_critical(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::critical(parent, title, text);
}

void MessageBoxPrompts::show_warning(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::warning(parent, title, text);
}

void MessageBoxPrompts::show_information(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::information(parent, title, text);
}

std::shared_ptr<Prompts> message_box_prompts()
{
    return std::make_shared<MessageBoxPrompts>();
}

} // namespace gui
