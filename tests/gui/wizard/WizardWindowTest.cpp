// The setup wizard driven against the mailbox sandbox over TLS, with recorded message boxes,
// browser and launcher, on a data directory that does not exist yet.

#include "SleepingThread.h"
#include "TestPaths.h"
#include "ViewHarness.h"

#include "core/ConfigStore.h"
#include "core/DataDir.h"
#include "engine/graph/SignIn.h"
#include "engine/graph/TokenCache.h"
#include "gui/widgets/ToggleSwitch.h"
#include "gui/wizard/AzureSetupPage.h"
#include "gui/wizard/FinishPage.h"
#include "gui/wizard/InboxSelectionPage.h"
#include "gui/wizard/MicrosoftLoginPage.h"
#include "gui/wizard/RoutingModePage.h"
#include "gui/wizard/TeamSetupPage.h"
#include "gui/wizard/WizardWindow.h"
#include "support/SandboxProcess.h"
#include "support/TempDir.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <memory>
#include <optional>

namespace {

namespace fs = std::filesystem;
using core::Json;

// Fixed app registration IDs typed into the Azure page in every walk. finish_good_mailbox puts
// CLIENT_ID in place of the fixture's CLIENT placeholder before comparing configs.
constexpr const char* CLIENT_ID = "11111111-2222-3333-4444-555555555555";
constexpr const char* TENANT_ID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
// Upper bound for one sign-in to finish. init sets the device code polling interval low, so an
// approval is noticed quickly.
constexpr int SIGN_IN_TIMEOUT_MS = 15000;

// Stands in for the system browser. Every URL asked for is kept, and with fail set, open_url
// reports failure, so the wizard has to show the address itself.
class RecordingBrowser final : public gui::BrowserOpener
{
public:
    QList<QUrl> opened;
    bool fail = false; // as when no browser can be found
    bool open_url(const QUrl& url) override
    {
        opened.append(url);
        return !fail;
    }
};

// Counts requests to start the main app and answers with error as it stands. No test here sets
// error, so each launch reports an empty string.
class RecordingLauncher final : public gui::Launcher
{
public:
    int launches = 0;
    QString error;
    QString launch_main_ui() override
    {
        ++launches;
        return error;
    }
};

// Event filter that calls on_paint for every Paint event of the watched object; it is used to time
// the first painted page.
class PaintWatch final : public QObject
{
public:
    explicit PaintWatch(std::function<void()> on_paint)
        : on_paint_(std::move(on_paint))
    {
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            on_paint_();
        }
        // Returns the base result, which does not consume the event, so the page still paints.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> on_paint_;
};

// The calling thread's time on a processor and waiting in the run queue (Linux; zero elsewhere).
struct ThreadTimes
{
    long long ran_ns = 0;
    long long queued_ns = 0;
    // The first two space-separated fields of the schedstat file are the thread's run time and
    // queue time in nanoseconds. If the file cannot be opened or has fewer than two fields, both
    // stay zero, and a field that is not a number also reads as zero.
    static ThreadTimes now()
    {
        ThreadTimes t;
        QFile file(QStringLiteral("/proc/thread-self/schedstat"));
        if (file.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> fields = file.readAll().split(' ');
            if (fields.size() >= 2) {
                t.ran_ns = fields[0].toLongLong();
                t.queued_ns = fields[1].toLongLong();
            }
        }
        return t;
    }
};

// Page indices in wizard order, from Welcome at 0 to Finish at 6, matching "Step 1 of 7" to "Step
// 7 of 7". They are used with WizardWindow::page and current_index.
enum Page { Welcome, Azure, Login, Inbox, Team, Routing, Finish };

} // namespace

class WizardWindowTest : public QObject
{
    Q_OBJECT

private:
    // Started once in initTestCase and reset before each test, so every test sees an empty
    // sandbox.
    std::unique_ptr<support::SandboxProcess> sandbox_;
    std::unique_ptr<support::TempDir> dir_;
    // Environment overrides for the data directory and the sandbox client settings. They are
    // rebuilt in init and cleared in cleanup before the temp directory goes.
    std::vector<std::unique_ptr<support::ScopedEnv>> env_;
    std::shared_ptr<harness::RecordingPrompts> prompts_;
    std::shared_ptr<RecordingBrowser> browser_;
    std::shared_ptr<RecordingLauncher> launcher_;
    std::unique_ptr<gui::WizardWindow> window_;

    // Lies below the temp directory and is not created by the test, so a test can check that
    // nothing was written.
    fs::path data_dir() const { return dir_->path() / "data"; }

    // Builds and shows the window on first use, so a test can change sandbox settings and prompt
    // answers before the wizard exists.
    gui::WizardWindow& wizard()
    {
        if (!window_) {
            window_ = std::make_unique<gui::WizardWindow>(gui::WizardServices{prompts_, browser_, launcher_});
            window_->show();
        }
        return *window_;
    }
    // Casts the page at index to P. The result is null if that page is of another type.
    template <class P>
    P* page(Page index)
    {
        return qobject_cast<P*>(wizard().page(index));
    }
    QStringList titles() const { return prompts_->titles(); }
    // Empty when no box has been shown yet.
    QString last_text() const { return prompts_->shown.isEmpty() ? QString() : prompts_->shown.last().text; }

    // Approves the newest device code as soon as the "Finish sign-in" box shows (for user). With
    // approve_in_background_ the approval is sent from a thread of its own, so that a measure of the
    // window's event loop does not count the test's own request.
    bool approve_in_background_ = false;
    std::future<void> approval_;
    void approve_on_finish_box(const std::string& user = "")
    {
        prompts_->on_show = [this, user](const harness::RecordingPrompts::Shown& s) {
            if (s.title != QStringLiteral("Finish sign-in")) {
                return;
            }
            if (approve_in_background_) {
                // The future is kept in approval_. A std::async future destroyed at the end of the
                // statement would block until the request returned, which would put the wait back
                // on the thread that showed the box.
                approval_ = std::async(std::launch::async, [this, user] { sandbox_->approve_device_code("", user); });
            } else {
                // Otherwise the approval request is made inside the prompt hook, on the thread
                // that showed the box.
                sandbox_->approve_device_code("", user);
            }
        };
    }

