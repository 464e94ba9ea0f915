// Renders the main window's header states, its pages, its boxes and the schedule dialog into
// SORVANTA_SCREENSHOT_DIR (scripts/screenshots.sh); without that variable it only checks
// that every state can be shown.

#include "TestPaths.h"
#include "ViewHarness.h"

#include "core/DataDir.h"
#include "engine/EngineSupervisor.h"
#include "engine/RouterLock.h"
#include "engine/graph/CurlTransport.h"
#include "gui/activity/ActivityPanel.h"
#include "gui/activity/ClickableActivityRow.h"
#include "gui/pages/SpecialMemberRow.h"
#include "gui/widgets/Chip.h"
#include "gui/widgets/ChipEditor.h"
#include "gui/pages/SpecialView.h"
#include "gui/widgets/ElidedLabel.h"
#include "gui/widgets/SlidingToggleSwitch.h"
#include "gui/window/MainWindow.h"
#include "gui/Prompts.h"
#include "gui/window/ScheduleDialog.h"
#include "support/ScriptedLeaseServer.h"

#include <QAbstractButton>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using core::Json;
using support::ScriptedLeaseServer;

// Shows every box for real (not modal), photographs it and answers with a scripted index.
class PhotographingPrompts final : public gui::Prompts
{
public:
    // Indices returned by successive ask calls, taken from the front; once it is empty, ask
    // returns -1.
    std::deque<int> answers;
    // Title of every box asked, in order, so tests can compare the whole sequence.
    QStringList titles;

    // Builds the same box the window would show and shows it non-modal, so the test does not
    // block. It waits 50 ms for the box to paint, captures it, then hides it.
    int ask(QWidget* parent, const gui::PromptSpec& spec) override
    {
        titles.append(spec.title);
        auto box = gui::build_message_box(parent, spec);
        box->setWindowModality(Qt::NonModal);
        box->show();
        QTest::qWait(50);
        // The capture name is "box-" plus the lower-cased title, with each run of other characters
        // turned into one dash and a trailing dash dropped: "Router lock lost" gives
        // box-router-lock-lost.
        QString name = QStringLiteral("box-") + spec.title.toLower();
        name.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
        if (name.endsWith(QLatin1Char('-'))) {
            name.chop(1);
        }
        harness::PageHost::capture(box.get(), name);
        box->hide();
        // With no scripted answer left, -1 is returned, the value MainWindowTest uses for a box
        // dismissed with Escape.
        if (answers.empty()) {
            return -1;
        }
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
    // Yes/no questions are always answered no. The other kinds of box are neither shown nor
    // captured.
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
    void show_critical(QWidget*, const QString&, const QString&) override {}
    void show_warning(QWidget*, const QString&, const QString&) override {}
    void show_information(QWidget*, const QString&, const QString&) override {}
};

} // namespace

class MainWindowScreenshotTest final : public QObject
{
    Q_OBJECT

    std::unique_ptr<harness::ConfigHost> host;
    // Local lease service whose replies each test scripts; the window's router lock client sends
    // its claim, heartbeat and release requests to it.
    std::unique_ptr<ScriptedLeaseServer> server;
    // Shared with the window through its options, so the test can queue answers and read back the
    // titles.
    std::shared_ptr<PhotographingPrompts> prompts;
    std::unique_ptr<gui::MainWindow> window;

