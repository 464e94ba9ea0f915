// "Try on recent mail" against the mailbox sandbox: the progress window counts the messages
// read, Cancel stops the run without a result, the dialog groups what the edit changes, and a
// sign-in that has to be renewed or an edit that fails the configuration check is refused with a
// clear message. With SORVANTA_SCREENSHOT_DIR set (scripts/screenshots.sh) the button, the
// progress window and the dialog are saved there.

#include "gui/whatif/WhatIfDialog.h"
#include "gui/whatif/WhatIfRunner.h"

#include "support/SandboxProcess.h"
#include "support/TempDir.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest/QtTest>

#include <string>
#include <vector>

using core::Json;

namespace {

// Address of the shared mailbox in the sandbox seed below; it matches the shared_inbox value in
// opened_config, so the run reads the mailbox that holds the seeded messages.
constexpr const char* SHARED = "support@sandbox.test";

// Saved before the page's edit: one filter for newsletters, then the rotation.
Json opened_config()
{
    // Rule order matters here: the filter comes before round_robin, and it matches only
    // "newsletter", so of the four seeded subjects only the third is caught before the edit and
    // the other three go through the rotation.
    return Json::parse(R"({
      "shared_inbox": "support@sandbox.test",
      "master_control": {"enabled": false},
      "people": {
        "ana": {"name": "Ana Lima", "email": "ana@sandbox.test", "availability": "active", "active": true, "dot": "🔴"},
        "ben": {"name": "Ben Okafor", "email": "ben@sandbox.test", "availability": "active", "active": true, "dot": "🔵"}
      },
      "rules": [
        {"type": "filter", "name": "Promotions", "enabled": true, "phrases": ["newsletter"], "prefix": "[PROMO] ", "forward_to": []},
        {"type": "round_robin"}
      ]
    })");
}

// Saves what `widget` shows as NAME@<scale>x.png when screenshots are asked for.
void shot(QWidget* widget, const QString& name)
{
    // An unset or empty variable turns screenshots off, and a null widget is skipped too, so calls
    // can stay in the tests unconditionally.
    const QString dir = qEnvironmentVariable("SORVANTA_SCREENSHOT_DIR");
    if (dir.isEmpty() || !widget) {
        return;
    }
    // mkpath creates the nested folder and also succeeds when it already exists; the result of
    // save below is not checked, so a failed write never fails a test.
    QDir().mkpath(dir + QStringLiteral("/what-if"));
    const QString scale = QString::number(widget->devicePixelRatioF());
    widget->grab().save(dir + QStringLiteral("/what-if/%1@%2x.png").arg(name, scale));
}

} // namespace

// One sandbox serves every test function; the four messages are added once in initTestCase, so the
// request log keeps growing across cases, and each case records its length as a mark before
// acting.
class WhatIfButtonTest : public QObject
{
    Q_OBJECT

    support::TempDir dir_;
    // Created in initTestCase and destroyed with the test object after the last case.
    std::unique_ptr<support::SandboxProcess> sandbox_;
    // Filled in the order the messages are added, so ids_[1] is the second message, the one whose
    // fetch the cancel case delays.
    std::vector<std::string> ids_; // oldest first

    // The page's edit, as saved: the filter also catches "sale".
    Json edited_config() const
    {
        Json edited = opened_config();
        // Adds "sale" to rule 0, the Promotions filter; with it the first and fourth subjects are
        // filtered as well as the third.
        edited["rules"][0]["phrases"] = Json::array({"newsletter", "sale"});
        return edited;
    }

