/*
 * Drives MainWindow end to end against a scripted local lease service, a shell-loop engine and a
 * fixed wall clock. It covers header status text and colours, saving through apply_change,
 * schedule enforcement, the claim, heartbeat and release of the router lock, close and quit
 * questions, page navigation, and how long slow work blocks the GUI thread. make builds each
 * window with timers off, so tests call refresh_engine_status, _enforce_schedule and
 * _router_lock_heartbeat themselves and pass time by adding to mono. Boxes go to RecordingPrompts,
 * which records each one and returns queued answers; cleanup stops the engine before dropping the
 * window, server and host.
 */
#include "TestPaths.h"
#include "ViewHarness.h"

#include "core/DataDir.h"
#include "engine/EngineSupervisor.h"
#include "engine/RouterLock.h"
#include "engine/graph/CurlTransport.h"
#include "gui/activity/ActivityPanel.h"
#include "gui/window/MainWindow.h"
#include "gui/QuitSignals.h"
#include "gui/window/ScheduleDialog.h"
#include "gui/pages/AccountView.h"
#include "gui/pages/FilterView.h"
#include "gui/pages/OptionsView.h"
#include "gui/whatif/WhatIfRunner.h"
#include "gui/pages/PeopleView.h"
#include "gui/pages/SpecialView.h"
#include "gui/pages/StickyView.h"
#include "gui/widgets/TimeInput.h"
#include "gui/widgets/ToggleSwitch.h"
#include "support/ScriptedLeaseServer.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QLabel>
#include <QMessageBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using core::Json;
using support::ScriptedLeaseServer;

// Monday 16 December 2026 10:00 local time, inside a Mon–Fri 09:00–17:30 schedule.
constexpr const char* MONDAY_10 = "2026-12-14T10:00:00";

// The preview sample configuration with test mode off, a mixed-case shared inbox and a Mon–Fri
// 09:00–17:30 schedule enabled only when schedule_on is true. The claim body is later checked to
// carry the inbox lower-cased.
Json base_config(bool schedule_on)
{
    Json cfg = core::load_config(std::filesystem::path(SORVANTA_TEST_DATA_DIR) / "preview" / "config.json");
    cfg["dry_run"] = false;
    cfg["shared_inbox"] = "Support@Contoso.example";
    cfg["master_control"] = Json{{"enabled", schedule_on},
                                 {"days", Json::array({"mon", "tue", "wed", "thu", "fri"})},
                                 {"start", "09:00"},
                                 {"end", "17:30"}};
    return cfg;
}

// A shell loop that stands in for the engine. With obeys_sigterm it exits on SIGTERM; without it,
// it ignores SIGTERM, so stopping it cannot end through that signal.
engine::EngineSupervisor::Launch fake_engine(bool obeys_sigterm)
{
    engine::EngineSupervisor::Launch launch;
    launch.program = "/bin/sh";
    launch.arguments = {"-c", obeys_sigterm ? "trap 'exit 0' TERM; while :; do sleep 0.05; done"
                                            : "trap '' TERM; while :; do sleep 0.05; done"};
    return launch;
}

QString dot_colour(gui::MainWindow& w)
{
    // Reads the router dot's statusColour property, the colour the header shows for the engine
    // state.
    return w.router_dot()->property("statusColour").toString();
}

// Records the longest gap between ticks of a 1 ms timer: how long the GUI thread was blocked.
class StallProbe
{
public:
    StallProbe()
    {
        // A 1 ms timer ticks only when the event loop runs, so the largest gap between ticks is
        // the longest time the GUI thread was blocked: ticks at 5 ms and 42 ms record 37 ms.
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            const qint64 now = clock_.nsecsElapsed();
            // A negative last_ means no tick yet, so the first tick only sets the baseline.
            if (last_ >= 0) {
                longest_ = std::max(longest_, now - last_);
            }
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    // Converts the longest gap from nanoseconds to milliseconds.
    double longest_ms() const { return longest_ / 1e6; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    qint64 longest_ = 0;
};

} // namespace

class MainWindowTest final : public QObject
{
    Q_OBJECT

    std::unique_ptr<harness::ConfigHost> host;
    std::unique_ptr<ScriptedLeaseServer> server;
    std::shared_ptr<harness::RecordingPrompts> prompts;
    // Fixed wall clock the window reads for the schedule and for activity ages; tests move it with
    // set_epoch.
    std::shared_ptr<core::FixedClock> clock;
    // Monotonic seconds the window reads through options.monotonic. Tests add to it to pass time,
    // and init resets it to 1000 before every slot.
    double mono = 1000.0;
    std::unique_ptr<gui::MainWindow> window;

    // A non-null cfg replaces the base configuration; the default null Json means
    // base_config(schedule_on) is used.
    void make(bool schedule_on = false, bool obeys_sigterm = true, Json cfg = {})
    {
        host = std::make_unique<harness::ConfigHost>(cfg.is_null() ? base_config(schedule_on) : cfg);
        server = std::make_unique<ScriptedLeaseServer>();
        prompts = std::make_shared<harness::RecordingPrompts>();
        // The clock starts at MONDAY_10, which the tests treat as inside the weekday schedule.
        clock = std::make_shared<core::FixedClock>(*core::FixedClock::parse(MONDAY_10));
        gui::MainWindowOptions options;
        options.prompts = prompts;
        options.clock = clock;
        // The lambda reads the member each time it is called, so the window always sees the
        // current value of mono.
        options.monotonic = [this] { return mono; };
        options.launch = fake_engine(obeys_sigterm);
        options.lease = std::make_shared<engine::RouterLockClient>(std::make_shared<graph::CurlTransport>(),
                                                                   server->base_url());
        options.start_timers = false;
        // The Account page checks for updates: nothing listens on the discard port.
        options.account.feed_url = "http://127.0.0.1:9/latest.json";
        window = std::make_unique<gui::MainWindow>(host->stored(), options);
    }

