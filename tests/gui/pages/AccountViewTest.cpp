// The Account page: its cards, the update check against a loopback feed over TLS, the
// download address handed to the opener, "Last checked", the diagnostics export and its
// boxes, and a page deleted while its request runs.

#include "TestPaths.h"
#include "ViewHarness.h"

#include "core/DataDir.h"
#include "gui/pages/AccountView.h"
#include "sandbox/SelfSignedCertificate.h"
#include "support/TempDir.h"

#include <httplib.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A loopback HTTPS server for /latest.json whose answer the test sets.
class FeedServer
{
public:
    // Generates a self-signed certificate in dir_ and registers the handler. It then binds to a
    // free loopback port, starts listening on its own thread, and spins until the server is
    // running, so url() can be used as soon as construction returns.
    FeedServer()
    {
        std::string error;
        // The certificate and key files live in dir_, which is declared before certificate_ so it
        // is built first and destroyed last.
        certificate_ = sandbox::SelfSignedCertificate::generate(dir_.path(), &error);
        server_ = std::make_unique<httplib::SSLServer>(certificate_->certificate(), certificate_->key());
        // The handler runs on the server's thread, so it copies the current answer under mutex_.
        // This lets answer() on the test thread change it between cases without a torn read.
        server_->Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            int status = 200;
            std::string body;
            int delay = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                status = status_;
                body = body_;
                delay = delay_ms_;
            }
            // Sleeps in 20 ms slices and checks stopping_ between them, so a 6000 ms delay is up
            // to 300 slices but ends after the current slice once the destructor sets stopping_.
            for (int waited = 0; waited < delay && !stopping_; waited += 20) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            res.status = status;
            res.set_content(body, "application/json");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // Busy-waits until the listen loop is running, so the first page's request cannot race the
        // server start.
        while (!server_->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~FeedServer()
    {
        // Set before stop() so a handler still sleeping out its delay leaves its loop within about
        // 20 ms and join() does not wait out the full delay.
        stopping_ = true;
        server_->stop();
        thread_.join();
    }
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    // Sets status, body and delay for every request that arrives after this call. A request
    // already being handled keeps the values it copied.
    void answer(int status, std::string body, int delay_ms = 0)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        delay_ms_ = delay_ms;
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/latest.json"; }
    // The page is pointed at this file as its CA bundle, which is what makes the self-signed
    // server acceptable to its TLS client.
    std::string cert_path() const { return certificate_->cert_path().string(); }

private:
    support::TempDir dir_;
    std::unique_ptr<sandbox::SelfSignedCertificate> certificate_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    // Guards status_, body_ and delay_ms_, which are written on the test thread and read on the
    // server thread.
    std::mutex mutex_;
    int status_ = 200;
    std::string body_ = "{}";
    int delay_ms_ = 0;
    // Atomic because the destructor writes it on the test thread while a handler may be reading it
    // on the server thread.
    std::atomic<bool> stopping_{false};
};

// Collects what the process writes on standard output meanwhile.
class StdoutCapture
{
public:
    // Points file descriptor 1 at an anonymous temp file and keeps a duplicate of the real one.
    // The flush first sends output buffered so far to the real stdout rather than into the
    // capture.
    StdoutCapture()
    {
        std::fflush(stdout);
        saved_ = ::dup(1);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), 1);
    }
    ~StdoutCapture() { finish(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // saved_ doubles as the "still capturing" flag. The first call restores descriptor 1 and reads
    // the temp file back as UTF-8, while later calls, including the one from the destructor, just
    // return the same text.
    QString finish()
    {
        if (saved_ >= 0) {
            // Flushes so printf output still sitting in the stdio buffer reaches the temp file
            // before descriptor 1 is switched back.
            std::fflush(stdout);
            ::dup2(saved_, 1);
            ::close(saved_);
            saved_ = -1;
            // The file position is at the end after writing, so it must be rewound before reading.
            std::rewind(file_);
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
                text_.append(QString::fromUtf8(buffer, static_cast<int>(n)));
            }
            std::fclose(file_);
        }
        return text_;
    }

private:
    // -1 means not capturing; finish() sets it there after restoring stdout.
    int saved_ = -1;
    std::FILE* file_ = nullptr;
    QString text_;
};