    // Types straight into the Azure fields; validation runs only when the wizard moves on.
    void fill_azure(const QString& client = CLIENT_ID, const QString& tenant = TENANT_ID)
    {
        auto* azure = page<gui::AzureSetupPage>(Azure);
        azure->client_id_edit()->setText(client);
        azure->tenant_id_edit()->setText(tenant);
    }

    // From the welcome page to the sign-in page, with the app registration filled in.
    gui::MicrosoftLoginPage* open_login_page()
    {
        wizard().go_next();
        fill_azure();
        wizard().go_next();
        return page<gui::MicrosoftLoginPage>(Login);
    }

    // From the welcome page to a finished sign-in on page 3.
    void sign_in(const std::string& user = "")
    {
        // Starting from the welcome page walks to sign-in first; starting anywhere else, the
        // wizard must already be on the sign-in page.
        if (wizard().current_index() == Welcome) {
            open_login_page();
        }
        QCOMPARE(wizard().current_index(), int(Login));
        approve_on_finish_box(user);
        auto* login = page<gui::MicrosoftLoginPage>(Login);
        login->on_sign_in();
        // Waits for the whole device-code exchange, including the approval the hook sends.
        QTRY_VERIFY_WITH_TIMEOUT(!login->is_busy(), SIGN_IN_TIMEOUT_MS);
        // The hook is removed so it does not answer later boxes.
        prompts_->on_show = nullptr;
    }

    // Signs in, types the shared inbox by hand rather than picking a card, and adds one active and
    // one inactive member. It then sets the routing page's move toggle from move and stops on the
    // summary page.
    void walk_to_finish(bool move = true)
    {
        sign_in();
        QCOMPARE(page<gui::MicrosoftLoginPage>(Login)->status_pill()->text(), QStringLiteral("Connected"));
        wizard().go_next();
        auto* inbox = page<gui::InboxSelectionPage>(Inbox);
        // The inbox page loads mailboxes from the sandbox and stays busy until they arrive.
        QTRY_VERIFY_WITH_TIMEOUT(!inbox->is_busy(), 10000);
        inbox->manual_edit()->setText(QStringLiteral("support@sandbox.test"));
        wizard().go_next();
        auto* team = page<gui::TeamSetupPage>(Team);
        for (const auto& [name, email, active] : {std::tuple{"Ana Lima", "ana@sandbox.test", true},
                                                  std::tuple{"Ben Okafor", "ben@sandbox.test", false}}) {
            team->name_edit()->setText(QString::fromUtf8(name));
            team->email_edit()->setText(QString::fromUtf8(email));
            team->active_toggle()->setChecked(active);
            QVERIFY(team->on_add_member());
        }
        wizard().go_next();
        page<gui::RoutingModePage>(Routing)->move_toggle()->setChecked(move);
        wizard().go_next();
        QCOMPARE(wizard().current_index(), int(Finish));
    }

    // Finish runs the setup requests in the background, and the wait allows for slow sandbox
    // replies.
    void press_finish()
    {
        wizard().finish();
        QTRY_VERIFY_WITH_TIMEOUT(!wizard().current_page()->is_busy(), 15000);
    }

