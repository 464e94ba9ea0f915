#pragma once

#include "core/Clock.h"
#include "core/JsonIo.h"
#include "engine/EngineSupervisor.h"
#include "engine/RouterLock.h"

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>

class QTimer;

namespace gui {

inline constexpr int SCHEDULE_TICK_MS = 5000;
inline constexpr int LEASE_HEARTBEAT_MS = 60000;
// A heartbeat that got no answer is tried again this soon, well within the lease's lifetime.
inline constexpr int LEASE_RETRY_MS = 15000;
// Turning the schedule on acts this long after the flip; ticks in between do nothing.
inline constexpr int SCHEDULE_SETTLE_MS = 2100;
inline constexpr double SCHEDULE_GUARD_SECONDS = 2.0;
inline constexpr double STOP_WAIT_SECONDS = 3.0;
inline constexpr double QUIT_STOP_WAIT_SECONDS = 5.0;

// What the controller asks of the engine process: the supervisor in the application, a fake
// in tests. Called on a worker thread, one call at a time per operation.
class EngineControl
{
public:
    virtual ~EngineControl() = default;
    virtual engine::EngineStatus get_status() = 0;
    // Throws when the engine cannot be launched at all.
    virtual engine::EngineStatus start() = 0;
    virtual engine::EngineStatus stop(double timeout_sec) = 0;
};

// The supervisor behind EngineControl.
std::shared_ptr<EngineControl> supervisor_control(std::shared_ptr<engine::EngineSupervisor> supervisor);

// What routing is given. Everything but `engine` has a working default.
struct RoutingControllerOptions
{
    std::shared_ptr<EngineControl> engine;
    std::shared_ptr<engine::RouterLockClient> lease;  // the lease service
    std::shared_ptr<const core::Clock> clock;          // wall clock: the schedule
    std::function<double()> monotonic;                 // seconds: the schedule switch's guard
    bool start_timers = true;                          // tests drive the ticks themselves
};

// What the window does to routing, without a widget: starting, stopping and adopting the
// engine through the supervisor, claiming, renewing and releasing the routing lease, keeping
// the engine inside the operating schedule, stopping it when the lease is lost, and the
// sequence that ends the application.
//
// Lease calls and waits for the engine run on a worker thread, one operation (claim and start,
// or stop and release) at a time; nothing else starts until the operation has finished. The
// window learns what happened through the signals and shows it: a transition while an
// operation runs, a refresh when it ends, toasts and the lease boxes.
class RoutingController final : public QObject
{
    Q_OBJECT
public:
    enum class Operation
    {
        None,
        Starting,
        Stopping,
    };
    enum class Leave
    {
        Close, // the window closes
        Quit,  // the application quits
    };

    explicit RoutingController(core::Json cfg, RoutingControllerOptions options, QObject* parent = nullptr);
    ~RoutingController() override;
    Q_DISABLE_COPY_MOVE(RoutingController)

    // The configuration as last loaded (the schedule is read from it).
    void set_config(const core::Json& cfg) { cfg_ = cfg; }
    const core::Json& config() const { return cfg_; }

    // "Start" and "Stop" (the window refuses them while the schedule is on).
    void start_by_button();
    void stop_by_button();
    // The user flipped the Schedule switch (and the change was saved).
    void schedule_switched(bool on);
    // The 5-second schedule tick.
    void enforce_schedule();
    // The lease timer: renews the lease while the engine runs; a lease the service no longer
    // grants stops the engine.
    void heartbeat();
    bool heartbeat_retry_pending() const;

    // Ending. Once quitting, nothing starts or claims again.
    // Asked to close or quit while an operation runs: done when it has finished.
    void leave_when_idle(Leave leave);
    // Stops the engine (releasing the lease) if it runs, then asks for the close or the quit.
    void shut_down(Leave leave);
    // At the very end (aboutToQuit): whatever still runs is stopped here, blocking.
    void stop_for_quit_blocking();
    bool is_quitting() const { return quitting_; }
    // Quitting, and the engine still has to be stopped first.
    bool needs_stop_before_leaving();

    Operation operation() const { return operation_; }
    bool is_busy() const { return operation_ != Operation::None; }
    QString transition_text() const { return transition_text_; }
    // The engine's status as the supervisor sees it ("stopped" when it cannot tell).
    engine::EngineStatus engine_status();
    // While an operation runs, a stop counts as running until it ends.
    bool engine_is_running();
    // "off", "invalid", "inside" or "outside".
    QString schedule_status() const;
    bool lease_box_open() const { return lease_box_open_; }

signals:
    // An operation began: show the text in amber and keep Start and Stop disabled.
    void transition(const QString& text);
    // An operation ended (or the engine changed): the header should show the engine again.
    void refresh_requested();
    void toast(const QString& msg, bool is_error);
    // A modal warning with one OK button. Shown by the receiver before it returns; meanwhile
    // the schedule claims nothing and no second lease box is raised.
    void lease_box(const QString& title, const QString& text, const QString& informative);
    void close_requested();
    void quit_requested();

private:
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

    void _begin_start(StartReason reason);
    void _finish_start(StartReason reason, const StartOutcome& outcome);
    void _begin_stop(StopReason reason);
    void _finish_stop(StopReason reason, const StopOutcome& outcome);
    void _after_operation();
    void _continue_shutdown();
    void _show_transition(const QString& text);
    void _show_lease_box(const QString& title, const QString& text, const QString& informative);
    template <typename T>
    void _run(std::function<T()> work, std::function<void(const T&)> done);

    core::Json cfg_;
    std::shared_ptr<EngineControl> engine_;
    std::shared_ptr<engine::RouterLockClient> lease_;
    std::shared_ptr<const core::Clock> clock_;
    std::function<double()> monotonic_;
    QThreadPool pool_;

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

    QTimer* schedule_timer_ = nullptr;
    QTimer* lease_timer_ = nullptr;
    QTimer* lease_retry_timer_ = nullptr;
};

} // namespace gui
