#include "gui/wizard/WizardPage.h"

#include "gui/wizard/WizardWindow.h"

#include <QHBoxLayout>

#include <algorithm>

namespace gui {

WizardPage::WizardPage(WizardWindow* wizard, const QString& title, const QString& subtitle)
    : wizard_(wizard)
    , title_(title)
    , subtitle_(subtitle)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(36, 36, 36, 36);
    layout->setSpacing(20);
    auto* title_label = new QLabel(title, this);
    title_label->setObjectName(QStringLiteral("WizardTitle"));
    title_label->setWordWrap(true);
    layout->addWidget(title_label);
    auto* subtitle_label = new QLabel(subtitle, this);
    subtitle_label->setObjectName(QStringLiteral("WizardSubtitle"));
    subtitle_label->setWordWrap(true);
    layout->addWidget(subtitle_label);
    body_ = new QVBoxLayout;
    body_->setSpacing(16);
    layout->addLayout(body_);
}

void WizardPage::finish_layout()
{
    // Made last, so that the keyboard reaches the busy line after the page's own controls and
    // moves on to it when the page's button is disabled for the wait.
    busy_row_ = new QWidget(this);
    auto* row = new QHBoxLayout(busy_row_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    busy_label_ = new QLabel(busy_row_);
    busy_label_->setObjectName(QStringLiteral("BusyLine"));
    busy_label_->setTextFormat(Qt::PlainText); // shows the code and page the sign-in service gave
    busy_label_->setWordWrap(true);
    busy_label_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    row->addWidget(busy_label_, 1);
    busy_cancel_ = new QPushButton(QStringLiteral("Cancel"), busy_row_);
    row->addWidget(busy_cancel_, 0, Qt::AlignTop);
    connect(busy_cancel_, &QPushButton::clicked, this, [this] { on_cancel_busy(); });
    busy_row_->hide();
    body_->addWidget(busy_row_);
    static_cast<QVBoxLayout*>(layout())->addStretch(1);
}

QLabel* WizardPage::section_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("SectionLabel"));
    label->setWordWrap(true);
    return label;
}

QLabel* WizardPage::muted_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("MutedLabel"));
    label->setWordWrap(true);
    return label;
}

QVBoxLayout* WizardPage::card_layout(QFrame* card, int spacing)
{
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(spacing);
    return layout;
}

void WizardPage::show_busy(const QString& text, bool cancellable)
{
    busy_label_->setText(text);
    busy_cancel_->setVisible(cancellable);
    busy_row_->show();
}

void WizardPage::abandon()
{
    for (const StopFlag& flag : running_) {
        flag->store(true);
    }
    running_.clear();
    _end_busy();
}

void WizardPage::forget(const StopFlag& flag)
{
    running_.erase(std::remove(running_.begin(), running_.end(), flag), running_.end());
    if (running_.empty()) {
        _end_busy();
    } else {
        emit busy_changed();
    }
}

void WizardPage::_end_busy()
{
    // The busy line's "Cancel" is where the keyboard goes while the page's own button is
    // disabled; when the line hides, the keyboard returns to the page rather than wandering off.
    QWidget* focused = window()->focusWidget();
    const bool keyboard_in_busy_line = focused && busy_row_->isAncestorOf(focused);
    busy_row_->hide();
    emit busy_changed();
    if (keyboard_in_busy_line && isVisible()) {
        wizard_->focus_page_start();
    }
}

} // namespace gui