    // The runner is built from opened_config while load_inputs hands back the edited config as
    // baseline_config, and the test expects the dialog to report the difference between the two.
    gui::WhatIfServices services() const
    {
        gui::WhatIfServices s;
        const Json saved = edited_config();
        const std::filesystem::path log = dir_ / "sorvanta.log.jsonl";
        // saved and log are captured by value so the callback stays valid after services()
        // returns; the Json argument is ignored, the state is an empty object, and nothing here
        // creates the log file.
        s.load_inputs = [saved, log](const Json&) {
            engine::WhatIfInputs in;
            in.baseline_config = saved;
            in.state = Json::object();
            in.activity_log = log;
            return in;
        };
        // The token is read once here, so the callback returns the same token on every call and
        // never an error; the refusal test swaps in a failing callback.
        const std::string token = sandbox_->access_token();
        s.access_token = [token]() { return graph::Expected<std::string>(token); };
        s.graph_url = sandbox_->graph_url();
        return s;
    }

private slots:
    // Runs once before the first test function; the seeded mailboxes give the shared inbox and the
    // signed-in user.
    void initTestCase()
    {
        sandbox_ = std::make_unique<support::SandboxProcess>(support::SandboxOptions{
            .tls = false,
            .seed = Json{{"signed_in_user", "alex@sandbox.test"},
                         {"mailboxes", Json::array({Json{{"address", SHARED}, {"display_name", "Support"}, {"shared", true}},
                                                    Json{{"address", "alex@sandbox.test"}, {"display_name", "Alex"}}})}},
            .extra_args = {}});
        // Subjects one and four contain "sale", three contains "newsletter", and two matches
        // neither phrase, which is what the expected groups below rely on.
        const std::vector<std::pair<std::string, std::string>> mail = {
            {"anna@example.org", "Summer sale: 20% off"},
            {"bob@example.org", "Where is my order?"},
            {"carl@example.org", "Weekly newsletter"},
            {"dina@example.org", "Last chance: <b>sale</b> ends today"},
        };
        // The index becomes the single minute digit of the received time, so the messages are a
        // minute apart with the first the oldest; the format only holds for up to ten messages.
        for (std::size_t i = 0; i < mail.size(); ++i) {
            const Json stored = sandbox_->add_message(
                Json{{"from", mail[i].first},
                     {"subject", mail[i].second},
                     {"body", "Hello"},
                     {"receivedDateTime", "2026-12-17T08:0" + std::to_string(i) + ":00Z"}});
            // A stored message without an id would be recorded as an empty string.
            ids_.push_back(stored.value("id", ""));
        }
    }

    void dialogGroupsTheMessagesTheEditChanges()
    {
        // The two unrelated buttons sit in the row only so the screenshot shows the new button
        // beside them; runner and button are parented to page and are deleted with it.
        QWidget page;
        auto* row = new QHBoxLayout(&page);
        row->addWidget(new QPushButton(QStringLiteral("Duplicate"), &page));
        row->addWidget(new QPushButton(QStringLiteral("Delete"), &page));
        auto* runner = new gui::WhatIfRunner(opened_config(), &page, services());
        auto* button = new gui::WhatIfButton(runner, &page);
        row->addWidget(button);
        page.show();
        // The window has to be exposed before grab() can give a real image.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        shot(&page, QStringLiteral("button"));
        QCOMPARE(button->text(), QStringLiteral("Try on recent mail"));
        QCOMPARE(button->accessibleName(), QStringLiteral("Try on recent mail"));
        // StrongFocus lets the button take keyboard focus, which the Space key press below relies
        // on.
        QCOMPARE(button->focusPolicy(), Qt::StrongFocus);

        QSignalSpy finished(runner, &gui::WhatIfRunner::run_finished);
        // Only requests logged after this count belong to this run; the check at the end starts
        // from it.
        const std::uint64_t mark = sandbox_->requests().size();
        button->setFocus();
        // Space on a focused QPushButton clicks it; the run starts during the click, so running(),
        // the disabled button and the progress window are checked straight after.
        QTest::keyClick(button, Qt::Key_Space);
        QVERIFY(runner->running());
        QVERIFY(!button->isEnabled());
        QVERIFY(runner->progress_window() != nullptr);
        // The first argument of run_finished is the error text; an empty string means the run
        // ended with a result.
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.first().first().toString(), QString());
        QVERIFY(button->isEnabled());
        // Polled because the progress window may only go away once the event loop has run.
        QTRY_VERIFY(runner->progress_window() == nullptr); // closed and gone

