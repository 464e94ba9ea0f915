/*
 * Builds the setup wizard's main window: the pages sit in a fixed order, each wrapped in a scroll
 * area inside a stacked shell, with a Back/Next/Finish bar below them. Every page change goes
 * through _show_page, which switches the stack, calls the page's on_enter, refreshes the bar and
 * places keyboard focus. Next moves on only when the current page is not busy and validates.
 * Finish builds the configuration from the shared wizard data, then hands work to the finish page:
 * the config is written, the mailbox is checked when a token and inbox exist, and a callback
 * either reports the failure, returning to sign-in if no token could be got, or launches the main
 * UI. The finishing_ flag locks Back and Finish while that work runs, and closing or destroying
 * the window abandons every page's pending work.
 */
#include "gui/wizard/WizardWindow.h"

#include "core/DataDir.h"
#include "core/Text.h"
#include "engine/graph/CurlTransport.h"
#include "engine/graph/GraphClient.h"
#include "engine/graph/SignIn.h"
#include "gui/wizard/AzureSetupPage.h"
#include "gui/wizard/FinishPage.h"
#include "gui/wizard/InboxSelectionPage.h"
#include "gui/wizard/MicrosoftLoginPage.h"
#include "gui/wizard/RoutingModePage.h"
#include "gui/wizard/TeamSetupPage.h"
#include "gui/wizard/WelcomePage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>
#include <functional>

