/*
 * Runs the device-code sign-in as two background rounds. The first asks Microsoft for a device
 * flow (a user code and a verification page); after the user agrees in a prompt and the page is
 * opened, the second waits for the token and then reads the signed-in address from Graph. Each
 * round's result comes back on the GUI thread through run(). Success stores the token in the
 * wizard and the address in wizard data, which is all that validate_page checks. reset_sign_in
 * abandons any running round and clears both. The busy_changed connection disables the sign-in
 * button while a round runs.
 */
#include "gui/wizard/MicrosoftLoginPage.h"

#include "core/Text.h"
#include "engine/graph/CurlTransport.h"
#include "engine/graph/GraphClient.h"
#include "engine/graph/PublicClient.h"
#include "engine/graph/SignIn.h"
#include "gui/wizard/WizardWindow.h"

#include <QUrl>

namespace gui {

namespace {

// Title shared by the failure boxes of both rounds.
const QString LOGIN_FAILED = QStringLiteral("Login failed");

// Carries the first round's result from the worker to the GUI thread: when ok is true only flow is
// meaningful, otherwise only the two error fields are.
struct FlowStart
{
    bool ok = false;
    graph::DeviceFlow flow;
    std::string error_code;
    std::string error_description;
};

struct FlowEnd
{
    // The outcome decides which fields the done handler reads: token and address only for
    // Connected, the error fields only for LoginFailed, and nothing for the other two.
    enum class Outcome { Connected, LoginFailed, UserInfoFailed, Stopped };
    Outcome outcome = Outcome::Stopped;
    std::string token;
    std::string address;
    std::string error_code;
    std::string error_description;
};

// The text of the "Login failed" box: the description, else the error code, else fallback.
QString login_failure_text(const std::string& description, const std::string& code, const char* fallback)
{
    // A description of only spaces counts as empty, so the code is shown instead. With both blank
    // the fallback is shown. A non-blank description is returned untrimmed.
    if (!core::trim(description).empty()) {
        return QString::fromStdString(description);
    }
    if (!core::trim(code).empty()) {
        return QString::fromStdString(code);
    }
    return QString::fromUtf8(fallback);
}

// The transport keeps the address of stop, so it must not outlive the flag. Each caller creates
// and uses it only inside the work function that was handed stop.
graph::CurlTransport stoppable_transport(const std::atomic<bool>& stop)
{
    graph::CurlTransportOptions options;
    options.stop = &stop;
    return graph::CurlTransport(options);
}

} // namespace

MicrosoftLoginPage::MicrosoftLoginPage(WizardWindow* wizard)
    : WizardPage(wizard, QStringLiteral("Sign in to Microsoft"),
                 QStringLiteral("Sign in with your Microsoft account to connect your inbox."))
{
    QFrame* card = WizardWindow::make_card(this);
    auto* layout = card_layout(card, 12);
    pill_ = new QLabel(QStringLiteral("Not signed in yet"), card);
    pill_->setObjectName(QStringLiteral("StatusPill"));
    layout->addWidget(pill_, 0, Qt::AlignLeft);
    account_ = new QLabel(QStringLiteral("No account connected"), card);
    account_->setTextFormat(Qt::PlainText); // the address Graph reports
    account_->setWordWrap(true);
    layout->addWidget(account_);
    button_ = new QPushButton(QStringLiteral("Open Microsoft sign-in"), card);
    layout->addWidget(button_, 0, Qt::AlignLeft);
    layout->addWidget(muted_label(QStringLiteral("This will open a secure Microsoft page in your browser."), card));
    body()->addWidget(card);
    finish_layout();

    connect(button_, &QPushButton::clicked, this, &MicrosoftLoginPage::on_sign_in);
    connect(this, &WizardPage::busy_changed, this, [this] { button_->setEnabled(!is_busy()); });
}

void MicrosoftLoginPage::on_sign_in()
{
    // on_sign_in is public, so this guard stops a second flow from starting while a round is still
    // running, even when called without the button.
    if (is_busy()) {
        return;
    }
    // The trimmed ids are what is sent, so ids made only of spaces count as missing and no request
    // starts.
    const std::string client_id = core::trim(wizard()->data().azure_client_id);
    const std::string tenant_id = core::trim(wizard()->data().azure_tenant_id);
    if (client_id.empty() || tenant_id.empty()) {
        wizard()->prompts().show_warning(wizard(), QStringLiteral("Azure setup required"),
                                         QStringLiteral("Directory (tenant) ID and Application (client) ID are missing."));
        return;
    }
    // The busy line gets a Cancel button; by default it abandons the page's requests, which sets
    // their stop flags and drops their results.
    show_busy(QStringLiteral("Contacting Microsoft…"), true);
    run<FlowStart>(
        [client_id, tenant_id](const std::atomic<bool>& stop) {
            graph::CurlTransport transport = stoppable_transport(stop);
            graph::AccessTokenOptions options;
            // Both the transport and the sign-in call get the same stop flag, so a cancel can
            // interrupt either one.
            options.transport = &transport;
            options.stop = &stop;
            FlowStart start;
            auto flow = graph::start_wizard_sign_in(client_id, tenant_id, options);
            if (flow) {
                start.ok = true;
                start.flow = std::move(*flow);
            } else {
                start.error_code = flow.error().code;
                start.error_description = flow.error().message;
            }
            return start;
        },
        [this, client_id, tenant_id](FlowStart start) {
            if (!start.ok) {
                wizard()->prompts().show_warning(
                    wizard(), LOGIN_FAILED,
                    login_failure_text(start.error_description, start.error_code, "Failed to create device flow."));
                return;
            }
            // The same code appears in the prompt, in the fallback warning and on the busy line,
            // so the user can still read it after the boxes close.
            const QString code = QString::fromStdString(start.flow.user_code);
            PromptSpec spec;
            spec.icon = QMessageBox::Information;
            spec.title = QStringLiteral("Sign in to Microsoft");
            spec.text = QStringLiteral("Sorvanta needs you to sign in with Microsoft.\n\nCode: %1\n\nClick below to open "
                                       "the Microsoft sign-in page. You’ll enter this code there, then come back here.")
                            .arg(code);
            spec.buttons = {PromptButton::custom(QStringLiteral("Open sign-in page"), QMessageBox::AcceptRole),
                            PromptButton::custom(QStringLiteral("Cancel"), QMessageBox::RejectRole)};
            // These are indexes into buttons: Enter picks "Open sign-in page" (0) and Escape picks
            // Cancel (1). ask returning anything other than 0 ends the flow without starting the
            // wait.
            spec.default_button = 0;
            spec.escape_button = 1;
            // Returning here leaves the page idle, because run's wrapper already removed this
            // round's flag before calling done.
            if (wizard()->prompts().ask(wizard(), spec) != 0) {
                return;
            }
            const QString address = QString::fromStdString(start.flow.verification_uri);
            // A failed browser open does not end the flow: the warning gives the page address and
            // the code so the user can go on by hand.
            if (!wizard()->browser().open_url(QUrl(address))) {
                // No browser to open: the user opens the page themselves.
                wizard()->prompts().show_warning(
                    wizard(), QStringLiteral("Browser not opened"),
                    QStringLiteral("Sorvanta could not open your web browser. Open this page yourself and enter the "
                                   "code there:\n\n%1\n\nCode: %2")
                        .arg(address, code));
            }
            // The wait round is started only after this box, so the busy line appears once the
            // user comes back.
            wizard()->prompts().show_information(
                wizard(), QStringLiteral("Finish sign-in"),
                QStringLiteral("Finish signing in using the page that just opened, then come back and click OK."));
            show_busy(QStringLiteral("Waiting for you to finish signing in…\nCode: %1\nPage: %2").arg(code, address),
                      true);
            run<FlowEnd>(
                [client_id, tenant_id, flow = start.flow](const std::atomic<bool>& stop) {
                    graph::CurlTransport transport = stoppable_transport(stop);
                    graph::AccessTokenOptions options;
                    options.transport = &transport;
                    options.stop = &stop;
                    FlowEnd end;
                    auto token = graph::finish_wizard_sign_in(client_id, tenant_id, flow, options);
                    if (!token) {
                        // A set flag, or an error whose code is "stopped", means the user
                        // cancelled, so the result is Stopped and no failure box appears.
                        end.outcome = stop.load() || token.error().code == "stopped" ? FlowEnd::Outcome::Stopped
                                                                                      : FlowEnd::Outcome::LoginFailed;
                        end.error_code = token.error().code;
                        end.error_description = token.error().message;
                        return end;
                    }
                    graph::GraphClientOptions graph_options;
                    graph_options.stop = &stop;
                    // The Graph call reuses the same transport, so the stop flag also covers
                    // fetching the address.
                    graph::GraphClient client(transport, graph_options);
                    auto address = client.get_signed_in_address(*token);
                    // An empty or blank address counts as failure and the token is discarded.
                    // Storing it would leave signed_in_email empty, and validate_page would still
                    // refuse to continue.
                    if (!address || core::trim(*address).empty()) {
                        end.outcome = FlowEnd::Outcome::UserInfoFailed;
                        return end;
                    }
                    end.outcome = FlowEnd::Outcome::Connected;
                    end.token = std::move(*token);
                    end.address = std::move(*address);
                    return end;
                },
                [this](FlowEnd end) {
                    switch (end.outcome) {
                    // A stop ends quietly. If the page abandoned the request, this handler is not
                    // run at all.
                    case FlowEnd::Outcome::Stopped:
                        return;
                    case FlowEnd::Outcome::LoginFailed:
                        wizard()->prompts().show_warning(
                            wizard(), LOGIN_FAILED,
                            login_failure_text(end.error_description, end.error_code, "Could not sign in."));
                        return;
                    case FlowEnd::Outcome::UserInfoFailed:
                        wizard()->prompts().show_warning(wizard(), QStringLiteral("Error"),
                                                         QStringLiteral("Failed to fetch signed-in user info."));
                        return;
                    case FlowEnd::Outcome::Connected:
                        // Token first, then the address that validate_page checks, then the
                        // labels. Nothing is stored on any other outcome.
                        wizard()->set_access_token(end.token);
                        wizard()->data().signed_in_email = end.address;
                        _connected(QString::fromStdString(end.address));
                        return;
                    }
                });
        });
}

// Only updates the labels; the caller has already stored the token and the address.
void MicrosoftLoginPage::_connected(const QString& address)
{
    pill_->setText(QStringLiteral("Connected"));
    account_->setText(address);
}

void MicrosoftLoginPage::reset_sign_in()
{
    // Abandoning first means a pending round's done handler never runs, so it cannot mark the page
    // connected again after this reset.
    abandon();
    wizard()->set_access_token({});
    wizard()->data().signed_in_email.clear();
    pill_->setText(QStringLiteral("Not signed in yet"));
    account_->setText(QStringLiteral("No account connected"));
}

bool MicrosoftLoginPage::validate_page()
{
    // Only the address is checked, not the token; a successful sign-in sets both together.
    if (wizard()->data().signed_in_email.empty()) {
        wizard()->prompts().show_warning(wizard(), QStringLiteral("Sign in required"),
                                         QStringLiteral("Please sign in to Microsoft before continuing."));
        return false;
    }
    return true;
}

} // namespace gui
