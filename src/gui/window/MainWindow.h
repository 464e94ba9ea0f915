#pragma once

#include "core/ActivityLogReader.h"
#include "core/Clock.h"
#include "core/JsonIo.h"
#include "engine/EngineSupervisor.h"
#include "engine/RouterLock.h"
#include "gui/pages/AccountView.h"
#include "gui/pages/ApplyChange.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QGraphicsOpacityEffect;
class QHBoxLayout;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace gui {

class ActivityPanel;
class Prompts;
class ToggleSwitch;

inline constexpr int STATUS_REFRESH_MS = 1500;
inline constexpr int SCHEDULE_TICK_MS = 5000;
inline constexpr int LEASE_HEARTBEAT_MS = 60000;
// A heartbeat that got no answer is tried again this soon, well within the lease's lifetime.
inline constexpr int LEASE_RETRY_MS = 15000;
// Turning the schedule on acts this long after the flip; ticks in between do nothing.
inline constexpr int SCHEDULE_SETTLE_MS = 2100;
inline constexpr double SCHEDULE_GUARD_SECONDS = 2.0;
inline constexpr int TOAST_MS = 5000;
inline constexpr double STOP_WAIT_SECONDS = 3.0;
inline constexpr double QUIT_STOP_WAIT_SECONDS = 5.0;

// The sentence shown for an engine note that names a failure ("" for an empty note).
QString _friendly_engine_error(const QString& text);
// "Last activity: just now | N min ago | N hr ago" for an entry `age` seconds old.
QString _last_activity_text(double age_seconds);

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

// The control panel's only screen: whether e-mail is routed and why not, Start and Stop, the
// four main switches, the schedule, the views and the activity panel. It owns the single save
// path of the configuration (apply_change), keeps the engine inside the operating schedule
// and holds the routing lease while the engine runs.
//
// Lease calls and waits for the engine run on a worker thread, one operation (claim and
// start, or stop and release) at a time; the window keeps painting meanwhile, shows the
// transition in its header and starts nothing else until the operation has finished.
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
    void _enforce_schedule();
    void _router_lock_heartbeat();
    // Ends the application without asking: stops the engine, releases the lease, quits.
    // Used for SIGTERM, SIGINT and SIGHUP.
    void shut_down_without_asking();
    // At the very end (aboutToQuit): whatever is still running is stopped here, blocking.
    void _stop_engine_for_quit();

    const core::Json& config() const { return cfg_; }
    QString current_view() const { return current_view_; }
    bool is_busy() const { return operation_ != Operation::None; }
    bool is_quitting() const { return quitting_; }
    bool heartbeat_retry_pending() const;
    engine::EngineSupervisor& supervisor() { return *engine_; }

    // Widgets, for tests and screenshots.
    QLabel* router_dot() const { return router_dot_; }
    QLabel* router_state() const { return router_state_; }
    QLabel* router_pid() const { return router_pid_; }
    QPushButton* reconnect_button() const { return reconnect_btn_; }
    QLabel* last_activity_label() const { return router_last_processed_; }
    QPushButton* start_button() const { return start_btn_; }
    QPushButton* stop_button() const { return stop_btn_; }
    ToggleSwitch* dry_run_toggle() const { return dry_run_toggle_; }
    ToggleSwitch* move_to_allocated_toggle() const { return move_to_allocated_toggle_; }
    ToggleSwitch* colour_code_toggle() const { return colour_code_toggle_; }
    ToggleSwitch* schedule_toggle() const { return schedule_toggle_; }
    QLabel* schedule_summary() const { return schedule_summary_; }
    QPushButton* edit_schedule_button() const { return edit_schedule_btn_; }
    QLabel* toast_label() const { return toast_label_; }
    QPushButton* nav_button(const QString& name) const { return nav_buttons_.value(name); }
    ActivityPanel* activity_panel() const { return activity_panel_; }
    QWidget* view_widget() const { return view_widget_; }
    bool pulse_running() const;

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
    enum class Operation
    {
        None,
        Starting,
        Stopping,
    };
    enum class StopReason
    {
        Button,
        Schedule,
        LeaseLost,
        Quit,
    };
    enum class StartReason
    {
        Button,
        Schedule,
    };
    struct StartOutcome;
    struct StopOutcome;
    struct HeartbeatOutcome;