    // Counts POST requests in the sandbox log whose path contains path_part; GETs to the same path
    // are not counted.
    int sends_to(const std::string& path_part) const
    {
        int n = 0;
        for (const auto& r : sandbox_->requests()) {
            if (r.value("method", "") == "POST" && r.value("path", "").find(path_part) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }

    // Counts folders in the shared mailbox whose path is exactly inbox/Allocated, so a duplicate
    // created by a second setup would show as 2.
    int allocated_folders() const
    {
        int n = 0;
        const Json mailbox = sandbox_->mailbox("support@sandbox.test");
        for (const auto& folder : mailbox["folders"]) {
            n += folder.value("path", "") == "inbox/Allocated" ? 1 : 0;
        }
        return n;
    }

private slots:
    // One sandbox over TLS serves every test in the class, and init resets it before each one.
    void initTestCase()
    {
        support::SandboxOptions options;
        options.tls = true;
        sandbox_ = std::make_unique<support::SandboxProcess>(options);
    }

    // Each test gets a clean sandbox, a device code polling interval of 1, a fresh temp data
    // directory named through SORVANTA_DATA_DIR, the sandbox's client environment and new
    // recorders. default_answer 0 picks the first button of every box.
    void init()
    {
        approve_in_background_ = false;
        sandbox_->reset();
        sandbox_->settings({{"device_code_interval", 1}});
        dir_ = std::make_unique<support::TempDir>();
        env_.clear();
        env_.push_back(std::make_unique<support::ScopedEnv>("SORVANTA_DATA_DIR", data_dir().string()));
        for (const auto& [name, value] : sandbox_->client_environment()) {
            env_.push_back(std::make_unique<support::ScopedEnv>(name, value));
        }
        prompts_ = std::make_shared<harness::RecordingPrompts>();
        prompts_->default_answer = 0;
        browser_ = std::make_shared<RecordingBrowser>();
        launcher_ = std::make_shared<RecordingLauncher>();
    }

    // Order matters. A background approval must finish before the window goes, and the window is
    // destroyed before its pool tasks are waited on. The environment and temp directory go last,
    // so late work does not find them missing.
    void cleanup()
    {
        if (approval_.valid()) {
            approval_.wait();
        }
        window_.reset();
        QThreadPool::globalInstance()->waitForDone(5000);
        env_.clear();
        dir_.reset();
    }

    // Upper-case IDs and a tenant with surrounding spaces are accepted, and the tenant is stored
    // trimmed. Braces, a blank field and a domain name in place of a tenant ID each give their own
    // warning.
    void azure_page_validation_data()
    {
        QTest::addColumn<QString>("client");
        QTest::addColumn<QString>("tenant");
        QTest::addColumn<QString>("warning");
        QTest::newRow("upper-case") << "ABCDEF12-3456-7890-ABCD-EF1234567890" << " aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee "
                                    << "";
        QTest::newRow("braces") << "{11111111-2222-3333-4444-555555555555}" << TENANT_ID << "Invalid Client ID";
        QTest::newRow("empty field") << CLIENT_ID << "   " << "Azure details required";
        QTest::newRow("bad tenant") << CLIENT_ID << "contoso.onmicrosoft.com" << "Invalid Tenant ID";
    }
    void azure_page_validation()
    {
        QFETCH(QString, client);
        QFETCH(QString, tenant);
        QFETCH(QString, warning);
        wizard().go_next();
        fill_azure(client, tenant);
        wizard().go_next();
        if (warning.isEmpty()) {
            QCOMPARE(wizard().current_index(), int(Login));
            QVERIFY(prompts_->shown.isEmpty());
            QCOMPARE(QString::fromStdString(wizard().data().azure_tenant_id), QString::fromLatin1(TENANT_ID));
        } else {
            QCOMPARE(wizard().current_index(), int(Azure));
            QCOMPARE(titles(), QStringList{warning});
        }
        // Validation never creates the data directory, whether it passes or fails.
        QVERIFY(!fs::exists(data_dir()));
    }

    // The timer starts before construction, so the figure covers building the window as well as
    // showing it. Only the first paint is kept.
    void first_page_is_painted()
    {
        QElapsedTimer clock;
        clock.start();
        window_ = std::make_unique<gui::WizardWindow>(gui::WizardServices{prompts_, browser_, launcher_});
        qint64 painted = -1;
        PaintWatch watch([&] {
            if (painted < 0) {
                painted = clock.elapsed();
            }
        });
        // Installed before show so the first paint is not missed.
        window_->page(Welcome)->installEventFilter(&watch);
        window_->show();
        QTRY_VERIFY(painted >= 0);
        qInfo("from construction to the first painted page: %lld ms", painted);
        QCOMPARE(window_->windowTitle(), QStringLiteral("Sorvanta Setup"));
        QCOMPARE(window_->size(), QSize(920, 640));
    }

    void navigation_and_enter_key()
    {
        // On the first page, Back is disabled and Finish is hidden.
        QCOMPARE(wizard().step_label()->text(), QStringLiteral("Step 1 of 7"));
        QVERIFY(!wizard().back_button()->isEnabled());
        QVERIFY(!wizard().finish_button()->isVisible());
        // Enter on the window acts as Next.
        QTest::keyClick(&wizard(), Qt::Key_Return);
        QCOMPARE(wizard().current_index(), int(Azure));
        QCOMPARE(wizard().step_label()->text(), QStringLiteral("Step 2 of 7"));
        fill_azure();
        page<gui::AzureSetupPage>(Azure)->client_id_edit()->setFocus();
        QTest::keyClick(page<gui::AzureSetupPage>(Azure)->client_id_edit(), Qt::Key_Return);
        QCOMPARE(wizard().current_index(), int(Login));
        // Arriving on the sign-in page puts the keyboard on its sign-in button.
        QCOMPARE(wizard().focusWidget(), static_cast<QWidget*>(page<gui::MicrosoftLoginPage>(Login)->sign_in_button()));
        // Without a sign-in, Enter stays with the warning.
        wizard().focusWidget()->clearFocus();
        // With no focused widget, Enter still reaches the page, which refuses to move on without a
        // sign-in.
        QTest::keyClick(&wizard(), Qt::Key_Enter);
        QCOMPARE(titles(), QStringList{QStringLiteral("Sign in required")});
    }

    // Cancelling the code box leaves the page as it was, with no browser opened and no account
    // shown.
    void code_box_cancel()
    {
        // Index 1 is the code box's second button, "Cancel".
        prompts_->default_answer = 1; // "Cancel"
        auto* login = open_login_page();
        login->on_sign_in();
        QTRY_VERIFY_WITH_TIMEOUT(!login->is_busy(), 10000);
        QCOMPARE(titles(), QStringList{QStringLiteral("Sign in to Microsoft")});
        const auto& box = prompts_->shown.first();
        QCOMPARE(box.buttons, (QStringList{QStringLiteral("Open sign-in page"), QStringLiteral("Cancel")}));
        QVERIFY(box.text.startsWith(QStringLiteral("Sorvanta needs you to sign in with Microsoft.\n\nCode: ")));
        QVERIFY(browser_->opened.isEmpty());
        QCOMPARE(login->status_pill()->text(), QStringLiteral("Not signed in yet"));
        QCOMPARE(login->account_label()->text(), QStringLiteral("No account connected"));
    }

    // A full sign-in shows the code box and then the Finish box. It opens the sandbox's device
    // login page once and leaves the account's address on the page.
    void sign_in_connected()
    {
        sign_in();
        auto* login = page<gui::MicrosoftLoginPage>(Login);
        QCOMPARE(titles(), (QStringList{QStringLiteral("Sign in to Microsoft"), QStringLiteral("Finish sign-in")}));
        QCOMPARE(login->status_pill()->text(), QStringLiteral("Connected"));
        QCOMPARE(login->account_label()->text(), QStringLiteral("alex@sandbox.test"));
        QCOMPARE(browser_->opened.size(), 1);
        QCOMPARE(browser_->opened.first().toString(), QString::fromStdString(sandbox_->login_url() + "/devicelogin"));
        struct stat st {};
        // The token cache file must exist and be readable and writable by its owner only.
        QCOMPARE(::stat(core::token_cache_path().c_str(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        // Going back and forth keeps the display.
        wizard().go_next();
        // Going to the next page and back does not reset the sign-in display.
        wizard().go_back();
        QCOMPARE(login->status_pill()->text(), QStringLiteral("Connected"));
    }

    void login_failed_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("expected");
        // Each row names how the device code ends and a code that the failure text must contain.
        QTest::newRow("declined") << "decline" << "AADSTS70000";
        QTest::newRow("expired") << "expire" << "AADSTS70020";
        QTest::newRow("another client id") << "client" << "AADSTS700016";
    }
    void login_failed()
    {
        QFETCH(QString, how);
        QFETCH(QString, expected);
        // The sandbox is told to accept another client ID, so the wizard's CLIENT_ID is refused.
        if (how == QStringLiteral("client")) {
            sandbox_->settings({{"client_id", "99999999-9999-9999-9999-999999999999"}});
        }
        // The hook acts only when the Finish box appears. For the client row it does nothing, and
        // the refusal comes from the sandbox.
        prompts_->on_show = [this, how](const harness::RecordingPrompts::Shown& s) {
            if (s.title != QStringLiteral("Finish sign-in")) {
                return;
            }
            if (how == QStringLiteral("decline")) {
                sandbox_->decline_device_code();
            } else if (how == QStringLiteral("expire")) {
                sandbox_->expire_device_code();
            }
        };
        auto* login = open_login_page();
        login->on_sign_in();
        QTRY_VERIFY_WITH_TIMEOUT(titles().contains(QStringLiteral("Login failed")), SIGN_IN_TIMEOUT_MS);
        QVERIFY2(last_text().contains(expected), qPrintable(last_text()));
        QCOMPARE(login->status_pill()->text(), QStringLiteral("Not signed in yet"));
        // Polled because the button comes back only after the failure box.
        QTRY_VERIFY(login->sign_in_button()->isEnabled());
    }

    // The sign-in itself succeeds but the user lookup is answered with 401, so the page shows an
    // error box and stays not signed in.
    void user_info_fails()
    {
        sandbox_->inject_failure({{"path_contains", "/v1.0/me"}, {"status", 401}});
        sign_in();
        QCOMPARE(titles().last(), QStringLiteral("Error"));
        QCOMPARE(last_text(), QStringLiteral("Failed to fetch signed-in user info."));
        QCOMPARE(page<gui::MicrosoftLoginPage>(Login)->status_pill()->text(), QStringLiteral("Not signed in yet"));
    }

    // A second sign-in as another mailbox replaces the first account in the token cache. The
    // engine's token lookup later uses that account without asking for a device code.
    void second_sign_in_replaces_the_account()
    {
        sandbox_->add_mailbox({{"address", "bea@sandbox.test"}, {"display_name", "Bea Silva"}});
        sign_in();
        sign_in("bea@sandbox.test");
        QCOMPARE(page<gui::MicrosoftLoginPage>(Login)->account_label()->text(), QStringLiteral("bea@sandbox.test"));
        auto cache = graph::TokenCache::load(core::token_cache_path());
        QVERIFY(cache);
        QCOMPARE(cache->accounts().size(), std::size_t(1));
        // The engine's token is Bea's, taken silently.
        core::WizardData data = wizard().data();
        data.shared_inbox = "support@sandbox.test";
        data.team_members = {{"Ana", "ana@sandbox.test", true, std::nullopt}};
        // A config is written so get_access_token can run as the engine would. The third path is
        // the temporary file used for the atomic write.
        core::write_config_atomically(core::build_config(data), core::config_path(), data_dir() / "b.json");
        const std::size_t codes = sandbox_->device_codes().size();
        auto token = graph::get_access_token();
        QVERIFY2(token, token ? "" : token.error().message.c_str());
        // No new device code means the token came from the cache.
        QCOMPARE(sandbox_->device_codes().size(), codes);
        const auto me = sandbox_->graph("GET", "/v1.0/me", *token).json();
        QCOMPARE(QString::fromStdString(me.value("mail", "")), QStringLiteral("bea@sandbox.test"));
    }

    // scripts/wizard-stall.sh runs this case and reports its figures.
    void slow_service_never_freezes_the_window()
    {
        // Every sandbox reply is delayed by 3000 ms, so any request the GUI thread waits on would
        // show as a long gap.
        sandbox_->inject_failure({{"delay_ms", 3000}, {"count", 1000}});
        // The walk starts on a shown, painted window (building it is the start-up, measured by
        // first_page_is_painted), and the sandbox's approval is not sent from the GUI thread.
        QVERIFY(QTest::qWaitForWindowExposed(&wizard()));
        // A short pause before measuring lets the window finish its first events.
        QTest::qWait(50);
        approve_in_background_ = true;
        qint64 longest = 0;
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        // How a gap was spent by the GUI thread: running, or ready but waiting for a processor
        // (another program's load); the rest it slept or waited on a lock or the disk.
        ThreadTimes times_before = ThreadTimes::now();
        ThreadTimes worst_times;
        // The machine's own floor: what a thread that only sleeps costs meanwhile.
        harness::SleepingThread floor;
        // A 10 ms timer whose gaps between fires measure how long the event loop was held. Gaps
        // over 50 ms are logged with the thread's run and queue time.
        QTimer tick;
        tick.setInterval(10);
        connect(&tick, &QTimer::timeout, this, [&] {
            const qint64 now = clock.elapsed();
            const ThreadTimes times = ThreadTimes::now();
            const qint64 gap = now - last;
            if (gap > 50) {
                qInfo("event-loop gap %lld ms, %lld ms into the walk: ran %lld ms, waited for a processor %lld ms", gap,
                      now, (times.ran_ns - times_before.ran_ns) / 1000000,
                      (times.queued_ns - times_before.queued_ns) / 1000000);
            }
            if (gap > longest) {
                // The breakdown is taken before longest is updated, so it belongs to the longest
                // gap so far.
                worst_times = {times.ran_ns - times_before.ran_ns, times.queued_ns - times_before.queued_ns};
            }
            longest = std::max(longest, gap);
            last = now;
            // Updated on every tick so that each delta covers one gap only.
            times_before = times;
        });
        tick.start();
        walk_to_finish(false);
        press_finish();
        tick.stop();
        // The sleeping thread's figure is logged beside the worst gap for comparison.
        const qint64 floor_ms = floor.stop();
        if (approval_.valid()) {
            approval_.wait();
        }
        qInfo("longest gap: ran %lld ms, waited for a processor %lld ms; a thread that only sleeps: %lld ms",
              worst_times.ran_ns / 1000000, worst_times.queued_ns / 1000000, floor_ms);
        // Finish must still reach the launcher despite the delays.
        QCOMPARE(launcher_->launches, 1);
        qInfo("longest event-loop stall with every request delayed 3 s: %lld ms (walk %lld ms)", longest,
              clock.elapsed());
        // 2000 ms is below the 3000 ms delay, so a single request waited on in the event loop
        // fails the test.
        QVERIFY2(longest < 2000, qPrintable(QStringLiteral("stall %1 ms").arg(longest)));
    }

    // With every reply delayed, Cancel and closing the window must not wait for the requests under
    // way.
    void cancel_and_close_act_at_once()
    {
        sandbox_->inject_failure({{"delay_ms", 3000}, {"count", 1000}});
        auto* login = open_login_page();
        login->on_sign_in();
        QVERIFY(login->is_busy());
        QVERIFY(!login->sign_in_button()->isEnabled());
        QVERIFY(!wizard().next_button()->isEnabled());
        login->on_sign_in(); // a second run does not start
        // Cancel ends the wait at once, re-enables the button and shows nothing.
        QTest::mouseClick(login->busy_cancel_button(), Qt::LeftButton);
        QVERIFY(!login->is_busy());
        QVERIFY(login->sign_in_button()->isEnabled());
        QVERIFY(prompts_->shown.isEmpty());

        login->on_sign_in();
        QVERIFY(login->is_busy());
        // Closing hides the window immediately, with a sign-in still under way.
        wizard().close();
        QVERIFY(!wizard().isVisible());
        QElapsedTimer ended;
        ended.start();
        // The pool must empty within 2500 ms, which is less than the 3000 ms delay, so waiting out
        // one delayed reply would not fit.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(2500));
        qInfo("requests under way ended %lld ms after the window closed", ended.elapsed());
        QTest::qWait(50);
        QVERIFY(prompts_->shown.isEmpty()); // a late answer is dropped
    }

    // While a sign-in waits, the keyboard sits on the busy line (its "Cancel"); when the wait
    // ends, cancelled or connected, it comes back to the page's button instead of a hidden one.
    void keyboard_returns_to_the_page_when_a_sign_in_ends()
    {
        // Only one reply is delayed, so the first sign-in waits and the later one completes
        // normally.
        sandbox_->inject_failure({{"delay_ms", 3000}, {"count", 1}});
        auto* login = open_login_page();
        QWidget* sign_in_button = login->sign_in_button();
        QCOMPARE(wizard().focusWidget(), sign_in_button);
        QTest::keyClick(sign_in_button, Qt::Key_Space);
        QVERIFY(login->is_busy());
        QWidget* waiting = wizard().focusWidget();
        // Focus must sit on a visible, enabled widget inside the page, not on the now disabled
        // sign-in button.
        QVERIFY(waiting && login->isAncestorOf(waiting) && waiting->isVisible() && waiting->isEnabled());
        login->busy_cancel_button()->setFocus();
        QTest::keyClick(login->busy_cancel_button(), Qt::Key_Space);
        QVERIFY(!login->is_busy());
        QCOMPARE(wizard().focusWidget(), sign_in_button);

        // sign_in continues from the sign-in page, since the wizard is no longer on Welcome.
        sign_in_button->setFocus();
        sign_in();
        QCOMPARE(login->status_pill()->text(), QStringLiteral("Connected"));
        QCOMPARE(wizard().focusWidget(), sign_in_button);
    }

    void inbox_page()
    {
        sign_in();
        wizard().go_next();
        auto* inbox = page<gui::InboxSelectionPage>(Inbox);
        // Next stays disabled while the mailbox list loads.
        QVERIFY(!wizard().next_button()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!inbox->is_busy(), 10000);
        QVERIFY(wizard().next_button()->isEnabled());
        // A single card, the signed-in account's, is offered and preselected.
        QCOMPARE(inbox->cards().size(), std::size_t(1));
        QCOMPARE(inbox->selected_email(), QStringLiteral("alex@sandbox.test"));
        QVERIFY(inbox->manual_edit()->text().isEmpty());

        // Typing clears the card; keyboard selection brings it back and empties the field.
        QTest::keyClicks(inbox->manual_edit(), QStringLiteral("x"));
        // Typing into the field deselects the card.
        QVERIFY(inbox->selected_email().isEmpty());
        inbox->cards().front()->setFocus();
        QTest::keyClick(inbox->cards().front(), Qt::Key_Space);
        QCOMPARE(inbox->selected_email(), QStringLiteral("alex@sandbox.test"));
        QVERIFY(inbox->manual_edit()->text().isEmpty());
        QTest::keyClick(inbox->cards().front(), Qt::Key_Return); // selected: Enter moves on
        QCOMPARE(wizard().current_index(), int(Team));
        QCOMPARE(QString::fromStdString(wizard().data().shared_inbox), QStringLiteral("alex@sandbox.test"));

        // A stored inbox without a card goes to the line edit.
        wizard().data().shared_inbox = "support@sandbox.test";
        // Going back reloads the page, and a stored inbox that matches no card is put in the field
        // instead.
        wizard().go_back();
        QTRY_VERIFY_WITH_TIMEOUT(!inbox->is_busy(), 10000);
        QVERIFY(inbox->selected_email().isEmpty());
        QCOMPARE(inbox->manual_edit()->text(), QStringLiteral("support@sandbox.test"));
        inbox->manual_edit()->setText(QStringLiteral("not an address"));
        // An address that does not parse stops Next with a warning.
        wizard().go_next();
        QCOMPARE(titles().last(), QStringLiteral("Invalid inbox"));
    }

    void browser_that_does_not_open()
    {
        // Without a browser, the wizard shows a box with the address before the Finish box, and
        // the sign-in still completes.
        browser_->fail = true;
        sign_in();
        QCOMPARE(titles(), (QStringList{QStringLiteral("Sign in to Microsoft"), QStringLiteral("Browser not opened"),
                                        QStringLiteral("Finish sign-in")}));
        const QString address = browser_->opened.value(0).toString();
        QVERIFY(address.endsWith(QStringLiteral("/devicelogin")));
        // The second box shows the same address the browser was asked to open.
        QVERIFY2(prompts_->shown[1].text.contains(address), qPrintable(prompts_->shown[1].text));
        QCOMPARE(page<gui::MicrosoftLoginPage>(Login)->status_pill()->text(), QStringLiteral("Connected"));
    }

    void keyboard_starts_at_the_top_of_each_page()
    {
        // The Azure page's first focus is the button of its first step, two parents below the
        // page, not an input field further down.
        wizard().go_next();
        // The long Azure page starts on its first step, not on a field scrolled out of sight.
        auto* button = qobject_cast<QPushButton*>(wizard().focusWidget());
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("Open Microsoft Entra"));
        QCOMPARE(button->parentWidget()->parentWidget(), static_cast<QWidget*>(page<gui::AzureSetupPage>(Azure)));
    }

    // Space turns the default-on active switch off. Enter on the switch then adds the typed person
    // as inactive and clears the fields.
    void enter_on_the_active_switch_adds_the_typed_person()
    {
        auto* team = page<gui::TeamSetupPage>(Team);
        team->name_edit()->setText(QStringLiteral("Ana Lima"));
        team->email_edit()->setText(QStringLiteral("ana@x.io"));
        QTest::keyClick(team->active_toggle(), Qt::Key_Space);
        QTest::keyClick(team->active_toggle(), Qt::Key_Return);
        const auto& members = wizard().data().team_members;
        QCOMPARE(members.size(), std::size_t(1));
        QVERIFY(!members[0].active);
        QVERIFY(team->name_edit()->text().isEmpty());
        // With nothing typed Enter on the switch is the page's Enter again: no one is added.
        QTest::keyClick(team->active_toggle(), Qt::Key_Return);
        QCOMPARE(members.size(), std::size_t(1));
        QVERIFY(prompts_->shown.isEmpty());
    }

    // Invalid entries are refused with their warning and add nobody. Initials take the first
    // letters of the first two words, or "?" for a blank name.
    void team_page()
    {
        auto* team = page<gui::TeamSetupPage>(Team);
        struct Entry
        {
            const char* name;
            const char* email;
            const char* warning;
        };
        // A blank name, an address without a domain and an address with a space each give their
        // own warning.
        for (const Entry& e : {Entry{"  ", "a@b.c", "Name required"}, Entry{"Ana", "ana@", "Invalid email"},
                               Entry{"Ana", "ana @x.io", "Invalid email"}}) {
            team->name_edit()->setText(QString::fromUtf8(e.name));
            team->email_edit()->setText(QString::fromUtf8(e.email));
            QVERIFY(!team->on_add_member());
            QCOMPARE(titles().last(), QString::fromUtf8(e.warning));
        }
        QVERIFY(wizard().data().team_members.empty());
        QCOMPARE(team->initials(QStringLiteral("maria de souza")), QStringLiteral("MD"));
        QCOMPARE(team->initials(QStringLiteral("ana")), QStringLiteral("A"));
        QCOMPARE(team->initials(QStringLiteral("   ")), QStringLiteral("?"));

        for (int i = 0; i < 2; ++i) { // the same address twice is allowed
            team->name_edit()->setText(QStringLiteral(" Ana Lima "));
            team->email_edit()->setText(QStringLiteral("ana@x.io"));
            QTest::keyClick(team->email_edit(), Qt::Key_Return); // Enter in a field adds
        }
        team->name_edit()->setText(QStringLiteral("Ben"));
        team->email_edit()->setText(QStringLiteral("ben@x.io"));
        team->active_toggle()->setChecked(false);
        QVERIFY(team->on_add_member());
        // Adding a member puts the active switch back on and empties the fields.
        QVERIFY(team->active_toggle()->isChecked());
        QVERIFY(team->name_edit()->text().isEmpty());
        const auto& members = wizard().data().team_members;
        QCOMPARE(members.size(), std::size_t(3));
        // Names are stored trimmed.
        QCOMPARE(QString::fromStdString(members[0].name), QStringLiteral("Ana Lima"));
        QVERIFY(!members[2].active);
        // Rows replaced with deleteLater are removed now, so findChildren counts only live rows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const auto pills = team->list_widget()->findChildren<QLabel*>(QStringLiteral("StatusPillSmall"));
        QCOMPARE(pills.size(), 3);
        QCOMPARE(pills[2]->text(), QStringLiteral("Not active yet"));
        QCOMPARE(pills[2]->property("inactive").toBool(), true);

        auto removes = team->list_widget()->findChildren<QPushButton*>(QStringLiteral("DangerButton"));
        // Removing the second row leaves the first row and the inactive one.
        QTest::mouseClick(removes[1], Qt::LeftButton);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(team->list_widget()->findChildren<QFrame*>(QStringLiteral("TeamRow")).size(), 2);
        QCOMPARE(members.size(), std::size_t(2));
        QCOMPARE(QString::fromStdString(members[1].name), QStringLiteral("Ben"));
    }

    // The summary shows the inbox as typed: a "%2" in it is not filled with a count, and
    // markup stays text.
    void finish_summary_shows_the_inbox_as_typed()
    {
        // The inbox holds placeholders and markup; a summary built with QString::arg or shown as
        // rich text would change it.
        wizard().data().shared_inbox = "%2<b>desk</b>%1@example.com";
        core::TeamMember ana;
        ana.name = "Ana";
        ana.email = "ana@example.com";
        core::TeamMember ben = ana;
        ben.name = "Ben";
        ben.active = false;
        wizard().data().team_members = {ana, ben};
        auto* finish = page<gui::FinishPage>(Finish);
        // on_enter builds the summary from the wizard data.
        finish->on_enter();
        QCOMPARE(finish->summary_label()->text(),
                 QString::fromUtf8("You’re all set.\n\nSorvanta will manage %2<b>desk</b>%1@example.com\n\n2 people "
                                   "added (1 active now)\n\nYou can review everything and turn Test mode off in the "
                                   "main app when you're ready to go live."));
        // Plain text, so the markup shows as typed.
        QCOMPARE(finish->summary_label()->textFormat(), Qt::PlainText);
    }

    // A full walk writes a config equal to the fixture and passes the main binary's check-config.
    // It creates the Allocated folder once and sends one mail to the shared inbox.
    void finish_good_mailbox()
    {
        walk_to_finish();
        sandbox_->clear_requests();
        press_finish();
        QCOMPARE(titles().last(), QStringLiteral("Setup complete"));
        QCOMPARE(launcher_->launches, 1);
        QVERIFY(!wizard().isVisible());
        const std::string written = support::read_text(core::config_path());
        std::string fixture = support::read_text(fs::path(SORVANTA_TEST_DATA_DIR) / "wizard" / "config.json");
        // The fixture has a CLIENT placeholder, and its 6 characters are replaced by the client
        // ID.
        const auto at = fixture.find("CLIENT");
        fixture.replace(at, 6, CLIENT_ID);
        QCOMPARE(QString::fromStdString(written), QString::fromStdString(fixture));
        QVERIFY(core::load_config(core::config_path()).is_object());
        QProcess check;
        check.start(QStringLiteral(SORVANTA_BIN), {QStringLiteral("check-config")});
        QVERIFY(check.waitForFinished(20000));
        QCOMPARE(check.exitCode(), 0);
        QCOMPARE(allocated_folders(), 1);
        QCOMPARE(sends_to("/childFolders"), 1);
        QCOMPARE(sends_to("/sendMail"), 1);
        QCOMPARE(sandbox_->messages("support@sandbox.test").size(), std::size_t(1));

        // Another walk over the same mailbox finds the folder and creates none.
        window_.reset();
        prompts_->shown.clear();
        // The first config is removed so the second walk writes a new one instead of meeting an
        // existing one.
        std::filesystem::remove(core::config_path());
        walk_to_finish();
        sandbox_->clear_requests();
        press_finish();
        QCOMPARE(titles().last(), QStringLiteral("Setup complete"));
        QCOMPARE(sends_to("/childFolders"), 0);
        QCOMPARE(allocated_folders(), 1);

        // The engine on the same folder takes its token silently and, in test mode, changes nothing.
        const std::size_t codes = sandbox_->device_codes().size();
        // Adds a message for the engine to find. The engine runs from the main binary with
        // SORVANTA_RUN_ENGINE set.
        sandbox_->add_message({{"subject", "Order 1042 has not arrived"}, {"body", "Hi"}});
        sandbox_->clear_requests();
        QProcess engine;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SORVANTA_RUN_ENGINE"), QStringLiteral("1"));
        env.insert(QStringLiteral("SORVANTA_OK"), QStringLiteral("1"));
        engine.setProcessEnvironment(env);
        engine.start(QStringLiteral(SORVANTA_BIN), {});
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const auto& r : sandbox_->requests()) {
                    if (r.value("path", "").find("/mailFolders/inbox/messages") != std::string::npos) {
                        return true;
                    }
                }
                return false;
            }(),
            15000);
        // A short extra wait lets the engine act on what it fetched before it is stopped.
        QTest::qWait(500);
        engine.terminate();
        QVERIFY(engine.waitForFinished(10000));
        // No new device code means the engine reused the wizard's token.
        QCOMPARE(sandbox_->device_codes().size(), codes);
        // Every Graph request the engine made must be a GET.
        for (const auto& r : sandbox_->requests()) {
            if (r.value("kind", "") == "graph") {
                QCOMPARE(QString::fromStdString(r.value("method", "")), QStringLiteral("GET"));
            }
        }
    }

