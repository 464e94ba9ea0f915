/*
 * Builds the first, static page: one card of wrapped introduction text under the base title and
 * subtitle. finish_layout then adds the busy line and the bottom stretch. With no overrides,
 * on_enter does nothing and validate_page always accepts.
 */
#include "gui/wizard/WelcomePage.h"

#include "gui/wizard/WizardWindow.h"

namespace gui {

WelcomePage::WelcomePage(WizardWindow* wizard)
    : WizardPage(wizard, QStringLiteral("Let’s set up Sorvanta"),
                 QStringLiteral("A few quick steps and you’ll be ready to go."))
{
    QFrame* card = WizardWindow::make_card(this);
    auto* layout = card_layout(card, 10);
    auto* text = new QLabel(QStringLiteral("Sorvanta will connect your inbox, add your team, and get everything ready "
                                           "safely.\n\nYou’ll be able to review how Sorvanta works before enabling "
                                           "live email routing."),
                            card);
    text->setWordWrap(true);
    layout->addWidget(text);
    body()->addWidget(card);
    finish_layout();
}

} // namespace gui
