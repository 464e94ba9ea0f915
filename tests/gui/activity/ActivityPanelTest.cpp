/*
 * Drives the activity panel, its rows and its detail dialog against a temporary data directory.
 * init() gives each test a fresh directory and points SORVANTA_DATA_DIR at it. A test writes a
 * JSON-lines log and a state file there, builds a panel with a one-hour refresh interval and calls
 * refresh_now() itself. The pure helpers (_friendly_rule, _clean_sender, _fmt_time,
 * _next_start_label and _entry_search_text) are checked from data tables. ScriptedPrompts stands
 * in for every question and message box, so answers can be scripted and shown boxes asserted.
 * BreakableClock and StateLockHolder make rotation writes fail or wait, to show how a write
 * behaves off the GUI thread.
 */
#include "core/Clock.h"
#include "core/JsonIo.h"
#include "core/RoutingState.h"
#include "gui/activity/ActivityDetailDialog.h"
#include "gui/activity/ActivityPanel.h"
#include "gui/activity/ClickableActivityRow.h"
#include "gui/Prompts.h"
#include "gui/widgets/Card.h"
#include "gui/widgets/ElidedLabel.h"
#include "support/TempDir.h"

#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <QThreadPool>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;
using core::Json;

namespace {

// Answers question boxes as told and records every box shown.
class ScriptedPrompts final : public gui::Prompts
{
public:
    // With true, ask returns 0 (the first choice) and ask_yes_no returns true. With false, they
    // return 1 and false. The reset tests flip this between clicks.
    bool answer = true;
    QStringList shown; // "title|text"

    // Records the box before answering, so a test can count the boxes and compare their exact
    // wording.
    int ask(QWidget*, const gui::PromptSpec& spec) override
    {
        shown.append(spec.title + QLatin1Char('|') + spec.text);
        return answer ? 0 : 1;
    }
    bool ask_yes_no(QWidget*, const QString& title, const QString& text) override
    {
        shown.append(title + QLatin1Char('|') + text);
        return answer;
    }
    void show_critical(QWidget*, const QString& title, const QString& text) override
    {
        shown.append(title + QLatin1Char('|') + text);
    }
    void show_warning(QWidget*, const QString& title, const QString& text) override
    {
        shown.append(title + QLatin1Char('|') + text);
    }
    void show_information(QWidget*, const QString& title, const QString& text) override
    {
        shown.append(title + QLatin1Char('|') + text);
    }
};

// A clock that can be made to fail, so that working out the rotation fails halfway through
// an action.
class BreakableClock final : public core::Clock
{
public:
    // Set only after the panel is built, so construction and the first rotation read still use the
    // real clock.
    bool broken = false;
    // Throws before the system clock is asked, so any rotation calculation that reads the time
    // fails at that point.
    double now_epoch() const override
    {
        check();
        return clock_.now_epoch();
    }
    core::LocalTime now_local() const override
    {
        check();
        return clock_.now_local();
    }

private:
    // The message of this runtime_error ends up in the panel's error box. The test expects "Failed
    // to reset rotation:\nthe clock could not be read", or the same with "skip".
    void check() const
    {
        if (broken) {
            throw std::runtime_error("the clock could not be read");
        }
    }
    core::SystemClock clock_;
};

// Holds a state file's lock, as the engine does while it saves, until release(); after ten
// seconds at most, so that a write made on the GUI thread cannot hang the test.
class StateLockHolder final
{
public:
    // The lock file sits beside the state file, with a leading dot and ".lock" appended. For
    // state.json it is .state.json.lock. O_CREAT lets the holder lock it before any panel or
    // engine has created it. flock(LOCK_EX) blocks until the lock is held. If open or flock fails,
    // locked_ stays false and no thread is started.
    explicit StateLockHolder(const fs::path& state_file)
        : fd_(::open((state_file.parent_path() / ("." + state_file.filename().string() + ".lock")).c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0) {
            locked_ = true;
            // The unlock happens on this thread. Its wait ends either when release() sets
            // released_ or after ten seconds. A write stuck on the GUI thread therefore cannot
            // keep the lock forever and stall the test.
            thread_ = std::thread([this]() {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait_for(lock, std::chrono::seconds(10), [this]() { return released_; });
                ::flock(fd_, LOCK_UN);
            });
        }
    }
    // release() joins the unlocking thread before the descriptor is closed, so the thread never
    // calls flock on a closed descriptor.
    ~StateLockHolder()
    {
        release();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Copying is deleted because the thread captures this; a copy would share the descriptor and
    // the thread.
    StateLockHolder(const StateLockHolder&) = delete;
    StateLockHolder& operator=(const StateLockHolder&) = delete;

    bool locked() const { return locked_; }
    // Sets released_ under the mutex so the waiting thread's predicate sees it, then wakes it and
    // joins. Calling it again, as the destructor does after an explicit release, finds the thread
    // already joined and returns.
    void release()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    // -1 until open succeeds; the destructor closes it only if it is non-negative.
    int fd_ = -1;
    bool locked_ = false;
    bool released_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
};

// A state in the engine's form, large enough to be read in the background.
Json large_state(const std::string& next)
{
    // Builds on the engine's default routing state. It adds 40000 sticky records,
    // thread:conv-100000 through thread:conv-139999, each owned by ann with ts 1.5 + i. This makes
    // the file big enough that the panel reads it in the background, and a rotation write takes
    // long enough to observe.
    Json state = core::default_routing_state();
    state["ptr"] = 0;
    state["rr_next_general"] = next;
    auto& sticky = state["sticky"].get_ref<Json::object_t&>();
    for (int i = 0; i < 40000; ++i) {
        sticky.emplace_back("thread:conv-" + std::to_string(100000 + i), Json{{"assignee", "ann"}, {"ts", 1.5 + i}});
    }
    return state;
}

Json entry(const std::string& id, long long ts, const std::string& rule, const std::string& subject = "Hello",
           const std::string& assignee = "ann")
{
    return Json{{"ts", ts},
                {"message_id", id},
                {"conversationId", "c-" + id},
                {"display_sender", "customer" + id + "@example.com"},
                {"original_sender", "customer" + id + "@example.com"},
                {"extracted_sender", ""},
                {"subject", subject},
                {"summary", "summary of " + id},
                {"matched_rule", rule},
                {"assignee", assignee},
                {"forward_to", nullptr},
                {"action_warnings", Json::array()},
                {"dry_run", false}};
}

// Ann, Bo and Cy are all active, in that order, and there are no rules. The general rotation pool
// is therefore ann, bo, cy. With dry_run_key the panel shows Test mode and writes
// state.dry_run.json instead of state.json.
Json three_people(bool dry_run_key = false)
{
    Json cfg = Json::object();
    if (dry_run_key) {
        cfg["dry_run"] = true;
    }
    cfg["people"] = Json{{"ann", {{"name", "Ann"}, {"dot", "🔴"}, {"availability", "active"}}},
                         {"bo", {{"name", "Bo"}, {"dot", "🔵"}, {"availability", "active"}}},
                         {"cy", {{"name", "Cy"}, {"dot", "🟢"}, {"availability", "active"}}}};
    cfg["rules"] = Json::array();
    return cfg;
}

// Appends rather than truncates, so several calls build up one log. It creates logs/ first,
// because a fresh directory does not have it.
void append_lines(const fs::path& file, const std::vector<std::string>& lines)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::app | std::ios::binary);
    for (const auto& line : lines) {
        out << line << '\n';
    }
}