    // A mailbox the account can read but cannot send as makes setup fail. The config is still
    // written, and a second Finish backs it up once.
    void finish_refused_then_again()
    {
        sandbox_->add_mailbox({{"address", "locked@sandbox.test"}, {"display_name", "Locked"}, {"shared", true},
                               {"send_as", false}});
        walk_to_finish();
        wizard().data().shared_inbox = "locked@sandbox.test";
        press_finish();
        QCOMPARE(titles().last(), QStringLiteral("Setup failed"));
        QVERIFY(last_text().startsWith(QStringLiteral("Sorvanta could not finish setup.\n\nSorvanta can read "
                                                      "locked@sandbox.test, but Microsoft has not allowed")));
        QVERIFY(wizard().isVisible());
        QCOMPARE(launcher_->launches, 0);
        const std::string first = support::read_text(core::config_path());
        // The first failed Finish makes no backup.
        QVERIFY(!fs::exists(data_dir() / "config.wizard.backup.json"));

        press_finish();
        QCOMPARE(titles().last(), QStringLiteral("Setup failed"));
        // The second Finish saves the earlier config as the wizard backup and leaves exactly one
        // matching copy in backups.
        QCOMPARE(support::read_text(data_dir() / "config.wizard.backup.json"), first);
        int copies = 0;
        for (const auto& e : fs::directory_iterator(data_dir() / "backups")) {
            copies += support::read_text(e.path()) == first ? 1 : 0;
        }
        QCOMPARE(copies, 1);
    }

