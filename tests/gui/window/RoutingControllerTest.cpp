// The routing controller without a window: a fake engine, a scripted lease service on
// loopback, a fixed wall clock and a hand-moved monotonic clock.

#include "TestPaths.h"
#include "ViewHarness.h"

#include "engine/RouterLock.h"
#include "engine/graph/CurlTransport.h"
#include "gui/window/RoutingController.h"
#include "support/ScriptedLeaseServer.h"

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using core::Json;
using support::ScriptedLeaseServer;
using Leave = gui::RoutingController::Leave;

// Monday 14 December 2026.
constexpr const char* MONDAY_10 = "2026-12-14T10:00:00";

// Turns a local date-time string into the epoch seconds a FixedClock holds, so tests can put the
// wall clock on a given weekday and minute. The parse result is dereferenced directly, and every
// caller passes a literal in the same form as MONDAY_10.
double epoch_of(const char* local)
{
    return core::FixedClock::parse(local)->now_epoch();
}

// The engine as the supervisor would report it; start and stop only change a word.
class FakeEngine final : public gui::EngineControl
{
public:
    // Each accessor takes mutex_ because the controller may call start and stop while the test
    // thread polls state(), starts() and stops(). get_status returns a copy built under that lock.
    engine::EngineStatus get_status() override
    {
        std::lock_guard lock(mutex_);
        return status_locked();
    }
    // Sleeps before locking, so a slow launch keeps the controller busy without blocking the
    // test's reads. starts_ is counted before launch_fails is checked, so a launch that throws
    // still counts as one start, as the "engine cannot be launched" row expects.
    engine::EngineStatus start() override
    {
        if (const int delay = start_delay_ms.load(); delay > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        std::lock_guard lock(mutex_);
        ++starts_;
        if (launch_fails) {
            throw std::runtime_error("no such program");
        }
        // With comes_up false the engine reports "crashed" instead of "running", which the
        // controller must handle as a start that did not come up.
        state_ = comes_up ? "running" : "crashed";
        return status_locked();
    }
    // Records every timeout it is given, so a test can tell a button stop (STOP_WAIT_SECONDS) from
    // a quit or lost-lease stop (QUIT_STOP_WAIT_SECONDS). Each call leaves the state "stopped"
    // whatever it was before.
    engine::EngineStatus stop(double timeout_sec) override
    {
        std::lock_guard lock(mutex_);
        stops_.push_back(timeout_sec);
        state_ = "stopped";
        return status_locked();
    }

    // Lets a test put the engine in a state before the controller is built, as
    // engineFoundRunningIsRenewedWithoutClaim does with "running".
    void set_state(const std::string& state)
    {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    std::string state()
    {
        std::lock_guard lock(mutex_);
        return state_;
    }
    int starts()
    {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    std::vector<double> stops()
    {
        std::lock_guard lock(mutex_);
        return stops_;
    }

    // Switches a test sets before make(). They are atomic because start() reads them outside
    // mutex_. start_delay_ms is in milliseconds, and only values above zero cause a sleep.
    std::atomic<int> start_delay_ms = 0;
    std::atomic<bool> comes_up = true;
    std::atomic<bool> launch_fails = false;

private:
    // Must be called with mutex_ held. Only the state word is filled in, and every other
    // EngineStatus field keeps its default.
    engine::EngineStatus status_locked() const
    {
        engine::EngineStatus st;
        st.state = state_;
        return st;
    }

    std::mutex mutex_;
    std::string state_ = "stopped";
    int starts_ = 0;
    std::vector<double> stops_;
};

// Starts from the preview fixture config, switches dry_run off and fixes the shared inbox that the
// claim body is later checked against. It replaces master_control with a Monday-to-Friday window
// from start to end; with schedule_on false, only the buttons start and stop routing.
Json base_config(bool schedule_on, const char* start = "09:00", const char* end = "17:30")
{
    Json cfg = core::load_config(std::filesystem::path(SORVANTA_TEST_DATA_DIR) / "preview" / "config.json");
    cfg["dry_run"] = false;
    cfg["shared_inbox"] = "support@contoso.example";
    cfg["master_control"] = Json{{"enabled", schedule_on},
                                 {"days", Json::array({"mon", "tue", "wed", "thu", "fri"})},
                                 {"start", start},
                                 {"end", end}};
    return cfg;
}

// The three arguments of one lease_box signal, kept in arrival order so tests can check the title,
// text and informative line of each box.
struct Box
{
    QString title;
    QString text;
    QString informative;
};

} // namespace

// Each test builds its own controller through make(). init clears the recorded signals and drops
// the engine, and cleanup tears down in dependency order.
class RoutingControllerTest final : public QObject
{
    Q_OBJECT

    std::unique_ptr<harness::ConfigHost> host;
    std::unique_ptr<ScriptedLeaseServer> server;
    std::shared_ptr<FakeEngine> engine;
    std::shared_ptr<core::FixedClock> clock;
    // Returned by the controller's monotonic callback. init puts it back to 1000 so every test
    // begins from the same reading.
    double mono = 1000.0;
    std::unique_ptr<gui::RoutingController> routing;
    QList<Box> boxes;
    QList<QPair<QString, bool>> toasts;
    QStringList transitions;

    // Rebuilds host, lease server, wall clock and controller on each call, but keeps an engine the
    // test already made so its switches survive; the clock always starts at MONDAY_10.
    // start_timers is false, so heartbeats and schedule ticks happen only when a test calls
    // heartbeat() or enforce_schedule(), apart from the renewal of an engine found running.
    void make(const Json& cfg)
    {
        host = std::make_unique<harness::ConfigHost>(cfg);
        server = std::make_unique<ScriptedLeaseServer>();
        if (!engine) {
            engine = std::make_shared<FakeEngine>();
        }
        clock = std::make_shared<core::FixedClock>(*core::FixedClock::parse(MONDAY_10));
        gui::RoutingControllerOptions options;
        options.engine = engine;
        // The lease client talks over a real curl transport to the scripted server on loopback, so
        // claim, heartbeat and release are genuine HTTP requests the server can count.
        options.lease = std::make_shared<engine::RouterLockClient>(std::make_shared<graph::CurlTransport>(),
                                                                   server->base_url());
        options.clock = clock;
        options.monotonic = [this] { return mono; };
        options.start_timers = false;
        routing = std::make_unique<gui::RoutingController>(host->stored(), options);
        // Signals are recorded into boxes, toasts and transitions instead of being shown, so
        // assertions can read exactly what the user would have seen.
        connect(routing.get(), &gui::RoutingController::lease_box, this,
                [this](const QString& title, const QString& text, const QString& informative) {
                    boxes.append({title, text, informative});
                });
        connect(routing.get(), &gui::RoutingController::toast, this,
                [this](const QString& msg, bool error) { toasts.append({msg, error}); });
        connect(routing.get(), &gui::RoutingController::transition, this,
                [this](const QString& text) { transitions.append(text); });
    }

    // Operations finish asynchronously, so this polls the event loop until the current one is
    // done; a plain check right after a call would still see it busy.
    void wait_idle() { QTRY_VERIFY(!routing->is_busy()); }

    // Presses Start against the default granting server and checks that the engine came up, the
    // common starting point for the heartbeat and stop tests.
    void start_running()
    {
        routing->start_by_button();
        wait_idle();
        QCOMPARE(engine->state(), std::string("running"));
    }

    // The clock at a local time; a schedule tick; the operation it began, finished.
    void tick_at(const char* local)
    {
        // The schedule reads the wall clock, so the epoch must be set before enforce_schedule
        // runs.
        clock->set_epoch(epoch_of(local));
        routing->enforce_schedule();
        wait_idle();
    }

private slots:
    void init()
    {
        mono = 1000.0;
        boxes.clear();
        toasts.clear();
        transitions.clear();
        // Dropping the engine here makes make() create a fresh default one, unless the test sets
        // engine itself first.
        engine.reset();
    }

    void cleanup()
    {
        // The controller goes first, while the lease server and config host it was built on still
        // exist.
        routing.reset();
        server.reset();
        host.reset();
    }

    // Start claims the lease before starting the engine, and Stop releases it after stopping. The
    // starting transition is emitted at once, while the operation is still busy.
    void startClaimsFirstAndStopReleases()
    {
        make(base_config(false));
        QSignalSpy refreshed(routing.get(), &gui::RoutingController::refresh_requested);
        routing->start_by_button();
        QVERIFY(routing->is_busy());
        QCOMPARE(transitions, QStringList{QStringLiteral("Sorvanta starting\u2026")});
        wait_idle();
        QCOMPARE(server->count("/claim"), 1);
        QCOMPARE(engine->starts(), 1);
        QCOMPARE(refreshed.size(), 1);
        QCOMPARE(toasts.last(), qMakePair(QStringLiteral("Sorvanta started."), false));
        // The first recorded request is the claim, and its JSON body carries the configured shared
        // inbox.
        const auto body = core::parse_json(server->requests().front().body).value;
        QVERIFY((*body)["shared_inbox"] == Json("support@contoso.example"));

        routing->stop_by_button();
        QCOMPARE(transitions.last(), QStringLiteral("Sorvanta stopping\u2026"));
        QVERIFY(routing->engine_is_running()); // a stop under way counts as running until it ends
        wait_idle();
        // A button stop waits STOP_WAIT_SECONDS and is followed by exactly one release.
        QCOMPARE(engine->stops(), std::vector<double>{gui::STOP_WAIT_SECONDS});
        QCOMPARE(server->count("/release"), 1);
        QCOMPARE(toasts.last(), qMakePair(QStringLiteral("Sorvanta stopped."), false));
        QVERIFY(boxes.isEmpty());
    }

    // Each way a start can fail: what the user is shown, and whether the lease is given back.
    void refusedFailedAndUnstartableStarts_data()
    {
        // status and answer script the /claim reply, and comes_up and launch_fails set the engine.
        // box and informative give the expected lease box (an empty box means none), and toast
        // gives the expected toast (empty means none). starts and releases give the expected
        // engine starts and /release requests.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("comes_up");
        QTest::addColumn<bool>("launch_fails");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("informative");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<bool>("toast_error");
        QTest::addColumn<int>("starts");
        QTest::addColumn<int>("releases");
        const QString tail = QStringLiteral(
            "\n\nStop Sorvanta on the other Mac, then try again. This prevents the same email being routed twice.");
        const QString refused_toast = QStringLiteral("Sorvanta is already routing this inbox on another Mac.");
        const QString offline = QStringLiteral(
            "For email safety, Sorvanta has not started routing. Please check your internet connection and try again.");
        // The holder's label is shown trimmed of its surrounding spaces, with its last_seen_at on
        // a line of its own.
        QTest::addRow("refused, holder named")
            << 200
            << R"({"allowed": false, "active_router": {"machine_label": " Front desk ", "last_seen_at": "09:41"}})"
            << true << false << "Sorvanta already running"
            << QStringLiteral("Sorvanta is already routing this shared inbox on Front desk.\n\nLast seen: 09:41") + tail
            << refused_toast << true << 0 << 0;
        // A numeric 0 for allowed is read as a refusal. Without active_router, the box falls back
        // to "another Mac".
        QTest::addRow("refused, no holder")
            << 200 << R"({"allowed": 0})" << true << false << "Sorvanta already running"
            << QStringLiteral("Sorvanta is already routing this shared inbox on another Mac.") + tail << refused_toast
            << true << 0 << 0;
        // A server error and a reply that is not JSON both end in the same box with no toast, so
        // the engine is never started and nothing is released.
        QTest::addRow("service error") << 500 << "oops" << true << false << "Could not check router lock" << offline
                                       << QString() << false << 0 << 0;
        QTest::addRow("not json") << 200 << "not json" << true << false << "Could not check router lock" << offline
                                  << QString() << false << 0 << 0;
        // Here the claim succeeds, so one start is attempted. When the engine crashes or throws,
        // the lease is given back with one release and no box.
        QTest::addRow("engine does not come up")
            << 200 << R"({"allowed": true})" << false << false << QString() << QString()
            << "Sorvanta could not start. Check diagnostics." << false << 1 << 1;
        QTest::addRow("engine cannot be launched")
            << 200 << R"({"allowed": true})" << true << true << QString() << QString()
            << "Sorvanta could not start. Check diagnostics." << false << 1 << 1;
    }

    void refusedFailedAndUnstartableStarts()
    {
        QFETCH(int, status);
        QFETCH(QString, answer);
        QFETCH(bool, comes_up);
        QFETCH(bool, launch_fails);
        QFETCH(QString, box);
        QFETCH(QString, informative);
        QFETCH(QString, toast);
        QFETCH(bool, toast_error);
        QFETCH(int, starts);
        QFETCH(int, releases);
        // Made before make() so the switches set below are kept.
        engine = std::make_shared<FakeEngine>();
        engine->comes_up = comes_up;
        engine->launch_fails = launch_fails;
        make(base_config(false));
        const ScriptedLeaseServer::Reply reply{status, answer.toStdString(), 0};
        // Only /claim gets the row's reply. Heartbeats and releases are still granted, so a
        // release after a failed start is answered normally.
        server->set_script([reply](const ScriptedLeaseServer::Request& r) {
            return r.path.ends_with("/claim") ? reply : ScriptedLeaseServer::granting()(r);
        });
        routing->start_by_button();
        wait_idle();
        QCOMPARE(engine->starts(), starts);
        // Covers both outcomes a failed start can leave: "crashed" and "stopped".
        QVERIFY(engine->state() != "running");
        QTRY_COMPARE(server->count("/release"), releases);
        if (box.isEmpty()) {
            QVERIFY(boxes.isEmpty());
        } else {
            QCOMPARE(boxes.size(), 1);
            QCOMPARE(boxes.first().title, box);
            QCOMPARE(boxes.first().informative, informative);
        }
        if (toast.isEmpty()) {
            QVERIFY(toasts.isEmpty());
        } else {
            QCOMPARE(toasts, (QList<QPair<QString, bool>>{{toast, toast_error}}));
        }
    }

    // A heartbeat answered with held false means the lease is gone. The engine is stopped with the
    // quit wait, the user is told, and no release is sent.
    void lostLeaseStopsWithoutRelease()
    {
        make(base_config(false));
        start_running();
        server->set_script([](const ScriptedLeaseServer::Request& r) {
            return r.path.ends_with("/heartbeat") ? ScriptedLeaseServer::json(R"({"held": false})")
                                                  : ScriptedLeaseServer::granting()(r);
        });
        routing->heartbeat();
        QTRY_COMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().title, QStringLiteral("Router lock lost"));
        QCOMPARE(boxes.first().text, QStringLiteral("Sorvanta has stopped routing."));
        QCOMPARE(transitions.last(), QStringLiteral("Sorvanta paused"));
        QCOMPARE(engine->stops(), std::vector<double>{gui::QUIT_STOP_WAIT_SECONDS});
        QCOMPARE(engine->state(), std::string("stopped"));
        QCOMPARE(server->count("/release"), 0);
        // A stopped engine is not renewed.
        routing->heartbeat();
        QCOMPARE(server->count("/heartbeat"), 1);
    }

    // A 503 on the heartbeat is not treated as a lost lease: the engine keeps running and a retry
    // is flagged. The next granted heartbeat clears the flag.
    void failedHeartbeatKeepsRoutingAndRetries()
    {
        make(base_config(false));
        start_running();
        server->set_script([](const ScriptedLeaseServer::Request& r) {
            return r.path.ends_with("/heartbeat") ? ScriptedLeaseServer::Reply{503, "", 0}
                                                  : ScriptedLeaseServer::granting()(r);
        });
        routing->heartbeat();
        QTRY_VERIFY(routing->heartbeat_retry_pending());
        QCOMPARE(engine->state(), std::string("running"));
        QVERIFY(engine->stops().empty());
        server->set_script(ScriptedLeaseServer::granting());
        routing->heartbeat();
        QTRY_VERIFY(!routing->heartbeat_retry_pending());
        QCOMPARE(server->count("/heartbeat"), 2);
        QCOMPARE(engine->state(), std::string("running"));
        QVERIFY(boxes.isEmpty());
    }

    // An engine already running when the controller is built is renewed with a heartbeat even
    // though timers are off, and no new claim is made.
    void engineFoundRunningIsRenewedWithoutClaim()
    {
        engine = std::make_shared<FakeEngine>();
        engine->set_state("running");
        make(base_config(false));
        QTRY_COMPARE(server->count("/heartbeat"), 1);
        QCOMPARE(server->count("/claim"), 0);
        QCOMPARE(engine->state(), std::string("running"));
    }

    // An overnight window belongs to the day it opens: Friday night's routing goes on past
    // midnight into Saturday, and Sunday night's does not start at midnight into Monday.
    void scheduleEdgesAtMidnight()
    {
        // A weekday window from 22:00 to 06:00, so each night's window crosses midnight.
        make(base_config(true, "22:00", "06:00"));
        tick_at("2026-12-18T21:59:59"); // Friday, before the window
        QCOMPARE(server->count("/claim"), 0);
        // The start minute itself opens the window.
        tick_at("2026-12-18T22:00:00");
        QCOMPARE(server->count("/claim"), 1);
        QCOMPARE(engine->state(), std::string("running"));
        tick_at("2026-12-18T23:59:59");
        tick_at("2026-12-19T00:00:00"); // Saturday
        tick_at("2026-12-19T05:59:59");
        QCOMPARE(engine->state(), std::string("running"));
        QVERIFY(engine->stops().empty());
        // The end minute itself closes the window, with a button-length stop wait and one release.
        tick_at("2026-12-19T06:00:00");
        QCOMPARE(engine->stops(), std::vector<double>{gui::STOP_WAIT_SECONDS});
        QCOMPARE(server->count("/release"), 1);
        tick_at("2026-12-19T22:00:00"); // Saturday's own night is not scheduled
        // Sunday is not in the day list, so its late evening stays stopped too.
        tick_at("2026-12-20T23:59:59");
        tick_at("2026-12-21T00:00:00"); // Monday's first minutes belong to Sunday night
        tick_at("2026-12-21T05:00:00");
        QCOMPARE(server->count("/claim"), 1);
        QCOMPARE(engine->state(), std::string("stopped"));
        // Monday's own night opens at 22:00 and makes the second claim of the test.
        tick_at("2026-12-21T22:00:00");
        QCOMPARE(server->count("/claim"), 2);
        QCOMPARE(engine->state(), std::string("running"));

        // A window that ends at midnight stops at midnight.
        routing->set_config(base_config(true, "09:00", "00:00"));
        // set_config swaps the schedule on the live controller. The engine is still running from
        // the previous step, and the wall clock is moved back to a Friday evening inside the new
        // 09:00 to 00:00 window.
        tick_at("2026-12-18T23:59:59"); // Friday
        QCOMPARE(engine->state(), std::string("running"));
        // An end of 00:00 is read as the close of the opening day, not as its start.
        tick_at("2026-12-19T00:00:00");
        QCOMPARE(engine->state(), std::string("stopped"));
    }

    // While a claim is under way, Stop and the schedule do nothing: the start finishes, and a
    // later Stop stops the engine.
    void stopDuringAClaimWaitsForTheStart()
    {
        make(base_config(false));
        // The claim answer is held back, which keeps the start busy while Stop, a schedule tick
        // and a heartbeat arrive.
        server->set_script([](const ScriptedLeaseServer::Request& r) {
            return r.path.ends_with("/claim") ? ScriptedLeaseServer::json(R"({"allowed": true})", 600)
                                              : ScriptedLeaseServer::granting()(r);
        });
        routing->start_by_button();
        QTRY_COMPARE(server->count("/claim"), 1);
        QVERIFY(routing->is_busy());
        // All three calls are ignored while the claim is pending: there is no stopping transition,
        // no heartbeat request and no release.
        routing->stop_by_button();
        routing->enforce_schedule();
        routing->heartbeat();
        QCOMPARE(transitions, QStringList{QStringLiteral("Sorvanta starting\u2026")});
        QVERIFY(!routing->engine_is_running()); // a start under way does not count as running
        wait_idle();
        QCOMPARE(engine->state(), std::string("running"));
        QVERIFY(engine->stops().empty());
        QCOMPARE(server->count("/release"), 0);
        QCOMPARE(server->count("/heartbeat"), 0);
        // Once idle, a new Stop is accepted and releases the lease.
        routing->stop_by_button();
        wait_idle();
        QCOMPARE(engine->state(), std::string("stopped"));
        QCOMPARE(server->count("/release"), 1);
    }

    // Quitting while the engine starts: the start ends, then the engine is stopped, the lease
    // released, and only then the application is asked to quit. Nothing starts afterwards.
    void quitDuringAStart()
    {
        engine = std::make_shared<FakeEngine>();
        // The engine's start sleeps, so shut_down arrives after the claim, during the engine
        // start.
        engine->start_delay_ms = 400;
        make(base_config(false));
        QSignalSpy quit(routing.get(), &gui::RoutingController::quit_requested);
        routing->start_by_button();
        QVERIFY(routing->is_busy());
        // Quitting is recorded at once. quit_requested is emitted only after the start has
        // finished, the engine is stopped with the quit wait and the lease is released.
        routing->shut_down(Leave::Quit);
        QVERIFY(routing->is_quitting());
        QCOMPARE(quit.size(), 0);
        QTRY_COMPARE(quit.size(), 1);
        QCOMPARE(engine->starts(), 1);
        QCOMPARE(engine->stops(), std::vector<double>{gui::QUIT_STOP_WAIT_SECONDS});
        QCOMPARE(server->count("/release"), 1);
        QVERIFY(boxes.isEmpty());
        // After quitting, neither the button nor the schedule starts another operation, so the
        // claim count stays at one.
        routing->start_by_button();
        routing->enforce_schedule();
        QVERIFY(!routing->is_busy());
        QCOMPARE(server->count("/claim"), 1);

        // The blocking stop at the very end finds nothing left to do.
        routing->stop_for_quit_blocking();
        // There is still one stop, because the blocking stop finds the engine already stopped.
        QCOMPARE(engine->stops().size(), std::size_t(1));
    }

    // leave_when_idle(Close) during a stop defers close_requested until the stop ends, and a close
    // does not count as a quit.
    void closeAskedDuringAStopWaitsForIt()
    {
        make(base_config(false));
        start_running();
        QSignalSpy close(routing.get(), &gui::RoutingController::close_requested);
        routing->stop_by_button();
        routing->leave_when_idle(Leave::Close);
        QCOMPARE(close.size(), 0);
        QTRY_COMPARE(close.size(), 1);
        QVERIFY(!routing->is_quitting());
        QCOMPARE(engine->state(), std::string("stopped"));
    }
};

// QTEST_MAIN supplies main(): it creates the Qt application and runs every private slot in order,
// with init and cleanup around each.
QTEST_MAIN(RoutingControllerTest)
#include "RoutingControllerTest.moc"