    // The supervisor's state string, such as "running" or "stopped".
    std::string engine_state() { return window->supervisor().get_status().state; }

    // Starts the engine through "Start" (schedule off) and waits for the operation to end.
    void start_by_button()
    {
        QTest::mouseClick(window->start_button(), Qt::LeftButton);
        QTRY_VERIFY(!window->is_busy());
        QCOMPARE(engine_state(), std::string("running"));
    }

private slots:
    void init() { mono = 1000.0; }

    void cleanup()
    {
        if (window) {
            window->supervisor().stop(0.5);
        }
        window.reset();
        server.reset();
        host.reset();
    }

    void headerFollowsEngineStatusAndSchedule()
    {
        make();
        const auto status_file = core::runtime_status_path();
        auto write_status = [&](const Json& rs) { support::write_text(status_file, rs.dump()); };

        // Stopped, no status.
        window->refresh_engine_status();
        QCOMPARE(window->router_state()->text(), QStringLiteral("Sorvanta stopped"));
        // Stopped with no status file: a still dot and the idle activity text.
        QCOMPARE(dot_colour(*window), QStringLiteral("#9CA3AF"));
        QVERIFY(!window->pulse_running());
        QCOMPARE(window->last_activity_label()->text(), QStringLiteral("Waiting for new emails"));

        // Crashed: a pid file naming a process that is gone.
        const pid_t gone = ::fork();
        // The child exits at once and is reaped below, so its pid names no live process.
        if (gone == 0) {
            ::_exit(0);
        }
        ::waitpid(gone, nullptr, 0);
        support::write_text(core::pid_path(), std::to_string(gone));
        window->refresh_engine_status();
        // A dead pid alone still reads as stopped. Adding a status note with a loop error turns it
        // into a connection issue, with the friendly text shown under the state.
        QCOMPARE(window->router_state()->text(), QStringLiteral("Sorvanta stopped"));
        write_status(Json{{"engine_note", "Loop error: max retries exceeded"}});
        window->refresh_engine_status();
        QCOMPARE(window->router_state()->text(), QStringLiteral("Connection issue"));
        QCOMPARE(dot_colour(*window), QStringLiteral("#DC2626"));
        QCOMPARE(window->router_pid()->text(),
                 QStringLiteral("Connection issue. Sorvanta could not reach Microsoft. Emails will remain safely in "
                                "the inbox."));
        // The pid file is removed so the start below is not taken for a crashed engine.
        std::filesystem::remove(core::pid_path());

        // Running.
        std::filesystem::remove(status_file);
        // The status file is removed first so the earlier loop error does not colour the running
        // state; the start makes exactly one claim.
        start_by_button();
        QCOMPARE(server->count("/claim"), 1);
        QCOMPARE(window->toast_label()->text(), QStringLiteral("Sorvanta started."));
        QCOMPARE(window->router_state()->text(), QStringLiteral("Sorvanta running"));
        QCOMPARE(dot_colour(*window), QStringLiteral("#16A34A"));
        QVERIFY(window->pulse_running());
        QVERIFY(window->router_pid()->isHidden());

        // A sign-in pending.
        write_status(Json{{"auth_required", true}, {"auth_code", " ABC-123 "}, {"engine_note", "Authenticating"}});
        // The sign-in code is shown trimmed, the reconnect button appears, the pulse stops and
        // activity reads as paused.
        window->refresh_engine_status();
        QCOMPARE(window->router_state()->text(), QStringLiteral("Microsoft sign-in required"));
        QCOMPARE(dot_colour(*window), QStringLiteral("#DC2626"));
        QVERIFY(!window->pulse_running());
        QCOMPARE(window->router_pid()->text(), QStringLiteral("Code: ABC-123"));
        QVERIFY(!window->reconnect_button()->isHidden());
        QCOMPARE(window->last_activity_label()->text(), QStringLiteral("Routing paused"));
        // Without a code, the hint asks the user to reconnect instead.
        write_status(Json{{"auth_required", true}});
        window->refresh_engine_status();
        QCOMPARE(window->router_pid()->text(), QStringLiteral("Click Reconnect Microsoft to continue."));

        // Signed in again; the schedule decides the label.
        write_status(Json{{"engine_note", "Polling inbox"}});
        struct Row
        {
            Json master_control;
            const char* label;
            const char* colour;
        };
        // Each row sets master_control while the engine runs. Off reads running, and a Monday-only
        // window containing the Monday 10:00 clock also reads running. Saturday-only reads paused
        // outside the schedule, and no days with a start of "25" reads as needing attention.
        const Row rows[] = {
            {Json{{"enabled", false}}, "Sorvanta running", "#16A34A"},
            {Json{{"enabled", true}, {"days", Json::array({"mon"})}, {"start", "09:00"}, {"end", "17:00"}},
             "Sorvanta running", "#16A34A"},
            {Json{{"enabled", true}, {"days", Json::array({"sat"})}, {"start", "09:00"}, {"end", "17:00"}},
             "Sorvanta paused \u2022 Outside schedule", "#F59E0B"},
            {Json{{"enabled", true}, {"days", Json::array()}, {"start", "25"}, {"end", ""}},
             "Schedule needs attention", "#DC2626"},
        };
        for (const Row& row : rows) {
            // apply_change saves and refreshes the header at once; no refresh_engine_status call
            // is needed between rows.
            QVERIFY(window->apply_change([&](Json& cfg) { cfg["master_control"] = row.master_control; }));
            QCOMPARE(window->router_state()->text(), QString::fromUtf8(row.label));
            QCOMPARE(dot_colour(*window), QString::fromUtf8(row.colour));
            QVERIFY(window->reconnect_button()->isHidden());
            QVERIFY(window->pulse_running());
            // In every row the engine note stays as the line under the state.
            QCOMPARE(window->router_pid()->text(), QStringLiteral("Polling inbox"));
        }
        // Dimmed Start and Stop while the schedule is on, still enabled.
        QVERIFY(window->start_button()->isEnabled());
        // The dimming is a graphics effect on the button, which stays enabled.
        QVERIFY(window->start_button()->graphicsEffect() != nullptr);
    }