// Serialises each entry with dump_utf8 and hands the lines to append_lines, one record per line.
void append_entries(const fs::path& file, const std::vector<Json>& entries)
{
    std::vector<std::string> lines;
    for (const auto& e : entries) {
        lines.push_back(core::dump_utf8(e, -1));
    }
    append_lines(file, lines);
}

// Lines that do not parse are skipped, so counts cover only valid JSON records.
std::vector<Json> read_log(const fs::path& file)
{
    std::vector<Json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (auto parsed = core::parse_json(line); parsed.value) {
            out.push_back(*parsed.value);
        }
    }
    return out;
}

// Gives an empty Json when the file cannot be read or its text does not parse.
Json read_json(const fs::path& file)
{
    auto text = core::read_file(file);
    return text ? core::parse_json(*text).value.value_or(Json()) : Json();
}

// Returns an empty QString when obj is not an object, lacks the key, or holds a non-string there.
QString str(const Json& obj, const char* key)
{
    const Json* value = obj.is_object() && obj.contains(key) ? &obj[key] : nullptr;
    return value && value->is_string() ? QString::fromStdString(value->get<std::string>()) : QString();
}

// Deferred deletions are flushed first, so widgets waiting to be deleted are destroyed before the
// layout is walked. Only ClickableActivityRow widgets are collected; message labels and spacers in
// the same layout are skipped.
QList<gui::ClickableActivityRow*> rows_of(const gui::ActivityPanel& panel)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QList<gui::ClickableActivityRow*> rows;
    QLayout* layout = panel.list_host()->layout();
    for (int i = 0; i < layout->count(); ++i) {
        if (auto* row = qobject_cast<gui::ClickableActivityRow*>(layout->itemAt(i)->widget())) {
            rows.append(row);
        }
    }
    return rows;
}

// The first QLabel in the list host's layout is where "No recent activity" or "No matching
// activity" appears. If there is none, the result is empty.
QString list_message(const gui::ActivityPanel& panel)
{
    QLayout* layout = panel.list_host()->layout();
    for (int i = 0; i < layout->count(); ++i) {
        if (auto* label = qobject_cast<QLabel*>(layout->itemAt(i)->widget())) {
            return label->text();
        }
    }
    return {};
}

} // namespace

class ActivityPanelTest final : public QObject
{
    Q_OBJECT

    std::unique_ptr<support::TempDir> dir_;
    std::unique_ptr<support::ScopedEnv> env_;
    std::shared_ptr<ScriptedPrompts> prompts_;

    // The log location the panel reads under the data directory, the same path the engine-style
    // helpers append to.
    fs::path log_file() const { return dir_->path() / "logs" / "sorvanta.log.jsonl"; }

    // With a one-hour interval the panel's own timer never fires during a test, so every refresh
    // and rebuild count comes from refresh_now().
    std::unique_ptr<gui::ActivityPanel> make_panel(const Json& cfg, int limit = 15)
    {
        // A long interval: the tests drive every refresh themselves.
        return std::make_unique<gui::ActivityPanel>(cfg, limit, 3600 * 1000, prompts_);
    }

private slots:
    // Runs before every test function. A new directory and environment variable keep files from
    // one test away from the next. A new ScriptedPrompts starts with answer true and an empty
    // list.
    void init()
    {
        dir_ = std::make_unique<support::TempDir>();
        env_ = std::make_unique<support::ScopedEnv>("SORVANTA_DATA_DIR", dir_->path().string());
        prompts_ = std::make_shared<ScriptedPrompts>();
    }

    // The environment variable is restored before the directory it points at is removed.
    void cleanup()
    {
        env_.reset();
        dir_.reset();
    }

