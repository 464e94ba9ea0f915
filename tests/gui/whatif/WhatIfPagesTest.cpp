// "Try on recent mail" on the Filter, Special, Sticky and Options pages against the mailbox
// sandbox: each page tries what it saved since it was opened together with the text typed in
// its fields but not yet added, and trying saves nothing; a redraw of the page's editor while
// the mail is read leaves the run going; Cancel stops it. The demo's own mail is tried with a
// phrase before it is saved. eventLoopGapsWhileTwoHundredMessagesAreTried prints how long the
// window's event loop waited at most (scripts/whatif-stall.sh reports it). With
// SORVANTA_SCREENSHOT_DIR set (scripts/screenshots.sh) the Filter page with its button, the
// progress window and the dialog are saved there.

#include "PageTestTools.h"
#include "SleepingThread.h"
#include "ViewHarness.h"

#include "gui/pages/FilterView.h"
#include "gui/pages/OptionsView.h"
#include "gui/pages/SpecialView.h"
#include "gui/pages/StickyView.h"
#include "gui/whatif/WhatIfDialog.h"
#include "gui/whatif/WhatIfRunner.h"
#include "gui/widgets/KeywordEditor.h"
#include "gui/widgets/ListEditor.h"
#include "support/SandboxProcess.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMap>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest/QtTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using core::Json;

namespace {

// Address of the shared mailbox that seed_inbox fills and team_config names as shared_inbox.
constexpr const char* SHARED = "support@sandbox.test";
// Upper bound for each wait on run_finished; a run that takes longer makes try_it return null.
constexpr int RUN_TIMEOUT_MS = 60000;

// One message to seed; the body defaults to "Hello" and the cc list to empty.
struct Mail
{
    std::string from;
    std::string subject;
    std::string body = "Hello";
    std::vector<std::string> cc = {};
};

// Ana and Ben in the rotation, with the given rules (and any other keys of `extra`).
Json team_config(const Json& rules, const Json& extra = Json::object())
{
    Json cfg = Json::parse(R"({
      "shared_inbox": "support@sandbox.test",
      "master_control": {"enabled": false},
      "people": {
        "ana": {"name": "Ana Lima", "email": "ana@sandbox.test", "availability": "active", "active": true, "dot": "🔴"},
        "ben": {"name": "Ben Okafor", "email": "ben@sandbox.test", "availability": "active", "active": true, "dot": "🔵"}
      }
    })");
    // The rules replace any present as a whole.
    cfg["rules"] = rules;
    // Each top-level key of extra overwrites the key of the same name, including people or rules.
    for (const auto& [key, value] : extra.items()) {
        cfg[key] = value;
    }
    return cfg;
}

// An enabled filter with the given phrases, a fixed prefix and no forwarding, the same shape as in
// the button test.
Json filter_rule(const std::string& name, const Json& phrases)
{
    return Json{{"type", "filter"}, {"name", name},           {"enabled", true},
                {"phrases", phrases}, {"prefix", "[PROMO] "}, {"forward_to", Json::array()}};
}

QString title_of(engine::ChangeKind kind)
{
    // The title is turned into a QString so it can be compared with the headings in the dialog's
    // tree.
    return QString::fromStdString(std::string(engine::change_kind_title(kind)));
}

// The dialog's groups: heading without its count → the senders listed under it, in order.
QMap<QString, QStringList> groups_of(const gui::WhatIfDialog* dialog)
{
    QMap<QString, QStringList> out;
    QTreeWidget* tree = dialog->groups();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* group = tree->topLevelItem(i);
        QString heading = group->text(0);
        // Cuts at the last " (", so "Title (2)" becomes "Title" even if the title itself holds
        // parentheses.
        heading.truncate(heading.lastIndexOf(QStringLiteral(" (")));
        QStringList senders;
        for (int j = 0; j < group->childCount(); ++j) {
            senders.append(group->child(j)->text(1));
        }
        // A QMap keeps keys sorted, so the original group order is lost, and a repeated heading
        // would keep only the later group.
        out.insert(heading, senders);
    }
    return out;
}

