/*
 * Builds the page that explains test mode and holds two switches, for moving routed emails and for
 * labelling the original subject. The switches mirror move_to_allocated and colour_code_original
 * in wizard data. on_enter loads the stored values each time the page becomes current, and
 * validate_page writes them back.
 */
#include "gui/wizard/RoutingModePage.h"

#include "gui/widgets/ToggleSwitch.h"
#include "gui/wizard/WizardWindow.h"

#include <QHBoxLayout>

namespace gui {

namespace {

// Builds one switch row: a switch that starts on, a bold title and a muted hint, added to into. It
// returns the switch for the caller to keep. The starting state is replaced by on_enter. The
// accessible name and description repeat the visible texts.
ToggleSwitch* setting_row(QVBoxLayout* into, QWidget* parent, const QString& label, const QString& hint)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* toggle = new ToggleSwitch(true, QColor(QStringLiteral("#5B2EA6")), parent);
    toggle->setAccessibleName(label);
    toggle->setAccessibleDescription(hint);
    row->addWidget(toggle, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QLabel(label, parent);
    title->setStyleSheet(QStringLiteral("font-weight: 600;"));
    title->setWordWrap(true);
    texts->addWidget(title);
    auto* muted = new QLabel(hint, parent);
    muted->setObjectName(QStringLiteral("MutedLabel"));
    muted->setWordWrap(true);
    texts->addWidget(muted);
    row->addLayout(texts, 1);
    into->addLayout(row);
    return toggle;
}

} // namespace

RoutingModePage::RoutingModePage(WizardWindow* wizard)
    : WizardPage(wizard, QStringLiteral("Routing & original email settings"),
                 QStringLiteral("Sorvanta will open in Test mode first so you can safely review everything before "
                                "going live."))
{
    auto* highlight = new QFrame(this);
    highlight->setObjectName(QStringLiteral("HighlightCard"));
    auto* highlight_layout = card_layout(highlight, 8);
    auto* title = new QLabel(QStringLiteral("Test mode is on"), highlight);
    title->setObjectName(QStringLiteral("HighlightTitle"));
    highlight_layout->addWidget(title);
    auto* text = new QLabel(QStringLiteral("Sorvanta will show what it would do, without forwarding, moving, marking or "
                                           "renaming any emails."),
                            highlight);
    text->setWordWrap(true);
    highlight_layout->addWidget(text);
    highlight_layout->addWidget(
        muted_label(QStringLiteral("When you are ready, turn Test mode off in the main app to go live."), highlight));
    body()->addWidget(highlight);

    QFrame* settings = WizardWindow::make_card(this);
    auto* settings_layout = card_layout(settings, 16);
    move_ = setting_row(settings_layout, settings, QStringLiteral("Move routed emails into the Allocated folder"),
                        QStringLiteral("Helps keep the inbox tidy."));
    // This switch is stored back into colour_code_original.
    label_ = setting_row(settings_layout, settings, QStringLiteral("Add a label to the original email subject"),
                         QStringLiteral("For example: [🔴 Sarah] Order 1042 has not arrived"));
    settings_layout->addWidget(
        muted_label(QStringLiteral("You can change all of this later in the main Sorvanta app."), settings));
    body()->addWidget(settings);
    finish_layout();
}

void RoutingModePage::on_enter()
{
    // Wizard data is the source of truth: entering the page, even by going back, shows the stored
    // choices rather than the switches' last positions.
    move_->setChecked(wizard()->data().move_to_allocated);
    label_->setChecked(wizard()->data().colour_code_original);
}

bool RoutingModePage::validate_page()
{
    // Only moving forward saves the switches; changes left behind by going back are lost, and
    // on_enter restores the stored values next time. This page never refuses.
    wizard()->data().move_to_allocated = move_->isChecked();
    wizard()->data().colour_code_original = label_->isChecked();
    return true;
}

} // namespace gui