    void _build_ui();
    QWidget* _build_sidebar();
    QWidget* _build_header();
    QWidget* _create_view(const QString& name);
    QWidget* _labelled_switch(ToggleSwitch* toggle, const QString& label, const QString& help, bool secondary);
    void _refresh_top_controls_from_config();
    void _apply_dry_run_lockout_ui(bool is_dry);
    void _set_dimmed(QWidget* widget, bool dim);
    void _set_dot(const char* colour);
    void _stop_pulse();
    void _start_pulse();
    void _refresh_last_activity();
    void _take_log_update(const core::ActivityLogReader::Update& update);
    void _show_last_activity();
    const core::Json& _runtime_status();
    bool _engine_is_running();
    bool _confirm_stop_routing(const QString& action);
    void _flip_setting(const char* key, bool checked);

    // One operation at a time, run on pool_.
    void _begin_start(StartReason reason);
    void _finish_start(StartReason reason, const StartOutcome& outcome);
    void _begin_stop(StopReason reason);
    void _finish_stop(StopReason reason, const StopOutcome& outcome);
    void _after_operation();
    void _continue_shutdown();
    void _show_transition(const QString& text);
    // Shows a lease box unless one is open already; true when it was shown.
    void _show_lease_box(const QString& title, const QString& text, const QString& informative);
    template <typename T>
    void _run(std::function<T()> work, std::function<void(const T&)> done);

    core::Json cfg_;
    std::shared_ptr<Prompts> prompts_;
    std::shared_ptr<const core::Clock> clock_;
    AccountServices account_services_;
    std::function<double()> monotonic_;
    std::shared_ptr<engine::EngineSupervisor> engine_;
    std::shared_ptr<engine::RouterLockClient> lease_;
    QThreadPool pool_;

    QString current_view_ = QStringLiteral("People");
    QMap<QString, QPushButton*> nav_buttons_;
    double schedule_toggle_changed_at_ = -1e9; // monotonic seconds
    bool quitting_ = false;
    bool quit_stop_done_ = false;
    bool pending_close_ = false;
    bool pending_quit_ = false;
    Operation operation_ = Operation::None;
    QString transition_text_;
    unsigned operation_generation_ = 0;
    bool heartbeat_in_flight_ = false;
    bool lease_box_open_ = false;
    // A refused or failed claim by the schedule was boxed; later ticks do not box it again
    // until a claim succeeds or the schedule is turned off.
    bool schedule_claim_boxed_ = false;

    // Last activity, read incrementally.
    std::unique_ptr<core::ActivityLogReader> log_reader_;
    std::optional<double> last_activity_ts_;
    bool showing_sign_in_ = false;
    QFutureWatcher<core::ActivityLogReader::Update>* log_loading_ = nullptr;
    // runtime_status.json, parsed again only when the file changed.
    core::Json runtime_status_ = core::Json::object();
    std::string runtime_status_key_;

    QLabel* router_dot_ = nullptr;
    QLabel* router_state_ = nullptr;
    QLabel* router_pid_ = nullptr;
    QPushButton* reconnect_btn_ = nullptr;
    QLabel* router_last_processed_ = nullptr;
    QPushButton* start_btn_ = nullptr;
    QPushButton* stop_btn_ = nullptr;
    ToggleSwitch* dry_run_toggle_ = nullptr;
    ToggleSwitch* move_to_allocated_toggle_ = nullptr;
    ToggleSwitch* colour_code_toggle_ = nullptr;
    ToggleSwitch* schedule_toggle_ = nullptr;
    QWidget* move_row_ = nullptr;
    QWidget* prefix_row_ = nullptr;
    QWidget* schedule_row_ = nullptr;
    QLabel* schedule_summary_ = nullptr;
    QPushButton* edit_schedule_btn_ = nullptr;
    QLabel* toast_label_ = nullptr;
    QVBoxLayout* view_layout_ = nullptr;
    QWidget* view_widget_ = nullptr;
    ActivityPanel* activity_panel_ = nullptr;
    QGraphicsOpacityEffect* dot_effect_ = nullptr;
    QPropertyAnimation* pulse_ = nullptr;
    QTimer* status_timer_ = nullptr;
    QTimer* schedule_timer_ = nullptr;
    QTimer* lease_timer_ = nullptr;
    QTimer* lease_retry_timer_ = nullptr;
};

} // namespace gui