    void lastActivityLabel()
    {
        // Under 60 s reads "just now", then whole minutes up to 59, then whole hours with no
        // rollover into days: 86400 + 7200 = 93600 s reads 26 hr.
        QCOMPARE(gui::_last_activity_text(59), QStringLiteral("Last activity: just now"));
        QCOMPARE(gui::_last_activity_text(60), QStringLiteral("Last activity: 1 min ago"));
        QCOMPARE(gui::_last_activity_text(3599), QStringLiteral("Last activity: 59 min ago"));
        QCOMPARE(gui::_last_activity_text(3600), QStringLiteral("Last activity: 1 hr ago"));
        QCOMPARE(gui::_last_activity_text(86400 + 7200), QStringLiteral("Last activity: 26 hr ago"));

        make();
        const double now = clock->now_epoch();
        std::filesystem::create_directories(core::logs_dir());
        {
            std::ofstream log(core::activity_log_path());
            // The ui_action entry only 5 s old is not counted, or the label would read "just now".
            // The line that is not JSON does not stop the scan, so the newest usable entry is the
            // one 3600 s old.
            log << Json{{"ts", now - 3600}, {"subject", "routed"}}.dump() << "\n";
            log << "not json\n";
            log << Json{{"ts", 0}, {"subject", "no time"}}.dump() << "\n";
            log << Json{{"ts", now - 5}, {"ui_action", true}, {"action", "reset"}}.dump() << "\n";
        }
        window->refresh_engine_status();
        QCOMPARE(window->last_activity_label()->text(), QStringLiteral("Last activity: 1 hr ago"));
        {
            std::ofstream log(core::activity_log_path(), std::ios::app);
            // An appended entry 61 s old becomes the newest; 61 / 60 rounds down to 1 min.
            log << Json{{"ts", now - 61}, {"subject", "later"}}.dump() << "\n";
        }
        window->refresh_engine_status();
        QCOMPARE(window->last_activity_label()->text(), QStringLiteral("Last activity: 1 min ago"));
    }

    void friendlyEngineErrors()
    {
        // An empty error maps to empty. A connection-pool text maps to the connection message, an
        // expired token to the sign-in message, and any other loop error to the general attention
        // message.
        QCOMPARE(gui::_friendly_engine_error(QString()), QString());
        QCOMPARE(gui::_friendly_engine_error(QStringLiteral("HTTPSConnectionPool(host='login.microsoftonline.com')")),
                 QStringLiteral("Connection issue. Sorvanta could not reach Microsoft. Emails will remain safely in "
                                "the inbox."));
        QCOMPARE(gui::_friendly_engine_error(QStringLiteral("Loop error: token expired")),
                 QStringLiteral("Microsoft sign-in required. Please reconnect Sorvanta."));
        QCOMPARE(gui::_friendly_engine_error(QStringLiteral("Loop error: disk full")),
                 QStringLiteral("Sorvanta needs attention. Emails remain safely in Outlook."));
    }

    void loadingNeverSavesAndFlipsSave()
    {
        make();
        const std::string before = host->config_text();
        // No backup exists before any save.
        QCOMPARE(host->backup_count(), 0);
        QVERIFY(!window->dry_run_toggle()->isChecked());
        QVERIFY(!window->schedule_toggle()->isChecked());
        window->refresh_engine_status();
        // Building the window and refreshing its status leave the configuration file byte-for-byte
        // unchanged.
        QCOMPARE(host->config_text(), before);

        // Space on the focused switch flips and saves.
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->colour_code_toggle()->setFocus();
        // Space stores colour_code_original as false, so it was on before. The one save makes one
        // backup and a toast.
        QTest::keyClick(window->colour_code_toggle(), Qt::Key_Space);
        QVERIFY(host->stored()["colour_code_original"] == Json(false));
        QCOMPARE(host->backup_count(), 1);
        QCOMPARE(window->toast_label()->text(), QStringLiteral("Changes saved."));

        // Test mode locks the other switches and the schedule button.
        QTest::mouseClick(window->dry_run_toggle(), Qt::LeftButton);
        QVERIFY(host->stored()["dry_run"] == Json(true));
        QVERIFY(!window->move_to_allocated_toggle()->isEnabled());
        QVERIFY(!window->schedule_toggle()->isEnabled());
        QVERIFY(!window->edit_schedule_button()->isEnabled());
        QVERIFY(window->dry_run_toggle()->isEnabled());

        // Schedule switch: a missing master_control is created.
        QVERIFY(window->apply_change([](Json& cfg) {
            cfg.erase("master_control");
            cfg["dry_run"] = false;
        }));
        QVERIFY(window->schedule_toggle()->isChecked()); // absent counts as on
        QTest::mouseClick(window->schedule_toggle(), Qt::LeftButton);
        // A click on the schedule switch writes a master_control holding only enabled: false, and
        // the summary reads "Schedule off".
        QVERIFY(host->stored()["master_control"] == Json({{"enabled", false}}));
        QCOMPARE(window->schedule_summary()->text(), QStringLiteral("Schedule off"));
    }