namespace gui {

namespace {

// What the mailbox checks at "Finish" found.
struct CheckResult
{
    // Set only when the config was written and every requested mailbox check passed; when false,
    // error holds the message for the failure prompt.
    bool ok = false;
    bool sign_in_failed = false; // the cache gave no token: the user must sign in again
    std::string error;
};

} // namespace

// One stylesheet for the whole window: its rules pick widgets by object name (Card, PrimaryButton,
// DangerButton and so on), so a widget gets its look through setObjectName, and the dynamic
// properties selected and inactive choose variants.
QString WizardWindow::style_sheet()
{
    return QStringLiteral(R"(
QMainWindow { background: #F8F7FA; }
QWidget { font-family: "Segoe UI", "Arial", sans-serif; font-size: 14px; color: #211827; }
QFrame#WizardShell { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 14px; }
QScrollArea#WizardScroll, QScrollArea#WizardScroll > QWidget > QWidget { background: transparent; border: none; }
QFrame#Card { background: #F8F7FA; border: 1px solid #E3E0E8; border-radius: 12px; }
QFrame#Card QLabel, QFrame#HighlightCard QLabel { background: transparent; border: none; }
QLabel#WizardTitle { font-size: 28px; font-weight: 700; color: #211827; }
QLabel#WizardSubtitle { font-size: 14px; color: #67636D; }
QLabel#SectionLabel { font-size: 14px; font-weight: 600; color: #211827; }
QLabel#MutedLabel, QLabel#BusyLine { font-size: 12px; color: #67636D; }
QFrame#Card QLabel#StatusPill { background: #F5F4F7; color: #5B2EA6; border: 1px solid #8B5CF6; border-radius: 14px;
    padding: 6px 10px; font-weight: 600; max-width: 260px; }
QFrame#HighlightCard { background: #F5F4F7; border: 1px solid #8B5CF6; border-radius: 12px; padding: 10px; }
QLabel#HighlightTitle { font-size: 16px; font-weight: 700; color: #24113A; }
QPushButton { background: #FFFFFF; border: 1px solid #E3E0E8; padding: 9px 12px; border-radius: 10px; text-align: left; }
QPushButton:hover { background: #F5F4F7; }
QPushButton:focus { border: 1px solid #8B5CF6; }
QPushButton:disabled { color: #9CA3AF; background: #F8F7FA; }
QPushButton#PrimaryButton { background: #F5F4F7; color: #5B2EA6; border: 1px solid #8B5CF6; font-weight: 600; }
QPushButton#PrimaryButton:hover { background: #F5F4F7; }
QPushButton#PrimaryButton:disabled { color: #9CA3AF; background: #F8F7FA; border: 1px solid #E3E0E8; }
QLineEdit { border: 1px solid #D8D2E0; border-radius: 10px; padding: 10px; background: white; }
QLineEdit:focus { border: 1px solid #8B5CF6; }
QFrame#InboxOptionCard { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 12px; }
QFrame#InboxOptionCard:hover { background: #F8F7FA; border: 1px solid #D8D2E0; }
QFrame#InboxOptionCard[selected="true"] { background: #F5F4F7; border: 1px solid #8B5CF6; }
QFrame#InboxOptionCard:focus { border: 2px solid #8B5CF6; }
QFrame#InboxOptionCard QLabel { background: transparent; border: none; }
QLabel#InboxCardTitle { font-size: 14px; font-weight: 700; color: #211827; }
QLabel#InboxCardEmail { font-size: 13px; font-weight: 600; color: #5B2EA6; }
QLabel#InboxCardSubtitle { font-size: 12px; color: #67636D; }
QFrame#TeamRow { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 12px; }
QFrame#TeamRow:hover { background: #F8F7FA; }
QFrame#TeamRow QLabel { background: transparent; border: none; }
QFrame#TeamRow QLabel#Avatar { background: #F5F4F7; color: #5B2EA6; font-weight: 700; border-radius: 16px; }
QLabel#TeamName { font-weight: 600; }
QLabel#TeamEmail { font-size: 12px; color: #67636D; }
QFrame#TeamRow QLabel#StatusPillSmall { background: #ECFDF5; color: #065F46; border: 1px solid #A7F3D0;
    border-radius: 10px; padding: 4px 8px; font-size: 11px; }
QFrame#TeamRow QLabel#StatusPillSmall[inactive="true"] { background: #F5F4F7; color: #67636D; border: 1px solid #E3E0E8; }
QPushButton#DangerButton { background: #FEF2F2; color: #B91C1C; border: 1px solid #FECACA; }
QPushButton#DangerButton:hover { background: #FEE2E2; }
QPushButton#DangerButton:focus { border: 1px solid #B91C1C; }
)");
}

// The frame looks like a card only because the stylesheet matches the "Card" object name set here.
QFrame* WizardWindow::make_card(QWidget* parent)
{
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("Card"));
    return card;
}

WizardWindow::WizardWindow(WizardServices services, QWidget* parent)
    : QMainWindow(parent)
    , services_(std::move(services))
{
    setWindowTitle(QStringLiteral("Sorvanta Setup"));
    resize(920, 640);
    // Set on the window so every page and button below inherits these rules.
    setStyleSheet(style_sheet());

    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    // The stack's index matches the index in pages_, because each page adds exactly one scroll
    // area in list order; current_index and page() rely on that.
    shell_ = new QStackedWidget(central);
    shell_->setObjectName(QStringLiteral("WizardShell"));
    column->addWidget(shell_, 1);

    // These two pages are kept in their own members because finish() and _back_to_sign_in() call
    // their own methods; they also sit in pages_, at 0-based positions 2 and 6.
    login_page_ = new MicrosoftLoginPage(this);
    finish_page_ = new FinishPage(this);
    // The list order is the step order, so Welcome is "Step 1 of 7" and the finish page is the
    // last step.
    pages_ = {new WelcomePage(this), new AzureSetupPage(this),  login_page_,  new InboxSelectionPage(this),
              new TeamSetupPage(this), new RoutingModePage(this), finish_page_};
    for (WizardPage* page : pages_) {
        // A long page (the Azure steps, a big team) scrolls inside the shell.
        auto* scroll = new QScrollArea(shell_);
        scroll->setObjectName(QStringLiteral("WizardScroll"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidget(page);
        scroll->viewport()->setAutoFillBackground(false);
        page->setAutoFillBackground(false);
        shell_->addWidget(scroll);
        // Each time a page toggles its busy state, the bar is recomputed, so Next and Finish
        // disable while the page waits.
        connect(page, &WizardPage::busy_changed, this, &WizardWindow::update_nav);
    }

    auto* nav = new QHBoxLayout;
    nav->setSpacing(10);
    step_label_ = new QLabel(central);
    step_label_->setObjectName(QStringLiteral("MutedLabel"));
    nav->addWidget(step_label_);
    nav->addStretch(1);
    back_btn_ = new QPushButton(QStringLiteral("Back"), central);
    next_btn_ = new QPushButton(QStringLiteral("Next"), central);
    next_btn_->setObjectName(QStringLiteral("PrimaryButton"));
    finish_btn_ = new QPushButton(QStringLiteral("Finish"), central);
    finish_btn_->setObjectName(QStringLiteral("PrimaryButton"));
    nav->addWidget(back_btn_);
    nav->addWidget(next_btn_);
    nav->addWidget(finish_btn_);
    column->addLayout(nav);
    setCentralWidget(central);

    connect(back_btn_, &QPushButton::clicked, this, &WizardWindow::go_back);
    connect(next_btn_, &QPushButton::clicked, this, &WizardWindow::go_next);
    connect(finish_btn_, &QPushButton::clicked, this, &WizardWindow::finish);

    // The first page is entered directly, not through _show_page, so no focus is placed on it
    // here.
    update_nav();
    pages_.front()->on_enter();
}

// Abandons each page as closeEvent does, so pending page work is also dropped when the window is
// destroyed without being closed.
WizardWindow::~WizardWindow()
{
    for (WizardPage* page : pages_) {
        page->abandon();
    }
}

int WizardWindow::current_index() const
{
    return shell_->currentIndex();
}

// Recomputes the bar from the current index, the page's busy state and finishing_. For example, on
// index 6 of 7 the label reads "Step 7 of 7", Next is hidden, Finish is shown and enabled unless
// the page is busy or finishing, and Back is enabled unless finishing.
void WizardWindow::update_nav()
{
    const int idx = current_index();
    const int total = page_count();
    const WizardPage* page = current_page();
    // The page is null when the stack has no current widget (index -1), because QList::value
    // returns a default null pointer out of range.
    const bool busy = page && page->is_busy();
    step_label_->setText(QStringLiteral("Step %1 of %2").arg(idx + 1).arg(total));
    back_btn_->setEnabled(idx > 0 && !finishing_);
    next_btn_->setVisible(idx < total - 1);
    next_btn_->setEnabled(!busy);
    finish_btn_->setVisible(idx == total - 1);
    finish_btn_->setEnabled(!busy && !finishing_);
}

// on_enter runs before update_nav and focus placement, so whatever busy state and enabled widgets
// the page sets on entry are what the bar and the focus search see.
void WizardWindow::_show_page(int index)
{
    shell_->setCurrentIndex(index);
    pages_[index]->on_enter();
    update_nav();
    focus_page_start();
}

void WizardWindow::focus_page_start()
{
    // The keyboard starts on the page's first field or button in reading order (so on a long
    // page it starts at the top, where the user reads), else on Next.
    const int index = current_index();
    WizardPage* page = pages_[index];
    QWidget* target = nullptr;
    // The focus chain spans the whole window, so isAncestorOf filters out the nav buttons and
    // other pages. The walk stops on the first visible, enabled line edit or push button, or when
    // the chain returns to the page or ends.
    for (QWidget* w = page->nextInFocusChain(); w && w != page; w = w->nextInFocusChain()) {
        if ((qobject_cast<QLineEdit*>(w) || qobject_cast<QPushButton*>(w)) && page->isAncestorOf(w) &&
            w->isVisibleTo(page) && w->isEnabled()) {
            target = w;
            break;
        }
    }
    if (!target) {
        // On a page with nothing focusable, the last page focuses Finish and every other page
        // focuses Next.
        target = index == page_count() - 1 ? finish_btn_ : next_btn_;
    }
    target->setFocus(Qt::OtherFocusReason);
}

void WizardWindow::go_back()
{
    const int idx = current_index();
    // Back does nothing on the first page or while the finish work runs.
    if (idx <= 0 || finishing_) {
        return;
    }
    // Leaving abandons whatever the page was waiting for.
    pages_[idx]->abandon();
    _show_page(idx - 1);
}

void WizardWindow::go_next()
{
    const int idx = current_index();
    WizardPage* page = current_page();
    // The request is ignored on the last page, while the page is busy, or when validate_page
    // refuses.
    if (idx >= page_count() - 1 || page->is_busy() || !page->validate_page()) {
        return;
    }
    _show_page(idx + 1);
}

void WizardWindow::finish()
{
    WizardPage* page = current_page();
    if (finishing_ || page->is_busy() || !page->validate_page()) {
        return;
    }
    core::Json cfg;
    try {
        // A config that cannot be built is reported before any state changes, so finishing_ stays
        // false and the bar stays usable.
        cfg = core::build_config(data_);
    } catch (const std::exception& e) {
        _setup_failed(QString::fromUtf8(e.what()));
        return;
    }
    const std::filesystem::path config_file = core::config_path();
    const std::filesystem::path backup_file = core::data_dir() / "config.wizard.backup.json";
    const std::string inbox = core::trim(data_.shared_inbox);
    // Without a sign-in or an inbox there is nothing to check, only the file to write.
    const bool check = !access_token_.empty() && !inbox.empty();
    // The flag is set and the bar refreshed before the work starts, so Back and Finish lock at
    // once.
    finishing_ = true;
    update_nav();
    finish_page_->show_busy(check ? QStringLiteral("Checking %1…").arg(QString::fromStdString(inbox))
                                  : QStringLiteral("Saving your setup…"));
    // The worker captures copies of these fields rather than this, so it never reads data_ or the
    // window.
    const std::string client_id = data_.azure_client_id;
    const std::string tenant_id = data_.azure_tenant_id;
    const bool move = data_.move_to_allocated;
    // The first lambda produces a CheckResult from a stop flag; the second receives that result.
    finish_page_->run<CheckResult>(
        [cfg = std::move(cfg), config_file, backup_file, check, client_id, tenant_id, inbox,
         move](const std::atomic<bool>& stop) {
            CheckResult result;
            // The write waits for the disk (several synced files): it stays off the GUI thread.
            try {
                // The write comes before any network check, so a failed mailbox check still leaves
                // the new config written.
                core::write_config_atomically(cfg, config_file, backup_file);
            } catch (const std::exception& e) {
                result.error = e.what();
                return result;
            }
            if (!check) {
                result.ok = true;
                return result;
            }
            graph::CurlTransportOptions transport_options;
            // The same stop flag goes to the transport, the token lookup and the client, so a stop
            // request reaches each blocking call.
            transport_options.stop = &stop;
            graph::CurlTransport transport(transport_options);
            graph::AccessTokenOptions token_options;
            token_options.transport = &transport;
            token_options.stop = &stop;
            // The sign-in's token may have expired while the user filled in the pages.
            auto token = graph::wizard_access_token(client_id, tenant_id, token_options);
            if (!token) {
                result.sign_in_failed = true;
                result.error = token.error().message;
                return result;
            }
            graph::GraphClientOptions graph_options;
            graph_options.stop = &stop;
            graph::GraphClient client(transport, graph_options);
            std::string access = std::move(*token);
            // A token the service refuses although the cache holds it as valid is replaced
            // once through the refresh token.
            auto checked = [&](const std::function<graph::Status(const std::string&)>& step) -> graph::Status {
                graph::Status status = step(access);
                if (status || status.error().status != 401) {
                    return status;
                }
                token_options.rejected_token = access;
                auto fresh = graph::wizard_access_token(client_id, tenant_id, token_options);
                if (!fresh) {
                    result.sign_in_failed = true;
                    return fresh.error();
                }
                access = std::move(*fresh);
                return step(access);
            };
            // The allocated folder is ensured only when moving messages is chosen, and before the
            // send check.
            if (move) {
                auto folder = checked([&](const std::string& t) { return client.ensure_allocated_folder(t, inbox); });
                if (!folder) {
                    result.error = folder.error().message;
                    return result;
                }
            }
            auto sent = checked([&](const std::string& t) { return client.validate_send_permission(t, inbox); });
            if (!sent) {
                result.error = sent.error().message;
                return result;
            }
            result.ok = true;
            return result;
        },
        [this](CheckResult result) {
            finishing_ = false;
            update_nav();
            if (!result.ok) {
                _setup_failed(QString::fromStdString(result.error));
                // After the error prompt, a token failure resets the login page and shows it
                // again.
                if (result.sign_in_failed) {
                    _back_to_sign_in();
                }
                return;
            }
            _complete();
        });
}

void WizardWindow::_setup_failed(const QString& message)
{
    prompts().show_critical(this, QStringLiteral("Setup failed"),
                            QStringLiteral("Sorvanta could not finish setup.\n\n%1").arg(message));
}

// A launch error is shown as a setup failure and leaves the wizard open; only a successful launch
// emits setup_completed and closes the window.
void WizardWindow::_complete()
{
    prompts().show_information(this, QStringLiteral("Setup complete"),
                               QStringLiteral("Sorvanta is ready and will now open in Test mode."));
    const QString error = services_.launcher->launch_main_ui();
    if (!error.isEmpty()) {
        _setup_failed(error);
        return;
    }
    emit setup_completed();
    close();
}

void WizardWindow::_back_to_sign_in()
{
    // The current page is the finish page here; it is abandoned before the login page is reset and
    // re-entered through _show_page.
    current_page()->abandon();
    login_page_->reset_sign_in();
    _show_page(pages_.indexOf(login_page_));
}

void WizardWindow::closeEvent(QCloseEvent* event)
{
    for (WizardPage* page : pages_) {
        page->abandon();
    }
    // Cleared along with the abandoned work, so the navigation is not left locked by a finish that
    // was dropped.
    finishing_ = false;
    QMainWindow::closeEvent(event);
}

void WizardWindow::keyPressEvent(QKeyEvent* event)
{
    // Keys other than Return and Enter go to the base class untouched.
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        QMainWindow::keyPressEvent(event);
        return;
    }
    // A focused button answers Enter itself; anywhere else Enter moves on.
    if (auto* button = qobject_cast<QAbstractButton*>(focusWidget()); button && button->isEnabled()) {
        button->click();
    } else if (current_index() == page_count() - 1) {
        finish();
    } else {
        go_next();
    }
    // Every Return or Enter is accepted here, so it never reaches a parent.
    event->accept();
}

} // namespace gui
