/*
 * Builds the Account page as a column of cards: version and build, the configured shared inbox,
 * the sign-in state read from the runtime status, the update check, and the support actions. The
 * constructor fills each empty service hook with a default, so later code calls those hooks
 * without checking them. An update check runs on a worker thread. A QFutureWatcher owned by the
 * page brings the CheckOutcome back to the GUI thread, where check_generation_ drops every result
 * but the newest and _apply_check_result sets the status, notes and button. The diagnostics export
 * takes the same worker-and-watcher path, guarded by exporting_, and ends in _on_export_done.
 */
#include "gui/pages/AccountView.h"

#include "core/Config.h"
#include "core/DataDir.h"
#include "core/ProductInfo.h"
#include "core/RuntimeStatus.h"
#include "core/Text.h"
#include "core/UpdateFeed.h"
#include "engine/DiagnosticsExport.h"
#include "engine/EngineSupervisor.h"
#include "engine/UpdateCheck.h"
#include "engine/graph/CurlTransport.h"
#include "gui/widgets/Card.h"
#include "gui/widgets/SectionTitle.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>
#include <exception>

namespace gui {

namespace {

// How often the "Last checked" label is redrawn, so its text stays current between checks without
// running a new one.
constexpr int LAST_CHECKED_REFRESH_MS = 30000;

// One style sheet for every button made by make_button. The disabled rule matters because the
// update and export buttons are disabled while their work runs.
const char* const BUTTON_STYLE =
    "QPushButton { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 10px; padding: 8px 13px;"
    " color: #24113A; font-weight: 700; }"
    " QPushButton:hover { background: #F8F7FA; border: 1px solid #5B2EA6; }"
    " QPushButton:focus { border: 1px solid #8B5CF6; }"
    " QPushButton:pressed { background: #F5F4F7; }"
    " QPushButton:disabled { color: #9CA3AF; background: #F8F7FA; border: 1px solid #E3E0E8; }";

// Builds an inline style. For example, label_style(13, 400, "#67636D") gives "font-size: 13px;
// font-weight: 400; color: #67636D;". The colour is inserted exactly as passed.
QString label_style(int px, int weight, const char* colour)
{
    return QStringLiteral("font-size: %1px; font-weight: %2; color: %3;").arg(px).arg(weight).arg(QLatin1String(colour));
}

// Labels default to plain text, so config values and error messages are never read as markup. The
// parent takes ownership of the label through Qt's object tree.
QLabel* make_label(const QString& text, int px, int weight, const char* colour, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(label_style(px, weight, colour));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// The accessible name is set to the first text only. Any caller that later changes the text must
// set the name again, as _apply_check_result and handle_update_button do.
QPushButton* make_button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setStyleSheet(QLatin1String(BUTTON_STYLE));
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setAccessibleName(text);
    return button;
}

// A card with its title; returns the card's layout for the content below the title.
QVBoxLayout* add_card(QVBoxLayout* page, const QString& title, int spacing, QWidget* parent)
{
    // The title label goes in first, so content that callers add to the returned layout appears
    // below it. The card is appended to the page in call order.
    auto* card = new Card(parent);
    card->setAccessibleName(title);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(28, 22, 28, 22);
    layout->setSpacing(spacing);
    layout->addWidget(make_label(title, 16, 700, "#211827", card));
    page->addWidget(card);
    return layout;
}

double system_clock()
{
    // Milliseconds are divided into seconds with a fraction, so 1500 ms gives 1.5. last_check_ and
    // last_checked_text work in these units.
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

void open_with_system(const QUrl& url)
{
    // The result of openUrl is ignored, so a failed open gives the user no message.
    QDesktopServices::openUrl(url);
}

QString html_escape(const QString& text)
{
    return text.toHtmlEscaped();
}

// The worker's whole result as Qt value types, returned by value through the future to the GUI
// thread. url and notes are set only when the feed reports an update; error is set only on
// failure.
struct CheckOutcome
{
    bool ok = false;
    QString latest;
    QStringList notes;
    QString url;
    QString error;
};

// An empty zip means the export failed, and error then holds the reason. _on_export_done decides
// success on zip alone.
struct ExportOutcome
{
    QString zip;
    QString error;
};

} // namespace

// A null prompts pointer is replaced with message_box_prompts(), so prompts_ can be dereferenced
// everywhere without a check.
AccountView::AccountView(const core::Json& cfg, ApplyChange apply_change, std::shared_ptr<Prompts> prompts,
                         AccountServices services, QWidget* parent)
    : QWidget(parent)
    , cfg_(cfg)
    , apply_change_(std::move(apply_change))
    , prompts_(prompts ? std::move(prompts) : message_box_prompts())
    , services_(std::move(services))
{
    setObjectName(QStringLiteral("accountView"));
    // Once these defaults are in place, clock, open_url, open_logs_folder, make_transport and
    // export_zip are all callable, and feed_url is non-empty.
    if (!services_.clock) {
        services_.clock = &system_clock;
    }
    if (!services_.open_url) {
        services_.open_url = &open_with_system;
    }
    if (!services_.open_logs_folder) {
        services_.open_logs_folder = [] { engine::EngineSupervisor().open_logs_folder(); };
    }
    if (!services_.make_transport) {
        services_.make_transport = [] { return std::make_unique<graph::CurlTransport>(); };
    }
    if (!services_.export_zip) {
        services_.export_zip = [] { return engine::export_diagnostics_zip(engine::default_export_options()); };
    }
    if (services_.feed_url.empty()) {
        services_.feed_url = core::update_feed_url();
    }
    // The architecture is worked out once. A machine string given in services overrides this
    // computer's type. The result feeds the build label and every update check.
    arch_ = core::_installed_build_arch(services_.machine.empty() ? core::machine_type() : services_.machine);

    const QString version = QString::fromStdString(core::app_version());
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(18);
    page->addWidget(new SectionTitle(QStringLiteral("Account"), this));

    // Sorvanta
    QVBoxLayout* about = add_card(page, QStringLiteral("Sorvanta"), 8, this);
    about->addWidget(make_label(QStringLiteral("Sorvanta %1").arg(version), 14, 700, "#211827", this));
    about->addWidget(make_label(
        QStringLiteral("Build: %1").arg(QString::fromStdString(core::_installed_build_label(arch_))), 14, 600,
        "#211827", this));

    // Connected mailbox
    QVBoxLayout* mailbox = add_card(page, QStringLiteral("Connected mailbox"), 8, this);
    // The inbox text is trimmed, so a value that is only whitespace shows "Not configured".
    const std::string inbox = core::trim(core::read_text(cfg_, "shared_inbox"));
    auto* inbox_label = make_label(inbox.empty() ? QStringLiteral("Not configured") : QString::fromStdString(inbox),
                                   14, 600, "#211827", this);
    inbox_label->setObjectName(QStringLiteral("mailboxLabel"));
    inbox_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    mailbox->addWidget(inbox_label);

    // Microsoft connection
    QVBoxLayout* connection = add_card(page, QStringLiteral("Microsoft connection"), 8, this);
    // The sign-in state is read once, when the page is built. A missing "auth_required" counts as
    // false, and the label is not updated afterwards.
    const bool sign_in_required = core::truthy(core::load_runtime_status().value("auth_required", core::Json(false)));
    auto* connection_label =
        sign_in_required ? make_label(QStringLiteral("Microsoft sign-in required"), 15, 700, "#DC2626", this)
                         : make_label(QStringLiteral("Connected to Microsoft"), 15, 700, "#5B2EA6", this);
    connection_label->setObjectName(QStringLiteral("connectionLabel"));
    connection->addWidget(connection_label);
    connection->addWidget(make_label(
        QStringLiteral("Sorvanta uses Microsoft sign-in to access the shared Outlook mailbox. If Microsoft ever needs "
                       "you to sign in again, Sorvanta will show a reconnect message at the top of the app."),
        13, 400, "#67636D", this));

    // Updates
    QVBoxLayout* updates = add_card(page, QStringLiteral("Updates"), 8, this);
    // status_label_ must exist before _set_status runs, because _set_status dereferences it. The
    // "up to date" text stays until the first check result replaces it.
    status_label_ = make_label(QString(), 15, 700, "#5B2EA6", this);
    status_label_->setObjectName(QStringLiteral("updateStatus"));
    _set_status(QStringLiteral("Sorvanta is up to date"), "#5B2EA6");
    updates->addWidget(status_label_);
    auto* current = make_label(QStringLiteral("Current version: v%1").arg(version), 13, 400, "#67636D", this);
    updates->addWidget(current);
    last_checked_label_ = make_label(QStringLiteral("Last checked: Never"), 13, 400, "#67636D", this);
    last_checked_label_->setObjectName(QStringLiteral("lastChecked"));
    updates->addWidget(last_checked_label_);
    notes_label_ = make_label(QString(), 13, 400, "#211827", this);
    notes_label_->setObjectName(QStringLiteral("releaseNotes"));
    notes_label_->setTextFormat(Qt::PlainText); // notes come from the network: never rich text
    notes_label_->hide();
    updates->addWidget(notes_label_);
    update_button_ = make_button(QStringLiteral("Check for updates"), this);
    update_button_->setObjectName(QStringLiteral("updateButton"));
    auto* update_row = new QHBoxLayout();
    update_row->addWidget(update_button_);
    update_row->addStretch(1);
    updates->addLayout(update_row);
    // Every click goes through handle_update_button. It either opens the download address or
    // starts a new check.
    connect(update_button_, &QPushButton::clicked, this, &AccountView::handle_update_button);

    // Support
    QVBoxLayout* support = add_card(page, QStringLiteral("Support"), 14, this);
    const QString email = QString::fromStdString(core::support_email());
    support->addWidget(make_label(
        QStringLiteral("Need help with Sorvanta? Export diagnostics to create a safe support ZIP with sensitive details "
                       "redacted where possible, then send it to %1 if requested.")
            .arg(email),
        13, 400, "#211827", this));
    auto* open_button = make_button(QStringLiteral("Open diagnostics"), this);
    open_button->setObjectName(QStringLiteral("openDiagnosticsButton"));
    export_button_ = make_button(QStringLiteral("Export diagnostics"), this);
    export_button_->setObjectName(QStringLiteral("exportButton"));
    auto* support_row = new QHBoxLayout();
    support_row->setSpacing(10);
    support_row->addWidget(open_button);
    support_row->addWidget(export_button_);
    support_row->addStretch(1);
    support->addLayout(support_row);
    connect(open_button, &QPushButton::clicked, this, &AccountView::open_logs);
    connect(export_button_, &QPushButton::clicked, this, &AccountView::export_diagnostics);

    // The link style is placed in both anchors as %1. The help address and the email are
    // HTML-escaped, so a quote in either cannot break out of the href attribute.
    const QString link_style = QStringLiteral("color: #5B2EA6; font-weight: 600; text-decoration: none;");
    const QString help = QString::fromStdString(core::help_centre_url());
    auto* contact = new QLabel(this);
    contact->setObjectName(QStringLiteral("supportText"));
    contact->setWordWrap(true);
    contact->setTextFormat(Qt::RichText);
    contact->setStyleSheet(label_style(13, 400, "#67636D"));
    contact->setText(
        QStringLiteral("<p>Questions, setup support, feedback and issue reports are always welcome.</p>"
                       "<p>We aim to respond within one business day, Monday to Friday, 09:00 to 17:30 UK time, "
                       "excluding UK public holidays.</p>"
                       "<p>For urgent routing or security requests, please put <b>URGENT</b> in the subject: we "
                       "acknowledge them within four business hours during support hours.</p>"
                       "<p><a style=\"%1\" href=\"%2\">Help centre</a> &nbsp;·&nbsp; "
                       "<a style=\"%1\" href=\"mailto:%3\">%4</a></p>")
            .arg(link_style, html_escape(help), html_escape(email), html_escape(email)));
    contact->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Automatic opening is off, so every link click reaches the handler below and its scheme
    // filter.
    contact->setOpenExternalLinks(false);
    contact->setAccessibleName(QStringLiteral("Support contact"));
    connect(contact, &QLabel::linkActivated, this, [this](const QString& link) {
        // The link is parsed strictly, and only https or mailto addresses are opened. Any other
        // scheme, or a link that does not parse, is ignored without a message.
        const QUrl url(link, QUrl::StrictMode);
        if (url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("mailto"))) {
            services_.open_url(url);
        }
    });
    support->addWidget(contact);
    page->addStretch(1);

