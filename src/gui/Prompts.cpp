#include "gui/Prompts.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace gui {

std::unique_ptr<QMessageBox> build_message_box(QWidget* parent, const PromptSpec& spec,
                                               QList<QAbstractButton*>* buttons)
{
    auto box = std::make_unique<QMessageBox>(spec.icon, spec.title, spec.text, QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    if (!spec.informative_text.isEmpty()) {
        box->setInformativeText(spec.informative_text);
    }
    QList<QAbstractButton*> made;
    for (const PromptButton& b : spec.buttons) {
        if (b.standard != QMessageBox::NoButton) {
            made.append(box->addButton(b.standard));
        } else {
            made.append(box->addButton(b.text, b.role));
        }
    }
    if (spec.default_button >= 0 && spec.default_button < made.size()) {
        if (auto* push = qobject_cast<QPushButton*>(made[spec.default_button])) {
            box->setDefaultButton(push);
        }
    }
    if (spec.escape_button >= 0 && spec.escape_button < made.size()) {
        box->setEscapeButton(made[spec.escape_button]);
    }
    if (buttons) {
        *buttons = made;
    }
    return box;
}

int MessageBoxPrompts::ask(QWidget* parent, const PromptSpec& spec)
{
    QList<QAbstractButton*> made;
    auto box = build_message_box(parent, spec, &made);
    box->exec();
    return static_cast<int>(made.indexOf(box->clickedButton()));
}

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