// A minimal config with a shared inbox, one active person and one round-robin rule. Passing "" for
// inbox makes the page show the mailbox as "Not configured".
core::Json sample_config(const std::string& inbox = "team@example.com")
{
    core::Json cfg = {{"shared_inbox", inbox}};
    cfg["people"] = {{"alice", {{"name", "Alice"}, {"email", "alice@example.com"}, {"active", true}}}};
    cfg["rules"] = core::Json::array({{{"type", "round_robin"}}});
    return cfg;
}

// Looks up a label by object name anywhere under page; gives nullptr when no child has that name.
QLabel* label(QWidget* page, const char* name)
{
    return page->findChild<QLabel*>(QLatin1String(name));
}

// Collects the text of every QLabel under page at any depth, so checks do not depend on layout
// order.
QStringList label_texts(QWidget* page)
{
    QStringList out;
    for (auto* l : page->findChildren<QLabel*>()) {
        out.append(l->text());
    }
    return out;
}

} // namespace

// Qt Test runs initTestCase and cleanupTestCase once around the whole run, and init and cleanup
// around each case. A single FeedServer is therefore shared by every case, while the config host,
// CA variable and prompts are fresh per case.
class AccountViewTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<harness::ConfigHost> host_;
    std::unique_ptr<FeedServer> feed_;
    // Holding this keeps the CA-bundle variable pointed at the feed's certificate for the current
    // case; resetting it drops that setting.
    std::unique_ptr<support::ScopedEnv> ca_;
    std::shared_ptr<harness::RecordingPrompts> prompts_;
    // URLs the page asked to open, recorded instead of launched.
    QList<QUrl> opened_;
    int logs_opened_ = 0;
    // Fake clock in seconds handed to the page; tests advance it to move the "Last checked" text
    // without waiting.
    double now_ = 1'765'000'000.0;

    // Routes the page's side effects into the recorders above. The 10 ms delays make the automatic
    // first check and any retry start almost at once. machine picks the build label: "x86_64"
    // gives "Build: Intel".
    gui::AccountServices services(const std::string& machine = "arm64")
    {
        gui::AccountServices s;
        s.clock = [this] { return now_; };
        s.open_url = [this](const QUrl& url) { opened_.append(url); };
        s.open_logs_folder = [this] { ++logs_opened_; };
        s.feed_url = feed_->url();
        s.machine = machine;
        s.first_check_delay_ms = 10;
        s.retry_delay_ms = 10;
        return s;
    }

    // The host takes the page, and each page starts from a fresh sample config with the case's
    // prompts recorder.
    gui::AccountView* make_page(harness::PageHost& host, const std::string& machine = "arm64")
    {
        return host.set_page(new gui::AccountView(sample_config(), host_->apply_change(), prompts_, services(machine)));
    }

    // The spy is created inside the call, so only a finish emitted after it is counted. A check
    // that already finished makes this wait out the timeout and return false.
    static bool wait_check(gui::AccountView* page, int ms = 9000)
    {
        QSignalSpy spy(page, &gui::AccountView::update_check_finished);
        return spy.wait(ms);
    }

