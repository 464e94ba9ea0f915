/*
 * Runs the engine's start and stop and the router-lock heartbeat on a two-thread pool, then
 * finishes each on this object's thread through _run, and reports to the window only by signals
 * (transition, toast, lease_box, refresh_requested, close_requested, quit_requested). operation_
 * allows one start or stop at a time, and operation_generation_ lets a heartbeat answer that
 * arrives after an operation began be dropped. Timers drive enforce_schedule and heartbeat. Ending
 * goes through shut_down, which sets quitting_, stops a running engine once and then emits quit or
 * close; stop_for_quit_blocking is the final synchronous path.
 */
#include "gui/window/RoutingController.h"

#include "core/Config.h"
#include "core/ConfigStore.h"
#include "core/OperatingSchedule.h"
#include "core/Text.h"

#include <QFutureWatcher>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <cstdio>

namespace gui {

namespace {

// Default for the monotonic source; only differences between two readings are used, so the clock's
// epoch does not matter.
double steady_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// Adapts a shared EngineSupervisor to EngineControl by forwarding each call unchanged, so the
// constructor's default engine and injected test engines share one interface.
class SupervisorControl final : public EngineControl
{
public:
    explicit SupervisorControl(std::shared_ptr<engine::EngineSupervisor> supervisor)
        : supervisor_(std::move(supervisor))
    {
    }
    engine::EngineStatus get_status() override { return supervisor_->get_status(); }
    engine::EngineStatus start() override { return supervisor_->start(); }
    engine::EngineStatus stop(double timeout_sec) override { return supervisor_->stop(timeout_sec); }

private:
    std::shared_ptr<engine::EngineSupervisor> supervisor_;
};

} // namespace

std::shared_ptr<EngineControl> supervisor_control(std::shared_ptr<engine::EngineSupervisor> supervisor)
{
    return std::make_shared<SupervisorControl>(std::move(supervisor));
}

// The start worker's result, carried to the GUI thread. lease starts as Failed, so a return after
// an exception reports a failed claim.
struct RoutingController::StartOutcome
{
    enum class Lease
    {
        Allowed,
        Refused,
        Failed,
    } lease = Lease::Failed;
    // The claim service's raw reply, kept so _finish_start can name the machine that holds the
    // lock.
    core::Json answer;
    std::string error;
    bool launched = false;    // the supervisor was asked to start
    bool launch_failed = false;
    // Stays empty when engine->start() threw.
    std::string state;        // the engine's state after the start
};

// failed is set when stop() threw; state is then empty, so a button stop reports "stop attempted".
struct RoutingController::StopOutcome
{
    std::string state;
    bool failed = false;
};

// held means something only when answered is true; answered false means the service was not
// reached and error says why.
struct RoutingController::HeartbeatOutcome
{
    bool answered = false;
    bool held = false;
    std::string error;
};

// A missing lease client, clock or monotonic source is replaced by the real one, and a missing
// engine by a new supervisor.
RoutingController::RoutingController(core::Json cfg, RoutingControllerOptions options, QObject* parent)
    : QObject(parent)
    , cfg_(std::move(cfg))
    , engine_(std::move(options.engine))
    , lease_(options.lease ? std::move(options.lease) : std::make_shared<engine::RouterLockClient>())
    , clock_(options.clock ? std::move(options.clock) : std::make_shared<core::SystemClock>())
    , monotonic_(options.monotonic ? std::move(options.monotonic) : steady_seconds)
{
    if (!engine_) {
        engine_ = supervisor_control(std::make_shared<engine::EngineSupervisor>());
    }
    // Operations are serialised by operation_; the second thread serves a heartbeat that is
    // still waiting for its answer when an operation begins.
    pool_.setMaxThreadCount(2);

    schedule_timer_ = new QTimer(this);
    connect(schedule_timer_, &QTimer::timeout, this, &RoutingController::enforce_schedule);
    lease_timer_ = new QTimer(this);
    connect(lease_timer_, &QTimer::timeout, this, &RoutingController::heartbeat);
    // Single-shot and idle until a heartbeat goes unanswered; starts and stops cancel it.
    lease_retry_timer_ = new QTimer(this);
    lease_retry_timer_->setSingleShot(true);
    lease_retry_timer_->setInterval(LEASE_RETRY_MS);
    connect(lease_retry_timer_, &QTimer::timeout, this, &RoutingController::heartbeat);
    // With start_timers false, tests call enforce_schedule and heartbeat themselves.
    if (options.start_timers) {
        schedule_timer_->start(SCHEDULE_TICK_MS);
        lease_timer_->start(LEASE_HEARTBEAT_MS);
    }

    // An engine found running (left by an earlier window) is renewed at once instead of a
    // minute later, so its lease does not lapse meanwhile.
    if (engine_is_running()) {
        // Deferred to the event loop, so the heartbeat runs after construction, when the signals
        // are connected.
        QTimer::singleShot(0, this, &RoutingController::heartbeat);
    }
}

RoutingController::~RoutingController()
{
    // Blocks until queued and running workers finish, so no worker is still running while the
    // members it was given are destroyed.
    pool_.waitForDone();
}

// Runs work on pool_ and then calls done with its result on this object's thread, via the
// watcher's finished signal; the watcher is parented to this.
template <typename T>
void RoutingController::_run(std::function<T()> work, std::function<void(const T&)> done)
{
    auto* watcher = new QFutureWatcher<T>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, done = std::move(done)] {
        // Deletion is deferred, so result() stays valid while done runs, even if done begins
        // another operation.
        watcher->deleteLater();
        done(watcher->result());
    });
    watcher->setFuture(QtConcurrent::run(&pool_, std::move(work)));
}

