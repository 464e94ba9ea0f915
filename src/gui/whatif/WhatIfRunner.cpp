#include "gui/whatif/WhatIfRunner.h"

#include "engine/graph/SignIn.h"
#include "gui/whatif/WhatIfDialog.h"
#include "gui/wizard/BackgroundTask.h"

#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>

#include <exception>
#include <utility>

namespace gui {

namespace {

constexpr int PROGRESS_POLL_MS = 100;

engine::WhatIfResult failed(std::string error)
{
    engine::WhatIfResult result;
    result.error = std::move(error);
    return result;
}

// The whole run, on a pool thread: the inputs, a token from the saved sign-in, the reading.
engine::WhatIfResult run_on_pool(const WhatIfServices& services, const core::Json& opened,
                                 const std::atomic<bool>& stop, const std::function<void(int, int)>& progress)
{
    try {
        engine::WhatIfInputs inputs =
            services.load_inputs ? services.load_inputs(core::Json()) : engine::load_what_if_inputs(core::Json());
        // The saved configuration carries the page's edits; the one the page opened with is the baseline.
        inputs.edited_config = std::move(inputs.baseline_config);
        inputs.baseline_config = opened;
        const graph::Expected<std::string> token =
            services.access_token ? services.access_token() : graph::get_access_token_silently();
        if (!token) {
            if (token.error().code == graph::SIGN_IN_REQUIRED) {
                return failed("Sorvanta needs you to sign in to Microsoft again before it can read the shared "
                              "inbox. Use \"Reconnect Microsoft\" on the Account page, then try again.\n\n" +
                              token.error().message);
            }
            return failed("The shared inbox could not be reached: " + token.error().message);
        }
        engine::WhatIfRun run;
        run.access_token = *token;
        run.graph_url = services.graph_url;
        run.last = services.last;
        run.cancel = &stop;
        run.progress = progress;
        engine::WhatIfResult result = engine::run_what_if(inputs, run);
        if (!result.error.empty() && !result.cancelled) {
            result.error = "The shared inbox could not be read: " + result.error;
        }
        return result;
    } catch (const std::exception& e) {
        return failed(std::string("Recent mail could not be tried: ") + e.what());
    }
}

} // namespace

WhatIfButton::WhatIfButton(core::Json opened, WhatIfServices services, QWidget* parent)
    : QPushButton(QStringLiteral("Try on recent mail"), parent)
    , opened_(std::move(opened))
    , services_(std::move(services))
{
    setAccessibleName(QStringLiteral("Try on recent mail"));
    setAccessibleDescription(QStringLiteral("Shows which of the shared inbox's newest messages the changes made "
                                            "on this page would handle differently"));
    setToolTip(accessibleDescription());
    setFocusPolicy(Qt::StrongFocus);
    poll_ = new QTimer(this);
    poll_->setInterval(PROGRESS_POLL_MS);
    connect(poll_, &QTimer::timeout, this, &WhatIfButton::show_progress);
    connect(this, &QPushButton::clicked, this, &WhatIfButton::start);
}

WhatIfButton::~WhatIfButton()
{
    if (stop_) {
        stop_->store(true);
    }
}

QProgressDialog* WhatIfButton::progress_window() const
{
    return progress_;
}

WhatIfDialog* WhatIfButton::result_dialog() const
{
    return dialog_;
}

QMessageBox* WhatIfButton::refusal() const
{
    return refusal_;
}

void WhatIfButton::start()
{
    if (running()) {
        return;
    }
    progress_state_ = std::make_shared<Progress>();
    const auto progress_state = progress_state_;
    const std::function<void(int, int)> progress = [progress_state](int read, int total) {
        progress_state->total.store(total);
        progress_state->read.store(read);
    };
    setEnabled(false);

    progress_ = new QProgressDialog(window());
    progress_->setAttribute(Qt::WA_DeleteOnClose);
    progress_->setWindowTitle(QStringLiteral("Try on recent mail"));
    progress_->setAccessibleName(QStringLiteral("Reading recent mail"));
    progress_->setLabelText(QStringLiteral("Listing the newest messages of the shared inbox…"));
    progress_->setCancelButtonText(QStringLiteral("Cancel"));
    progress_->setRange(0, 0);
    progress_->setAutoClose(false);
    progress_->setAutoReset(false);
    progress_->setMinimumDuration(0);
    progress_->setWindowModality(Qt::WindowModal);
    connect(progress_, &QProgressDialog::canceled, this, &WhatIfButton::cancel);
    progress_->show();
    poll_->start();

    const WhatIfServices services = services_;
    const core::Json opened = opened_;
    stop_ = run_in_background<engine::WhatIfResult>(
        this,
        [services, opened, progress](const std::atomic<bool>& stop) {
            return run_on_pool(services, opened, stop, progress);
        },
        [this](engine::WhatIfResult result) { finish(result); });
}

void WhatIfButton::show_progress()
{
    if (!progress_ || !progress_state_) {
        return;
    }
    const int total = progress_state_->total.load();
    const int read = progress_state_->read.load();
    if (total <= 0) {
        return;
    }
    progress_->setRange(0, total);
    progress_->setValue(read);
    progress_->setLabelText(QStringLiteral("%1 of %2 messages read").arg(read).arg(total));
}

void WhatIfButton::close_progress()
{
    poll_->stop();
    if (progress_) {
        disconnect(progress_, nullptr, this, nullptr); // closing it says "canceled" too
        progress_->close();
    }
}

void WhatIfButton::cancel()
{
    if (stop_) {
        stop_->store(true); // the requests under way stop; the result is dropped
    }
    stop_.reset();
    close_progress();
    setEnabled(true);
    setFocus(Qt::OtherFocusReason);
    emit run_finished(QString());
}

void WhatIfButton::finish(const engine::WhatIfResult& result)
{
    stop_.reset();
    close_progress();
    setEnabled(true);
    if (result.cancelled) {
        emit run_finished(QString());
        return;
    }
    if (!result.error.empty()) {
        refusal_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Try on recent mail"),
                                   QString::fromStdString(result.error), QMessageBox::Ok, window());
        refusal_->setTextFormat(Qt::PlainText);
        refusal_->setAttribute(Qt::WA_DeleteOnClose);
        refusal_->open();
        emit run_finished(refusal_->text());
        return;
    }
    dialog_ = new WhatIfDialog(result, window());
    dialog_->setAttribute(Qt::WA_DeleteOnClose);
    dialog_->open();
    emit run_finished(QString());
}

} // namespace gui