QString describe(const QMap<QString, QStringList>& groups)
{
    // Joins the groups for failure messages in the map's sorted order, as "heading: a, b |
    // heading: c".
    QStringList parts;
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        parts.append(it.key() + QStringLiteral(": ") + it.value().join(QStringLiteral(", ")));
    }
    return parts.join(QStringLiteral(" | "));
}

// One page in its window over a data directory holding cfg.
template <typename View>
struct Page
{
    // Holds the stored config, counts saves and supplies the callbacks a page uses to read and
    // change it.
    harness::ConfigHost host;
    harness::PageHost window;
    View* view = nullptr;

    template <typename Make>
    Page(const Json& cfg, Make make)
        : host(cfg)
    {
        view = window.set_page(make(host));
        window.show();
        // Processes pending events so the page is shown and laid out before the test acts on it.
        pagetest::flush();
    }

    // Looks up by object name among the view's descendants and returns null if no such button
    // exists; the template keyword is needed because View is a dependent type.
    QPushButton* button(const char* name) const { return view->template findChild<QPushButton*>(QLatin1String(name)); }
};

} // namespace

// One sandbox serves most cases; each case reseeds the shared inbox through seed_inbox, and the
// demo case starts a sandbox of its own.
class WhatIfPagesTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<support::SandboxProcess> sandbox_;

    // The shared inbox holds exactly `mail`, oldest first, a minute apart; returns their ids.
    std::vector<std::string> seed_inbox(const std::vector<Mail>& mail)
    {
        // Clears delays injected by an earlier case so they cannot slow this case's run.
        sandbox_->clear_failures();
        Json messages = Json::array();
        for (std::size_t i = 0; i < mail.size(); ++i) {
            Json cc = Json::array();
            for (const auto& address : mail[i].cc) {
                cc.push_back(address);
            }
            // Hours start at 6 and roll over every 60 messages, minutes are i modulo 60, both
            // zero-padded; message 199 gets 09:19.
            const QString received = QStringLiteral("2026-12-17T%1:%2:00Z")
                                         .arg(6 + i / 60, 2, 10, QLatin1Char('0'))
                                         .arg(i % 60, 2, 10, QLatin1Char('0'));
            messages.push_back(Json{{"mailbox", SHARED},
                                    {"from", mail[i].from},
                                    {"subject", mail[i].subject},
                                    {"body", mail[i].body},
                                    {"cc", cc},
                                    {"receivedDateTime", received.toStdString()}});
        }
        sandbox_->seed(Json{
            {"signed_in_user", "alex@sandbox.test"},
            {"mailboxes", Json::array({Json{{"address", SHARED}, {"display_name", "Support"}, {"shared", true}},
                                       Json{{"address", "alex@sandbox.test"}, {"display_name", "Alex"}}})},
            {"messages", messages}});
        std::vector<std::string> ids;
        // Ids are read back from the sandbox, not from the seed; callers index them as if they
        // follow the order of mail.
        for (const auto& message : sandbox_->messages(SHARED)) {
            ids.push_back(message.value("id", ""));
        }
        return ids;
    }

    // The sandbox's mailbox with the saved sign-in's token; the inputs come from the page's
    // data directory, as in the control panel.
    gui::WhatIfServices services(const support::SandboxProcess& sandbox, int last = engine::WHAT_IF_DEFAULT_LAST) const
    {
        gui::WhatIfServices s;
        const std::string token = sandbox.access_token();
        s.access_token = [token]() { return graph::Expected<std::string>(token); };
        s.graph_url = sandbox.graph_url();
        s.last = last;
        return s;
    }

    // Clicks the page's button and waits for the run to end; its dialog, or null.
    static gui::WhatIfDialog* try_it(gui::WhatIfRunner* runner, QPushButton* button)
    {
        // The spy is made before the click so an emission during the click is not missed.
        QSignalSpy finished(runner, &gui::WhatIfRunner::run_finished);
        // A missing or disabled button gives null without clicking.
        if (!button || !button->isEnabled()) {
            return nullptr;
        }
        QTest::mouseClick(button, Qt::LeftButton);
        // Null when the click did not start a run or the run did not end within RUN_TIMEOUT_MS.
        if (!runner->running() || !finished.wait(RUN_TIMEOUT_MS)) {
            return nullptr;
        }
        // A refusal is printed as a warning, so the caller's failing null check has its text
        // beside it.
        if (!finished.first().first().toString().isEmpty()) {
            qWarning("refused: %s", qPrintable(finished.first().first().toString()));
        }
        return runner->result_dialog();
    }

