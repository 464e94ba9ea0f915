/*
 * Runs the what-if comparison away from the GUI thread and presents its outcome. start() takes the
 * page's draft on the GUI thread, opens a window-modal progress dialog, starts a timer that polls
 * counters shared with the run, and hands run_on_pool to run_in_background. The stop flag that
 * run_in_background returns is also the runner's "running" state. The pool side loads inputs,
 * applies the draft, checks the edited configuration, gets a token and calls the engine, turning
 * each failure into a result carrying an error. finish() or cancel() clears the flag, closes the
 * progress window and emits running_changed before run_finished. finish() then opens a warning box
 * or the result dialog, and WhatIfButton follows running_changed.
 */
#include "gui/whatif/WhatIfRunner.h"

#include "core/ConfigCheck.h"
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

// The progress window is refreshed up to ten times a second.
constexpr int PROGRESS_POLL_MS = 100;

// A result carrying only the error text; every other field keeps its default.
engine::WhatIfResult failed(std::string error)
{
    engine::WhatIfResult result;
    result.error = std::move(error);
    return result;
}

// The edited configuration's check lines when it fails the configuration check; empty when it passes.
std::string check_problems(const core::Json& edited)
{
    // The edited JSON is dumped to UTF-8 text and checked as text. Each failing line is prefixed
    // with a newline, so it sits on its own line under the sentence it is appended to.
    const core::ConfigCheckReport check = core::check_config_text(core::dump_utf8(edited));
    if (check.ok) {
        return {};
    }
    std::string lines;
    for (const std::string& line : check.lines) {
        lines += "\n" + line;
    }
    return lines;
}

// The whole run, on a pool thread: the inputs with the page's pending edit, a token from the
// saved sign-in, the reading.
engine::WhatIfResult run_on_pool(const WhatIfServices& services, const core::Json& opened, const ConfigChange& draft,
                                 const std::atomic<bool>& stop, const std::function<void(int, int)>& progress)
{
    try {
        // Both the injected loader and the default loader are called with an empty Json.
        engine::WhatIfInputs inputs =
            services.load_inputs ? services.load_inputs(core::Json()) : engine::load_what_if_inputs(core::Json());
        // Saved now plus what is typed but not saved yet, against the page as it was opened.
        inputs.edited_config = std::move(inputs.baseline_config);
        if (draft) {
            draft(inputs.edited_config);
        }
        inputs.baseline_config = opened;
        // The check runs before any token is asked for, so an edit that fails it never reaches the
        // network.
        if (const std::string problems = check_problems(inputs.edited_config); !problems.empty()) {
            return failed("The edit cannot be tried: it does not pass the configuration check." + problems);
        }
        const graph::Expected<std::string> token =
            services.access_token ? services.access_token() : graph::get_access_token_silently();
        if (!token) {
            // Only a missing sign-in gets reconnect guidance; every other token error gets the
            // generic wording.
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
        // The engine reads the same flag that cancel() and the destructor set.
        run.cancel = &stop;
        run.progress = progress;
        engine::WhatIfResult result = engine::run_what_if(inputs, run);
        // A cancelled result keeps its error unprefixed; finish() ignores the error when cancelled
        // is set.
        if (!result.error.empty() && !result.cancelled) {
            result.error = "The shared inbox could not be read: " + result.error;
        }
        return result;
    } catch (const std::exception& e) {
        return failed(std::string("Recent mail could not be tried: ") + e.what());
    }
}

} // namespace

// ---- runner ----------------------------------------------------------------------------------

WhatIfRunner::WhatIfRunner(core::Json opened, QWidget* page, WhatIfServices services)
    : QObject(page)
    , page_(page)
    , opened_(std::make_shared<const core::Json>(std::move(opened)))
    , services_(std::move(services))
{
    // The timer is parented to the runner and runs only between start() and close_progress().
    poll_ = new QTimer(this);
    poll_->setInterval(PROGRESS_POLL_MS);
    connect(poll_, &QTimer::timeout, this, &WhatIfRunner::show_progress);
}

WhatIfRunner::~WhatIfRunner()
{
    // A run still under way sees the flag and stops. The progress window deletes itself on close,
    // since it is not a child of the runner.
    if (stop_) {
        stop_->store(true);
    }
    if (progress_) {
        progress_->close();
    }
}

void WhatIfRunner::set_opened_config(core::Json opened)
{
    // A new pointer instead of an in-place change: a run under way keeps the pointer it captured
    // and goes on against the configuration it started with.
    opened_ = std::make_shared<const core::Json>(std::move(opened));
}

QProgressDialog* WhatIfRunner::progress_window() const
{
    return progress_;
}

WhatIfDialog* WhatIfRunner::result_dialog() const
{
    return dialog_;
}

QMessageBox* WhatIfRunner::refusal() const
{
    return refusal_;
}

QWidget* WhatIfRunner::host_window() const
{
    // page_ becomes null once the page is destroyed; dialogs then open without a parent.
    return page_ ? page_->window() : nullptr;
}

