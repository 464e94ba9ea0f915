/*
 * Shows the wizard's last page: one card whose plain-text summary of the chosen inbox and team is
 * rebuilt from the wizard's data each time the page is entered.
 */
#include "gui/wizard/FinishPage.h"

#include "gui/wizard/WizardWindow.h"

#include <algorithm>

namespace gui {

FinishPage::FinishPage(WizardWindow* wizard)
    : WizardPage(wizard, QStringLiteral("Ready to finish"),
                 QStringLiteral("Everything’s ready. Sorvanta will open in Test mode so you can review before going live."))
{
    QFrame* card = WizardWindow::make_card(this);
    auto* layout = card_layout(card, 10);
    summary_ = new QLabel(card);
    summary_->setTextFormat(Qt::PlainText); // the inbox is typed or comes from Graph
    summary_->setWordWrap(true);
    layout->addWidget(summary_);
    body()->addWidget(card);
    finish_layout();
}

void FinishPage::on_enter()
{
    const core::WizardData& data = wizard()->data();
    // Example: three team members with two marked active produce "3 people added (2 active now)".
    const auto active = std::count_if(data.team_members.begin(), data.team_members.end(),
                                      [](const core::TeamMember& m) { return m.active; });
    // The inbox is shown as stored, so an empty inbox leaves the line after "manage" blank.
    summary_->setText(QStringLiteral("You’re all set.\n\nSorvanta will manage %1\n\n%2 people added (%3 active now)\n\n"
                                     "You can review everything and turn Test mode off in the main app when you're "
                                     "ready to go live.")
                          .arg(QString::fromStdString(data.shared_inbox),
                               QString::number(data.team_members.size()), QString::number(active)));
}

} // namespace gui