private slots:
    void initTestCase()
    {
        // Default options; the mailbox contents come from seed_inbox in each case.
        sandbox_ = std::make_unique<support::SandboxProcess>();
    }

    // A phrase typed but not added is tried with the saved ones; trying saves nothing and
    // leaves the phrase in its field.
    void filterPageTriesThePhraseTypedButNotAdded()
    {
        // The second message matches no phrase; the first and fourth carry "sale" and only become
        // filtered through the typed phrase.
        seed_inbox({{"anna@example.org", "Summer sale: 20% off"},
                    {"bob@example.org", "Where is my order?"},
                    {"carl@example.org", "Weekly newsletter"},
                    {"dina@example.org", "Last chance: sale ends today"}});
        Page<gui::FilterView> page(
            team_config(Json::array({filter_rule("Promotions", Json::array({"newsletter"})), Json{{"type", "round_robin"}}})),
            [](harness::ConfigHost& host) { return new gui::FilterView(host.stored(), host.apply_change(), nullptr); });
        page.view->what_if()->set_services(services(*sandbox_));
        auto* input = page.view->findChild<QLineEdit*>(QStringLiteral("filterPhrasesInput"));
        QVERIFY(input);
        // The spaces and the capital letter are typed on purpose; the expected groups show the
        // phrase still matches "sale" in lower case.
        QTest::keyClicks(input, QStringLiteral("  Sale "));

        gui::WhatIfRunner* runner = page.view->what_if();
        QPushButton* button = page.button("filterTryOnMail");
        QVERIFY(button);
        // Scrolled into view so the capture shows the button.
        page.window.scroll_area()->ensureWidgetVisible(button);
        page.window.capture(QStringLiteral("what-if-filter-page"));
        QVERIFY(button->toolTip().contains(QStringLiteral("typed but not yet added")));
        QCOMPARE(button->accessibleDescription(), button->toolTip());
        gui::WhatIfDialog* dialog = try_it(runner, button);
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        harness::PageHost::capture(dialog, QStringLiteral("what-if-filter-dialog"));
        const auto groups = groups_of(dialog);
        // The fourth message comes before the first: the newest is listed first.
        QVERIFY2(groups.value(title_of(engine::ChangeKind::NowFiltered)) ==
                     QStringList({QStringLiteral("dina@example.org"), QStringLiteral("anna@example.org")}),
                 qPrintable(describe(groups)));
        // No save, the stored phrases unchanged and the typed text kept with its spaces: trying
        // leaves everything as it was.
        QCOMPARE(page.host.saves, 0);
        QCOMPARE(page.host.stored()["rules"][0]["phrases"], Json::array({"newsletter"}));
        QCOMPARE(input->text(), QStringLiteral("  Sale "));
        dialog->close();
    }

    // The editor is drawn anew while the mail is read (another rule chosen and back): the run
    // goes on, the new button waits with it, and the dialog comes.
    void filterRunOutlivesARedrawOfTheEditor()
    {
        // Only the first subject carries "sale"; the second message's fetch is delayed below so
        // the run is still going during the redraw.
        const auto ids = seed_inbox({{"anna@example.org", "Summer sale"}, {"bob@example.org", "Order 12"}});
        // A second filter rule gives the rule list another row to switch to.
        Page<gui::FilterView> page(team_config(Json::array({filter_rule("Promotions", Json::array({"newsletter"})),
                                                            filter_rule("Other", Json::array({"unsubscribe"})),
                                                            Json{{"type", "round_robin"}}})),
                                   [](harness::ConfigHost& host) {
                                       return new gui::FilterView(host.stored(), host.apply_change(), nullptr);
                                   });
        gui::WhatIfRunner* runner = page.view->what_if();
        runner->set_services(services(*sandbox_));
        QTest::keyClicks(page.view->findChild<QLineEdit*>(QStringLiteral("filterPhrasesInput")),
                         QStringLiteral("sale"));
        // 1.5 seconds is long enough for the redraw steps to happen while the run is still
        // waiting.
        sandbox_->inject_failure(Json{{"method", "GET"}, {"path_contains", ids[1]}, {"delay_ms", 1500}});
        QSignalSpy finished(runner, &gui::WhatIfRunner::run_finished);
        // QPointer turns null once the button is deleted, which is how the redraw is detected.
        QPointer<QPushButton> first = page.button("filterTryOnMail");
        QTest::mouseClick(first, Qt::LeftButton);
        QVERIFY(runner->running());
        QVERIFY(runner->progress_window());

        auto* list = page.view->findChild<QListWidget*>(QStringLiteral("filterRuleList"));
        // Choosing the second rule and then the first draws the editor anew; flush lets pending
        // deletions and the new layout happen.
        list->setCurrentRow(1);
        list->setCurrentRow(0);
        pagetest::flush();
        QVERIFY(first.isNull()); // the button the run started from is gone
        QPushButton* again = page.button("filterTryOnMail");
        QVERIFY(again);
        QVERIFY(runner->running());
        // The new button starts disabled because the runner is still running.
        QVERIFY(!again->isEnabled());

        QVERIFY(finished.wait(RUN_TIMEOUT_MS));
        QCOMPARE(finished.first().first().toString(), QString());
        QVERIFY(again->isEnabled());
        QVERIFY(runner->result_dialog());
        const auto groups = groups_of(runner->result_dialog());
        // Only the first message is newly filtered; the second matches neither phrase.
        QVERIFY2(groups.value(title_of(engine::ChangeKind::NowFiltered)) == QStringList({"anna@example.org"}),
                 qPrintable(describe(groups)));
        runner->result_dialog()->close();
    }

    // A keyword typed but not added; meanwhile the five-second refresh redraws the editor
    // because another rule changed on disk, and the run goes on.
    void specialPageTriesTheKeywordTypedButNotAdded()
    {
        // The first message carries "refund" only in its body, the second is already caught by the
        // saved keyword, and the third's fetch is delayed.
        const auto ids = seed_inbox({{"anna@example.org", "Money back", "I would like a refund"},
                                     {"bob@example.org", "Invoice 12"},
                                     {"carl@example.org", "Hello"}});
        // Billing is enabled and routes its keyword to a single person; Legal is a disabled copy
        // with another keyword.
        const Json billing = Json::parse(R"({"type": "special", "name": "Billing", "enabled": true,
            "keywords": ["invoice"], "route_mode": "single", "target": "ben", "target_group": [],
            "special_only_members": []})");
        Json legal = billing;
        legal["name"] = "Legal";
        legal["enabled"] = false;
        legal["keywords"] = Json::array({"lawyer"});
        Page<gui::SpecialView> page(team_config(Json::array({billing, legal, Json{{"type", "round_robin"}}})),
                                    [](harness::ConfigHost& host) {
                                        return new gui::SpecialView(host.stored(), host.apply_change(), host.toast());
                                    });
        gui::WhatIfRunner* runner = page.view->what_if();
        runner->set_services(services(*sandbox_));
        QTest::keyClicks(page.view->keyword_editor()->input(), QStringLiteral("refund"));
        sandbox_->inject_failure(Json{{"method", "GET"}, {"path_contains", ids[2]}, {"delay_ms", 1500}});

        QSignalSpy finished(runner, &gui::WhatIfRunner::run_finished);
        QPointer<QPushButton> first = page.button("specialTryOnMail");
        QTest::mouseClick(first, Qt::LeftButton);
        QVERIFY(runner->running());
        // apply_change returns a callable that saves the edit, here renaming the disabled rule;
        // tick() is the refresh the five-second timer would run, called directly so the case does
        // not wait.
        QVERIFY(page.host.apply_change()([](Json& cfg) { cfg["rules"][1]["name"] = "Legal matters"; }));
        QVERIFY(page.view->tick());
        pagetest::flush();
        QVERIFY(first.isNull());
        QVERIFY(!page.button("specialTryOnMail")->isEnabled());

        QVERIFY(finished.wait(RUN_TIMEOUT_MS));
        gui::WhatIfDialog* dialog = runner->result_dialog();
        QVERIFY(dialog);
        const auto groups = groups_of(dialog);
        // Only the first message becomes special, because the keyword typed but not added matches
        // its body.
        QVERIFY2(groups.value(title_of(engine::ChangeKind::NowSpecial)) == QStringList({"anna@example.org"}),
                 qPrintable(describe(groups)));
        // The rename made on disk while the mail was read does not count as a change to the rule
        // being tried.
        QVERIFY(!groups.contains(title_of(engine::ChangeKind::NoLongerSpecial)));
        // The typed keyword was never saved, even though another save happened during the run.
        QCOMPARE(page.host.stored()["rules"][0]["keywords"], Json::array({"invoice"}));
        QVERIFY(page.button("specialTryOnMail")->isEnabled());
        dialog->close();
    }

    // A sender typed in the exclusions but not added: the customer's second message no longer
    // goes back to the person who had the first.
    void stickyPageTriesTheSenderTypedButNotAdded()
    {
        // The same sender twice, so the sticky rule would give the reply to whoever had the first
        // message.
        seed_inbox({{"carol@example.org", "Order question"}, {"carol@example.org", "Re: Order question"}});
        Page<gui::StickyView> page(
            team_config(Json::array({Json{{"type", "sticky_thread"}, {"enabled", true}, {"ttl_hours", 48}},
                                     Json{{"type", "round_robin"}}})),
            [](harness::ConfigHost& host) { return new gui::StickyView(host.stored(), host.apply_change()); });
        page.view->what_if()->set_services(services(*sandbox_));
        auto* ignore = page.view->findChild<gui::ListEditor*>(QStringLiteral("stickyIgnoreList"));
        QVERIFY(ignore);
        // The leading space is typed on purpose; the expected result shows the sender is still
        // excluded.
        QTest::keyClicks(ignore->input(), QStringLiteral(" carol@example.org"));

        gui::WhatIfDialog* dialog = try_it(page.view->what_if(), page.button("stickyTryOnMail"));
        QVERIFY(dialog);
        const auto groups = groups_of(dialog);
        QVERIFY2(groups.size() == 1 &&
                     groups.value(title_of(engine::ChangeKind::OtherPerson)) == QStringList({"carol@example.org"}),
                 qPrintable(describe(groups)));
        // The reply, the second message, is the one that goes to another person.
        QCOMPARE(dialog->groups()->topLevelItem(0)->child(0)->text(2), QStringLiteral("Re: Order question"));
        // Trying did not save the exclusion list.
        QVERIFY(!page.host.stored().contains("sticky_ignore"));
        dialog->close();
    }

    // Options save at once: the choice clicked since the page opened is what is tried.
    void optionsPageTriesWhatWasChangedSinceItOpened()
    {
        // The first message has the second team member in cc, who is made unavailable and inactive
        // below.
        seed_inbox({{"anna@example.org", "Question", "Hello", {"ben@sandbox.test"}}, {"bob@example.org", "Hello"}});
        Json cfg = team_config(Json::array({Json{{"type", "round_robin"}}}));
        cfg["people"]["ben"]["availability"] = "off";
        cfg["people"]["ben"]["active"] = false;
        Page<gui::OptionsView> page(cfg, [](harness::ConfigHost& host) {
            return new gui::OptionsView(host.stored(), host.apply_change());
        });
        page.view->what_if()->set_services(services(*sandbox_));
        // The choice is saved at once, so saves becomes 1, and what is tried is this change since
        // the page opened.
        QTest::mouseClick(page.button("ccChoiceHold"), Qt::LeftButton);
        QCOMPARE(page.host.saves, 1);

        gui::WhatIfDialog* dialog = try_it(page.view->what_if(), page.button("optionsTryOnMail"));
        QVERIFY(dialog);
        const auto groups = groups_of(dialog);
        // Exactly one group: only the message with the cc is now held.
        QVERIFY2(groups.size() == 1 &&
                     groups.value(title_of(engine::ChangeKind::NowHeld)) == QStringList({"anna@example.org"}),
                 qPrintable(describe(groups)));
        dialog->close();
    }

    // The progress counts the messages read; Cancel stops the run and nothing is shown.
    void filterPageProgressAndCancel()
    {
        // The oldest message's fetch is held five seconds, so the other two are read first and the
        // label stops at 2 of 3.
        const auto ids = seed_inbox({{"anna@example.org", "Summer sale"},
                                     {"bob@example.org", "Order 12"},
                                     {"carl@example.org", "Hello"}});
        Page<gui::FilterView> page(
            team_config(Json::array({filter_rule("Promotions", Json::array({"sale"})), Json{{"type", "round_robin"}}})),
            [](harness::ConfigHost& host) { return new gui::FilterView(host.stored(), host.apply_change(), nullptr); });
        gui::WhatIfRunner* runner = page.view->what_if();
        runner->set_services(services(*sandbox_));
        sandbox_->inject_failure(Json{{"method", "GET"}, {"path_contains", ids[0]}, {"delay_ms", 5000}});
        QSignalSpy finished(runner, &gui::WhatIfRunner::run_finished);
        QTest::mouseClick(page.button("filterTryOnMail"), Qt::LeftButton);
        QProgressDialog* progress = runner->progress_window();
        QVERIFY(progress);
        QTRY_COMPARE_WITH_TIMEOUT(progress->labelText(), QStringLiteral("2 of 3 messages read"), 15000);
        QVERIFY(!page.button("filterTryOnMail")->isEnabled());
        harness::PageHost::capture(progress, QStringLiteral("what-if-progress"));
        // Captures the page's window together with the progress window over it.
        pagetest::capture_with_popups(page.window.window(), {progress}, QStringLiteral("what-if-progress-over-page"));

        auto* cancel = progress->findChild<QPushButton*>();
        QVERIFY(cancel);
        cancel->click();
        // Checked right after the click: Cancel ends the run with a single emission.
        QCOMPARE(finished.count(), 1);
        QVERIFY(!runner->running());
        QVERIFY(page.button("filterTryOnMail")->isEnabled());
        // 300 ms gives late events a chance; neither a dialog nor a refusal may appear.
        QTest::qWait(300);
        QVERIFY(runner->result_dialog() == nullptr);
        QVERIFY(runner->refusal() == nullptr);
    }

    // With the demo running, a phrase typed on the Filter page lists the demo's mail that
    // carries it before anything is saved.
    void demoMailMatchingATypedPhraseIsListedBeforeItIsSaved()
    {
        // A separate sandbox that makes up its own mail every 0.1 seconds; it is not seeded and is
        // destroyed when the case ends.
        support::SandboxProcess demo(support::SandboxOptions{
            .tls = false, .seed = nullptr, .extra_args = {"--demo", "--demo-interval", "0.1"}});
        // Waits up to 20 seconds for at least six messages in the inbox.
        const Json inbox = demo.wait_for_messages(SHARED, "inbox", 6, 20000);
        QVERIFY(inbox.size() >= 6);
        // A third active person joins the rotation.
        Json cfg = team_config(Json::array({filter_rule("Supplier news", Json::array({"unsubscribe"})), Json{{"type", "round_robin"}}}));
        cfg["people"]["chloe"] = Json{{"name", "Chloe Martin"}, {"email", "chloe@sandbox.test"},
                                      {"availability", "active"}, {"active", true}, {"dot", "🟢"}};
        Page<gui::FilterView> page(cfg, [](harness::ConfigHost& host) {
            return new gui::FilterView(host.stored(), host.apply_change(), nullptr);
        });
        page.view->what_if()->set_services(services(demo));
        QTest::keyClicks(page.view->findChild<QLineEdit*>(QStringLiteral("filterPhrasesInput")),
                         QStringLiteral("invoice"));

        gui::WhatIfDialog* dialog = try_it(page.view->what_if(), page.button("filterTryOnMail"));
        QVERIFY(dialog);
        QTreeWidget* tree = dialog->groups();
        // The first group must be the newly filtered one, and every message in it must name the
        // typed phrase in quotes in its change column.
        QVERIFY(tree->topLevelItemCount() >= 1);
        QTreeWidgetItem* caught = tree->topLevelItem(0);
        QVERIFY2(caught->text(0).startsWith(title_of(engine::ChangeKind::NowFiltered)), qPrintable(caught->text(0)));
        QStringList subjects;
        for (int i = 0; i < caught->childCount(); ++i) {
            subjects.append(caught->child(i)->text(2));
            QVERIFY2(caught->child(i)->text(3).contains(QStringLiteral("\"invoice\"")),
                     qPrintable(caught->child(i)->text(3)));
        }
        QVERIFY2(subjects.contains(QStringLiteral("Question about my invoice")),
                 qPrintable(subjects.join(QStringLiteral(" | "))));
        // Nothing was saved, so the listed mail came from the typed phrase alone.
        QCOMPARE(page.host.saves, 0);
        dialog->close();
    }

    // scripts/whatif-stall.sh runs this case and reports its figure: the longest wait of the
    // window's event loop while 200 messages are read and compared and the dialog is built.
    void eventLoopGapsWhileTwoHundredMessagesAreTried()
    {
        std::vector<Mail> mail;
        // Every third subject carries "sale", indices 0 to 198, which gives 67 matches; each body
        // is 2000 characters to give the comparison real work.
        for (int i = 0; i < 200; ++i) {
            mail.push_back({"customer" + std::to_string(i) + "@example.org",
                            i % 3 == 0 ? "Summer sale " + std::to_string(i) : "Order " + std::to_string(i),
                            std::string(2000, 'x')});
        }
        seed_inbox(mail);
        Page<gui::FilterView> page(
            team_config(Json::array({filter_rule("Promotions", Json::array({"newsletter"})), Json{{"type", "round_robin"}}})),
            [](harness::ConfigHost& host) { return new gui::FilterView(host.stored(), host.apply_change(), nullptr); });
        gui::WhatIfRunner* runner = page.view->what_if();
        // last is 200 so the run reads every seeded message.
        runner->set_services(services(*sandbox_, 200));
        QTest::keyClicks(page.view->findChild<QLineEdit*>(QStringLiteral("filterPhrasesInput")),
                         QStringLiteral("sale"));
        // A short wait lets the typing's events settle before timing starts.
        QTest::qWait(50);

        // Its stop() gives the figure printed for a thread that only sleeps, so the loop's stall
        // can be read against it.
        harness::SleepingThread floor;
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 longest = 0;
        qint64 longest_at = 0;
        QTimer tick;
        tick.setInterval(10);
        // A timer set to 10 ms that fires late shows a blocked event loop; the largest gap between
        // consecutive timeouts and when it ended are kept, the first gap measured from the clock's
        // start.
        connect(&tick, &QTimer::timeout, this, [&] {
            const qint64 now = clock.elapsed();
            if (now - last > longest) {
                longest = now - last;
                longest_at = now;
            }
            last = now;
        });
        tick.start();
        gui::WhatIfDialog* dialog = try_it(runner, page.button("filterTryOnMail"));
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QTest::qWait(100); // the dialog's first paint
        tick.stop();
        const qint64 run_ms = clock.elapsed();
        const qint64 floor_ms = floor.stop();
        // Printed, not asserted; the script reads this line.
        qInfo("longest event-loop stall while 200 messages were tried: %lld ms (%lld ms into a run of %lld ms); "
              "a thread that only sleeps: %lld ms",
              longest, longest_at, run_ms, floor_ms);
        QVERIFY2(dialog->summary_label()->text().startsWith(QStringLiteral("Of the last 200 messages, ")),
                 qPrintable(dialog->summary_label()->text()));
        // 67 matches the subjects with "sale" among the 200.
        QCOMPARE(groups_of(dialog).value(title_of(engine::ChangeKind::NowFiltered)).size(), 67);
        dialog->close();
    }
};

// QTEST_MAIN runs the private slots in declaration order; the moc include is needed because the
// Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(WhatIfPagesTest)
#include "WhatIfPagesTest.moc"