// An engine whose status cannot be read is shown as stopped instead of throwing into the GUI.
engine::EngineStatus RoutingController::engine_status()
{
    try {
        return engine_->get_status();
    } catch (const std::exception&) {
        engine::EngineStatus st;
        st.state = "stopped";
        return st;
    }
}

// While busy the engine is not asked: a stop under way counts as running and a start under way as
// not running, so shutdown still sees an engine to wait for.
bool RoutingController::engine_is_running()
{
    if (is_busy()) {
        return operation_ == Operation::Stopping;
    }
    try {
        return engine_->get_status().state == "running";
    } catch (const std::exception&) {
        return false;
    }
}

// Status for the current local time, as the name string the window shows.
QString RoutingController::schedule_status() const
{
    return QString::fromLatin1(core::schedule_status_name(core::schedule_status(cfg_, clock_->now_local())));
}

void RoutingController::_show_transition(const QString& text)
{
    // Kept so the current transition text can be read after the signal has passed.
    transition_text_ = text;
    emit transition(text);
}

void RoutingController::_show_lease_box(const QString& title, const QString& text, const QString& informative)
{
    // For a direct connection, receivers handle lease_box before emit returns; during that time
    // the flag stays set, so a re-entered call shows no second box and enforce_schedule does
    // nothing.
    if (lease_box_open_) {
        return;
    }
    lease_box_open_ = true;
    emit lease_box(title, text, informative);
    lease_box_open_ = false;
}

// --- Start and stop ----------------------------------------------------------------------------

void RoutingController::start_by_button()
{
    _begin_start(StartReason::Button);
}

void RoutingController::stop_by_button()
{
    _begin_stop(StopReason::Button);
}

void RoutingController::_begin_start(StartReason reason)
{
    // Ignored during another operation and once quitting; a quit only ever stops.
    if (is_busy() || quitting_) {
        return;
    }
    operation_ = Operation::Starting;
    // Bumping the generation makes a heartbeat still in flight drop its answer.
    ++operation_generation_;
    lease_retry_timer_->stop();
    _show_transition(QStringLiteral("Sorvanta starting\u2026"));
    // The worker gets its own copies of the shared pointers and touches no member of this object.
    auto engine = engine_;
    auto lease = lease_;
    _run<StartOutcome>(
        [engine, lease] {
            StartOutcome out;
            core::Json cfg;
            try {
                // The configuration is read from disk again here rather than taken from cfg_.
                cfg = core::load_config();
                out.answer = lease->claim_router_lock(cfg);
            } catch (const std::exception& e) {
                out.lease = StartOutcome::Lease::Failed;
                out.error = e.what();
                return out;
            }
            if (!engine::lease_allowed(out.answer)) {
                out.lease = StartOutcome::Lease::Refused;
                return out;
            }
            out.lease = StartOutcome::Lease::Allowed;
            out.launched = true;
            try {
                out.state = engine->start().state;
            } catch (const std::exception& e) {
                out.launch_failed = true;
                out.error = e.what();
            }
            // A claim that did not lead to a running engine is given back, so the lock is not held
            // by a machine that is not routing.
            if (out.launch_failed || out.state != "running") {
                try {
                    lease->release_router_lock(cfg);
                } catch (...) {
                    // Releases are best effort.
                }
            }
            return out;
        },
        [this, reason](const StartOutcome& outcome) { _finish_start(reason, outcome); });
}