    // The timer is a child of the page, so it stops when the page is destroyed.
    last_checked_timer_ = new QTimer(this);
    last_checked_timer_->setInterval(LAST_CHECKED_REFRESH_MS);
    connect(last_checked_timer_, &QTimer::timeout, this, &AccountView::refresh_update_last_checked);
    last_checked_timer_->start();
    // The first check is delayed by first_check_delay_ms (1500 ms by default) so building the page
    // does not wait on the network. Because the page is the context object, the call is dropped if
    // the page is gone first.
    QTimer::singleShot(services_.first_check_delay_ms, this, &AccountView::check_for_updates);
}

AccountView::~AccountView() = default;

void AccountView::_set_status(const QString& text, const char* colour)
{
    // The whole style sheet is replaced each time. Size and weight stay at 15 px and 700; only the
    // colour changes.
    status_label_->setText(text);
    status_label_->setStyleSheet(label_style(15, 700, colour));
}

void AccountView::refresh_update_last_checked()
{
    // last_check_ stays empty until the first check starts. Formatting of the empty case and of
    // the time since the check is left to core::last_checked_text.
    last_checked_label_->setText(QString::fromStdString(core::last_checked_text(last_check_, services_.clock())));
}

void AccountView::check_for_updates()
{
    // The time is recorded when the check starts, not when it ends, so "Last checked" moves at
    // once, even if the request later fails.
    last_check_ = services_.clock();
    refresh_update_last_checked();
    // Each check takes a generation number. Say two checks start, getting generations 1 and 2. If
    // check 1 finishes after check 2 has started, 1 != 2, so its result is dropped.
    // checks_running_ is still decremented and the signal is still emitted.
    const int generation = ++check_generation_;
    ++checks_running_;

    // The watcher is a child of the page. If the page is destroyed, the watcher goes with it and
    // its finished handler never runs. deleteLater frees it after a normal finish.
    auto* watcher = new QFutureWatcher<CheckOutcome>(this);
    connect(watcher, &QFutureWatcher<CheckOutcome>::finished, this, [this, watcher, generation] {
        const CheckOutcome outcome = watcher->result();
        watcher->deleteLater();
        --checks_running_;
        if (generation == check_generation_) { // a later check supersedes this one
            _apply_check_result(outcome.ok, outcome.latest, outcome.notes, outcome.url, outcome.error);
        }
        // This signal is emitted for every finished check, including superseded ones. Code that
        // waits on it must not assume the labels changed.
        emit update_check_finished();
    });
    // The worker gets copies only: it never touches the page, which may be gone when it ends.
    auto make_transport = services_.make_transport;
    const std::string url = services_.feed_url;
    const std::string arch = arch_;
    // Any std::exception from making the transport or reading the feed becomes a failed outcome
    // with its message, so the watcher still gets a result.
    watcher->setFuture(QtConcurrent::run([make_transport, url, arch]() {
        CheckOutcome outcome;
        try {
            auto transport = make_transport();
            const engine::UpdateCheckResult result = engine::check_update_feed(
                *transport, url, core::app_version(), arch, core::download_page_url());
            outcome.ok = result.ok;
            outcome.error = QString::fromStdString(result.error);
            outcome.latest = QString::fromStdString(result.verdict.latest);
            // The address and notes are copied only when an update is available.
            // _apply_check_result then treats a non-empty url as the "update available" case.
            if (result.verdict.available) {
                outcome.url = QString::fromStdString(result.verdict.download_url);
                for (const auto& line : result.verdict.notes) {
                    outcome.notes.append(QString::fromStdString(line));
                }
            }
        } catch (const std::exception& e) {
            outcome.ok = false;
            outcome.error = QString::fromUtf8(e.what());
        }
        return outcome;
    }));
}

void AccountView::_apply_check_result(bool ok, const QString& latest, const QStringList& notes, const QString& url,
                                      const QString& error)
{
    // A failure clears download_url_, so the next click runs a new check instead of opening an old
    // address. The error is printed to stdout and does not appear on the page.
    if (!ok) {
        std::printf("UPDATE CHECK ERROR: %s\n", error.toUtf8().constData());
        std::fflush(stdout);
        download_url_.clear();
        notes_label_->clear();
        notes_label_->hide();
        update_button_->setText(QStringLiteral("Try again"));
        update_button_->setAccessibleName(update_button_->text());
        update_button_->setEnabled(true);
        _set_status(QStringLiteral("Could not check for updates"), "#DC2626");
        return;
    }
    // For example, latest "2.1.0" with a non-empty url shows "Update available: v2.1.0", and the
    // button changes to "Download update".
    if (!url.isEmpty()) {
        download_url_ = url;
        _set_status(QStringLiteral("Update available: v%1").arg(latest), "#5B2EA6");
        if (!notes.isEmpty()) {
            // Each note line becomes its own bullet. For example, ["Fix A", "Fix B"] gives "What's
            // new:\n• Fix A\n• Fix B".
            QString text = QStringLiteral("What\u2019s new:");
            for (const auto& line : notes) {
                text += QStringLiteral("\n\u2022 ") + line;
            }
            notes_label_->setText(text);
            notes_label_->show();
        } else {
            notes_label_->clear();
            notes_label_->hide();
        }
        update_button_->setText(QStringLiteral("Download update"));
    } else {
        download_url_.clear();
        notes_label_->clear();
        notes_label_->hide();
        update_button_->setText(QStringLiteral("Check for updates"));
        _set_status(QStringLiteral("Sorvanta is up to date"), "#5B2EA6");
    }
    // In both branches the accessible name follows the new text. The button is re-enabled after
    // the disabled "Checking..." state set by handle_update_button.
    update_button_->setAccessibleName(update_button_->text());
    update_button_->setEnabled(true);
}

void AccountView::handle_update_button()
{
    // With an address stored, a click opens it only if it parses strictly as https with a host.
    // Otherwise the click does nothing and no new check starts.
    if (!download_url_.isEmpty()) {
        const QUrl url(download_url_, QUrl::StrictMode);
        if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()) {
            services_.open_url(url);
        }
        return;
    }
    // The button stays disabled and shows "Checking..." until _apply_check_result enables it
    // again. The check itself starts after retry_delay_ms (700 ms by default).
    update_button_->setEnabled(false);
    update_button_->setText(QStringLiteral("Checking..."));
    update_button_->setAccessibleName(update_button_->text());
    QTimer::singleShot(services_.retry_delay_ms, this, &AccountView::check_for_updates);
}