private slots:
    void initTestCase()
    {
        feed_ = std::make_unique<FeedServer>(); // one key and certificate for every case
    }
    void cleanupTestCase()
    {
        feed_.reset();
    }
    void init()
    {
        host_ = std::make_unique<harness::ConfigHost>(sample_config());
        // Set in every init because the "untrusted certificate" row unsets the variable for its
        // own case.
        ca_ = std::make_unique<support::ScopedEnv>("SORVANTA_CA_BUNDLE", feed_->cert_path());
        prompts_ = std::make_shared<harness::RecordingPrompts>();
        opened_.clear();
        logs_opened_ = 0;
    }
    void cleanup()
    {
        QTest::qWait(20); // lets deleteLater() of the pages run
        // Drops the CA variable before the host, after queued page deletions have run.
        ca_.reset();
        host_.reset();
    }

    void cards_show_version_build_mailbox_and_connection()
    {
        feed_->answer(200, R"({"latest_version": "1.0.0"})");
        harness::PageHost host;
        auto* page = make_page(host);
        host.show();
        const QStringList texts = label_texts(page);
        // QStringList::contains compares whole strings, so each expected text must be the entire
        // text of some label.
        for (const char* expected : {"Account", "Sorvanta", "Sorvanta 1.0.0", "Build: Apple Silicon", "Connected mailbox",
                                     "team@example.com", "Microsoft connection", "Connected to Microsoft", "Updates",
                                     "Sorvanta is up to date", "Current version: v1.0.0", "Last checked: Never",
                                     "Support"}) {
            QVERIFY2(texts.contains(QString::fromUtf8(expected)), expected);
        }
        // The connected state is checked through the label's style sheet colour, which is the same
        // value feed_outcomes expects on a successful update status.
        QVERIFY(label(page, "connectionLabel")->styleSheet().contains(QLatin1String("#5B2EA6")));
        QVERIFY(!label(page, "releaseNotes")->isVisibleTo(page));
        // Every button is reachable by keyboard and named.
        for (auto* button : page->findChildren<QPushButton*>()) {
            QVERIFY(button->focusPolicy() & Qt::TabFocus);
            QCOMPARE(button->accessibleName(), button->text());
        }
        // Waits for the automatic first check, started about 10 ms after construction, so the
        // screenshot shows its result.
        QVERIFY(wait_check(page));
        harness::PageHost::capture(host.window(), QStringLiteral("account-up-to-date"));

        page->findChild<QPushButton*>(QStringLiteral("openDiagnosticsButton"))->click();
        QCOMPARE(logs_opened_, 1);

        // Replaces the page with one built from an empty inbox and an x86_64 machine to reach the
        // other build label and the unconfigured mailbox.
        auto* intel = host.set_page(new gui::AccountView(sample_config(""), host_->apply_change(), prompts_, services("x86_64")));
        QVERIFY(label_texts(intel).contains(QStringLiteral("Build: Intel")));
        QCOMPARE(label(intel, "mailboxLabel")->text(), QStringLiteral("Not configured"));
        QVERIFY(wait_check(intel));
    }

    void sign_in_required_is_shown_in_red()
    {
        // Written before the page is built, so the page reads auth_required when it sets up its
        // connection card.
        support::write_text(host_->data_dir() / "runtime_status.json", R"({"auth_required": true})");
        feed_->answer(200, R"({"latest_version": "1.0.0"})");
        harness::PageHost host;
        auto* page = make_page(host);
        host.show();
        QCOMPARE(label(page, "connectionLabel")->text(), QStringLiteral("Microsoft sign-in required"));
        QVERIFY(label(page, "connectionLabel")->styleSheet().contains(QLatin1String("#DC2626")));
        QVERIFY(wait_check(page));
        harness::PageHost::capture(host.window(), QStringLiteral("account-sign-in-required"));
    }

    // One row per feed answer: HTTP status, body, server delay in ms, whether the CA bundle is
    // set, and the expected status text, button text and notes text. Empty notes means the notes
    // label is hidden.
    void feed_outcomes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("delay");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("notes");

        const QString failed = QStringLiteral("Could not check for updates");
        const QString up = QStringLiteral("Sorvanta is up to date");
        QTest::newRow("same version") << 200 << QByteArray(R"({"latest_version": "1.0.0", "release_notes": "x"})") << 0
                                      << true << up << QStringLiteral("Check for updates") << QStringLiteral("");
        // "1.0" against the current 1.0.0 counts as the same version, not older or newer.
        QTest::newRow("shorter version") << 200 << QByteArray(R"({"latest_version": "1.0"})") << 0 << true << up
                                         << QStringLiteral("Check for updates") << QStringLiteral("");
        // The version is trimmed and its leading "v" dropped. Blank and non-string note entries
        // are skipped, and the HTML entry is kept as literal text.
        QTest::newRow("newer with notes")
            << 200
            << QByteArray(R"({"latest_version": " v1.0.1 ", "release_notes": ["Faster routing", " ", 7, "<b>Fixes</b>"]})")
            << 0 << true << QStringLiteral("Update available: v1.0.1") << QStringLiteral("Download update")
            << QString::fromUtf8("What\u2019s new:\n\u2022 Faster routing\n\u2022 <b>Fixes</b>");
        QTest::newRow("newer, notes fallback") << 200 << QByteArray(R"({"latest_version": "1.0.0.1", "notes": "Old key"})")
                                               << 0 << true << QStringLiteral("Update available: v1.0.0.1") << QStringLiteral("Download update")
                                               << QString::fromUtf8("What\u2019s new:\n\u2022 Old key");
        QTest::newRow("newer, no notes") << 200 << QByteArray(R"({"latest_version": "2"})") << 0 << true
                                         << QStringLiteral("Update available: v2") << QStringLiteral("Download update") << QStringLiteral("");
        // A body that is not a JSON object fails the check, whether it is not JSON at all or is a
        // JSON array.
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << 0 << true << failed << QStringLiteral("Try again") << QStringLiteral("");
        QTest::newRow("array") << 200 << QByteArray("[1, 2]") << 0 << true << failed << QStringLiteral("Try again") << QStringLiteral("");
        // A non-2xx status fails even when its body would name a newer version.
        QTest::newRow("404 with a valid body") << 404 << QByteArray(R"({"latest_version": "9.0.0"})") << 0 << true
                                               << failed << QStringLiteral("Try again") << QStringLiteral("");
        // A body of just over 2 MiB is rejected even though it holds a valid newer version.
        QTest::newRow("2 MiB") << 200
                               << QByteArray(R"({"latest_version": "9.0.0", "pad": ")") + QByteArray(2 * 1024 * 1024, 'x') +
                                      QByteArray(R"("})")
                               << 0 << true << failed << QStringLiteral("Try again") << QStringLiteral("");
        // A 6000 ms server delay fails the check, while the 4800 ms delay in the stall probe
        // succeeds, so the page's time limit lies between them.
        QTest::newRow("6 s delay") << 200 << QByteArray(R"({"latest_version": "9.0.0"})") << 6000 << true << failed
                                   << QStringLiteral("Try again") << QStringLiteral("");
        // Without the CA bundle the self-signed certificate is not accepted and the check fails.
        QTest::newRow("untrusted certificate") << 200 << QByteArray(R"({"latest_version": "9.0.0"})") << 0 << false
                                               << failed << QStringLiteral("Try again") << QStringLiteral("");
        // A version with a non-numeric part is treated as a failed check, not as an update.
        QTest::newRow("1.0-beta") << 200 << QByteArray(R"({"latest_version": "1.0-beta"})") << 0 << true << failed
                                  << QStringLiteral("Try again") << QStringLiteral("");
    }

    void feed_outcomes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, delay);
        QFETCH(bool, trusted);
        QFETCH(QString, text);
        QFETCH(QString, button);
        QFETCH(QString, notes);
        feed_->answer(status, body.toStdString(), delay);
        // Drops the scoped setting and also unsets the variable, so nothing points at the test
        // certificate; the next init sets it again.
        if (!trusted) {
            ca_.reset();
            ::unsetenv("SORVANTA_CA_BUNDLE");
        }
        harness::PageHost host;
        auto* page = make_page(host);
        host.show();
        // Capture starts after the page is shown and ends when the check finishes, so exactly the
        // error lines printed by this check are counted.
        StdoutCapture out;
        QVERIFY(wait_check(page));
        const QString printed = out.finish();

        QCOMPARE(label(page, "updateStatus")->text(), text);
        // failure is derived from the expected text and selects both the expected style colour and
        // the expected count of one error line.
        const bool failure = text == QLatin1String("Could not check for updates");
        QVERIFY(label(page, "updateStatus")->styleSheet().contains(QLatin1String(failure ? "#DC2626" : "#5B2EA6")));
        auto* update = page->findChild<QPushButton*>(QStringLiteral("updateButton"));
        QCOMPARE(update->text(), button);
        QVERIFY(update->isEnabled());
        QCOMPARE(label(page, "releaseNotes")->isVisibleTo(page), !notes.isEmpty());
        QCOMPARE(label(page, "releaseNotes")->text(), notes);
        // Plain text format is what makes "<b>Fixes</b>" show literally instead of as bold.
        QCOMPARE(label(page, "releaseNotes")->textFormat(), Qt::PlainText);
        QCOMPARE(int(printed.count(QStringLiteral("UPDATE CHECK ERROR:"))), failure ? 1 : 0);
        // now_ does not move during the case, so the check time and the display time are equal and
        // read as "Just now".
        QCOMPARE(label(page, "lastChecked")->text(), QStringLiteral("Last checked: Just now"));
        // Only two rows produce screenshots.
        if (QString::fromLatin1(QTest::currentDataTag()) == QLatin1String("newer with notes")) {
            harness::PageHost::capture(host.window(), QStringLiteral("account-update-available"));
        } else if (QString::fromLatin1(QTest::currentDataTag()) == QLatin1String("not JSON")) {
            harness::PageHost::capture(host.window(), QStringLiteral("account-could-not-check"));
        }
    }

    void download_button_opens_only_https()
    {
        const std::string good = "https://dl.example/Sorvanta-1.0.1-apple-silicon.dmg";
        // Neither download_url "-a x" nor the dmg entry with a file: scheme is opened; the https
        // zip entry is, and only once.
        core::Json feed = {{"latest_version", "1.0.1"}, {"download_url", "-a x"}};
        feed["downloads"] = {{"macos_apple_silicon_dmg", "file:///etc/passwd"}, {"macos_apple_silicon_zip", good}};
        feed_->answer(200, feed.dump());
        harness::PageHost host;
        auto* page = make_page(host);
        QVERIFY(wait_check(page));
        page->findChild<QPushButton*>(QStringLiteral("updateButton"))->click();
        QCOMPARE(int(opened_.size()), 1);
        QCOMPARE(opened_.first(), QUrl(QString::fromStdString(good)));

        opened_.clear();
        // No candidate qualifies here (a relative path, an option-like string, plain http), so the
        // page falls back to an https page whose path is /download.
        feed = {{"latest_version", "1.0.1"}, {"download_url", "../x.dmg"}};
        feed["downloads"] = {{"macos_apple_silicon_dmg", "-a x"}, {"macos_apple_silicon_zip", "http://dl.example/x.zip"}};
        feed_->answer(200, feed.dump());
        // Calls the slots directly instead of clicking; the second wait_check counts only the
        // finish of this new check.
        page->check_for_updates();
        QVERIFY(wait_check(page));
        page->handle_update_button();
        QCOMPARE(int(opened_.size()), 1);
        QCOMPARE(opened_.first().scheme(), QStringLiteral("https"));
        QCOMPARE(opened_.first().path(), QStringLiteral("/download")); // the download page
    }

    void try_again_checks_after_a_pause_and_last_checked_follows_the_clock()
    {
        // A 500 answer makes the first automatic check fail, leaving the button reading "Try
        // again".
        feed_->answer(500, "{}");
        harness::PageHost host;
        auto* page = make_page(host);
        QVERIFY(wait_check(page));
        auto* update = page->findChild<QPushButton*>(QStringLiteral("updateButton"));
        QCOMPARE(update->text(), QStringLiteral("Try again"));

        // 125 seconds after the check, refreshing shows "2 minutes ago".
        now_ += 125;
        page->refresh_update_last_checked();
        QCOMPARE(label(page, "lastChecked")->text(), QStringLiteral("Last checked: 2 minutes ago"));

        feed_->answer(200, R"({"latest_version": "1.0.0"})");
        QSignalSpy spy(page, &gui::AccountView::update_check_finished);
        // The click starts a check at once: the button is disabled and reads "Checking..." until
        // update_check_finished.
        update->click();
        QVERIFY(!update->isEnabled());
        QCOMPARE(update->text(), QStringLiteral("Checking..."));
        QVERIFY(spy.wait(9000));
        QCOMPARE(update->text(), QStringLiteral("Check for updates"));
        QVERIFY(update->isEnabled());
        QCOMPARE(label(page, "lastChecked")->text(), QStringLiteral("Last checked: Just now"));
        // 3600 seconds after the check reads "1 hour ago".
        now_ += 3600;
        page->refresh_update_last_checked();
        QCOMPARE(label(page, "lastChecked")->text(), QStringLiteral("Last checked: 1 hour ago"));
    }

    void page_deleted_while_its_request_runs()
    {
        // An 800 ms server delay keeps the request in flight long enough to delete the page
        // mid-request.
        feed_->answer(200, R"({"latest_version": "9.0.0"})", 800);
        harness::PageHost host;
        // QPointer becomes null when the page is destroyed, which the check after the wait relies
        // on.
        QPointer<gui::AccountView> page = make_page(host);
        QTest::qWait(100); // the check has started
        QVERIFY(page->is_checking());
        // Deleted directly while is_checking() is true; capture starts after this so only output
        // from the late answer is seen.
        delete page.data();
        StdoutCapture out;
        // 1500 ms outlasts the 800 ms delay, so the answer arrives; the page must print nothing
        // for it.
        QTest::qWait(1500); // the answer arrives for a page that is gone
        QVERIFY(page.isNull());
        QVERIFY(!out.finish().contains(QStringLiteral("UPDATE CHECK")));
    }

    void export_writes_the_zip_and_says_so()
    {
        feed_->answer(200, R"({"latest_version": "1.0.0"})");
        // Copies sample logs into the data dir so the export has files to include.
        fs::copy(fs::path(SORVANTA_TEST_DATA_DIR) / "diagnostics" / "logs", host_->data_dir() / "logs",
                 fs::copy_options::recursive);
        harness::PageHost host;
        auto* page = make_page(host);
        host.show();
        // Called when the page shows a prompt. It builds a real message box with the same icon,
        // title and text only to capture a screenshot.
        prompts_->on_show = [&host](const harness::RecordingPrompts::Shown& shown) {
            // What the user sees: the same box, captured for the screenshots.
            QMessageBox box(shown.icon, shown.title, shown.text, QMessageBox::Ok, host.window());
            box.show();
            harness::PageHost::capture(&box, QStringLiteral("account-diagnostics-exported"));
        };
        auto* button = page->findChild<QPushButton*>(QStringLiteral("exportButton"));
        QSignalSpy done(page, &gui::AccountView::export_finished);
        button->click();
        // The button is disabled synchronously on click, before any export work finishes.
        QVERIFY(!button->isEnabled()); // disabled while the export runs
        QVERIFY(page->is_exporting());
        QVERIFY(done.wait(20000));
        // The first argument of export_finished is the success flag.
        QCOMPARE(done.first().first().toBool(), true);
        QVERIFY(button->isEnabled());
        QCOMPARE(prompts_->titles(), QStringList{QStringLiteral("Diagnostics exported")});
        QVERIFY(prompts_->shown.first().text.startsWith(QStringLiteral("Your safe diagnostics ZIP has been created.\n\n")));
        QCOMPARE(int(opened_.size()), 1);
        // On success the page asks to open the exports folder itself, not the zip file.
        QCOMPARE(opened_.first(), QUrl::fromLocalFile(QString::fromStdString((host_->data_dir() / "exports").string())));
        int zips = 0;
        for (const auto& entry : fs::directory_iterator(host_->data_dir() / "exports")) {
            // Exactly one entry must exist in exports, named with this prefix and ending in .zip.
            QVERIFY(entry.path().filename().string().rfind("Sorvanta_Support_Diagnostics_SAFE_", 0) == 0);
            QCOMPARE(entry.path().extension().string(), std::string(".zip"));
            ++zips;
        }
        QCOMPARE(zips, 1);
    }

    void failed_export_warns_and_leaves_no_zip()
    {
        feed_->answer(200, R"({"latest_version": "1.0.0"})");
        // A regular file named "exports" where the folder should be makes the export fail.
        support::write_text(host_->data_dir() / "exports", "not a folder");
        harness::PageHost host;
        auto* page = make_page(host);
        QSignalSpy done(page, &gui::AccountView::export_finished);
        StdoutCapture out;
        page->export_diagnostics();
        QVERIFY(done.wait(20000));
        const QString printed = out.finish();
        QCOMPARE(done.first().first().toBool(), false);
        QCOMPARE(int(prompts_->shown.size()), 1);
        QCOMPARE(prompts_->shown.first().icon, QMessageBox::Warning);
        QCOMPARE(prompts_->shown.first().title, QStringLiteral("Export failed"));
        QVERIFY(prompts_->shown.first().text.startsWith(QStringLiteral("Sorvanta could not create the diagnostics ZIP.\n\n")));
        QVERIFY(printed.contains(QStringLiteral("EXPORT ERROR:")));
        QVERIFY(opened_.isEmpty());
        // The failure leaves that file as it was instead of replacing it with a folder.
        QVERIFY(fs::is_regular_file(host_->data_dir() / "exports"));
        QVERIFY(page->findChild<QPushButton*>(QStringLiteral("exportButton"))->isEnabled());
    }

    // Prints the longest pause of the event loop during a 4.9 s update check and during an
    // export of the activity log named by SORVANTA_STALL_PROBE; a measurement, so it asserts
    // nothing about time and is skipped unless asked for.
    void longest_gui_stall_during_check_and_export()
    {
        const char* log = std::getenv("SORVANTA_STALL_PROBE");
        if (log == nullptr || *log == '\0') {
            QSKIP("set SORVANTA_STALL_PROBE to an activity log to measure");
        }
        fs::create_directories(host_->data_dir() / "logs");
        // Copies the activity log named by SORVANTA_STALL_PROBE into the data dir's logs folder,
        // where the export reads logs.
        fs::copy_file(log, host_->data_dir() / "logs" / "sorvanta.log.jsonl");

        QElapsedTimer clock;
        qint64 last = 0;
        qint64 longest = 0;
        QTimer probe;
        // A 1 ms timer fires on every pass of the event loop. The largest gap between firings
        // approximates the longest time the GUI thread was blocked.
        probe.setInterval(1);
        connect(&probe, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        // Resets the measure, starts the clock and probe, runs start, then waits. Returns whether
        // the signal arrived and the total elapsed ms, leaving the longest gap in longest.
        const auto measure = [&](const std::function<void()>& start, const std::function<bool()>& wait) {
            longest = 0;
            clock.start();
            // last restarts at 0 with the clock, so the first gap is measured from the start of
            // this measurement.
            last = 0;
            probe.start();
            start();
            const bool finished = wait();
            probe.stop();
            return std::make_pair(finished, clock.elapsed());
        };

        feed_->answer(200, R"({"latest_version": "1.0.0"})");
        harness::PageHost host;
        auto* page = make_page(host);
        host.show();
        QVERIFY(wait_check(page)); // the first check, started by the page itself
        // 4800 ms keeps the check long but under the time limit that fails the 6000 ms row, so it
        // still succeeds.
        feed_->answer(200, R"({"latest_version": "1.0.0"})", 4800); // with the handshake, about 4.9 s
        QSignalSpy checked(page, &gui::AccountView::update_check_finished);
        const auto check = measure([page] { page->check_for_updates(); }, [&] { return checked.wait(9000); });
        QVERIFY(check.first);
        std::printf("update check: %lld ms, longest GUI stall %lld ms\n", static_cast<long long>(check.second),
                    static_cast<long long>(longest));

        QSignalSpy exported(page, &gui::AccountView::export_finished);
        // The export is allowed up to 120 s, since the log given may be large.
        const auto run = measure([page] { page->export_diagnostics(); }, [&] { return exported.wait(120000); });
        QVERIFY(run.first);
        std::printf("export: %lld ms, longest GUI stall %lld ms\n", static_cast<long long>(run.second),
                    static_cast<long long>(longest));
        std::fflush(stdout);
    }
};

QTEST_MAIN(AccountViewTest)
#include "AccountViewTest.moc"