// A button start may always show a box; a scheduled start may show one only until a start succeeds
// or the schedule is switched off. Example: two refused scheduled starts in a row show one box,
// and both raise the toast.
void RoutingController::_finish_start(StartReason reason, const StartOutcome& outcome)
{
    operation_ = Operation::None;
    emit refresh_requested();
    const bool may_box = reason == StartReason::Button || !schedule_claim_boxed_;
    using Lease = StartOutcome::Lease;
    if (outcome.lease == Lease::Failed) {
        std::fprintf(stderr, "Lease claim failed: %s\n", outcome.error.c_str());
        if (may_box && !quitting_) {
            schedule_claim_boxed_ = schedule_claim_boxed_ || reason == StartReason::Schedule;
            _show_lease_box(QStringLiteral("Could not check router lock"),
                            QStringLiteral("Sorvanta could not check whether this inbox is already routing on another "
                                           "Mac."),
                            QStringLiteral("For email safety, Sorvanta has not started routing. Please check your "
                                           "internet connection and try again."));
        }
    } else if (outcome.lease == Lease::Refused) {
        // Fallback, so a missing or non-object active_router reads as empty text and the message
        // says "another Mac".
        static const core::Json empty = core::Json::object();
        const core::Json* holder = core::find_key(outcome.answer, "active_router");
        const core::Json& router = holder && holder->is_object() ? *holder : empty;
        QString machine = qs(core::trim(core::read_text(router, "machine_label")));
        if (machine.isEmpty()) {
            machine = QStringLiteral("another Mac");
        }
        const QString last_seen = qs(core::trim(core::read_text(router, "last_seen_at")));
        QString further = QStringLiteral("Sorvanta is already routing this shared inbox on %1.").arg(machine);
        if (!last_seen.isEmpty()) {
            further += QStringLiteral("\n\nLast seen: %1").arg(last_seen);
        }
        further += QStringLiteral("\n\nStop Sorvanta on the other Mac, then try again. This prevents the same email "
                                  "being routed twice.");
        if (may_box && !quitting_) {
            schedule_claim_boxed_ = schedule_claim_boxed_ || reason == StartReason::Schedule;
            _show_lease_box(QStringLiteral("Sorvanta already running"),
                            QStringLiteral("This shared inbox is already being routed."), further);
        }
        // Raised on every refusal, whether or not a box was shown.
        emit toast(QStringLiteral("Sorvanta is already routing this inbox on another Mac."), true);
    } else {
        // A granted claim re-arms the box for the next scheduled failure.
        schedule_claim_boxed_ = false;
        if (outcome.launch_failed) {
            std::fprintf(stderr, "Engine could not be launched: %s\n", outcome.error.c_str());
            emit toast(QStringLiteral("Sorvanta could not start. Check diagnostics."), false);
        } else if (reason == StartReason::Button) {
            emit toast(outcome.state == "running" ? QStringLiteral("Sorvanta started.")
                                                  : QStringLiteral("Sorvanta could not start. Check diagnostics."),
                       false);
        }
    }
    _after_operation();
}

