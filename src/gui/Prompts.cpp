#include "gui/Prompts.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace gui {

std::unique_ptr<QMessageBox> build_message_box(QWidget* parent, const PromptSpec& spec,
                                               QList<QAbstractButton*>* buttons)
{
    auto box = std::make_unique<QMessageBox>(spec.icon, spec.title, spec.text, QMessageBox::NoButton, parent);
    // Boxes show texts from outside (a Graph error, a machine label from the lease service):
    // never as rich text, so markup shows as written and no link can be followed.
    box->setTextFormat(Qt::PlainText);
    if (!spec.informative_text.isEmpty()) {
        box->setInformativeText(spec.informative_text);
    }
    // Qt shows the further text in a label of its own that takes rich text, with no setter for
    // its format, and lets both labels open links.
    for (QLabel* label : box->findChildren<QLabel*>()) {
        if (label->text() == spec.text || label->text() == spec.informative_text) {
            label->setTextFormat(Qt::PlainText);
            label->setOpenExternalLinks(false);
        }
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

namespace {

// The boxes of the short forms, as QMessageBox's static functions make them but built by
// build_message_box(), so that they show their text as plain text too.
PromptSpec short_box(QMessageBox::Icon icon, const QString& title, const QString& text,
                     QList<PromptButton> buttons)
{
    PromptSpec spec;
    spec.icon = icon;
    spec.title = title;
    spec.text = text;
    spec.buttons = std::move(buttons);
    spec.default_button = 0;
    return spec;
}

} // namespace

bool MessageBoxPrompts::ask_yes_no(QWidget* parent, const QString& title, const QString& text)
{
    PromptSpec spec = short_box(QMessageBox::Question, title, text,
                                {PromptButton::of(QMessageBox::Yes), PromptButton::of(QMessageBox::No)});
    spec.default_button = -1; // Qt's choice, as QMessageBox::question() leaves it
    spec.escape_button = 1;
    return ask(parent, spec) == 0;
}

void MessageBoxPrompts::show_critical(QWidget* parent, const QString& title, const QString& text)
{
    ask(parent, short_box(QMessageBox::Critical, title, text, {PromptButton::of(QMessageBox::Ok)}));
}

void MessageBoxPrompts::show_warning(QWidget* parent, const QString& title, const QString& text)
{
    ask(parent, short_box(QMessageBox::Warning, title, text, {PromptButton::of(QMessageBox::Ok)}));
}

void MessageBoxPrompts::show_information(QWidget* parent, const QString& title, const QString& text)
{
    ask(parent, short_box(QMessageBox::Information, title, text, {PromptButton::of(QMessageBox::Ok)}));
}

std::shared_ptr<Prompts> message_box_prompts()
{
    return std::make_shared<MessageBoxPrompts>();
}

} // namespace gui