    // The STICKY_SKIPPED_INACTIVE suffix wins over the rule before the bar, whatever that rule is.
    // Matching ignores case ("cc_direct"). An unknown rule is shown trimmed. An empty rule gives
    // an empty line.
    void resultLinePerReason_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("expected");
        const QList<QPair<QString, QString>> rows = {
            {"RR", "Assigned by general rotation"},
            {"RR|STICKY_SKIPPED_INACTIVE", "Reassigned because previous owner was unavailable"},
            {"SPECIAL:Billing|STICKY_SKIPPED_INACTIVE", "Reassigned because previous owner was unavailable"},
            {"RETURN_TO_ROTATION", "Returned to general rotation"},
            {"RETURN_TO_ROTATION_NO_USERS", "Returned to rotation, but no one was available"},
            {"NO_GENERAL_RR_USERS", "Held because no general rotation users are available"},
            {"CC_OFF_HOLD", "Held because copied team members are unavailable"},
            {"CC_SHARED", "Shared between copied team members"},
            {"cc_direct", "Assigned because a team member was copied in"},
            {"SPECIAL_CC_OVERRIDE:Vip", "Assigned by copied specialist rule"},
            {"FILTER:Junk", "Handled by filter rule"},
            {"STICKY_THREAD", "Assigned to previous thread owner"},
            {"STICKY_SENDER", "Assigned to previous sender owner"},
            {"STICKY_OTHER", "Assigned by Sticky ownership"},
            {"SPECIAL_RR:Billing", "Assigned by Special Round Robin"},
            {"SPECIAL:Billing", "Assigned by Special rule"},
            {"GENERAL_ROUND_ROBIN", "Assigned by general rotation"},
            {"MASTER_INVALID_HOURS", "Held because schedule settings need attention"},
            {"MASTER_OFF_DAY", "Held because Sorvanta is outside scheduled days"},
            {"MASTER_OFF_HOURS", "Held because Sorvanta is outside scheduled hours"},
            {"  Something_New  ", "Something_New"},
            {"", ""},
        };
        for (const auto& [rule, expected] : rows) {
            QTest::newRow(qPrintable(rule.isEmpty() ? QStringLiteral("(empty)") : rule)) << rule << expected;
        }
    }

    void resultLinePerReason()
    {
        QFETCH(QString, rule);
        QFETCH(QString, expected);
        // First the mapping on its own, then the same text as the row shows it.
        QCOMPARE(gui::_friendly_rule(rule), expected);

        // The row shows it after the subject's tag; the subject keeps the rest.
        const Json e = entry("m1", 1765000000, rule.toStdString(), " [🔴 Ann] Invoice 7 ");
        // A null click handler is enough, since no click is sent here.
        gui::ClickableActivityRow row(e, nullptr);
        // With an empty result only the tag is shown. Otherwise the tag and the result are joined
        // by " · ". The subject loses the tag and the surrounding blanks.
        const QString line = expected.isEmpty() ? QStringLiteral("[🔴 Ann]")
                                                : QStringLiteral("[🔴 Ann] · ") + expected;
        QVERIFY(row.result_label() != nullptr);
        QCOMPARE(row.result_label()->text(), line);
        QCOMPARE(row.subject_label()->text(), QStringLiteral("Invoice 7"));
        // Plain text, so rule names containing markup characters are not rendered as rich text.
        QCOMPARE(row.result_label()->textFormat(), Qt::PlainText);
    }

    void rowVariants()
    {
        // Simulated without a tag, with a logged prefix, and with warnings.
        Json simulated = entry("m1", 1765000000, "", "Plain subject");
        // No rule and no tag in the subject leave only the simulated marker on the result line.
        simulated["dry_run"] = true;
        gui::ClickableActivityRow a(simulated, nullptr);
        QCOMPARE(a.result_label()->text(), QStringLiteral("🧪 Simulated"));
        QCOMPARE(a.warning_badge(), nullptr);

        Json logged_prefix = entry("m2", 1765000000, "RR", "[x] Subject stays whole");
        // A logged prefix is used instead of a tag parsed from the subject. That is why "[x]"
        // stays part of the subject. Of the two warnings, only the non-blank one counts, and it is
        // enough for the badge.
        logged_prefix["prefix"] = "[🔵 Bo]";
        logged_prefix["dry_run"] = true;
        logged_prefix["action_warnings"] = Json::array({"  ", "Could not move the message"});
        gui::ClickableActivityRow b(logged_prefix, nullptr);
        QCOMPARE(b.result_label()->text(), QStringLiteral("[🔵 Bo] · Assigned by general rotation · 🧪 Simulated"));
        QCOMPARE(b.subject_label()->text(), QStringLiteral("[x] Subject stays whole"));
        QVERIFY(b.warning_badge() != nullptr);
        QCOMPARE(b.warning_badge()->text(), QStringLiteral("⚠ Needs attention"));

        // Blank warnings do not count.
        Json blank = entry("m3", 1765000000, "RR");
        // A blank string and a number, so neither kind of non-text value raises the badge.
        blank["action_warnings"] = Json::array({" ", 5});
        gui::ClickableActivityRow c(blank, nullptr);
        QCOMPARE(c.warning_badge(), nullptr);

        // A held entry: hold line with the tool tip, no result and no badge even with warnings.
        Json held = entry("m4", 1765000000, "NO_EFFECTIVE_ACTIVE_USERS", "Waiting", "");
        // The third constructor argument is the hold text. It goes into the tool tip while the
        // line itself says only that the entry is held. The warnings badge is suppressed for held
        // entries.
        held["dry_run"] = true;
        held["action_warnings"] = Json::array({"Something failed"});
        gui::ClickableActivityRow d(held, nullptr, QStringLiteral("Ann: Starts tomorrow at 09:00"));
        QCOMPARE(d.result_label()->text(), QStringLiteral("Held — waiting for availability · 🧪 Simulated"));
        QCOMPARE(d.result_label()->toolTip(), QStringLiteral("Ann: Starts tomorrow at 09:00"));
        QCOMPARE(d.warning_badge(), nullptr);
        QCOMPARE(d.subject_label()->text(), QStringLiteral("Waiting"));

        // Markup in a subject from outside is shown as text.
        gui::ClickableActivityRow e(entry("m5", 1765000000, "RR", "<b>bold</b>"), nullptr);
        // Only the format is checked; with PlainText the tags in this subject are displayed
        // literally.
        QCOMPARE(e.subject_label()->textFormat(), Qt::PlainText);
    }

    void rowClickHandsOverTheEntry()
    {
        Json seen;
        gui::ClickableActivityRow row(entry("m9", 1765000000, "RR"), [&](const Json& e) { seen = e; });
        row.show();
        QVERIFY(QTest::qWaitForWindowExposed(&row));
        // A right click must not reach the handler; seen stays null.
        QTest::mouseClick(&row, Qt::RightButton);
        QVERIFY(seen.is_null());
        QTest::mouseClick(&row, Qt::LeftButton);
        QCOMPARE(str(seen, "message_id"), QStringLiteral("m9"));
    }

    // The log is small, so its rows exist as soon as the constructor returns; no waiting is
    // needed.
    void clickingARowOpensItsDetail()
    {
        append_entries(log_file(), {entry("a", 1765000001, "CC_DIRECT", "Copied", "bo")});
        auto panel = make_panel(three_people());
        panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
        auto* row = rows_of(*panel).first();

        // The row restyles itself while the pointer is over it.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        // Enter and Leave are sent directly, so the hover property can be checked without moving a
        // real pointer.
        QCoreApplication::sendEvent(row, &enter);
        QCOMPARE(row->property("hover").toBool(), true);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(row, &leave);
        QCOMPARE(row->property("hover").toBool(), false);

        QString title;
        QString why;
        // The timer is queued before the click. The click opens a modal dialog whose event loop
        // runs this timer. The timer reads the dialog and accepts it, so mouseClick returns.
        // Without it, the test would block in the dialog.
        QTimer::singleShot(0, this, [&]() {
            if (auto* dialog = qobject_cast<gui::ActivityDetailDialog*>(QApplication::activeModalWidget())) {
                title = dialog->windowTitle();
                why = dialog->explanation();
                dialog->accept();
            }
        });
        QTest::mouseClick(row, Qt::LeftButton);
        // The explanation for CC_DIRECT uses Bo's configured name, not the id "bo" stored in the
        // entry.
        QCOMPARE(title, QStringLiteral("Activity detail"));
        QCOMPARE(why, QStringLiteral("Email was directly copied to Bo"));
    }

    // A sender wider than the column is cut with an ellipsis; the whole address stays in the
    // tool tip and in what a screen reader says.
    void longSenderIsElidedWithTheWholeTextKept()
    {
        // Far wider than the 380-pixel panel, so eliding cannot be avoided.
        const std::string sender =
            "accounts.payable.notifications.department@very-long-subsidiary-name.customer-holdings.example.com";
        Json long_one = entry("a", 1765000001, "RR", "Invoice");
        long_one["display_sender"] = sender;
        // long_one has the later timestamp, so it becomes rows[0] and the short entry becomes
        // rows[1].
        append_entries(log_file(), {entry("b", 1765000000, "RR"), long_one});
        auto panel = make_panel(three_people());
        panel->resize(380, 700);
        panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
        const auto rows = rows_of(*panel);
        QCOMPARE(rows.size(), 2);

        auto* cut = qobject_cast<gui::ElidedLabel*>(rows[0]->findChild<QWidget*>(QStringLiteral("rowSender")));
        QVERIFY(cut != nullptr);
        QVERIFY(rows[0]->width() < 380);
        QVERIFY2(cut->shown_text().endsWith(QStringLiteral("…")), qPrintable(cut->shown_text()));
        QVERIFY(cut->shown_text().size() > 10);
        QCOMPARE(cut->text(), QString::fromStdString(sender));
        QCOMPARE(cut->toolTip(), QString::fromStdString(sender));
        QCOMPARE(cut->accessibleName(), QString::fromStdString(sender));
        // The cut label must also end inside the row's contents rect, not just carry an ellipsis.
        QVERIFY(cut->geometry().right() <= rows[0]->contentsRect().right());

        // A short one is shown whole, without a tool tip.
        auto* whole = qobject_cast<gui::ElidedLabel*>(rows[1]->findChild<QWidget*>(QStringLiteral("rowSender")));
        // This is entry id b's display sender, which fits the column as it is.
        QVERIFY(whole != nullptr);
        QCOMPARE(whole->shown_text(), QStringLiteral("customerb@example.com"));
        QVERIFY(whole->toolTip().isEmpty());
    }

    // Order of preference: an extracted sender, with " via " and the original sender when the two
    // differ ignoring case. Then display_sender. Then from.emailAddress.address. A blank
    // from_email falls through to sender. A malformed from gives nothing. Values are trimmed
    // throughout.
    void cleanSender_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("expected");
        QTest::newRow("extracted via") << R"({"extracted_sender":" c@x.com ","original_sender":"forms@site.com"})"
                                       << "c@x.com via forms@site.com";
        QTest::newRow("same ignoring case") << R"({"extracted_sender":"C@x.com","original_sender":"c@X.com"})"
                                            << "C@x.com";
        QTest::newRow("display") << R"({"extracted_sender":"","display_sender":" d@x.com"})" << "d@x.com";
        QTest::newRow("from object") << R"({"from":{"emailAddress":{"address":" f@x.com "}}})" << "f@x.com";
        QTest::newRow("blank from_email skipped") << R"({"from_email":"  ","sender":"s@x.com"})" << "s@x.com";
        QTest::newRow("nothing") << R"({"from":{"emailAddress":"x"}})" << "";
    }

    void cleanSender()
    {
        QFETCH(QString, json);
        QFETCH(QString, expected);
        // Each row's JSON is parsed and passed to _clean_sender, and the result is compared with
        // the expected text.
        QCOMPARE(gui::_clean_sender(*core::parse_json(json.toStdString()).value), expected);
    }

    void timeText()
    {
        // Epoch seconds, an ISO string ending in Z, and a space-separated string with fractional
        // seconds are all expected to give the same "dd/MM | HH:mm" text. Strings that are not
        // times, booleans and null give an empty string.
        const QDateTime when(QDate(2026, 12, 16), QTime(9, 5));
        QCOMPARE(gui::_fmt_time(Json(when.toSecsSinceEpoch())), QStringLiteral("16/12 | 09:05"));
        QCOMPARE(gui::_fmt_time(Json("2026-12-16T09:05:00Z")), QStringLiteral("16/12 | 09:05"));
        QCOMPARE(gui::_fmt_time(Json("2026-12-16 09:05:00.250")), QStringLiteral("16/12 | 09:05"));
        QCOMPARE(gui::_fmt_time(Json("yesterday")), QString());
        QCOMPARE(gui::_fmt_time(Json(true)), QString());
        QCOMPARE(gui::_fmt_time(Json()), QString());
    }

    // The rows fix weekday 0 as Monday, so 2 is Wednesday. At 10:00 on Wednesday with
    // Monday-to-Friday days, the next start is tomorrow. At 18:00 on Friday (4) it is Monday. When
    // only Wednesday is listed and its start has passed, the label names Wed, a week later. Day
    // names are trimmed and matched ignoring case, and duplicates are allowed. "9:00" is shown as
    // 09:00. No days, a start with seconds, or hour 24 give "No working hours set".
    void nextStartLabel_data()
    {
        QTest::addColumn<QString>("hours");
        QTest::addColumn<int>("weekday");
        QTest::addColumn<int>("minute_of_day");
        QTest::addColumn<QString>("expected");
        const QString weekdays = R"({"days":["mon","tue","wed","thu","fri"],"start":"9:00","end":"17:30"})";
        QTest::newRow("before start today") << weekdays << 2 << 8 * 60 << "Starts today at 09:00";
        QTest::newRow("after start, tomorrow") << weekdays << 2 << 10 * 60 << "Starts tomorrow at 09:00";
        QTest::newRow("friday evening") << weekdays << 4 << 18 * 60 << "Starts Mon at 09:00";
        QTest::newRow("only today's weekday")
            << R"({"days":[" WED ","wed"],"start":"08:15","end":"12:00"})" << 2 << 9 * 60 << "Starts Wed at 08:15";
        QTest::newRow("no days") << R"({"days":[],"start":"09:00","end":"17:00"})" << 2 << 0 << "No working hours set";
        QTest::newRow("bad start") << R"({"days":["mon"],"start":"09:00:00","end":"17:00"})" << 2 << 0
                                   << "No working hours set";
        QTest::newRow("hour out of range") << R"({"days":["mon"],"start":"24:00","end":"17:00"})" << 2 << 0
                                           << "No working hours set";
    }

    void nextStartLabel()
    {
        QFETCH(QString, hours);
        QFETCH(int, weekday);
        QFETCH(int, minute_of_day);
        QFETCH(QString, expected);
        Json person = {{"work_hours", *core::parse_json(hours.toStdString()).value}};
        // Only weekday, hour and minute are set. minute_of_day splits as 8 * 60 into 8:00 and 10 *
        // 60 into 10:00.
        core::LocalTime now;
        now.weekday = weekday;
        now.hour = minute_of_day / 60;
        now.minute = minute_of_day % 60;
        QCOMPARE(gui::_next_start_label(person, now), expected);
    }

    void listShowsNewestFirstWithoutManualActions()
    {
        append_entries(log_file(), {entry("a", 1765000001, "RR"), entry("b", 1765000002, "CC_DIRECT")});
        // A blank line, text that is not JSON, a JSON array and a manual-action record. None of
        // them may become a row.
        append_lines(log_file(), {"", "not json", "[1,2]",
                                  R"({"ts":1765000003,"ui_action":true,"action":"skip_rotation"})"});
        append_entries(log_file(), {entry("c", 1765000004, "FILTER:Junk")});

        auto panel = make_panel(three_people());
        const auto rows = rows_of(*panel);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(str(rows[0]->entry(), "message_id"), QStringLiteral("c"));
        QCOMPARE(str(rows[2]->entry(), "message_id"), QStringLiteral("a"));
        QVERIFY2(panel->subtitle_label()->text().startsWith(QStringLiteral("Showing latest 3 activity items · refreshed ")),
                 qPrintable(panel->subtitle_label()->text()));
        // The signature combines the newest entry's id, its timestamp and the number of listed
        // entries.
        QCOMPARE(panel->list_signature(), QStringLiteral("c|1765000004|3"));
    }

    void emptyLogAndTestModeSubtitle()
    {
        auto panel = make_panel(three_people(true));
        // With no log file at all the list shows its message label instead of rows.
        QCOMPARE(list_message(*panel), QStringLiteral("No recent activity"));
        QVERIFY(panel->subtitle_label()->text().startsWith(
            QStringLiteral("Showing latest 0 activity items · Test mode · refreshed ")));
        QVERIFY(rows_of(*panel).isEmpty());
    }

    void appendedEntriesAppearAndIdleRefreshBuildsNothing()
    {
        append_entries(log_file(), {entry("a", 1765000001, "RR")});
        auto panel = make_panel(three_people());
        // Baseline after construction, so only refreshes are counted from here on.
        const int builds = panel->rebuild_count();

        panel->refresh_now();
        panel->refresh_now();
        QCOMPARE(panel->rebuild_count(), builds);

        append_entries(log_file(), {entry("b", 1765000002, "RR")});
        // The manual-action line adds bytes but no row. The rebuild is caused by entry b alone.
        append_lines(log_file(), {R"({"ts":1765000003,"ui_action":true})"});
        panel->refresh_now();
        QCOMPARE(panel->rebuild_count(), builds + 1);
        const auto rows = rows_of(*panel);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(str(rows[0]->entry(), "message_id"), QStringLiteral("b"));

        // A replaced (shorter) log starts over.
        std::filesystem::remove(log_file());
        append_entries(log_file(), {entry("z", 1765000009, "RR")});
        panel->refresh_now();
        QCOMPARE(rows_of(*panel).size(), 1);
        QCOMPARE(panel->entry_count(), std::size_t(1));
    }

    void searchAndLimit()
    {
        std::vector<Json> entries;
        // Odd i gets RR and even i gets FILTER:Junk, so 20 of the 40 entries carry the filter
        // rule.
        for (int i = 0; i < 40; ++i) {
            entries.push_back(entry("m" + std::to_string(i), 1765000000 + i, i % 2 ? "RR" : "FILTER:Junk",
                                    "Order " + std::to_string(i)));
        }
        entries[3]["action_warnings"] = Json::array({"Could not MOVE the message"});
        append_entries(log_file(), entries);
        auto panel = make_panel(three_people());
        // Default limit 15; the combo box starts on that value.
        QCOMPARE(rows_of(*panel).size(), 15);
        QCOMPARE(panel->limit_box()->currentText(), QStringLiteral("15"));

        panel->limit_box()->setCurrentIndex(panel->limit_box()->findText(QStringLiteral("30")));
        QCOMPARE(panel->limit(), 30);
        QCOMPARE(rows_of(*panel).size(), 30);

        // Case-insensitive search over subject, rule and warnings; the limit still applies.
        QTest::keyClicks(panel->search_field(), QStringLiteral("  FILTER:"));
        QCOMPARE(panel->search_text(), QStringLiteral("filter:"));
        // The search text is trimmed and lower-cased, and matches on the rule. It finds 20
        // entries, below the limit of 30.
        QCOMPARE(rows_of(*panel).size(), 20);
        QVERIFY(panel->subtitle_label()->text().startsWith(QStringLiteral("Showing latest 20 activity items")));

        panel->search_field()->setText(QStringLiteral("move the"));
        auto rows = rows_of(*panel);
        QCOMPARE(rows.size(), 1);
        // Only m3 carries the warning, matched here despite its upper-case MOVE.
        QCOMPARE(str(rows[0]->entry(), "message_id"), QStringLiteral("m3"));

        // Text that runs from the end of one entry into the next matches neither.
        const std::string next_text = gui::_entry_search_text(entries[4]);
        // across is "message" followed by the first five characters of entry 4's search text. It
        // is found in the two texts joined but in no single entry. Entries must therefore be
        // searched one by one, not as one concatenated string.
        QVERIFY(gui::_entry_search_text(entries[3]).size() > 9 && next_text.size() > 5 && next_text[0] != ' ');
        const std::string across = "message" + next_text.substr(0, 5);
        QVERIFY((gui::_entry_search_text(entries[3]) + next_text).find(across) != std::string::npos);
        for (const Json& e : entries) {
            QVERIFY(gui::_entry_search_text(e).find(across) == std::string::npos);
        }
        panel->search_field()->setText(QString::fromStdString(across));
        QCOMPARE(rows_of(*panel).size(), 0);

        panel->search_field()->setText(QStringLiteral("nothing like this"));
        QCOMPARE(rows_of(*panel).size(), 0);
        QCOMPARE(list_message(*panel), QStringLiteral("No matching activity"));

        // New entries that match show up under an active search.
        panel->search_field()->setText(QStringLiteral("order 4"));
        // Among m0 to m39 only m4's subject contains "order 4". m40, added next, is a second
        // match, and it shows up on refresh without retyping.
        QCOMPARE(rows_of(*panel).size(), 1);
        append_entries(log_file(), {entry("m40", 1765000040, "RR", "Order 40")});
        panel->refresh_now();
        QCOMPARE(rows_of(*panel).size(), 2);

        panel->search_field()->clear();
        // Clearing the search brings back the 30-row limit set earlier.
        QCOMPARE(rows_of(*panel).size(), 30);
    }

    void scrolledIntoTheMiddleKeepsTheList()
    {
        std::vector<Json> entries;
        for (int i = 0; i < 100; ++i) {
            entries.push_back(entry("m" + std::to_string(i), 1765000000 + i, "RR", "Subject"));
        }
        append_entries(log_file(), entries);
        // A limit of 100, so the list is taller than the 700-pixel window and can be scrolled.
        auto panel = make_panel(three_people(), 100);
        panel->resize(500, 700);
        panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
        QScrollBar* bar = panel->list_scroll()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 100);
        bar->setValue(bar->maximum() / 2);
        // Taken after scrolling to the middle. The next refresh must not rebuild, so the list does
        // not jump under the reader.
        const int builds = panel->rebuild_count();

        append_entries(log_file(), {entry("new", 1765000200, "RR")});
        panel->refresh_now();
        QCOMPARE(panel->rebuild_count(), builds);
        // The new entry is counted, but the rows are left alone while scrolled away from the top.
        QVERIFY(panel->subtitle_label()->text().startsWith(QStringLiteral("Showing latest 100 activity items")));

        bar->setValue(0);
        panel->refresh_now();
        // Back at the top, the next refresh rebuilds once, puts "new" first and leaves the scroll
        // position at 0.
        QCOMPARE(panel->rebuild_count(), builds + 1);
        QCOMPARE(str(rows_of(*panel).first()->entry(), "message_id"), QStringLiteral("new"));
        QTRY_COMPARE(bar->value(), 0);
    }

    void rotationCard()
    {
        Json cfg = three_people();
        // The first rule is still a special rule with its type trimmed and ignoring case, so Bo is
        // excluded from general rotation. The blank member is ignored. The second rule is
        // disabled, so Cy stays in the pool.
        cfg["rules"] = Json::array({Json{{"type", " Special "}, {"special_only_members", {"bo", " "}}},
                                    Json{{"type", "special"}, {"enabled", false}, {"special_only_members", {"cy"}}}});
        core::write_file_atomic(dir_->path() / "state.json", R"({"ptr": 4, "rr_next_general": "zed"})");
        auto panel = make_panel(cfg);
        // Pool ann, cy; ptr 4 mod 2 = 0 -> Ann is next (the stored next is not in the pool).
        QCOMPARE(panel->rr_order_label()->text(),
                 QStringLiteral("Order: <b>[🔴 Ann]</b>&nbsp;&nbsp;→&nbsp;&nbsp;🟢 Cy"));
        QVERIFY(!panel->rr_excluded_label()->isHidden());
        QCOMPARE(panel->rr_excluded_label()->text(), QStringLiteral("Excluded from general RR: Bo"));
        QVERIFY(!panel->rr_flashed());

        // The next person changes on disk: the card flashes for a moment.
        core::write_file_atomic(dir_->path() / "state.json", R"({"ptr": 0, "rr_next_general": "cy"})");
        // Writing the state file directly imitates the engine. The refresh sees that next changed
        // and flashes the card. The flash ends by itself, which QTRY waits for.
        panel->refresh_now();
        QVERIFY(panel->rr_flashed());
        QTRY_VERIFY(!panel->rr_flashed());

        // Nobody eligible.
        Json nobody = three_people();
        // Every person is set to off, so no one is eligible for the pool.
        for (auto& [id, person] : nobody["people"].items()) {
            (void)id;
            person["availability"] = "off";
        }
        // set_config swaps the configuration; refresh_now then redraws the card from it.
        panel->set_config(nobody);
        panel->refresh_now();
        QCOMPARE(panel->rr_order_label()->text(),
                 QStringLiteral("Order: No one is currently eligible for general rotation."));
        // With no one eligible, reset and skip are both disabled and the excluded line is hidden.
        QVERIFY(!panel->reset_button()->isEnabled());
        QVERIFY(!panel->skip_button()->isEnabled());
        QVERIFY(panel->rr_excluded_label()->isHidden());
    }

    void skipMovesFromTheStoredPointerAndLogs()
    {
        // ptr 2 in the pool ann, bo, cy. A skip moves to (2 + 1) mod 3 = 0, which is Ann. The
        // stored next, also ann, does not decide the result. zeta and the non-ASCII sticky value
        // check that unknown members survive the rewrite.
        core::write_file_atomic(dir_->path() / "state.json",
                                R"({"zeta": 1, "ptr": 2, "rr_next_general": "ann", "sticky": {"k": "é"}})");
        auto panel = make_panel(three_people());
        QVERIFY(panel->skip_button()->isEnabled());

        QTest::mouseClick(panel->skip_button(), Qt::LeftButton);
        // The write runs in the background; is_writing_rotation turns false once its result is
        // back.
        QTRY_VERIFY(!panel->is_writing_rotation());
        const Json state = read_json(dir_->path() / "state.json");
        QCOMPARE(state.value("ptr", -1), 0);
        QCOMPARE(str(state, "rr_next_general"), QStringLiteral("ann"));
        // Other members stay; the panel writes non-ASCII escaped.
        QCOMPARE(state.value("zeta", 0), 1);
        QVERIFY(state["sticky"] == Json({{"k", "é"}}));
        QVERIFY(core::read_file(dir_->path() / "state.json")->find("\\u00e9") != std::string::npos);
        QVERIFY(!fs::exists(dir_->path() / "state.dry_run.json"));

        // A second click right away is not possible; the button comes back after the pause.
        QVERIFY(!panel->skip_button()->isEnabled());
        // A refresh during the pause must not re-enable the button early.
        panel->refresh_now();
        QVERIFY(!panel->skip_button()->isEnabled());
        QTRY_VERIFY(panel->skip_button()->isEnabled());

        const auto log = read_log(log_file());
        QCOMPARE(log.size(), std::size_t(1));
        const Json& action = log[0];
        QCOMPARE(str(action, "action"), QStringLiteral("skip_rotation"));
        QCOMPARE(action.value("ui_action", false), true);
        QCOMPARE(action.value("dry_run", true), false);
        // The log records the pointer and next person before and after, and the pool as used.
        QCOMPARE(action.value("ptr_before", -1), 2);
        QCOMPARE(action.value("ptr_after", -1), 0);
        QCOMPARE(str(action, "next_before"), QStringLiteral("ann"));
        QCOMPARE(str(action, "next_after"), QStringLiteral("ann"));
        QVERIFY(action["pool"] == Json::array({"ann", "bo", "cy"}));
        QCOMPARE(str(action, "source"), QStringLiteral("control_panel.ui.activity"));
        // Manual actions are never listed.
        QVERIFY(rows_of(*panel).isEmpty());
    }

    void resetAsksFirstAndWritesTheModeFile()
    {
        core::write_file_atomic(dir_->path() / "state.dry_run.json", R"({"ptr": 2})");
        auto panel = make_panel(three_people(true));

        // Declining the confirmation must leave the mode file untouched and write no log.
        prompts_->answer = false;
        QTest::mouseClick(panel->reset_button(), Qt::LeftButton);
        QCOMPARE(prompts_->shown.size(), 1);
        QVERIFY(prompts_->shown[0].startsWith(QStringLiteral(
            "Reset rotation|Reset round robin to the beginning of the current active pool?\n\nThis will:\n"
            "• Rebuild the pool\n• Set pointer to 0\n• Set next to first person\n\nContinue?")));
        // Still 2: the declined reset wrote nothing.
        QCOMPARE(read_json(dir_->path() / "state.dry_run.json").value("ptr", -1), 2);
        QVERIFY(!fs::exists(log_file()));

        prompts_->answer = true;
        QTest::mouseClick(panel->reset_button(), Qt::LeftButton);
        QTRY_VERIFY(!panel->is_writing_rotation());
        const Json state = read_json(dir_->path() / "state.dry_run.json");
        QCOMPARE(state.value("ptr", -1), 0);
        QCOMPARE(str(state, "rr_next_general"), QStringLiteral("ann"));
        // Only the test-mode file is written; state.json is never created.
        QVERIFY(!fs::exists(dir_->path() / "state.json"));
        const auto log = read_log(log_file());
        QCOMPARE(log.size(), std::size_t(1));
        QCOMPARE(str(log[0], "action"), QStringLiteral("reset_rotation"));
        QCOMPARE(log[0].value("dry_run", false), true);
        QCOMPARE(log[0].value("ptr_before", -1), 2);
        // With no stored next, the next before the reset comes from ptr 2 in a pool of three,
        // which is Cy.
        QCOMPARE(str(log[0], "next_before"), QStringLiteral("cy"));
        QCOMPARE(str(log[0], "next_after"), QStringLiteral("ann"));
        QVERIFY(panel->rr_order_label()->text().startsWith(QStringLiteral("Order: <b>[🔴 Ann]</b>")));
    }

    // A reset or skip that writes nothing reports the failure and leaves no trace of success:
    // no manual-action entry, no flash, the state file as it was.
    void actionThatWritesNothingReportsItsFailure_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("reset") << true;
        QTest::newRow("skip") << false;
    }

    void actionThatWritesNothingReportsItsFailure()
    {
        QFETCH(bool, reset);
        const std::string original = R"({"ptr": 2, "rr_next_general": "cy"})";
        // The exact original text is kept, so it can be compared byte for byte after the failed
        // action.
        core::write_file_atomic(dir_->path() / "state.json", original);
        auto clock = std::make_shared<BreakableClock>();
        gui::ActivityPanel panel(three_people(), 15, 3600 * 1000, prompts_, clock);
        QVERIFY(panel.reset_button()->isEnabled());
        QVERIFY(panel.skip_button()->isEnabled());
        // Any flash from the initial read must end first, or the check after the failure could see
        // it.
        QTRY_VERIFY(!panel.rr_flashed());

        // Broken after construction: the panel is built normally and only the click's rotation
        // work hits the clock error.
        clock->broken = true;
        QTest::mouseClick(reset ? panel.reset_button() : panel.skip_button(), Qt::LeftButton);
        const QString expected = reset ? QStringLiteral("Error|Failed to reset rotation:\nthe clock could not be read")
                                       : QStringLiteral("Error|Failed to skip rotation:\nthe clock could not be read");
        QTRY_VERIFY2(prompts_->shown.size() >= 1 && prompts_->shown.last() == expected,
                     qPrintable(prompts_->shown.join(QLatin1Char('\n'))));
        // After a failure nothing stays in progress, no log is written, the card does not flash,
        // and the file keeps its bytes. The skip button is usable again at once, without the pause
        // a successful skip causes.
        QVERIFY(!panel.is_writing_rotation());
        QVERIFY(!fs::exists(log_file()));
        QVERIFY(!panel.rr_flashed());
        QCOMPARE(*core::read_file(dir_->path() / "state.json"), original);
        QVERIFY(panel.skip_button()->isEnabled());
    }

    // A large state file is read in the background, once, and again only when it changed.
    void largeStateIsReadOnlyWhenItChanged()
    {
        // save_runtime_state with false writes the normal state.json, not the test-mode file.
        QVERIFY(core::save_runtime_state(large_state("bo"), false));
        auto panel = make_panel(three_people());
        // Immediately after construction, so the state read has not finished on the GUI thread.
        QVERIFY(panel->is_loading_rotation());
        QTRY_VERIFY_WITH_TIMEOUT(!panel->is_loading_rotation(), 30000);
        QCOMPARE(panel->state_reads(), 1);
        QVERIFY2(panel->rr_order_label()->text().contains(QStringLiteral("<b>[🔵 Bo]</b>")),
                 qPrintable(panel->rr_order_label()->text()));
        QVERIFY(panel->reset_button()->isEnabled());

        for (int i = 0; i < 5; ++i) {
            panel->refresh_now();
        }
        // Five idle refreshes of an unchanged file cause no further read.
        QCOMPARE(panel->state_reads(), 1);

        // The engine saves a new next person: read once more, in the background again.
        Json moved = large_state("cy");
        moved["ptr"] = 2;
        QVERIFY(core::save_runtime_state(moved, false));
        panel->refresh_now();
        // The counter already reads 2 right after refresh_now, yet the label changes only later.
        // The change is detected at refresh time and the file is read in the background.
        QCOMPARE(panel->state_reads(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(panel->rr_order_label()->text().contains(QStringLiteral("<b>[🟢 Cy]</b>")), 30000);
        panel->refresh_now();
        QCOMPARE(panel->state_reads(), 2);
    }

    // Rewriting a state of many records takes a while: "Reset" and "Skip" write it away from the
    // GUI thread. The window keeps turning meanwhile, both buttons wait for the write, and the
    // write, its log entry and the card's new order follow once it is done.
    void rotationIsWrittenAwayFromTheGuiThread_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("reset") << true;
        QTest::newRow("skip") << false;
    }

    void rotationIsWrittenAwayFromTheGuiThread()
    {
        QFETCH(bool, reset);
        Json state = large_state("bo");
        // ptr 1 in the pool of three. A skip goes to 2 (Cy) and a reset to 0 (Ann).
        state["ptr"] = 1;
        QVERIFY(core::save_runtime_state(state, false));
        const fs::path file = dir_->path() / "state.json";
        const std::string before = *core::read_file(file);
        auto panel = make_panel(three_people());
        QTRY_VERIFY_WITH_TIMEOUT(!panel->is_loading_rotation(), 30000);
        QVERIFY(panel->reset_button()->isEnabled());
        QVERIFY(panel->skip_button()->isEnabled());

        // The engine is saving: the panel's write has to wait for the lock.
        StateLockHolder engine(file);
        // The engine-side lock is held from here until release(), so the panel's write can only
        // wait.
        QVERIFY(engine.locked());
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(10);
        // The ticker counts turns of the event loop. Five ticks of 10 ms while the write waits
        // show that the GUI thread is not blocked.
        connect(&ticker, &QTimer::timeout, this, [&ticks]() { ++ticks; });
        ticker.start();
        QTest::mouseClick(reset ? panel->reset_button() : panel->skip_button(), Qt::LeftButton);
        QVERIFY(panel->is_writing_rotation());
        QVERIFY(!panel->reset_button()->isEnabled());
        QVERIFY(!panel->skip_button()->isEnabled());
        // The window turns while the write waits (the lock is held for ten seconds at most).
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 5, 5000);
        // A refresh during the write must not re-enable the buttons.
        panel->refresh_now();
        QVERIFY(panel->is_writing_rotation());
        QVERIFY(!panel->reset_button()->isEnabled());
        QVERIFY(!panel->skip_button()->isEnabled());
        // A second click while the first is written does nothing.
        panel->_skip_rr_clicked();
        // The direct call was ignored. The file still holds the bytes saved before the click, and
        // no log exists yet.
        QCOMPARE(*core::read_file(file), before);
        QVERIFY(!fs::exists(log_file()));

        // Once the lock is released, the pending write goes ahead.
        engine.release();
        QTRY_VERIFY_WITH_TIMEOUT(!panel->is_writing_rotation(), 30000);
        const Json after = read_json(file);
        QCOMPARE(after.value("ptr", -1), reset ? 0 : 2);
        QCOMPARE(str(after, "rr_next_general"), reset ? QStringLiteral("ann") : QStringLiteral("cy"));
        // The rewrite keeps all 40000 sticky records.
        QCOMPARE(after["sticky"].size(), std::size_t(40000));
        const auto log = read_log(log_file());
        QCOMPARE(log.size(), std::size_t(1));
        QCOMPARE(str(log[0], "action"), reset ? QStringLiteral("reset_rotation") : QStringLiteral("skip_rotation"));
        // ptr_before is the pointer from disk, read before the write.
        QCOMPARE(log[0].value("ptr_before", -1), 1);
        QTRY_VERIFY_WITH_TIMEOUT(panel->rr_order_label()->text().contains(
                                     reset ? QStringLiteral("<b>[🔴 Ann]</b>") : QStringLiteral("<b>[🟢 Cy]</b>")),
                                 30000);
        QTRY_VERIFY(panel->reset_button()->isEnabled());
        QTRY_VERIFY(panel->skip_button()->isEnabled());
        // The reset asks its confirmation, and skip asks nothing; no error box appears in either
        // case.
        QCOMPARE(prompts_->shown.size(), reset ? 1 : 0); // the question only
    }

    // A panel closed while its write waits for the lock: the write and its log entry still
    // happen, and the result that arrives afterwards (an error box, for a failed write) is
    // dropped.
    void closedPanelDropsTheResult_data()
    {
        QTest::addColumn<bool>("writable");
        QTest::newRow("written") << true;
        QTest::newRow("failed") << false;
    }

    void closedPanelDropsTheResult()
    {
        QFETCH(bool, writable);
        const fs::path file = dir_->path() / "state.json";
        if (writable) {
            core::write_file_atomic(file, R"({"ptr": 1, "rr_next_general": "bo"})");
        } else {
            // A directory at the state file's path, so no write can replace it.
            fs::create_directories(file / "blocked");
        }
        auto panel = make_panel(three_people());
        StateLockHolder engine(file);
        QVERIFY(engine.locked());
        QTest::mouseClick(panel->skip_button(), Qt::LeftButton);
        QVERIFY(panel->is_writing_rotation());
        // The panel is destroyed while its write is still blocked on the lock.
        panel.reset();
        engine.release();
        // Waits for the background write on the global thread pool. qWait then lets a queued
        // result arrive and be dropped.
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(50);
        if (writable) {
            // 1 + 1 in a pool of three gives 2. The write still took place after the panel was
            // gone.
            QCOMPARE(read_json(file).value("ptr", -1), 2);
            const auto log = read_log(log_file());
            QCOMPARE(log.size(), std::size_t(1));
            QCOMPARE(str(log[0], "action"), QStringLiteral("skip_rotation"));
        } else {
            QVERIFY(!fs::exists(log_file()));
        }
        // Neither success nor failure produces a box once the panel is closed.
        QVERIFY(prompts_->shown.isEmpty());
    }

    void failedSkipShowsTheErrorAndReenables()
    {
        // A directory where the state file should be: nothing can be written there.
        fs::create_directories(dir_->path() / "state.json" / "blocked");
        // No lock is held here, so the failure comes straight from the write.
        auto panel = make_panel(three_people());
        QTest::mouseClick(panel->skip_button(), Qt::LeftButton);
        QTRY_COMPARE(prompts_->shown.size(), 1);
        QVERIFY2(prompts_->shown[0].startsWith(QStringLiteral("Error|Failed to skip rotation:\n")),
                 qPrintable(prompts_->shown[0]));
        // After the error the button works again; nothing was written or logged.
        QVERIFY(panel->skip_button()->isEnabled());
        QVERIFY(!fs::exists(log_file()));
    }

    void detailDialogFields()
    {
        Json cfg = three_people();
        // Matched against returned_by ignoring case, so the dialog shows Bo's name instead of the
        // address.
        cfg["people"]["bo"]["email"] = "Bo@Example.com";

        Json ret = entry("r1", 1765000000, "RETURN_TO_ROTATION", "[🔴 Ann] Refund", "ann");
        ret["returned_by"] = "bo@example.com";
        ret["original_assignee"] = "Bo";
        // A blank special_rule is left out. The keyword appears as "Triggered by". The subject's
        // tag goes into Prefix, and the rest into Subject.
        ret["special_rule"] = "  ";
        ret["special_keyword"] = "refund";
        ret["forward_to"] = Json::array({"x@y.com", "z@y.com"});
        ret["move_to_allocated"] = false;
        ret["action_warnings"] = Json::array({"Could not mark read"});
        gui::ActivityDetailDialog dialog(ret, cfg);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Activity detail"));
        QCOMPARE(dialog.explanation(), QStringLiteral("Returned to general rotation by Bo → reassigned to Ann"));
        QCOMPARE(dialog.warnings(), QStringList{QStringLiteral("Could not mark read")});
        QStringList headings;
        for (const auto& [heading, value] : dialog.fields()) {
            headings.append(heading + QLatin1Char('=') + value);
        }
        QCOMPARE(headings, (QStringList{
                               QStringLiteral("Time=") + gui::_fmt_time(Json(1765000000)),
                               QStringLiteral("Sender=customerr1@example.com"),
                               QStringLiteral("Prefix=[🔴 Ann]"),
                               QStringLiteral("Subject=Refund"),
                               QStringLiteral("Routing result=Returned to general rotation"),
                               QStringLiteral("Returned by=Bo"),
                               QStringLiteral("Originally assigned to=Bo"),
                               QStringLiteral("Triggered by=refund"),
                               QStringLiteral("Reassigned to=Ann"),
                               QStringLiteral("Forward to=['x@y.com', 'z@y.com']"),
                               QStringLiteral("Move to Allocated=No"),
                               QStringLiteral("Simulated=No"),
                           }));

        // The special rule's name is what follows SPECIAL_RR: before the suffix. An assignee not
        // in the configuration is shown as given.
        Json special = entry("s1", 1765000000, "SPECIAL_RR:Billing|STICKY_SKIPPED_INACTIVE", "Bill", "Stranger");
        special["dry_run"] = true;
        const auto fields = gui::ActivityDetailDialog::fields_for(special, cfg);
        QVERIFY(fields.contains({QStringLiteral("Special rule"), QStringLiteral("Billing")}));
        QVERIFY(fields.contains({QStringLiteral("Assignee"), QStringLiteral("Stranger")}));
        QVERIFY(fields.contains({QStringLiteral("Simulated"), QStringLiteral("Yes")}));
        QCOMPARE(gui::ActivityDetailDialog::explanation_for(special, cfg),
                 QStringLiteral("Matched a Special rule → assigned to Stranger"));

        Json filtered = entry("f", 1765000000, "FILTER:Junk", "[JUNK] Offer", "");
        filtered["forward_to"] = Json::array();
        // An empty forward_to list gives way to forwarded_to.
        filtered["forwarded_to"] = "archive@example.com";
        QVERIFY(gui::ActivityDetailDialog::fields_for(filtered, cfg)
                    .contains({QStringLiteral("Forward to"), QStringLiteral("archive@example.com")}));

        QCOMPARE(gui::ActivityDetailDialog::explanation_for(entry("h", 1, "NO_EFFECTIVE_ACTIVE_USERS"), cfg),
                 QStringLiteral("No one available → email held in inbox"));
        // A filter rule has no explanation, so the result is empty.
        QCOMPARE(gui::ActivityDetailDialog::explanation_for(entry("f", 1, "FILTER:Junk"), cfg), QString());
        QCOMPARE(gui::ActivityDetailDialog::explanation_for(entry("n", 1, "RETURN_TO_ROTATION_NO_USERS", "s", ""), cfg),
                 QStringLiteral("Returned to general rotation by a team member, but no one was available → email "
                                "held in inbox"));
    }
};

QTEST_MAIN(ActivityPanelTest)
#include "ActivityPanelTest.moc"