        gui::WhatIfDialog* dialog = runner->result_dialog();
        QVERIFY(dialog != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        shot(dialog, QStringLiteral("dialog"));
        QCOMPARE(dialog->summary_label()->textFormat(), Qt::PlainText);
        // Three counts the two newly filtered messages plus the second message, whose turn in the
        // rotation moves.
        QVERIFY2(dialog->summary_label()->text().startsWith(QStringLiteral("Of the last 4 messages, 3 would be")),
                 qPrintable(dialog->summary_label()->text()));
        QTreeWidget* groups = dialog->groups();
        // Two fewer in the rotation move the rest along: the one left goes to someone else.
        QCOMPARE(groups->topLevelItemCount(), 2);
        // The second group holds only the message no filter touches.
        QCOMPARE(groups->topLevelItem(1)->childCount(), 1);
        QCOMPARE(groups->topLevelItem(1)->child(0)->text(1), QStringLiteral("bob@example.org"));
        QTreeWidgetItem* group = groups->topLevelItem(0);
        // A heading is the kind's title followed by its count in parentheses, "(2)" for the two
        // newly filtered messages.
        QCOMPARE(group->text(0), QStringLiteral("%1 (2)").arg(QString::fromStdString(
                                     std::string(engine::change_kind_title(engine::ChangeKind::NowFiltered)))));
        QCOMPARE(group->childCount(), 2);
        // Newest first; the markup in a subject stays text.
        QCOMPARE(group->child(0)->text(1), QStringLiteral("dina@example.org"));
        // Compared with the angle brackets intact, so the subject is neither rendered nor
        // stripped.
        QCOMPARE(group->child(0)->text(2), QStringLiteral("Last chance: <b>sale</b> ends today"));
        QCOMPARE(group->child(1)->text(1), QStringLiteral("anna@example.org"));
        // Column 3 holds the change: it must show an arrow from before to after, the rule's quoted
        // name and the quoted phrase that was added.
        const QString change = group->child(1)->text(3);
        QVERIFY2(change.contains(QStringLiteral(" → ")) && change.contains(QStringLiteral("\"Promotions\"")) &&
                     change.contains(QStringLiteral("\"sale\"")),
                 qPrintable(change));
        QVERIFY(!groups->accessibleName().isEmpty());

        // Only reading requests reached the mailbox.
        const Json requests = sandbox_->requests();
        // Every request since the mark must be a GET, so the run never wrote to the mailbox.
        for (std::size_t i = mark; i < requests.size(); ++i) {
            QCOMPARE(QString::fromStdString(requests[i].value("method", "")), QStringLiteral("GET"));
        }
        dialog->close();
    }

    void progressCountsReadsAndCancelStopsTheRun()
    {
        QWidget page;
        auto* runner = new gui::WhatIfRunner(opened_config(), &page, services());
        auto* button = new gui::WhatIfButton(runner, &page);
        page.show();
        // The second message's fetch is held for 20 seconds, longer than the 15-second wait below,
        // so the run is still blocked on it when Cancel is clicked.
        sandbox_->inject_failure(Json{{"method", "GET"}, {"path_contains", ids_[1]}, {"delay_ms", 20000}});
        QSignalSpy finished(runner, &gui::WhatIfRunner::run_finished);
        button->click();
        QProgressDialog* progress = runner->progress_window();
        QVERIFY(progress != nullptr);
        // WindowModal blocks input to the page's window only, not to other windows.
        QCOMPARE(progress->windowModality(), Qt::WindowModal);
        // Three of four come back; the fourth waits at the sandbox.
        QTRY_COMPARE_WITH_TIMEOUT(progress->labelText(), QStringLiteral("3 of 4 messages read"), 15000);
        // Maximum is the message count and value the number read, 3 of 4 while the fourth is held.
        QCOMPARE(progress->maximum(), 4);
        QCOMPARE(progress->value(), 3);
        shot(progress, QStringLiteral("progress"));

        // The first QPushButton child of the progress window is its Cancel button.
        auto* cancel = progress->findChild<QPushButton*>();
        QVERIFY(cancel != nullptr);
        QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
        cancel->click();
        // Checked right after the click, without waiting: run_finished is emitted once during the
        // cancel, with an empty error.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toString(), QString());
        QVERIFY(!runner->running());
        QVERIFY(button->isEnabled());
        // The stopped run shows nothing, now or later.
        QTest::qWait(500);
        QVERIFY(runner->result_dialog() == nullptr);
        QVERIFY(runner->refusal() == nullptr);
        QCOMPARE(finished.count(), 1);
    }