    void finish_failures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expected");
        // expected is text the failure message must contain; when it is empty, only the title is
        // checked.
        QTest::newRow("expired token") << "expire" << "";
        QTest::newRow("sendMail 500") << "500" << "Graph sendMail error: 500 ";
        QTest::newRow("dropped connection") << "drop" << "";
    }
    void finish_failures()
    {
        QFETCH(QString, fault);
        QFETCH(QString, expected);
        walk_to_finish(false);
        if (fault == QStringLiteral("expire")) {
            // The cached token still looks valid to the client: the service's 401 is what tells.
            sandbox_->expire_access_tokens();
        } else if (fault == QStringLiteral("500")) {
            sandbox_->inject_failure({{"path_contains", "/sendMail"}, {"status", 500}});
        } else {
            // The sendMail connections are dropped instead of answered.
            sandbox_->inject_failure({{"path_contains", "/sendMail"}, {"drop", true}, {"count", 3}});
        }
        press_finish();
        // An expired access token is recovered from during Finish, so setup completes.
        if (fault == QStringLiteral("expire")) {
            QCOMPARE(titles().last(), QStringLiteral("Setup complete"));
            return;
        }
        QCOMPARE(titles().last(), QStringLiteral("Setup failed"));
        // These failures are not the Send As refusal, so its advice must not appear.
        QVERIFY2(!last_text().contains(QStringLiteral("Send As")), qPrintable(last_text()));
        if (!expected.isEmpty()) {
            QVERIFY2(last_text().contains(expected), qPrintable(last_text()));
        }
    }

    // With refresh tokens revoked and cached access tokens expired, Finish fails and returns the
    // wizard to the sign-in page. The page shows not signed in, and nothing is launched.
    void finish_after_a_lost_sign_in_returns_to_page_three()
    {
        walk_to_finish(false);
        sandbox_->revoke_refresh_tokens("", true);
        Json cache = core::parse_json(support::read_text(core::token_cache_path())).value.value();
        // Every cached access token is rewritten to expire, so the client has to fall back on the
        // revoked refresh token.
        for (auto& [key, entry] : cache["AccessToken"].items()) {
            entry["expires_on"] = "1";
        }
        support::write_text(core::token_cache_path(), core::dump_utf8(cache));
        press_finish();
        QCOMPARE(titles().last(), QStringLiteral("Setup failed"));
        QCOMPARE(wizard().current_index(), int(Login));
        QCOMPARE(page<gui::MicrosoftLoginPage>(Login)->status_pill()->text(), QStringLiteral("Not signed in yet"));
        QCOMPARE(launcher_->launches, 0);
    }

    // With SORVANTA_SCREENSHOT_DIR set (scripts/screenshots.sh): every page of a walk, the sign-in
    // wait, a selected inbox card, a validation box and "Setup failed". With QT_SCALE_FACTOR=2 the
    // same pictures (capture names them "@2x").
    void screenshots()
    {
        if (qEnvironmentVariableIsEmpty("SORVANTA_SCREENSHOT_DIR")) {
            QSKIP("SORVANTA_SCREENSHOT_DIR is not set");
        }
        // Activates the window so focus frames are drawn, then waits briefly for a repaint before
        // capturing.
        auto shot = [this](const QString& name) {
            // Active (a box shown before may have taken that), the window draws its keyboard focus.
            wizard().activateWindow();
            if (!QTest::qWaitForWindowActive(&wizard())) {
                qInfo("the window did not become active: focus frames are not drawn");
            }
            QTest::qWait(100);
            harness::PageHost::capture(&wizard(), name);
        };
        // Rebuilds a real box from a recorded prompt, with its buttons, or with a single OK when
        // none were recorded.
        auto shot_box = [](const harness::RecordingPrompts::Shown& s, const QString& name) {
            QMessageBox box(s.icon, s.title, s.text);
            for (const QString& b : s.buttons) {
                box.addButton(b, QMessageBox::AcceptRole);
            }
            if (s.buttons.isEmpty()) {
                box.addButton(QMessageBox::Ok);
            }
            box.show();
            QTest::qWait(100);
            harness::PageHost::capture(&box, name);
        };
        wizard().resize(920, 640);
        shot(QStringLiteral("wizard-1-welcome"));
        wizard().go_next();
        // The braces make the Azure page refuse, which gives the validation box captured next.
        fill_azure(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
        shot(QStringLiteral("wizard-2-azure"));
        wizard().go_next();
        shot_box(prompts_->shown.last(), QStringLiteral("wizard-validation-box"));
        fill_azure();
        wizard().go_next();
        shot(QStringLiteral("wizard-3-sign-in"));
        // Cleared so the code box is the first one recorded.
        prompts_->shown.clear();
        auto* login = page<gui::MicrosoftLoginPage>(Login);
        login->on_sign_in();
        // The busy line shows a waiting text once the code box has been answered.
        QTRY_VERIFY_WITH_TIMEOUT(login->busy_label()->text().startsWith(QStringLiteral("Waiting")), 10000);
        shot_box(prompts_->shown.first(), QStringLiteral("wizard-3-code-box"));
        shot(QStringLiteral("wizard-3-sign-in-wait"));
        login->busy_cancel_button()->setFocus(); // where Tab goes from the code line
        shot(QStringLiteral("wizard-3-sign-in-wait-keyboard"));
        sandbox_->approve_device_code();
        QTRY_VERIFY_WITH_TIMEOUT(!login->is_busy(), SIGN_IN_TIMEOUT_MS);
        shot(QStringLiteral("wizard-3-connected"));
        wizard().go_next();
        QTRY_VERIFY_WITH_TIMEOUT(!wizard().current_page()->is_busy(), 10000);
        page<gui::InboxSelectionPage>(Inbox)->cards().front()->setFocus();
        shot(QStringLiteral("wizard-4-inbox-selected"));
        wizard().go_next();
        auto* team = page<gui::TeamSetupPage>(Team);
        // A third name, in lower case and three words long, shows how initials are formed.
        for (const auto& [name, email, active] : {std::tuple{"Ana Lima", "ana@sandbox.test", true},
                                                  std::tuple{"Ben Okafor", "ben@sandbox.test", false},
                                                  std::tuple{"chloe martin dupont", "chloe@sandbox.test", true}}) {
            team->name_edit()->setText(QString::fromUtf8(name));
            team->email_edit()->setText(QString::fromUtf8(email));
            team->active_toggle()->setChecked(active);
            QVERIFY(team->on_add_member());
        }
        shot(QStringLiteral("wizard-5-team"));
        wizard().go_next();
        shot(QStringLiteral("wizard-6-routing"));
        wizard().go_next();
        shot(QStringLiteral("wizard-7-summary"));
        // The locked mailbox, readable but not allowed Send As, gives the "Setup failed" box.
        sandbox_->add_mailbox({{"address", "locked@sandbox.test"}, {"display_name", "Locked"}, {"shared", true},
                               {"send_as", false}});
        wizard().data().shared_inbox = "locked@sandbox.test";
        press_finish();
        shot_box(prompts_->shown.last(), QStringLiteral("wizard-setup-failed"));
    }
};

QTEST_MAIN(WizardWindowTest)
#include "WizardWindowTest.moc"