void RoutingController::_begin_stop(StopReason reason)
{
    // Unlike a start, a stop proceeds while quitting, because the shutdown path relies on it.
    if (is_busy()) {
        return;
    }
    operation_ = Operation::Stopping;
    ++operation_generation_;
    lease_retry_timer_->stop();
    // A lost lease keeps the "paused" label while the engine stops.
    _show_transition(reason == StopReason::LeaseLost ? QStringLiteral("Sorvanta paused")
                                                     : QStringLiteral("Sorvanta stopping\u2026"));
    // Button and Schedule stops wait STOP_WAIT_SECONDS; Quit and LeaseLost stops wait
    // QUIT_STOP_WAIT_SECONDS.
    const double wait = reason == StopReason::Button || reason == StopReason::Schedule ? STOP_WAIT_SECONDS
                                                                                      : QUIT_STOP_WAIT_SECONDS;
    // After a lost lease the lock is no longer this machine's, so it is not released.
    const bool release = reason != StopReason::LeaseLost;
    auto engine = engine_;
    auto lease = lease_;
    _run<StopOutcome>(
        [engine, lease, wait, release] {
            StopOutcome out;
            try {
                out.state = engine->stop(wait).state;
            } catch (const std::exception&) {
                out.failed = true;
            }
            if (release) {
                try {
                    lease->release_router_lock();
                } catch (...) {
                    // Releases are best effort.
                }
            }
            return out;
        },
        [this, reason](const StopOutcome& outcome) { _finish_stop(reason, outcome); });
}

void RoutingController::_finish_stop(StopReason reason, const StopOutcome& outcome)
{
    operation_ = Operation::None;
    if (reason == StopReason::Quit) {
        // Marks the shutdown stop as done, so _continue_shutdown does not stop a second time.
        quit_stop_done_ = true;
    }
    emit refresh_requested();
    if (reason == StopReason::Button) {
        emit toast(outcome.state == "stopped" ? QStringLiteral("Sorvanta stopped.")
                                              : QStringLiteral("Sorvanta stop attempted. Check diagnostics."),
                   false);
    } else if (reason == StopReason::LeaseLost && !quitting_) {
        _show_lease_box(QStringLiteral("Router lock lost"), QStringLiteral("Sorvanta has stopped routing."),
                        QStringLiteral("This Mac no longer holds the routing lock for this shared inbox. This can "
                                       "happen if routing was started on another Mac. Your emails will remain "
                                       "safely in Outlook."));
    }
    _after_operation();
}

void RoutingController::_after_operation()
{
    // During shutdown, the end of any operation resumes _continue_shutdown instead of delivering
    // requests here.
    if (quitting_) {
        _continue_shutdown();
        return;
    }
    // A close asked for during an operation wins over a quit; both signals are posted, so they
    // fire after this call stack unwinds.
    if (pending_close_) {
        pending_close_ = false;
        QTimer::singleShot(0, this, &RoutingController::close_requested);
    } else if (pending_quit_) {
        pending_quit_ = false;
        QTimer::singleShot(0, this, &RoutingController::quit_requested);
    }
}

// --- Schedule ----------------------------------------------------------------------------------

void RoutingController::schedule_switched(bool on)
{
    // Starts the guard window that makes enforce_schedule wait SCHEDULE_GUARD_SECONDS after any
    // change of the switch.
    schedule_toggle_changed_at_ = monotonic_();
    if (on) {
        QTimer::singleShot(SCHEDULE_SETTLE_MS, this, &RoutingController::enforce_schedule);
    } else {
        // Switching off re-arms the box for scheduled claim failures.
        schedule_claim_boxed_ = false;
    }
}

void RoutingController::enforce_schedule()
{
    // Does nothing while quitting, during an operation, or while a lease box is being handled.
    if (quitting_ || is_busy() || lease_box_open_) {
        return;
    }
    if (monotonic_() - schedule_toggle_changed_at_ < SCHEDULE_GUARD_SECONDS) {
        return;
    }
    const auto status = core::schedule_status(cfg_, clock_->now_local());
    // Off and Invalid leave the engine as it is; only Inside and Outside start or stop it.
    if (status == core::ScheduleStatus::Off || status == core::ScheduleStatus::Invalid) {
        return;
    }
    const bool should_run = status == core::ScheduleStatus::Inside;
    const bool running = engine_is_running();
    // Acts only on a mismatch: inside with a stopped engine starts it, outside with a running one
    // stops it, and otherwise nothing happens.
    if (should_run && !running) {
        _begin_start(StartReason::Schedule);
    } else if (!should_run && running) {
        _begin_stop(StopReason::Schedule);
    }
}