void WhatIfRunner::start()
{
    // Only one run at a time; a second click while running does nothing.
    if (running()) {
        return;
    }
    // Taken now, on the GUI thread: what is typed at the moment of the click.
    const ConfigChange draft = draft_ ? draft_() : ConfigChange();
    // A fresh Progress per run, so a cancelled run still writing its counters never touches the
    // next run's counters.
    progress_state_ = std::make_shared<Progress>();
    const auto progress_state = progress_state_;
    // Called on the pool thread; it only stores into atomics, which show_progress reads on the GUI
    // thread.
    const std::function<void(int, int)> progress = [progress_state](int read, int total) {
        progress_state->total.store(total);
        progress_state->read.store(read);
    };

    progress_ = new QProgressDialog(host_window());
    progress_->setAttribute(Qt::WA_DeleteOnClose);
    progress_->setWindowTitle(QStringLiteral("Try on recent mail"));
    progress_->setAccessibleName(QStringLiteral("Reading recent mail"));
    progress_->setLabelText(QStringLiteral("Listing the newest messages of the shared inbox…"));
    progress_->setCancelButtonText(QStringLiteral("Cancel"));
    // A 0..0 range shows a busy indicator until the first total arrives.
    progress_->setRange(0, 0);
    // Reaching the maximum neither closes nor resets the window; only close_progress() closes it.
    progress_->setAutoClose(false);
    progress_->setAutoReset(false);
    progress_->setMinimumDuration(0);
    progress_->setWindowModality(Qt::WindowModal);
    connect(progress_, &QProgressDialog::canceled, this, &WhatIfRunner::cancel);
    progress_->show();
    poll_->start();

    const WhatIfServices services = services_;
    const std::shared_ptr<const core::Json> opened = opened_;
    // The task copies services, the shared opened pointer, the draft and the progress callback, so
    // it touches none of the runner's members. The returned flag marks the run as under way.
    stop_ = run_in_background<engine::WhatIfResult>(
        this,
        [services, opened, draft, progress](const std::atomic<bool>& stop) {
            return run_on_pool(services, *opened, draft, stop, progress);
        },
        [this](engine::WhatIfResult result) { finish(result); });
    emit running_changed(true);
}

void WhatIfRunner::show_progress()
{
    if (!progress_ || !progress_state_) {
        return;
    }
    const int total = progress_state_->total.load();
    const int read = progress_state_->read.load();
    // Until a total above zero arrives, the busy indicator and the listing label stay.
    if (total <= 0) {
        return;
    }
    // The range and label are set only when they change, e.g. total 50 and read 12 give "12 of 50
    // messages read".
    if (progress_->maximum() != total) {
        progress_->setRange(0, total);
    }
    if (progress_->value() != read) {
        progress_->setValue(read);
        progress_->setLabelText(QStringLiteral("%1 of %2 messages read").arg(read).arg(total));
    }
}

void WhatIfRunner::close_progress()
{
    poll_->stop();
    if (progress_) {
        disconnect(progress_, nullptr, this, nullptr); // closing it says "canceled" too
        progress_->close();
    }
}

void WhatIfRunner::cancel()
{
    if (!running()) {
        return;
    }
    stop_->store(true); // the requests under way stop; the result is dropped
    stop_.reset();
    close_progress();
    emit running_changed(false);
    // An empty error, as for a cancelled result in finish().
    emit run_finished(QString());
}

void WhatIfRunner::finish(const engine::WhatIfResult& result)
{
    // The flag is cleared and the window closed before any signal, so handlers already see
    // running() as false.
    stop_.reset();
    close_progress();
    emit running_changed(false);
    if (result.cancelled) {
        emit run_finished(QString());
        return;
    }
    if (!result.error.empty()) {
        // The error is shown as plain text, so text from the mailbox or the server is shown
        // literally. run_finished carries the same text.
        refusal_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Try on recent mail"),
                                   QString::fromStdString(result.error), QMessageBox::Ok, host_window());
        refusal_->setTextFormat(Qt::PlainText);
        refusal_->setAttribute(Qt::WA_DeleteOnClose);
        refusal_->open();
        emit run_finished(refusal_->text());
        return;
    }
    // The dialog deletes itself on close; dialog_ is a QPointer and then reads null.
    dialog_ = new WhatIfDialog(result, host_window());
    dialog_->setAttribute(Qt::WA_DeleteOnClose);
    dialog_->open();
    emit run_finished(QString());
}

// ---- button ----------------------------------------------------------------------------------

WhatIfButton::WhatIfButton(WhatIfRunner* runner, QWidget* parent)
    : QPushButton(QStringLiteral("Try on recent mail"), parent)
    , runner_(runner)
{
    setAccessibleName(QStringLiteral("Try on recent mail"));
    setAccessibleDescription(QStringLiteral(
        "Compares the settings as they were when this page was opened with your changes, including text typed "
        "but not yet added, on the shared inbox's newest messages, and lists the messages that would be "
        "handled differently. Nothing is saved or sent."));
    setToolTip(accessibleDescription());
    setFocusPolicy(Qt::StrongFocus);
    // A button rebuilt during a run starts disabled; without a runner it stays disabled and is
    // never connected.
    setEnabled(runner_ && !runner_->running());
    if (!runner_) {
        return;
    }
    // The runner is the connection's context, so the connection goes away with the runner.
    connect(this, &QPushButton::clicked, runner_, [this]() {
        // Marks this button as the one that started the run, so only it takes focus back at the
        // end.
        started_here_ = true;
        runner_->start();
    });
    // Every button sharing the runner is disabled during a run, whichever button started it.
    connect(runner_, &WhatIfRunner::running_changed, this, [this](bool running) {
        setEnabled(!running);
        if (!running && started_here_) {
            started_here_ = false;
            setFocus(Qt::OtherFocusReason);
        }
    });
}

} // namespace gui
