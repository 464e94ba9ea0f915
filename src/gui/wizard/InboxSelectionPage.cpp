/*
 * Lets the user choose the mailbox to manage, either by clicking a card listed from Microsoft
 * Graph or by typing an address. InboxOptionCard is a focusable frame that reports its address
 * through chosen on a click or a key press; the page routes that to _select, which marks the
 * matching card and clears the typed field. On entry the page clears its cards and fetches the
 * list through run, with the blocking work in a worker lambda. It then rebuilds the cards and
 * preselects the stored or signed-in address. validate_page prefers typed text over a selected
 * card.
 */
#include "gui/wizard/InboxSelectionPage.h"

#include "core/Config.h"
#include "core/Text.h"
#include "core/WizardData.h"
#include "engine/graph/CurlTransport.h"
#include "engine/graph/GraphClient.h"
#include "engine/graph/SignIn.h"
#include "gui/wizard/WizardWindow.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>

namespace gui {

InboxOptionCard::InboxOptionCard(const QString& title, const QString& email, const QString& subtitle, QWidget* parent)
    : QFrame(parent)
    , email_(email)
{
    setObjectName(QStringLiteral("InboxOptionCard"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setAccessibleName(title + QStringLiteral(", ") + email);
    setAccessibleDescription(subtitle);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(4);
    // The mailbox's name and address come from Graph: shown as plain text.
    auto* title_label = new QLabel(title, this);
    title_label->setObjectName(QStringLiteral("InboxCardTitle"));
    title_label->setTextFormat(Qt::PlainText);
    layout->addWidget(title_label);
    auto* email_label = new QLabel(email, this);
    email_label->setObjectName(QStringLiteral("InboxCardEmail"));
    email_label->setTextFormat(Qt::PlainText);
    layout->addWidget(email_label);
    auto* subtitle_label = new QLabel(subtitle, this);
    subtitle_label->setObjectName(QStringLiteral("InboxCardSubtitle"));
    subtitle_label->setTextFormat(Qt::PlainText);
    subtitle_label->setWordWrap(true);
    layout->addWidget(subtitle_label);
}

// Unpolish and polish make the style re-apply its rules to this widget, so appearance that depends
// on the card's state is refreshed; update() alone only repaints.
void InboxOptionCard::set_selected(bool on)
{
    selected_ = on;
    style()->unpolish(this);
    style()->polish(this);
    update();
}

void InboxOptionCard::mousePressEvent(QMouseEvent* event)
{
    // Only the left button chooses; other buttons fall through to QFrame's default handling.
    if (event->button() == Qt::LeftButton) {
        emit chosen(email_);
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void InboxOptionCard::keyPressEvent(QKeyEvent* event)
{
    // Space always chooses the card; Return and Enter choose it only when it is not yet selected.
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Enter on a card that is already selected moves on, as Enter does elsewhere.
        if (event->key() != Qt::Key_Space && selected_) {
            // An ignored key event propagates to the parent widgets, so the wizard's own Enter
            // handling can act on it.
            event->ignore();
            return;
        }
        emit chosen(email_);
        event->accept();
        return;
    }
    QFrame::keyPressEvent(event);
}

namespace {

// Carries the token back with the list so the GUI thread can store a token that was refreshed
// during the lookup.
struct Listing
{
    std::string token; // empty when the cache gave none
    std::vector<InboxEntry> mailboxes;
};

} // namespace

InboxSelectionPage::InboxSelectionPage(WizardWindow* wizard)
    : WizardPage(wizard, QStringLiteral("Which inbox should Sorvanta manage?"),
                 QStringLiteral("Choose the inbox Sorvanta should work on. This is usually your own email, or a shared "
                                "team inbox like support or sales."))
{
    QFrame* picker = WizardWindow::make_card(this);
    auto* picker_layout = card_layout(picker, 12);
    picker_layout->addWidget(section_label(QStringLiteral("Available inboxes"), picker));
    cards_layout_ = new QVBoxLayout;
    cards_layout_->setSpacing(10);
    picker_layout->addLayout(cards_layout_);
    no_cards_ = muted_label(QStringLiteral("No inbox found for this account. Enter one below."), picker);
    no_cards_->hide();
    picker_layout->addWidget(no_cards_);
    body()->addWidget(picker);

    QFrame* manual = WizardWindow::make_card(this);
    auto* manual_layout = card_layout(manual, 12);
    const QString label = QStringLiteral("Enter a different inbox");
    auto* title = section_label(label, manual);
    manual_layout->addWidget(title);
    manual_ = new QLineEdit(manual);
    manual_->setPlaceholderText(QStringLiteral("support@yourcompany.com"));
    manual_->setAccessibleName(label);
    title->setBuddy(manual_);
    manual_layout->addWidget(manual_);
    manual_layout->addWidget(muted_label(
        QStringLiteral("Only use this if you have access to another inbox that isn’t shown above."), manual));
    body()->addWidget(manual);
    finish_layout();

    // Typing (not setText) clears the card selection.
    connect(manual_, &QLineEdit::textEdited, this, [this] {
        // Keeps a typed address and a selected card from both looking chosen; validate_page still
        // gives typed text priority.
        for (InboxOptionCard* card : cards_) {
            card->set_selected(false);
        }
    });
}

void InboxSelectionPage::on_enter()
{
    // Old cards are removed before the lookup starts, so a list from an earlier visit cannot be
    // clicked while the page shows it is busy.
    abandon();
    _build_cards({});
    no_cards_->hide();
    show_busy(QStringLiteral("Looking up your inboxes…"));
    const std::string client_id = wizard()->data().azure_client_id;
    const std::string tenant_id = wizard()->data().azure_tenant_id;
    // Captured on the GUI thread: without a token the worker returns an empty Listing at once,
    // which leaves no cards and shows the "no inbox" note.
    const bool signed_in = !wizard()->access_token().empty();
    run<Listing>(
        [client_id, tenant_id, signed_in](const std::atomic<bool>& stop) {
            Listing listing;
            if (!signed_in) {
                return listing;
            }
            graph::CurlTransportOptions transport_options;
            transport_options.stop = &stop;
            graph::CurlTransport transport(transport_options);
            graph::AccessTokenOptions options;
            options.transport = &transport;
            options.stop = &stop;
            // The token of the sign-in lives about an hour: take it from the cache, refreshed.
            auto token = graph::wizard_access_token(client_id, tenant_id, options);
            if (!token) {
                return listing;
            }
            listing.token = *token;
            graph::GraphClientOptions graph_options;
            graph_options.stop = &stop;
            graph::GraphClient client(transport, graph_options);
            core::Json mailboxes = client.get_mailboxes(*token);
            // An empty list together with a recorded rejected token triggers exactly one retry,
            // with the refused token named so the next lookup does not hand it back; a second
            // empty list just yields no cards.
            if (mailboxes.empty() && !client.rejected_token().empty()) {
                // Refused although the cache holds it as valid: once more with a refreshed token.
                options.rejected_token = *token;
                token = graph::wizard_access_token(client_id, tenant_id, options);
                if (!token) {
                    return listing;
                }
                listing.token = *token;
                mailboxes = client.get_mailboxes(*token);
            }
            for (const auto& entry : mailboxes) {
                listing.mailboxes.push_back({core::read_text(entry, "title"), core::read_text(entry, "email"),
                                             core::read_text(entry, "subtitle")});
            }
            return listing;
        },
        [this](Listing listing) {
            // Stored only when non-empty, so a failed lookup never replaces the wizard's existing
            // token with an empty one.
            if (!listing.token.empty()) {
                wizard()->set_access_token(listing.token);
            }
            _build_cards(listing.mailboxes);
            no_cards_->setVisible(cards_.empty());
            const core::WizardData& data = wizard()->data();
            // Example: with no inbox stored yet and a signed-in address, that address is
            // preselected, either as a card or as typed text.
            const std::string& wanted = !data.shared_inbox.empty() ? data.shared_inbox : data.signed_in_email;
            _preselect(QString::fromStdString(wanted));
        });
}

void InboxSelectionPage::_build_cards(const std::vector<InboxEntry>& entries)
{
    // Cards are hidden at once because deleteLater defers the deletion, and they would otherwise
    // stay visible until control returns to the event loop.
    for (InboxOptionCard* card : cards_) {
        card->hide();
        card->deleteLater();
    }
    cards_.clear();
    for (const InboxEntry& entry : entries) {
        auto* card = new InboxOptionCard(QString::fromStdString(entry.title), QString::fromStdString(entry.email),
                                         QString::fromStdString(entry.subtitle), this);
        // Every card reports through the same slot, and _select then decides which card is marked.
        connect(card, &InboxOptionCard::chosen, this, &InboxSelectionPage::_select);
        cards_layout_->addWidget(card);
        cards_.push_back(card);
    }
}

void InboxSelectionPage::_preselect(const QString& address)
{
    // The match is trimmed and case-insensitive, and the first matching card wins; with no match
    // the address goes into the typed field through setText, which does not emit textEdited, so
    // the cards stay cleared.
    const QString wanted = address.trimmed();
    manual_->clear();
    for (InboxOptionCard* card : cards_) {
        card->set_selected(false);
    }
    if (wanted.isEmpty()) {
        return;
    }
    for (InboxOptionCard* card : cards_) {
        if (card->email().trimmed().compare(wanted, Qt::CaseInsensitive) == 0) {
            card->set_selected(true);
            return;
        }
    }
    manual_->setText(wanted);
}

void InboxSelectionPage::_select(const QString& email)
{
    manual_->clear();
    for (InboxOptionCard* card : cards_) {
        // An exact comparison is enough here because the address comes from the card itself; this
        // marks at most one card unless two cards share an address.
        card->set_selected(card->email() == email);
    }
}

// Returns the first selected card's address, or an empty string when no card is selected.
QString InboxSelectionPage::selected_email() const
{
    for (InboxOptionCard* card : cards_) {
        if (card->is_selected()) {
            return card->email();
        }
    }
    return {};
}

bool InboxSelectionPage::validate_page()
{
    const QString typed = manual_->text().trimmed();
    // A non-empty typed address always wins over the selected card; whichever is used must pass
    // is_email_address before anything is stored.
    const QString inbox = typed.isEmpty() ? selected_email() : typed;
    if (!core::is_email_address(inbox.toStdString())) {
        wizard()->prompts().show_warning(wizard(), QStringLiteral("Invalid inbox"),
                                         QStringLiteral("Please choose or enter a valid inbox."));
        return false;
    }
    // Saved already trimmed, and only when the check passes, so a rejected page leaves the stored
    // inbox unchanged.
    wizard()->data().shared_inbox = inbox.toStdString();
    return true;
}

} // namespace gui
