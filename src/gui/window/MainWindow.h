#pragma once

#include "core/ActivityLogReader.h"
#include "core/Clock.h"
#include "core/JsonIo.h"
#include "engine/EngineSupervisor.h"
#include "engine/RouterLock.h"
#include "gui/pages/AccountView.h"
#include "gui/pages/ApplyChange.h"
#include "gui/window/RoutingController.h"
#include "gui/window/StatusHeader.h"

#include <QFutureWatcher>
#include <QMainWindow>
#include <QMap>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace gui {

class ActivityPanel;
class Prompts;
class ToggleSwitch;

inline constexpr int STATUS_REFRESH_MS = 1500;

// What the window is given besides the configuration. Everything has a working default.
struct MainWindowOptions
{
    std::shared_ptr<Prompts> prompts;                        // message boxes
    std::shared_ptr<const core::Clock> clock;                // wall clock: schedule, activity ages
    std::function<double()> monotonic;                       // seconds; guards the schedule switch
    std::optional<engine::EngineSupervisor::Launch> launch;  // how the engine is started
    std::shared_ptr<engine::RouterLockClient> lease;         // the lease service
    bool start_timers = true;                                // tests drive the ticks themselves
    AccountServices account;                                 // what the Account page reaches
};

// The control panel's only screen, as a shell: the sidebar and the page it shows, the header
// (StatusHeader) above it and the activity panel beside it, the single save path of the
// configuration (apply_change), the schedule dialog and the boxes that ask before closing or
// quitting stops routing. What happens to routing is the RoutingController's; the window
// passes the user's requests on and shows what the controller reports.
class MainWindow final : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(core::Json cfg, MainWindowOptions options = {});
    ~MainWindow() override;
    Q_DISABLE_COPY_MOVE(MainWindow)

    // The single save path: loads config.json afresh, runs the change, saves (validation,
    // backup, atomic replace), reloads. Never throws; false when nothing was saved (the user
    // has then seen why, and the switches show the file again).
    bool apply_change(const ConfigChange& change);
    ApplyChange apply_change_function();
    void toast(const QString& msg, bool is_error = false);
    void render_view(const QString& name);
    void refresh_engine_status();

    QString _format_operating_schedule() const;
    // "off", "invalid", "inside" or "outside".
    QString _get_schedule_status() const;
    void _enforce_schedule() { routing_->enforce_schedule(); }
    void _router_lock_heartbeat() { routing_->heartbeat(); }
    // Ends the application without asking: stops the engine, releases the lease, quits.
    // Used for SIGTERM, SIGINT and SIGHUP.
    void shut_down_without_asking() { routing_->shut_down(RoutingController::Leave::Quit); }
    // At the very end (aboutToQuit): whatever is still running is stopped here, blocking.
    void _stop_engine_for_quit() { routing_->stop_for_quit_blocking(); }

    const core::Json& config() const { return cfg_; }
    QString current_view() const { return current_view_; }
    bool is_busy() const { return routing_->is_busy(); }
    bool is_quitting() const { return routing_->is_quitting(); }
    bool heartbeat_retry_pending() const { return routing_->heartbeat_retry_pending(); }
    engine::EngineSupervisor& supervisor() { return *engine_; }
    RoutingController& routing() { return *routing_; }
    StatusHeader* header() const { return header_; }

    // Widgets, for tests and screenshots.
    QLabel* router_dot() const { return header_->router_dot(); }
    QLabel* router_state() const { return header_->router_state(); }
    QLabel* router_pid() const { return header_->router_pid(); }
    QPushButton* reconnect_button() const { return header_->reconnect_button(); }
    QLabel* last_activity_label() const { return header_->last_activity_label(); }
    QPushButton* start_button() const { return header_->start_button(); }
    QPushButton* stop_button() const { return header_->stop_button(); }
    ToggleSwitch* dry_run_toggle() const { return header_->dry_run_toggle(); }
    ToggleSwitch* move_to_allocated_toggle() const { return header_->move_to_allocated_toggle(); }
    ToggleSwitch* colour_code_toggle() const { return header_->colour_code_toggle(); }
    ToggleSwitch* schedule_toggle() const { return header_->schedule_toggle(); }
    QLabel* schedule_summary() const { return header_->schedule_summary(); }
    QPushButton* edit_schedule_button() const { return header_->edit_schedule_button(); }
    QLabel* toast_label() const { return header_->toast_label(); }
    QPushButton* nav_button(const QString& name) const { return nav_buttons_.value(name); }
    ActivityPanel* activity_panel() const { return activity_panel_; }
    QWidget* view_widget() const { return view_widget_; }
    bool pulse_running() const { return header_->pulse_running(); }

public slots:
    void on_start_engine();
    void on_stop_engine();
    void on_reconnect_auth();
    void on_edit_schedule();
    void on_schedule_toggle_changed(bool checked);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build_ui();
    QWidget* _build_sidebar();
    QWidget* _create_view(const QString& name);
    void _connect_routing();
    void _refresh_top_controls_from_config();
    void _refresh_last_activity();
    void _take_log_update(const core::ActivityLogReader::Update& update);
    void _show_last_activity();
    const core::Json& _runtime_status();
    bool _confirm_stop_routing(const QString& action);
    void _flip_setting(const QString& key, bool checked);
    void _show_lease_box(const QString& title, const QString& text, const QString& informative);

    core::Json cfg_;
    std::shared_ptr<Prompts> prompts_;
    std::shared_ptr<const core::Clock> clock_;
    AccountServices account_services_;
    std::shared_ptr<engine::EngineSupervisor> engine_;
    RoutingController* routing_ = nullptr;
    // Reads a long activity log once, off the GUI thread.
    QThreadPool pool_;

    QString current_view_ = QStringLiteral("People");
    QMap<QString, QPushButton*> nav_buttons_;

    // Last activity, read incrementally.
    std::unique_ptr<core::ActivityLogReader> log_reader_;
    std::optional<double> last_activity_ts_;
    QFutureWatcher<core::ActivityLogReader::Update>* log_loading_ = nullptr;
    // runtime_status.json, parsed again only when the file changed.
    core::Json runtime_status_ = core::Json::object();
    std::string runtime_status_key_;

    StatusHeader* header_ = nullptr;
    QVBoxLayout* view_layout_ = nullptr;
    QWidget* view_widget_ = nullptr;
    ActivityPanel* activity_panel_ = nullptr;
    QTimer* status_timer_ = nullptr;
};

} // namespace gui