    // Builds and shows a window over the preview sample configuration, with test mode off and
    // move_to_allocated on. Its Mon–Fri 09:00–17:30 schedule is enabled only when schedule_on is
    // true.
    void make(bool schedule_on)
    {
        Json cfg = core::load_config(std::filesystem::path(SORVANTA_TEST_DATA_DIR) / "preview" / "config.json");
        cfg["dry_run"] = false;
        cfg["move_to_allocated"] = true;
        cfg["master_control"] = Json{{"enabled", schedule_on},
                                     {"days", Json::array({"mon", "tue", "wed", "thu", "fri"})},
                                     {"start", "09:00"},
                                     {"end", "17:30"}};
        host = std::make_unique<harness::ConfigHost>(cfg);
        // The sample activity log, so the activity column is not empty.
        std::filesystem::create_directories(core::logs_dir());
        // overwrite_existing lets each slot's make start from the same sample log, even after an
        // earlier slot appended to it.
        std::filesystem::copy_file(std::filesystem::path(SORVANTA_TEST_DATA_DIR) / "preview" / "logs" /
                                       "sorvanta.log.jsonl",
                                   core::activity_log_path(), std::filesystem::copy_options::overwrite_existing);
        server = std::make_unique<ScriptedLeaseServer>();
        prompts = std::make_shared<PhotographingPrompts>();
        gui::MainWindowOptions options;
        options.prompts = prompts;
        engine::EngineSupervisor::Launch launch;
        launch.program = "/bin/sh";
        // The engine is a shell loop that exits on SIGTERM, so stopping it in cleanup is quick.
        launch.arguments = {"-c", "trap 'exit 0' TERM; while :; do sleep 0.05; done"};
        options.launch = launch;
        options.lease = std::make_shared<engine::RouterLockClient>(std::make_shared<graph::CurlTransport>(),
                                                                   server->base_url());
        // Timers are off, so status refreshes, schedule ticks and heartbeats happen only when a
        // test calls them.
        options.start_timers = false;
        options.account.feed_url = "http://127.0.0.1:9/latest.json"; // nothing listens there
        window = std::make_unique<gui::MainWindow>(host->stored(), options);
        window->show();
        // Captures need an exposed window, so the test waits for it here.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    // The header is found by its object name; shoot_header captures only this part of the window.
    QWidget* header() const { return window->findChild<QWidget*>(QStringLiteral("headerSurface")); }

    void shoot_header(const QString& name)
    {
        // The short wait lets the header repaint after a state change before the capture.
        QTest::qWait(30);
        harness::PageHost::capture(header(), QStringLiteral("header-") + name);
    }

    void start_engine()
    {
        QTest::mouseClick(window->start_button(), Qt::LeftButton);
        // Waits until the start operation ends, whatever its outcome.
        QTRY_VERIFY(!window->is_busy());
    }

private slots:
    // Runs after every slot. It stops the engine with a half-second limit while the window still
    // exists, then drops the window, the server and the host in that order.
    void cleanup()
    {
        if (window) {
            window->supervisor().stop(0.5);
        }
        window.reset();
        server.reset();
        host.reset();
    }

    void headerStates()
    {
        make(false);
        window->refresh_engine_status();
        shoot_header(QStringLiteral("stopped"));
        harness::PageHost::capture(window.get(), QStringLiteral("main-window-stopped"));

        // The claim answers only after 800 ms, which keeps the header in its starting state long
        // enough to capture it.
        server->set_script([](const ScriptedLeaseServer::Request& r) {
            if (r.path.ends_with("/claim")) {
                return ScriptedLeaseServer::json(R"({"allowed": true})", 800);
            }
            return ScriptedLeaseServer::granting()(r);
        });
        QTest::mouseClick(window->start_button(), Qt::LeftButton);
        shoot_header(QStringLiteral("starting"));
        QTRY_VERIFY(!window->is_busy());
        window->refresh_engine_status();
        shoot_header(QStringLiteral("running"));
        harness::PageHost::capture(window.get(), QStringLiteral("main-window-running"));

        // A status file asking for sign-in moves the header to the sign-in state on the next
        // refresh.
        support::write_text(core::runtime_status_path(),
                            Json{{"auth_required", true}, {"auth_code", "F7K2-9QXM"}}.dump());
        window->refresh_engine_status();
        shoot_header(QStringLiteral("sign-in-required"));

        support::write_text(core::runtime_status_path(), Json{{"engine_note", "Polling inbox"}}.dump());
        // A Saturday-only schedule, for the outside-schedule capture.
        QVERIFY(window->apply_change([](Json& cfg) {
            cfg["master_control"] = Json{{"enabled", true}, {"days", Json::array({"sat"})}, {"start", "09:00"},
                                         {"end", "17:30"}};
        }));
        shoot_header(QStringLiteral("outside-schedule"));
        // An empty start time leaves the schedule invalid, which the header reports as needing
        // attention.
        QVERIFY(window->apply_change([](Json& cfg) { cfg["master_control"]["start"] = ""; }));
        shoot_header(QStringLiteral("schedule-needs-attention"));
        // The schedule is turned off again so the manual Stop button below is honoured.
        QVERIFY(window->apply_change([](Json& cfg) { cfg["master_control"]["enabled"] = false; }));

        // The release is delayed 800 ms so the stopping state can be captured.
        server->set_script([](const ScriptedLeaseServer::Request& r) {
            if (r.path.ends_with("/release")) {
                return ScriptedLeaseServer::json(R"({"released": true})", 800);
            }
            return ScriptedLeaseServer::granting()(r);
        });
        QTest::mouseClick(window->stop_button(), Qt::LeftButton);
        shoot_header(QStringLiteral("stopping"));
        QTRY_VERIFY(!window->is_busy());

        // Crashed with a status document: "Connection issue".
        const pid_t gone = ::fork();
        // The child exits at once and is reaped below, so its pid names no live process, and the
        // pid file written next describes a crashed engine.
        if (gone == 0) {
            ::_exit(0);
        }
        ::waitpid(gone, nullptr, 0);
        support::write_text(core::pid_path(), std::to_string(gone));
        support::write_text(core::runtime_status_path(),
                            Json{{"engine_note", "Loop error: HTTPSConnectionPool max retries exceeded"}}.dump());
        window->refresh_engine_status();
        shoot_header(QStringLiteral("connection-issue"));
        // Both files are removed so later refreshes no longer see a crashed engine.
        std::filesystem::remove(core::pid_path());
        std::filesystem::remove(core::runtime_status_path());

        // Test mode on, for the test-mode header and full-window captures.
        QVERIFY(window->apply_change([](Json& cfg) { cfg["dry_run"] = true; }));
        window->refresh_engine_status();
        shoot_header(QStringLiteral("test-mode-on"));
        harness::PageHost::capture(window.get(), QStringLiteral("main-window-test-mode"));
    }

    // Leads the window into each kind of box in turn; the final comparison fixes their order.
    void boxes()
    {
        make(false);
        // A refusal naming another machine produces the first box, the one about an inbox already
        // being routed.
        server->set_script([](const ScriptedLeaseServer::Request&) {
            return ScriptedLeaseServer::json(
                R"({"allowed": false, "active_router": {"machine_label": "Front-Desk-iMac", "last_seen_at": "2026-12-14T09:41:07Z"}})");
        });
        start_engine();
        // A 503 with an empty body produces the could-not-check box.
        server->set_script([](const ScriptedLeaseServer::Request&) { return ScriptedLeaseServer::Reply{503, "", 0}; });
        start_engine();
        // A granting server lets the third start succeed, so a heartbeat can follow.
        server->set_script(ScriptedLeaseServer::granting());
        start_engine();
        server->set_script([](const ScriptedLeaseServer::Request& r) {
            if (r.path.ends_with("/heartbeat")) {
                return ScriptedLeaseServer::json(R"({"held": false})");
            }
            return ScriptedLeaseServer::granting()(r);
        });
        // With timers off the heartbeat is called directly. The held:false answer stops the engine
        // and produces the lock-lost box.
        window->_router_lock_heartbeat();
        QTRY_VERIFY(prompts->titles.contains(QStringLiteral("Router lock lost")));
        QTRY_VERIFY(!window->is_busy());

        // The engine is started again so that closing has a running engine to ask about.
        server->set_script(ScriptedLeaseServer::granting());
        start_engine();
        // Answer 1 is the cancel choice of the close question, so the window stays and the next
        // call can still run.
        prompts->answers.push_back(1);
        window->close();
        QVERIFY(prompts->titles.contains(QStringLiteral("Close Sorvanta?")));
        // Rules that are not a list fail validation, which produces the last box.
        QVERIFY(!window->apply_change([](Json& cfg) { cfg["rules"] = "broken"; }));
        QCOMPARE(prompts->titles,
                 (QStringList{QStringLiteral("Sorvanta already running"), QStringLiteral("Could not check router lock"),
                              QStringLiteral("Router lock lost"), QStringLiteral("Close Sorvanta?"),
                              QStringLiteral("Changes not saved")}));
    }

    void scheduleDialog()
    {
        make(true);
        // The dialog is built from the current configuration with the schedule on, then captured
        // and rejected.
        gui::ScheduleDialog dialog(window.get(), window->config());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::qWait(30);
        harness::PageHost::capture(&dialog, QStringLiteral("schedule-dialog"));
        dialog.reject();
    }

    // The Special page's warnings: Special only refused on a rule that is off, and switching
    // off or deleting a rule whose Special-only person nothing else reaches.
    void specialWarnings()
    {
        // Makes one person available but inactive. Inserts a switched-off special rule at index 1,
        // with a round-robin group of two and no special-only members.
        make(false);
        QVERIFY(window->apply_change([](Json& cfg) {
            cfg["people"]["dee"]["availability"] = "available";
            cfg["people"]["dee"]["active"] = false;
            cfg["rules"].insert(cfg["rules"].begin() + 1,
                                Json{{"type", "special"},
                                     {"name", "Large format"},
                                     {"enabled", false},
                                     {"keywords", Json::array({"poster", "banner"})},
                                     {"route_mode", "round_robin"},
                                     {"target", ""},
                                     {"target_group", Json::array({"bo", "cy"})},
                                     {"special_only_members", Json::array()}});
        }));
        QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("navSpecial")), Qt::LeftButton);
        QTest::qWait(80);
        auto* view = window->findChild<gui::SpecialView*>();
        QVERIFY(view);
        // Selects the special rule's row and tries to switch one group member to special-only. The
        // first expected title below shows this is refused while the rule is off.
        view->select_row(1);
        QTest::qWait(80);
        for (auto* row : view->member_rows()) {
            if (row->value().person_id == "bo") {
                row->special_only_switch()->toggle();
            }
        }
        // After the refusal, with the member rows in view: nothing was switched on.
        QTest::qWait(80);
        // The view sits three parents below the page's scroll area; the qobject_cast checks that
        // this chain holds.
        auto* area = qobject_cast<QScrollArea*>(view->parentWidget()->parentWidget()->parentWidget());
        QVERIFY(area);
        // Scrolls until the last member row is shown with a 40-pixel margin, so the capture
        // includes the refused switch.
        area->ensureWidgetVisible(view->member_rows().last(), 0, 40);
        QTest::qWait(80);
        harness::PageHost::capture(window.get(), QStringLiteral("window-special-rule-off"));
        area->verticalScrollBar()->setValue(0);
        view->select_row(0);
        QTest::qWait(80);
        // One scripted answer of 1 for each of the two boxes that the rule's switch and the delete
        // button raise, in the order asserted below.
        prompts->answers = {1, 1};
        view->enabled_switch()->toggle();
        view->delete_button()->click();
        QCOMPARE(prompts->titles, (QStringList{QStringLiteral("Switch the rule on first"),
                                               QStringLiteral("Switch rule off"), QStringLiteral("Delete rule")}));
        QTest::qWait(80);
        harness::PageHost::capture(window.get(), QStringLiteral("window-special-kept-on"));
    }

    // A filter stored with keywords only, as opened and after its last phrase is removed.
    void filterKeywordsOnly()
    {
        make(false);
        QVERIFY(window->apply_change([](Json& cfg) {
            cfg["rules"].push_back(Json{{"type", "filter"},
                                        {"name", "Remittances"},
                                        {"enabled", true},
                                        {"keywords", Json::array({"remittance advice", "payment run"})},
                                        {"prefix", "[REMIT] "},
                                        {"forward_to", Json::array()}});
        }));
        QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("navFilter")), Qt::LeftButton);
        QTest::qWait(80);
        auto* list = window->findChild<QListWidget*>(QStringLiteral("filterRuleList"));
        QVERIFY(list);
        // Selects row 1, the rule appended above, which has keywords and a prefix but no
        // forward_to addresses.
        list->setCurrentRow(1);
        QTest::qWait(80);
        harness::PageHost::capture(window.get(), QStringLiteral("window-filter-keywords-only"));
        // Each pass clicks the first chip's remove button. After both phrases are gone, the stored
        // rule has no keywords key at all, not an empty list.
        for (int n = 0; n < 2; ++n) {
            auto* phrases = window->findChild<gui::ChipEditor*>(QStringLiteral("filterPhrases"));
            QVERIFY(phrases && !phrases->chips().isEmpty());
            phrases->chips().first()->remove_button()->click();
            QTest::qWait(80);
        }
        QVERIFY(!host->stored()["rules"].back().contains("keywords"));
        harness::PageHost::capture(window.get(), QStringLiteral("window-filter-emptied"));
    }

    // A sender too long for the activity column ends in an ellipsis.
    void activityLongSender()
    {
        make(false);
        {
            // The log is opened for appending, so the long-sender entry joins the sample log
            // copied in by make.
            std::ofstream log(core::activity_log_path(), std::ios::app);
            log << Json{{"ts", 1797413400},
                        {"message_id", "AAMk-preview-long"},
                        {"display_sender",
                         "accounts.payable.notifications@very-long-subsidiary-name.northwind-holdings.example"},
                        {"subject", "[🔵 Bo Lindqvist] Remittance advice for invoices 4471 to 4519"},
                        {"matched_rule", "RR"},
                        {"assignee", "bo"}}
                       .dump()
                << "\n";
        }
        window->activity_panel()->refresh_now();
        gui::ClickableActivityRow* long_row = nullptr;
        // Polls because the rows may appear after refresh_now returns; the last row carrying the
        // message id is kept.
        QTRY_VERIFY([&]() {
            for (auto* row : window->activity_panel()->findChildren<gui::ClickableActivityRow*>()) {
                if (row->entry().value("message_id", "") == "AAMk-preview-long") {
                    long_row = row;
                }
            }
            return long_row != nullptr;
        }());
        QTest::qWait(80);
        // The shown text ends in an ellipsis while the label holds the full sender; on failure,
        // the shown text is printed.
        QVERIFY2(long_row->sender_label()->shown_text().endsWith(QStringLiteral("…")),
                 qPrintable(long_row->sender_label()->shown_text()));
        harness::PageHost::capture(window->activity_panel(), QStringLiteral("activity-long-sender"));
        harness::PageHost::capture(window.get(), QStringLiteral("window-activity-long-sender"));
    }

    // The whole window with each page of the sidebar.
    void pages()
    {
        make(false);
        // Each page is reached through its nav button, whose object name is "nav" plus the page
        // name.
        for (const char* name : {"People", "Filter", "Sticky", "Special", "Options", "Account"}) {
            auto* button = window->findChild<QPushButton*>(QStringLiteral("nav") + QLatin1String(name));
            QVERIFY(button);
            QTest::mouseClick(button, Qt::LeftButton);
            // The Account page gets 1800 ms, since it checks for updates against an address where
            // nothing listens; the other pages get 80 ms.
            QTest::qWait(name == std::string("Account") ? 1800 : 80);
            harness::PageHost::capture(window.get(), QStringLiteral("window-") + QString::fromLatin1(name).toLower());
        }
        // At the smallest size the window allows, the header still shows every switch whole.
        window->resize(window->minimumSize());
        QTest::qWait(80);
        auto* header_surface = header();
        for (QWidget* child : header_surface->findChildren<QWidget*>()) {
            // Only visible widgets without a layout of their own are checked. Each must be at
            // least as wide as its minimum size hint, and the failure message gives the class,
            // accessible name, width and hint.
            if (child->isVisible() && child->layout() == nullptr) {
                const QString what = QStringLiteral("%1 %2: %3 < %4")
                                         .arg(QString::fromLatin1(child->metaObject()->className()),
                                              child->accessibleName())
                                         .arg(child->width())
                                         .arg(child->minimumSizeHint().width());
                QVERIFY2(child->width() >= child->minimumSizeHint().width(), qPrintable(what));
            }
        }
        harness::PageHost::capture(window.get(), QStringLiteral("window-smallest"));
    }
};

QTEST_MAIN(MainWindowScreenshotTest)
#include "MainWindowScreenshotTest.moc"