void AccountView::open_logs()
{
    services_.open_logs_folder();
}

void AccountView::export_diagnostics()
{
    // This guard also stops direct calls made while the button is disabled, so at most one export
    // runs at a time.
    if (exporting_) {
        return;
    }
    exporting_ = true;
    export_button_->setEnabled(false);
    auto* watcher = new QFutureWatcher<ExportOutcome>(this);
    connect(watcher, &QFutureWatcher<ExportOutcome>::finished, this, [this, watcher] {
        const ExportOutcome outcome = watcher->result();
        watcher->deleteLater();
        _on_export_done(outcome.zip, outcome.error);
    });
    // Only the hook is copied into the worker, which never touches the page.
    auto export_zip = services_.export_zip;
    watcher->setFuture(QtConcurrent::run([export_zip]() {
        ExportOutcome outcome;
        try {
            // The returned path is converted to text. An exception leaves zip empty and turns its
            // message into error.
            outcome.zip = QString::fromStdString(export_zip().string());
        } catch (const std::exception& e) {
            outcome.error = QString::fromUtf8(e.what());
        }
        return outcome;
    }));
}

void AccountView::_on_export_done(const QString& zip, const QString& error)
{
    // The flag and button are reset before any box is shown, so the page can export again once a
    // box is closed.
    exporting_ = false;
    export_button_->setEnabled(true);
    const QString email = QString::fromStdString(core::support_email());
    // An empty path means failure. The reason is printed to stdout and repeated in the warning
    // box.
    if (zip.isEmpty()) {
        std::printf("EXPORT ERROR: %s\n", error.toUtf8().constData());
        std::fflush(stdout);
        prompts_->show_warning(this, QStringLiteral("Export failed"),
                               QStringLiteral("Sorvanta could not create the diagnostics ZIP.\n\n%1").arg(error));
        emit export_finished(false);
        return;
    }
    // The folder that holds the ZIP is opened, not the ZIP itself. For example, "a/b/diag.zip"
    // opens "a/b".
    services_.open_url(QUrl::fromLocalFile(QString::fromStdString(std::filesystem::path(zip.toStdString())
                                                                      .parent_path()
                                                                      .string())));
    prompts_->show_information(
        this, QStringLiteral("Diagnostics exported"),
        QStringLiteral("Your safe diagnostics ZIP has been created.\n\nIf support asks for it, please email it to %1.")
            .arg(email));
    // export_finished is emitted only after the information box call returns.
    emit export_finished(true);
}

} // namespace gui