    // Refusals before any request: a sign-in that has to be renewed, and an edit that fails
    // the configuration check (shown with the check's lines, as plain text).
    void refusalsReachTheUserAsPlainText_data()
    {
        // One flag chooses the failing input, and the list holds the parts the error text must
        // contain.
        QTest::addColumn<bool>("sign_in_needed");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("sign-in needed") << true
                                        << QStringList{QStringLiteral("sign in to Microsoft again"),
                                                       QStringLiteral("Reconnect Microsoft")};
        // The second row's expected part starts with a newline, so the check's line must start on
        // a line of its own.
        QTest::newRow("edit fails the check")
            << false
            << QStringList{QStringLiteral("does not pass the configuration check"),
                           QStringLiteral("\n❌ Config missing required key: shared_inbox")};
    }

    void refusalsReachTheUserAsPlainText()
    {
        QFETCH(bool, sign_in_needed);
        QFETCH(QStringList, expected);
        QWidget page;
        gui::WhatIfServices s = services();
        if (sign_in_needed) {
            // Replaces the token callback with one that returns a GraphError coded
            // sign_in_required, so the run is refused before any mailbox request.
            s.access_token = []() {
                return graph::Expected<std::string>(graph::GraphError{
                    400, "sign_in_required", "Microsoft sign-in required: the refresh token has expired", -1});
            };
        }
        auto* runner = new gui::WhatIfRunner(opened_config(), &page, s);
        if (!sign_in_needed) {
            // set_draft takes a factory that returns a ConfigChange, a function editing the Json
            // in place; a single space as shared_inbox is what the check reports as the missing
            // required key.
            runner->set_draft([]() -> gui::ConfigChange { return [](Json& cfg) { cfg["shared_inbox"] = " "; }; });
        }
        auto* button = new gui::WhatIfButton(runner, &page);
        page.show();
        QSignalSpy finished(runner, &gui::WhatIfRunner::run_finished);
        // Taken before the click; the final comparison proves the refusal came before any request.
        const std::uint64_t mark = sandbox_->requests().size();
        button->click();
        QVERIFY(finished.wait(30000));
        const QString error = finished.first().first().toString();
        for (const QString& part : expected) {
            QVERIFY2(error.contains(part), qPrintable(error));
        }
        QVERIFY(runner->refusal() != nullptr);
        QCOMPARE(runner->refusal()->textFormat(), Qt::PlainText);
        // The refusal window shows exactly the text the signal carried.
        QCOMPARE(runner->refusal()->text(), error);
        QVERIFY(runner->result_dialog() == nullptr);
        // A refusal also re-enables the button, as a finished run does.
        QVERIFY(button->isEnabled());
        QCOMPARE(sandbox_->requests().size(), mark); // nothing was asked of the mailbox
        // Closing the refusal keeps it from lingering into the next data row.
        runner->refusal()->close();
    }
};

// QTEST_MAIN creates the application and runs the private slots in declaration order; the moc
// include is needed because the Q_OBJECT class lives in this .cpp.
QTEST_MAIN(WhatIfButtonTest)
#include "WhatIfButtonTest.moc"
