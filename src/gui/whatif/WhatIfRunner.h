#pragma once

// "Try on recent mail" in the control panel: compares the configuration as a page was opened
// with the configuration saved now plus the page's edit not saved yet (text typed but not yet
// added), on the shared inbox's newest messages, off the GUI thread, with a progress window
// ("messages read of N") and Cancel, and then shows the messages that would be handled
// differently.
//
// A page owns one WhatIfRunner for its whole life and shows it through a WhatIfButton, a thin
// view that a redraw of the page may throw away and build again: the run goes on meanwhile.
//
//     what_if_ = new WhatIfRunner(cfg, this);              // cfg: the configuration the page opened with
//     what_if_->set_draft([this] { return _pending_edit(); });
//     layout->addWidget(new WhatIfButton(what_if_));       // in the part that is redrawn

#include "core/JsonIo.h"
#include "engine/WhatIf.h"
#include "engine/graph/Expected.h"
#include "gui/pages/ApplyChange.h"

#include <QObject>
#include <QPointer>
#include <QPushButton>

#include <atomic>
#include <functional>
#include <memory>

class QMessageBox;
class QProgressDialog;
class QTimer;

namespace gui {

class WhatIfDialog;

// Where the run takes its inputs from; empty members mean the data directory, the saved
// Microsoft sign-in (never a new one) and Graph.
struct WhatIfServices
{
    std::function<engine::WhatIfInputs(core::Json edited)> load_inputs;
    std::function<graph::Expected<std::string>()> access_token;
    std::string graph_url;
    int last = engine::WHAT_IF_DEFAULT_LAST;
};

// The page's edit that is not saved yet, asked for on the GUI thread when a run starts. The
// change it returns is applied to a fresh load of the saved configuration on the run's thread,
// so it must hold copies of what it needs, never the page's widgets. Null: nothing pending.
using WhatIfDraft = std::function<ConfigChange()>;

class WhatIfRunner final : public QObject
{
    Q_OBJECT

public:
    // `opened` is the configuration before the page's edits: what the edits are compared with.
    // The progress window and the dialogs open over `page`'s window.
    WhatIfRunner(core::Json opened, QWidget* page, WhatIfServices services = {});
    ~WhatIfRunner() override; // stops a run under way

    void set_opened_config(core::Json opened);
    const core::Json& opened_config() const { return *opened_; }
    void set_services(WhatIfServices services) { services_ = std::move(services); }
    void set_draft(WhatIfDraft draft) { draft_ = std::move(draft); }

    void start();
    void cancel();
    bool running() const { return static_cast<bool>(stop_); }

    QProgressDialog* progress_window() const;
    WhatIfDialog* result_dialog() const;
    QMessageBox* refusal() const;

signals:
    void running_changed(bool running);
    // The run ended: with a result dialog, or refused / failed with `error`, or cancelled.
    void run_finished(const QString& error);

private:
    struct Progress
    {
        std::atomic<int> read{0};
        std::atomic<int> total{0};
    };

    void finish(const engine::WhatIfResult& result);
    void show_progress();
    void close_progress();
    QWidget* host_window() const;

    QPointer<QWidget> page_;
    std::shared_ptr<const core::Json> opened_; // shared with the run, never copied on the GUI thread
    WhatIfServices services_;
    WhatIfDraft draft_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<Progress> progress_state_;
    QPointer<QProgressDialog> progress_;
    QPointer<WhatIfDialog> dialog_;
    QPointer<QMessageBox> refusal_;
    QTimer* poll_ = nullptr;
};

// The "Try on recent mail" button: starts its runner's run and is disabled while one is under
// way, whichever button started it.
class WhatIfButton final : public QPushButton
{
    Q_OBJECT

public:
    explicit WhatIfButton(WhatIfRunner* runner, QWidget* parent = nullptr);

    WhatIfRunner* runner() const { return runner_; }

private:
    QPointer<WhatIfRunner> runner_;
    bool started_here_ = false; // the keyboard comes back here when the run ends
};

} // namespace gui