    void rejectedSaveIsBoxedAndResetsSwitches()
    {
        make();
        const std::string before = host->config_text();
        // The user flips Test mode on, but the save fails validation.
        bool called = false;
        // The change runs, but rules that are not a list fail validation. apply_change then
        // returns false, leaves the file untouched and resets the switch to the stored value.
        const bool saved = window->apply_change([&](Json& cfg) {
            called = true;
            cfg["dry_run"] = true;
            cfg["rules"] = "not a list";
        });
        QVERIFY(called);
        QVERIFY(!saved);
        QCOMPARE(host->config_text(), before);
        // Exactly one box is shown, and its informative text carries the validation message.
        QCOMPARE(prompts->titles(), QStringList{QStringLiteral("Changes not saved")});
        QVERIFY(!prompts->shown.first().informative.isEmpty());
        QVERIFY(!window->dry_run_toggle()->isChecked());

        // A change that throws is reported the same way.
        const bool thrown = window->apply_change([](Json&) { throw std::runtime_error("broken change"); });
        // An exception's message becomes the box's informative text.
        QVERIFY(!thrown);
        QCOMPARE(prompts->shown.last().informative, QStringLiteral("broken change"));
    }

    void scheduleDialogSavesDaysAndHours()
    {
        make();
        window->show();
        QString refusal;
        bool stayed_open = false;
        // on_edit_schedule runs the dialog modally, so the edits are made from a zero-delay timer
        // that fires once the dialog is the active modal widget.
        QTimer::singleShot(0, this, [this, &refusal, &stayed_open] {
            auto* dialog = qobject_cast<gui::ScheduleDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            harness::PageHost::capture(dialog, QStringLiteral("schedule-dialog"));
            // Every day, then weekdays, then Monday toggled off leaves Tuesday to Friday.
            dialog->every_day_button()->click();
            dialog->weekdays_button()->click();
            dialog->day_button(0)->click(); // Monday off
            dialog->start_input()->setText(QStringLiteral("7:05"));
            dialog->end_input()->setText(QStringLiteral("25:00"));
            // An end that is not a time is refused: the box says so and the dialog stays.
            QTimer::singleShot(0, this, [&refusal] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    refusal = box->text();
                    box->defaultButton()->click();
                }
            });
            dialog->accept();
            if (refusal.isEmpty() && !prompts->shown.isEmpty()) {
                refusal = prompts->shown.last().text;
            }
            // The dialog counts as kept open if it is still visible and was not accepted.
            stayed_open = dialog->isVisible() && dialog->result() != QDialog::Accepted;
            // 1830 normalises to 18:30, so the second accept saves.
            dialog->end_input()->setText(QStringLiteral("1830"));
            dialog->accept();
        });
        window->on_edit_schedule();
        QCOMPARE(refusal, QStringLiteral("Please enter the end time in HH:MM format, for example 09:00."));
        QVERIFY(stayed_open);
        const Json mc = host->stored()["master_control"];
        QVERIFY(mc["days"] == Json::array({"tue", "wed", "thu", "fri"}));
        QVERIFY(mc["start"] == Json("07:05"));
        QVERIFY(mc["end"] == Json("18:30"));
        // Saving days and hours leaves the enabled flag false, as base_config(false) set it.
        QVERIFY(mc["enabled"] == Json(false));
        QCOMPARE(window->schedule_summary()->text(), QStringLiteral("Schedule off"));
    }

    void startAndStopRefusedWhileScheduleOn()
    {
        make(true);
        QTest::mouseClick(window->start_button(), Qt::LeftButton);
        QCOMPARE(window->toast_label()->text(),
                 QStringLiteral("Schedule is controlling the engine. Turn Schedule off for manual control."));
        QTest::mouseClick(window->stop_button(), Qt::LeftButton);
        QCOMPARE(window->toast_label()->text(), QStringLiteral("Schedule is on. Turn Schedule off to stop manually."));
        // Neither refused button sent any request to the lease service, and the engine stays
        // stopped.
        QCOMPARE(int(server->requests().size()), 0);
        QCOMPARE(engine_state(), std::string("stopped"));
    }

    void scheduleEnforcement()
    {
        make(false);
        window->show();
        // Turning the schedule on acts 2.1 s later, not at once, and not on a tick in between.
        window->schedule_toggle()->setFocus();
        QTest::keyClick(window->schedule_toggle(), Qt::Key_Space);
        QVERIFY(host->stored()["master_control"]["enabled"] == Json(true));
        // The first tick comes right after enabling, at mono 1000. Another tick 1.9 s later still
        // claims nothing.
        window->_enforce_schedule();
        mono += 1.9;
        window->_enforce_schedule();
        QCOMPARE(server->count("/claim"), 0);
        mono += 0.2;
        // At 2.1 s no tick is called here; the wait relies on the window acting by itself once the
        // delay has passed.
        QTRY_COMPARE_WITH_TIMEOUT(server->count("/claim"), 1, 5000);
        QTRY_VERIFY(!window->is_busy());
        QCOMPARE(engine_state(), std::string("running"));

        // An engine killed from outside is claimed for and started again at the next tick.
        const auto pid = *window->supervisor().get_status().pid;
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        QTRY_VERIFY(engine_state() != "running");
        // One tick claims again and restarts, making two claims in all.
        window->_enforce_schedule();
        QTRY_VERIFY(!window->is_busy());
        QCOMPARE(server->count("/claim"), 2);
        QCOMPARE(engine_state(), std::string("running"));

        // Outside the window: stopped and released.
        clock->set_epoch(core::FixedClock::parse("2026-12-14T18:00:00")->now_epoch());
        window->_enforce_schedule();
        QVERIFY(window->is_busy());
        QCOMPARE(window->router_state()->text(), QStringLiteral("Sorvanta stopping\u2026"));
        QTRY_VERIFY(!window->is_busy());
        QCOMPARE(engine_state(), std::string("stopped"));
        QCOMPARE(server->count("/release"), 1);
        // Further ticks outside the window claim nothing.
        window->_enforce_schedule();
        QCOMPARE(server->count("/claim"), 2);
    }

    void scheduleOvernightFollowsTheEngine()
    {
        make(true);
        QVERIFY(window->apply_change([](Json& cfg) {
            // An overnight window from 22:00 to 06:00 on weekdays. 01:00 Saturday reads inside, as
            // part of Friday's night; 01:00 Monday reads outside, since Sunday is not a scheduled
            // day.
            cfg["master_control"]["start"] = "22:00";
            cfg["master_control"]["end"] = "06:00";
        }));
        clock->set_epoch(core::FixedClock::parse("2026-12-19T01:00:00")->now_epoch()); // Saturday
        QCOMPARE(window->_get_schedule_status(), QStringLiteral("inside"));
        clock->set_epoch(core::FixedClock::parse("2026-12-14T01:00:00")->now_epoch()); // Monday
        QCOMPARE(window->_get_schedule_status(), QStringLiteral("outside"));
        window->_enforce_schedule();
        // Outside the window, a tick makes no claim.
        QCOMPARE(server->count("/claim"), 0);
    }

    void refusalAndFailureBoxes()
    {
        make();
        struct Case
        {
            ScriptedLeaseServer::Reply reply;
            QString title;
            QString informative;
        };
        const QString tail = QStringLiteral(
            "Stop Sorvanta on the other Mac, then try again. This prevents the same email being routed twice.");
        // Machine label and time are trimmed. An "allowed" of 0 counts as a refusal. An
        // active_router that is not an object falls back to the generic machine wording. A 500 or
        // a body that is not JSON gives the could-not-check box.
        const Case cases[] = {
            {ScriptedLeaseServer::json(
                 R"({"allowed": false, "active_router": {"machine_label": " Front desk ", "last_seen_at": " 2026-12-14T09:41:07Z "}})"),
             QStringLiteral("Sorvanta already running"),
             QStringLiteral("Sorvanta is already routing this shared inbox on Front desk.\n\nLast seen: "
                            "2026-12-14T09:41:07Z\n\n") +
                 tail},
            {ScriptedLeaseServer::json(R"({"allowed": 0})"), QStringLiteral("Sorvanta already running"),
             QStringLiteral("Sorvanta is already routing this shared inbox on another Mac.\n\n") + tail},
            {ScriptedLeaseServer::json(R"({"allowed": false, "active_router": "x"})"),
             QStringLiteral("Sorvanta already running"),
             QStringLiteral("Sorvanta is already routing this shared inbox on another Mac.\n\n") + tail},
            {{500, "oops", 0}, QStringLiteral("Could not check router lock"),
             QStringLiteral("For email safety, Sorvanta has not started routing. Please check your internet "
                            "connection and try again.")},
            {ScriptedLeaseServer::json("not json"), QStringLiteral("Could not check router lock"),
             QStringLiteral("For email safety, Sorvanta has not started routing. Please check your internet "
                            "connection and try again.")},
        };
        for (const Case& c : cases) {
            prompts->shown.clear();
            // Every request in this round gets the current case's reply.
            server->set_script([&](const ScriptedLeaseServer::Request&) { return c.reply; });
            QTest::mouseClick(window->start_button(), Qt::LeftButton);
            QTRY_VERIFY(!window->is_busy());
            QCOMPARE(prompts->titles(), QStringList{c.title});
            QCOMPARE(prompts->shown.first().informative, c.informative);
            // Each case leaves the engine stopped with one box; a refusal also sets a toast.
            QCOMPARE(engine_state(), std::string("stopped"));
            if (c.title == QLatin1String("Sorvanta already running")) {
                QCOMPARE(prompts->shown.first().text, QStringLiteral("This shared inbox is already being routed."));
                QCOMPARE(window->toast_label()->text(),
                         QStringLiteral("Sorvanta is already routing this inbox on another Mac."));
            } else {
                QCOMPARE(prompts->shown.first().text,
                         QStringLiteral("Sorvanta could not check whether this inbox is already routing on another "
                                        "Mac."));
            }
        }
        server->set_script(ScriptedLeaseServer::granting());
        // No refusal or failure leads to a release call.
        QCOMPARE(server->count("/release"), 0);
        // The first claim's body carries the shared inbox lower-cased from base_config's
        // mixed-case value.
        const auto body = core::parse_json(server->requests().front().body).value;
        QVERIFY((*body)["shared_inbox"] == Json("support@contoso.example"));
    }

    void launchFailureReleasesTheLease()
    {
        // Built by hand with an engine program that does not exist. The claim succeeds, the launch
        // fails, and the lease is released again.
        host = std::make_unique<harness::ConfigHost>(base_config(false));
        server = std::make_unique<ScriptedLeaseServer>();
        prompts = std::make_shared<harness::RecordingPrompts>();
        gui::MainWindowOptions options;
        options.prompts = prompts;
        engine::EngineSupervisor::Launch launch;
        launch.program = "/nonexistent/engine";
        options.launch = launch;
        options.lease = std::make_shared<engine::RouterLockClient>(std::make_shared<graph::CurlTransport>(),
                                                                   server->base_url());
        options.start_timers = false;
        window = std::make_unique<gui::MainWindow>(host->stored(), options);
        QTest::mouseClick(window->start_button(), Qt::LeftButton);
        QTRY_VERIFY(!window->is_busy());
        QCOMPARE(server->count("/claim"), 1);
        QCOMPARE(server->count("/release"), 1);
        QCOMPARE(window->toast_label()->text(), QStringLiteral("Sorvanta could not start. Check diagnostics."));
        QCOMPARE(window->router_state()->text(), QStringLiteral("Sorvanta stopped"));
    }

    void heartbeatRetriesAndLostLease()
    {
        make();
        start_by_button();
        // The first heartbeat fails: the engine keeps running and a retry is due within 15 s.
        std::atomic<int> heartbeats = 0;
        server->set_script([&](const ScriptedLeaseServer::Request& r) {
            // Only the first heartbeat gets a 503. The counter is atomic because the script runs
            // on the server's side, not in the test body.
            if (r.path.ends_with("/heartbeat") && heartbeats++ == 0) {
                return ScriptedLeaseServer::Reply{503, "", 0};
            }
            return ScriptedLeaseServer::granting()(r);
        });
        window->_router_lock_heartbeat();
        // A failed heartbeat keeps the engine running and leaves a retry pending.
        QTRY_VERIFY(window->heartbeat_retry_pending());
        QCOMPARE(engine_state(), std::string("running"));
        window->_router_lock_heartbeat(); // the retry
        QTRY_VERIFY(!window->heartbeat_retry_pending());
        // Two heartbeats reached the server, and no box was shown.
        QTRY_COMPARE(heartbeats.load(), 2);
        QCOMPARE(engine_state(), std::string("running"));
        QVERIFY(prompts->shown.isEmpty());

        // The service says the lease is gone: the engine stops, no release, one box.
        server->set_script([](const ScriptedLeaseServer::Request&) {
            return ScriptedLeaseServer::json(R"({"held": false})");
        });
        // held:false stops the engine without a release call and shows a single box.
        window->_router_lock_heartbeat();
        QTRY_COMPARE(prompts->titles(), QStringList{QStringLiteral("Router lock lost")});
        QCOMPARE(prompts->shown.first().text, QStringLiteral("Sorvanta has stopped routing."));
        QCOMPARE(engine_state(), std::string("stopped"));
        QCOMPARE(server->count("/release"), 0);
    }

    void heartbeatAnswerAfterStopBeganIsIgnored()
    {
        make();
        start_by_button();
        server->set_script([](const ScriptedLeaseServer::Request& r) {
            if (r.path.ends_with("/heartbeat")) {
                // The held:false answer comes only after 800 ms, so the stop below begins while
                // the heartbeat is still waiting.
                return ScriptedLeaseServer::json(R"({"held": false})", 800);
            }
            return ScriptedLeaseServer::granting()(r);
        });
        window->_router_lock_heartbeat();
        QTRY_COMPARE(server->count("/heartbeat"), 1);
        QTest::mouseClick(window->stop_button(), Qt::LeftButton); // begins while the heartbeat waits
        QTRY_VERIFY(!window->is_busy());
        // 1200 ms outlasts the delayed answer. No box appears, so a lost-lease answer that arrives
        // after the stop began is dropped.
        QTest::qWait(1200);
        QVERIFY(prompts->shown.isEmpty());
        QCOMPARE(window->toast_label()->text(), QStringLiteral("Sorvanta stopped."));
    }

    void slowClaimKeepsTheWindowResponsive()
    {
        make();
        // A positive SORVANTA_SLOW_CLAIM_MS replaces the default 2500 ms claim delay.
        const int delay = qEnvironmentVariableIntValue("SORVANTA_SLOW_CLAIM_MS") > 0
                              ? qEnvironmentVariableIntValue("SORVANTA_SLOW_CLAIM_MS")
                              : 2500;
        server->set_script([delay](const ScriptedLeaseServer::Request& r) {
            if (r.path.ends_with("/claim")) {
                return ScriptedLeaseServer::json(R"({"allowed": true})", delay);
            }
            return ScriptedLeaseServer::granting()(r);
        });
        window->show();
        StallProbe probe;
        QTest::mouseClick(window->start_button(), Qt::LeftButton);
        // The start is still in progress when the click returns, so the GUI thread is not waiting
        // on the claim.
        QVERIFY(window->is_busy());
        QCOMPARE(window->router_state()->text(), QStringLiteral("Sorvanta starting\u2026"));
        QVERIFY(!window->start_button()->isEnabled());

        // Meanwhile: views switch, the status refreshes, a second click claims nothing.
        QTest::mouseClick(window->nav_button(QStringLiteral("Filter")), Qt::LeftButton);
        QCOMPARE(window->current_view(), QStringLiteral("Filter"));
        std::filesystem::create_directories(core::logs_dir());
        {
            std::ofstream log(core::activity_log_path());
            log << Json{{"ts", clock->now_epoch() - 120}, {"subject", "x"}}.dump() << "\n";
        }
        window->refresh_engine_status();
        QCOMPARE(window->last_activity_label()->text(), QStringLiteral("Last activity: 2 min ago"));
        QCOMPARE(window->router_state()->text(), QStringLiteral("Sorvanta starting\u2026"));
        // A second start, a tick and a heartbeat during the start add no claim and no heartbeat,
        // as the counts below show.
        window->on_start_engine();
        window->_enforce_schedule();
        window->_router_lock_heartbeat();
        // close returns false while busy. The request is kept, and the close question appears once
        // the start ends.
        QVERIFY(!window->close()); // waits for the operation
        QTRY_VERIFY_WITH_TIMEOUT(!window->is_busy(), delay + 5000);
        QCOMPARE(server->count("/claim"), 1);
        QCOMPARE(server->count("/heartbeat"), 0);
        // The probe's longest gap is logged so slow claims can be compared across runs.
        qInfo("longest GUI stall during a %d ms claim: %.1f ms", delay, probe.longest_ms());
        // The close asked for during the start now asks whether to stop routing.
        QTRY_COMPARE(prompts->titles(), QStringList{QStringLiteral("Close Sorvanta?")});
        QVERIFY(window->isVisible());
    }

    void repeatedRefusalsByTheScheduleBoxOnce()
    {
        make(true);
        server->set_script([](const ScriptedLeaseServer::Request&) {
            return ScriptedLeaseServer::json(R"({"allowed": false, "active_router": {"machine_label": "Mac A"}})");
        });
        // While the box is open, ticks claim nothing.
        prompts->on_show = [this](const harness::RecordingPrompts::Shown&) {
            const int before = server->count("/claim");
            window->_enforce_schedule();
            QCOMPARE(server->count("/claim"), before);
        };
        // Six ticks make six claims, but only the first refusal shows a box.
        for (int tick = 0; tick < 6; ++tick) { // 30 s of ticks
            window->_enforce_schedule();
            QTRY_VERIFY(!window->is_busy());
        }
        QCOMPARE(server->count("/claim"), 6);
        QCOMPARE(prompts->titles(), QStringList{QStringLiteral("Sorvanta already running")});

        // Turning the schedule off and on again shows the next refusal.
        prompts->on_show = nullptr;
        // Off and then on again re-arms the refusal box. mono moves 3 s, past the 2.1 s delay
        // after enabling, so the next tick acts.
        QTest::mouseClick(window->schedule_toggle(), Qt::LeftButton);
        QTest::mouseClick(window->schedule_toggle(), Qt::LeftButton);
        mono += 3;
        window->_enforce_schedule();
        QTRY_VERIFY(!window->is_busy());
        QCOMPARE(prompts->titles().size(), 2);
    }

    void closeAndQuit_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("quit");
        QTest::addColumn<int>("answer"); // 0 stop routing, 1 cancel, -1 escape
        QTest::addColumn<bool>("stops");
        for (bool quit : {false, true}) {
            const char* how = quit ? "quit" : "close";
            // With the engine stopped no box is shown, so the answer is never used.
            QTest::addRow("stopped %s", how) << false << quit << 1 << true;
            QTest::addRow("running %s, stop routing", how) << true << quit << 0 << true;
            QTest::addRow("running %s, cancel", how) << true << quit << 1 << false;
            QTest::addRow("running %s, escape", how) << true << quit << -1 << false;
        }
    }

    void closeAndQuit()
    {
        QFETCH(bool, running);
        QFETCH(bool, quit);
        QFETCH(int, answer);
        QFETCH(bool, stops);
        make();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        if (running) {
            start_by_button();
        }
        prompts->answers.push_back(answer);
        if (quit) {
            // A Quit event sent to the application takes the quit path instead of closing the
            // window.
            QEvent event(QEvent::Quit);
            QCoreApplication::sendEvent(qApp, &event);
        } else {
            window->close();
        }
        QTRY_VERIFY(!window->is_busy());
        QCoreApplication::processEvents();
        if (!running) {
            QVERIFY(prompts->shown.isEmpty());
            QCOMPARE(window->is_quitting(), false);
            // Visibility is only checked for a close; after a quit the window may still be shown.
            QVERIFY(!window->isVisible() || quit);
            return;
        }
        QCOMPARE(prompts->shown.size(), 1);
        const auto& box = prompts->shown.first();
        QCOMPARE(box.title, quit ? QStringLiteral("Quit Sorvanta?") : QStringLiteral("Close Sorvanta?"));
        QCOMPARE(box.buttons.first(),
                 quit ? QStringLiteral("Stop Routing and Quit") : QStringLiteral("Stop Routing and Close"));
        // Index 1 is cancel in the answer column, so the default button never stops routing.
        QCOMPARE(box.default_button, 1);
        if (stops) {
            QTRY_COMPARE(engine_state(), std::string("stopped"));
            QTRY_COMPARE(server->count("/release"), 1);
            QVERIFY(window->is_quitting());
            if (!quit) {
                QTRY_VERIFY(!window->isVisible());
            }
            // Once quitting, nothing starts or claims.
            window->on_start_engine();
            window->_enforce_schedule();
            // The single claim is the one from the start; nothing claimed after quitting began.
            QCOMPARE(server->count("/claim"), 1);
        } else {
            QCOMPARE(engine_state(), std::string("running"));
            QVERIFY(window->isVisible());
            QVERIFY(!window->is_quitting());
            QCOMPARE(server->count("/release"), 0);
        }
    }

    void terminationSignalStopsAndReleases()
    {
        make();
        start_by_button();
        // The watcher is installed before SIGTERM is raised at this process. Its handler shuts the
        // window down without asking, which still stops the engine and releases the lease.
        gui::QuitSignals signals_watch([this](int) { window->shut_down_without_asking(); });
        ::raise(SIGTERM);
        QTRY_COMPARE(engine_state(), std::string("stopped"));
        QTRY_COMPARE(server->count("/release"), 1);
        QVERIFY(window->is_quitting());
        QVERIFY(prompts->shown.isEmpty());
    }

    void stallWhileStoppingAnEngineThatIgnoresSigterm()
    {
        make(false, false);
        window->show();
        start_by_button();
        StallProbe probe;
        QTest::mouseClick(window->stop_button(), Qt::LeftButton);
        // 10 s allows for a stop that SIGTERM cannot end; the probe logs how long the GUI thread
        // was blocked meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(!window->is_busy(), 10000);
        QCOMPARE(engine_state(), std::string("stopped"));
        qInfo("longest GUI stall while stopping an engine that ignores SIGTERM: %.1f ms", probe.longest_ms());

        start_by_button();
        StallProbe quit_probe;
        // Answer 0 chooses stop routing and quit.
        prompts->answers.push_back(0);
        QEvent event(QEvent::Quit);
        QCoreApplication::sendEvent(qApp, &event);
        QTRY_VERIFY_WITH_TIMEOUT(!window->is_busy() && engine_state() == "stopped", 10000);
        qInfo("longest GUI stall during a quit (engine ignoring SIGTERM): %.1f ms", quit_probe.longest_ms());
    }

    // Every sidebar button builds its page afresh from the configuration as last loaded, and
    // every page saves through the window: the file changes, the header confirms, and only
    // the Options page is rebuilt after a save.
    void sidebarOpensEachPageAndPagesSaveThroughTheWindow()
    {
        make();
        window->show();
        QVERIFY(qobject_cast<gui::PeopleView*>(window->view_widget()));
        // People comes last, so every button, including the first page's, is clicked from another
        // page.
        const struct
        {
            const char* name;
            const QMetaObject* page;
        } rows[] = {
            {"Filter", &gui::FilterView::staticMetaObject},   {"Sticky", &gui::StickyView::staticMetaObject},
            {"Special", &gui::SpecialView::staticMetaObject}, {"Options", &gui::OptionsView::staticMetaObject},
            {"Account", &gui::AccountView::staticMetaObject}, {"People", &gui::PeopleView::staticMetaObject},
        };
        for (const auto& row : rows) {
            const QString name = QString::fromLatin1(row.name);
            auto* button = window->findChild<QPushButton*>(QStringLiteral("nav") + name);
            QVERIFY2(button, row.name);
            QWidget* before = window->view_widget();
            QTest::mouseClick(button, Qt::LeftButton);
            QCOMPARE(window->current_view(), name);
            // Each click builds a new page widget of the expected class.
            QVERIFY(window->view_widget() != before);
            QCOMPARE(window->view_widget()->metaObject(), row.page);
            QVERIFY(button->isChecked());
            const auto navs = window->findChildren<QPushButton*>(QRegularExpression(QStringLiteral("^nav")));
            // Exactly one nav button is checked after each click.
            QCOMPARE(std::count_if(navs.begin(), navs.end(), [](const QPushButton* b) { return b->isChecked(); }),
                     1);
        }

        // Options: a click saves, the window says so and puts a fresh page in its place.
        QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("navOptions")), Qt::LeftButton);
        QWidget* options_page = window->view_widget();
        // Picks the option not currently stored, so the click always changes the value.
        const bool was_hold = host->stored().value("cc_off_behaviour", std::string()) == "hold";
        auto* choice = options_page->findChild<QPushButton*>(
            was_hold ? QStringLiteral("ccChoiceIgnore") : QStringLiteral("ccChoiceHold"));
        QVERIFY(choice);
        QTest::mouseClick(choice, Qt::LeftButton);
        QVERIFY(host->stored()["cc_off_behaviour"] == Json(was_hold ? "ignore" : "hold"));
        QCOMPARE(window->toast_label()->text(), QStringLiteral("Changes saved."));
        QVERIFY(window->view_widget() != options_page);
        auto* rebuilt = qobject_cast<gui::OptionsView*>(window->view_widget());
        QVERIFY(rebuilt);
        // "Try on recent mail" of the new page still compares with the page as first opened.
        QCOMPARE(rebuilt->what_if()->opened_config().value("cc_off_behaviour", std::string()) == "hold", was_hold);

        // Special: a page's own messages reach the header; the page itself stays.
        QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("navSpecial")), Qt::LeftButton);
        auto* special = qobject_cast<gui::SpecialView*>(window->view_widget());
        QVERIFY(special);
        auto special_rules = [&] {
            const Json rules = host->stored().value("rules", Json::array());
            return std::count_if(rules.begin(), rules.end(),
                                 [](const Json& r) { return r.value("type", std::string()) == "special"; });
        };
        const auto rules_before = special_rules();
        QTest::mouseClick(special->add_rule_button(), Qt::LeftButton);
        QCOMPARE(special_rules(), rules_before + 1);
        QCOMPARE(window->toast_label()->text(), QStringLiteral("Special rule added."));
        // The special page stays in place after its own save; only Options was rebuilt.
        QCOMPARE(window->view_widget(), static_cast<QWidget*>(special));
    }

    // Quitting (a signal, or the lease lost) destroys the window while it is still shown; a
    // rename still in its field is saved on the way out, as closing the window saves it.
    void windowDestroyedWhileShownKeepsAnUnsavedRename()
    {
        make();
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("navSpecial")), Qt::LeftButton);
        auto* special = qobject_cast<gui::SpecialView*>(window->view_widget());
        QVERIFY(special);
        QTest::mouseClick(special->add_rule_button(), Qt::LeftButton);
        QLineEdit* name = nullptr;
        // The new rule's name field is found by polling, since it may appear after the click; the
        // last visible field is kept.
        QTRY_VERIFY([&] {
            for (QLineEdit* field : special->findChildren<QLineEdit*>(QStringLiteral("ruleNameField"))) {
                name = field->isVisible() ? field : name;
            }
            return name != nullptr;
        }());
        name->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(name->hasFocus());
        // Selecting all makes the typed text replace the name.
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("Renamed on the way out"));

        // The engine is stopped first, then the window is destroyed while the field still holds
        // the unsaved text.
        window->supervisor().stop(0.5);
        window.reset();

        const Json rules = host->stored().value("rules", Json::array());
        QVERIFY(std::any_of(rules.begin(), rules.end(), [](const Json& rule) {
            return rule.value("name", std::string()) == "Renamed on the way out";
        }));
    }

    void statusRefreshWithLongLog()
    {
        make();
        std::filesystem::create_directories(core::logs_dir());
        {
            std::ofstream log(core::activity_log_path());
            const double now = clock->now_epoch();
            // 200000 entries one second apart, ending at now - 1, so the newest entry reads "just
            // now".
            for (int i = 0; i < 200000; ++i) {
                log << "{\"ts\": " << static_cast<long long>(now - 200000 + i)
                    << ", \"subject\": \"Order question number " << i
                    << "\", \"assignee\": \"Ann Keller\", \"reason\": \"RR\", \"sender\": \"customer@example.com\"}"
                    << "\n";
            }
        }
        QElapsedTimer t;
        t.start();
        window->refresh_engine_status();
        const double first = t.nsecsElapsed() / 1e6;
        // The first refresh may finish reading the log later, so the label is polled for up to 20
        // s.
        QTRY_COMPARE_WITH_TIMEOUT(window->last_activity_label()->text(), QStringLiteral("Last activity: just now"),
                                  20000);
        t.restart();
        window->refresh_engine_status();
        const double second = t.nsecsElapsed() / 1e6;
        double idle = 1e9;
        // The best of 20 refreshes once the log is unchanged gives the idle cost.
        for (int i = 0; i < 20; ++i) {
            t.restart();
            window->refresh_engine_status();
            idle = std::min(idle, t.nsecsElapsed() / 1e6);
        }
        qInfo("status refresh with a 200,000-line log: first %.2f ms on the GUI thread, next %.2f ms, idle %.3f ms",
              first, second, idle);
    }
};

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
