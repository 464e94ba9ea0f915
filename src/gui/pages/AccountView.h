#pragma once

#include "core/JsonIo.h"
#include "gui/Prompts.h"
#include "gui/pages/ApplyChange.h"

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QTimer;
class QUrl;

namespace graph {
class HttpTransport;
}

namespace gui {

// What the Account page reaches outside itself. Every member has a working default, so the
// main window passes {}; tests replace the clock, the opener, the transport and the export.
struct AccountServices
{
    std::function<double()> clock;                                        // seconds since the epoch
    std::function<void(const QUrl&)> open_url;                            // the system's opener (no shell)
    std::function<void()> open_logs_folder;                               // EngineSupervisor::open_logs_folder
    std::function<std::unique_ptr<graph::HttpTransport>()> make_transport; // CurlTransport
    std::function<std::filesystem::path()> export_zip;                    // engine::export_diagnostics_zip
    std::string feed_url;  // empty: core::update_feed_url()
    std::string machine;   // empty: the machine type of this computer
    int first_check_delay_ms = 1500;
    int retry_delay_ms = 700;
};

// The "Account" page: version and build, the connected mailbox, the Microsoft connection,
// the update check and the support card with the diagnostics export.
//
// AccountView(cfg, apply_change, prompts, services, parent): cfg is the configuration on
// display (the page changes none; apply_change is kept for the page contract only). prompts
// shows the boxes of the export. The page schedules one update check 1.5 s after it is built
// and refreshes "Last checked" every 30 s; the main window builds a new page at every opening.
//
// The feed request and the export run on worker threads; their results reach the page
// through its event loop and are dropped once the page is gone. While an export runs,
// "Export diagnostics" is disabled.
class AccountView final : public QWidget
{
    Q_OBJECT
public:
    AccountView(const core::Json& cfg, ApplyChange apply_change,
                std::shared_ptr<Prompts> prompts = message_box_prompts(), AccountServices services = {},
                QWidget* parent = nullptr);
    ~AccountView() override;
    Q_DISABLE_COPY_MOVE(AccountView)

    void check_for_updates();
    void handle_update_button();
    void refresh_update_last_checked();
    void export_diagnostics();
    void open_logs();

    // The download address of the last check that found an update (empty otherwise).
    QString download_url() const { return download_url_; }
    bool is_checking() const { return checks_running_ > 0; }
    bool is_exporting() const { return exporting_; }

signals:
    void update_check_finished();
    void export_finished(bool ok);

private:
    void _apply_check_result(bool ok, const QString& latest, const QStringList& notes, const QString& url,
                             const QString& error);
    void _set_status(const QString& text, const char* colour);
    void _on_export_done(const QString& zip, const QString& error);

    core::Json cfg_;
    ApplyChange apply_change_;
    std::shared_ptr<Prompts> prompts_;
    AccountServices services_;
    std::string arch_;

    QLabel* status_label_ = nullptr;
    QLabel* last_checked_label_ = nullptr;
    QLabel* notes_label_ = nullptr;
    QPushButton* update_button_ = nullptr;
    QPushButton* export_button_ = nullptr;
    QTimer* last_checked_timer_ = nullptr;

    std::optional<double> last_check_;
    QString download_url_;
    int check_generation_ = 0;
    int checks_running_ = 0;
    bool exporting_ = false;
};

} // namespace gui
