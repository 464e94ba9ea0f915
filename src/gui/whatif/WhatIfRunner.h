#pragma once

// "Try on recent mail" in the control panel: a button that compares the configuration as it
// stood when its page was opened with the configuration saved now, on the shared inbox's
// newest messages, off the GUI thread, with a progress window ("messages read of N") and
// Cancel, and then shows the messages that would be handled differently.
//
// Pages place one beside the rule being edited:
//
//     auto* try_it = new WhatIfButton(cfg, {}, this); // cfg: the configuration the page opened with
//     layout->addWidget(try_it);

#include "core/JsonIo.h"
#include "engine/WhatIf.h"
#include "engine/graph/Expected.h"

#include <QPushButton>
#include <QPointer>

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

class WhatIfButton final : public QPushButton
{
    Q_OBJECT

public:
    // `opened` is the configuration before the page's edits: what the edits are compared with.
    WhatIfButton(core::Json opened, WhatIfServices services = {}, QWidget* parent = nullptr);
    ~WhatIfButton() override;

    // The configuration the edits are compared with (a page that reloads after a save keeps it).
    void set_opened_config(core::Json opened) { opened_ = std::move(opened); }

    void start();
    void cancel();
    bool running() const { return static_cast<bool>(stop_); }

    QProgressDialog* progress_window() const;
    WhatIfDialog* result_dialog() const;
    QMessageBox* refusal() const;

signals:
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

    core::Json opened_;
    WhatIfServices services_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<Progress> progress_state_;
    QPointer<QProgressDialog> progress_;
    QPointer<WhatIfDialog> dialog_;
    QPointer<QMessageBox> refusal_;
    QTimer* poll_ = nullptr;
};

} // namespace gui