// --- Lease heartbeat ---------------------------------------------------------------------------

bool RoutingController::heartbeat_retry_pending() const
{
    // True between an unanswered heartbeat and the retry firing or being cancelled.
    return lease_retry_timer_->isActive();
}

void RoutingController::heartbeat()
{
    // One heartbeat at a time; the pool's second thread lets a start or stop begin while it still
    // waits.
    if (quitting_ || is_busy() || heartbeat_in_flight_) {
        return;
    }
    // With no engine running there is no lease to renew, and a pending retry is dropped.
    if (!engine_is_running()) {
        lease_retry_timer_->stop();
        return;
    }
    heartbeat_in_flight_ = true;
    // Captured so the answer can be matched against operations that began while it was waiting.
    const unsigned generation = operation_generation_;
    auto lease = lease_;
    _run<HeartbeatOutcome>(
        [lease] {
            HeartbeatOutcome out;
            try {
                out.held = engine::lease_held(lease->heartbeat_router_lock());
                out.answered = true;
            } catch (const std::exception& e) {
                out.error = e.what();
            }
            return out;
        },
        [this, generation](const HeartbeatOutcome& outcome) {
            heartbeat_in_flight_ = false;
            // A start or stop began meanwhile: this answer speaks of a lease that has moved on.
            if (generation != operation_generation_ || is_busy() || quitting_) {
                return;
            }
            if (!outcome.answered) {
                // The engine keeps running; try again soon rather than a minute later.
                std::fprintf(stderr, "Lease heartbeat failed: %s\n", outcome.error.c_str());
                // The single-shot retry fires after LEASE_RETRY_MS instead of waiting for the next
                // regular heartbeat tick.
                lease_retry_timer_->start();
                return;
            }
            lease_retry_timer_->stop();
            if (outcome.held) {
                return;
            }
            // The service answered and says the lock is not held here, so routing stops without
            // releasing.
            _begin_stop(StopReason::LeaseLost);
        });
}

// --- Ending ------------------------------------------------------------------------------------

void RoutingController::leave_when_idle(Leave leave)
{
    (leave == Leave::Close ? pending_close_ : pending_quit_) = true;
}

// True only during shutdown, before its stop has finished, while the engine runs or a stop is
// under way.
bool RoutingController::needs_stop_before_leaving()
{
    return quitting_ && !quit_stop_done_ && engine_is_running();
}

void RoutingController::shut_down(Leave leave)
{
    // Set first, so starts and schedule ticks are refused from here on.
    quitting_ = true;
    leave_when_idle(leave);
    _continue_shutdown();
}

void RoutingController::_continue_shutdown()
{
    // The operation under way calls back through _after_operation when it ends.
    if (is_busy()) {
        return; // resumed when the operation ends
    }
    if (!quit_stop_done_ && engine_is_running()) {
        _begin_stop(StopReason::Quit);
        return;
    }
    // Also set when no engine was running, so later calls skip the stop.
    quit_stop_done_ = true;
    // Here a quit wins over a close and clears both.
    if (pending_quit_) {
        pending_quit_ = false;
        pending_close_ = false;
        QTimer::singleShot(0, this, &RoutingController::quit_requested);
    } else if (pending_close_) {
        pending_close_ = false;
        QTimer::singleShot(0, this, &RoutingController::close_requested);
    }
}

void RoutingController::stop_for_quit_blocking()
{
    quitting_ = true;
    // An operation still under way is waited for; its result no longer matters.
    pool_.waitForDone();
    operation_ = Operation::None;
    if (quit_stop_done_) {
        return;
    }
    quit_stop_done_ = true;
    try {
        // A stopped engine needs neither a stop nor a release.
        if (engine_->get_status().state != "running") {
            return;
        }
        // Set and emitted directly, since no asynchronous operation runs here.
        transition_text_ = QStringLiteral("Sorvanta stopping\u2026");
        emit transition(transition_text_);
        engine_->stop(QUIT_STOP_WAIT_SECONDS);
        try {
            lease_->release_router_lock();
        } catch (...) {
        }
        emit refresh_requested();
    } catch (...) {
        // Quitting goes on whatever happens here.
    }
}

} // namespace gui
