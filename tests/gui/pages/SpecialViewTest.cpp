/*
 * Drives gui::SpecialView through the test harness and checks what each user action writes to the
 * stored config. Each test builds a config Json, usually from rules_cfg. It wraps that config in a
 * Fixture, which shows the view in a window with a prompt recorder and a fixed clock. It then
 * clicks, types or toggles, and compares the stored config, toasts, backup count, recorded prompts
 * and focus with expectations. Slots ending in _data feed rows to the slot of the same name
 * without that suffix. Rule indices into cfg["rules"] count every rule type, while special_rule
 * and the list rows count special rules only.
 */
#include "ViewHarness.h"

#include "core/Clock.h"
#include "core/RoutingEngine.h"
#include "gui/pages/SegmentedModeSwitch.h"
#include "gui/pages/SpecialLogic.h"
#include "gui/pages/SpecialMemberRow.h"
#include "gui/pages/SpecialView.h"
#include "gui/widgets/Chip.h"
#include "gui/widgets/ComboBox.h"
#include "gui/widgets/KeywordEditor.h"
#include "gui/widgets/SlidingToggleSwitch.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QWheelEvent>

#include <memory>

using core::Json;

// Json values compared with their text in the failure message.
#define QCOMPARE_JSON(actual, expected)                                                                  \
    do {                                                                                                 \
        const core::Json actual_ = (actual);                                                             \
        const core::Json expected_ = (expected);                                                         \
        QVERIFY2(actual_ == expected_, qPrintable(QString::fromStdString(actual_.dump() + " != " + expected_.dump()))); \
    } while (false)

namespace {

// The text must parse into a FixedClock; Q_ASSERT only checks this in debug builds, so callers
// pass fixed, well-formed literals.
std::shared_ptr<core::FixedClock> clock_at(const char* local)
{
    auto parsed = core::FixedClock::parse(local);
    Q_ASSERT(parsed);
    return std::make_shared<core::FixedClock>(*parsed);
}

Json person(const char* name, const char* dot, const char* availability = "active")
{
    return Json{{"name", name},
                {"email", std::string(name) + "@example.com"},
                {"active", std::string(availability) == "active"},
                {"availability", availability},
                {"dot", dot}};
}

// Every rule built here starts enabled and carries one keyword made from its name, e.g. "S1" gives
// ["S1 word"]. That is why the tests expect "S1 word" as the first keyword.
Json special(const char* name, const char* mode, const char* target, Json group, Json only)
{
    return Json{{"type", "special"},      {"name", name},     {"enabled", true},
                {"keywords", Json::array({std::string(name) + " word"})},
                {"route_mode", mode},     {"target", target}, {"target_group", std::move(group)},
                {"special_only_members", std::move(only)}};
}

// direct override, S1, filter A, S2, sticky thread, round robin.
Json rules_cfg(bool with_sticky = true)
{
    // Resulting cfg["rules"] indices are 0 direct_override, 1 S1, 2 filter A, 3 S2, 4
    // sticky_thread (only with with_sticky), then round_robin. Tests write cfg["rules"][1] and [3]
    // directly and rely on this order.
    Json cfg = Json::object();
    cfg["shared_inbox"] = "team@example.com";
    cfg["master_control"] = Json{{"enabled", false}};
    cfg["people"] = Json::object();
    cfg["people"]["ann"] = person("Ann", "\U0001F534");
    cfg["people"]["bo"] = person("Bo", "\U0001F535");
    // Cy is the only person who is not "active", so the combo shows her as "Off now".
    cfg["people"]["cy"] = person("Cy", "\U0001F7E2", "off");
    Json rules = Json::array();
    rules.push_back(Json{{"type", "direct_override"}});
    rules.push_back(special("S1", "single", "ann", Json::array(), Json::array()));
    rules.push_back(Json{{"type", "filter"}, {"name", "A"}, {"phrases", Json::array({"spam"})}});
    // S2 groups Ann and Bo and marks Bo alone as Special only, so Bo is the member the switch-off
    // warnings are about.
    rules.push_back(special("S2", "round_robin", "", Json::array({"ann", "bo"}), Json::array({"bo"})));
    if (with_sticky) {
        rules.push_back(Json{{"type", "sticky_thread"}, {"ttl_hours", 48}, {"enabled", true}});
    }
    rules.push_back(Json{{"type", "round_robin"}});
    cfg["rules"] = rules;
    return cfg;
}

// Rules without a name are reported by their type, e.g. the direct override comes out as
// "direct_override". Every rule therefore needs a "type" string.
std::vector<std::string> rule_names(const Json& cfg)
{
    std::vector<std::string> out;
    for (const auto& r : cfg["rules"]) {
        out.push_back(r.value("name", r["type"].get<std::string>()));
    }
    return out;
}

// Focuses start, then presses Tab from each focused widget and records the order of focus. It
// stops when focus comes back to a widget already seen or leaves the application. The 500-step cap
// bounds the loop in case the chain never repeats.
QList<QWidget*> tab_chain(QWidget* start)
{
    QList<QWidget*> seen;
    start->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 500 && QApplication::focusWidget(); ++i) {
        QWidget* now = QApplication::focusWidget();
        if (seen.contains(now)) {
            break;
        }
        seen.append(now);
        QTest::keyClick(now, Qt::Key_Tab);
    }
    return seen;
}

// Hosts one SpecialView over a config. Members are initialised in declaration order, so host,
// prompts and clock exist before the constructor body passes them to the view. Destruction runs in
// reverse, so page goes before them.
struct Fixture
{
    explicit Fixture(const Json& cfg)
        : host(cfg)
        , prompts(std::make_shared<harness::RecordingPrompts>())
        , clock(clock_at("2026-12-16T10:00:00"))
    {
        // The view gets the host's stored config, its apply_change and toast callbacks, the prompt
        // recorder and the fixed clock. It reports edits through these, which is why tests read
        // results back through host.
        view = page.set_page(new gui::SpecialView(host.stored(), host.apply_change(), host.toast(), prompts, clock));
        // A fixed window size keeps layout-dependent steps, such as scrolling a control into view
        // before clicking it, the same on every run.
        page.window()->resize(1180, 980);
        page.show();
        // Waiting for exposure means focus changes and synthetic clicks reach a mapped window. The
        // result is ignored on purpose, since later checks fail anyway if the window never showed.
        [[maybe_unused]] const bool exposed = QTest::qWaitForWindowExposed(page.window());
    }
    Json stored() const { return host.stored(); }
    // The index counts special rules only, so 0 is S1 and 1 is S2 in rules_cfg. The returned
    // pointer is dereferenced, so the index must exist.
    const Json& special_rule(const Json& cfg, int idx) const { return *gui::special::_special_rule(cfg, idx); }
    // Linear search over the rows of the selected rule; it returns nullptr when no row is for that
    // person.
    gui::SpecialMemberRow* row_of(const std::string& pid) const
    {
        for (auto* row : view->member_rows()) {
            if (row->value().person_id == pid) {
                return row;
            }
        }
        return nullptr;
    }

    harness::ConfigHost host;
    std::shared_ptr<harness::RecordingPrompts> prompts;
    std::shared_ptr<core::FixedClock> clock;
    harness::PageHost page;
    gui::SpecialView* view = nullptr;
};

} // namespace

class SpecialViewTest final : public QObject
{
    Q_OBJECT
private slots:
    // Numbering counts special rules only, so the filter and the other built-in rules never
    // appear. In the combo, index 1 is Ann, 2 is Bo and 3 is Cy.
    void listsSpecialRulesOnly()
    {
        Fixture f(rules_cfg());
        QCOMPARE(f.view->rule_list()->count(), 2);
        QCOMPARE(f.view->rule_list()->item(0)->text(), QStringLiteral("1. S1 | On | Single person"));
        QCOMPARE(f.view->rule_list()->item(1)->text(), QStringLiteral("2. S2 | On | Special Round Robin"));
        QCOMPARE(f.view->selected_row(), 0);
        QCOMPARE(f.view->person_combo()->currentText(), QStringLiteral("\U0001F534 Ann — Active now"));
        QCOMPARE(f.view->person_combo()->itemText(3), QStringLiteral("\U0001F7E2 Cy — Off now"));
    }

    // Rule operations on direct override, S1, filter A, S2, sticky thread, round robin.
    void ruleOperations_data()
    {
        // Columns are the button to press, whether the sticky thread rule exists, all rule names
        // in stored order afterwards, the expected selected special row and the last toast (empty
        // when nothing should be saved).
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("with_sticky");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("selected");
        QTest::addColumn<QString>("toast");
        // A new rule lands after the last special rule (S2) and before sticky_thread. It becomes
        // the third special row, index 2.
        QTest::newRow("add") << "add" << true
                             << QStringList{"direct_override", "S1", "A", "S2", "New Special rule", "sticky_thread",
                                            "round_robin"}
                             << 2 << "Special rule added.";
        // With no sticky_thread rule, the new rule is appended after round_robin at the very end.
        QTest::newRow("add without sticky")
            << "add" << false << QStringList{"direct_override", "S1", "A", "S2", "round_robin", "New Special rule"} << 2
            << "Special rule added.";
        // The copy is placed right after its original, ahead of filter A, and is selected as
        // special row 1.
        QTest::newRow("duplicate") << "duplicate" << true
                                   << QStringList{"direct_override", "S1", "S1 Copy", "A", "S2", "sticky_thread",
                                                  "round_robin"}
                                   << 1 << "Special rule duplicated.";
        // Moving down swaps S1 with the next special rule, S2, while filter A keeps its place
        // between them. The selection follows S1 to row 1.
        QTest::newRow("move S1 down past the filter")
            << "down" << true << QStringList{"direct_override", "S2", "A", "S1", "sticky_thread", "round_robin"} << 1
            << "Special rule moved.";
        // S1 is already the first special rule, so moving it up changes nothing: no toast and no
        // backup.
        QTest::newRow("move first up") << "up" << true
                                       << QStringList{"direct_override", "S1", "A", "S2", "sticky_thread",
                                                      "round_robin"}
                                       << 0 << "";
        // After S1 is deleted, S2 is the only special rule and is selected at row 0.
        QTest::newRow("delete") << "delete" << true
                                << QStringList{"direct_override", "A", "S2", "sticky_thread", "round_robin"} << 0
                                << "Special rule deleted.";
    }
    void ruleOperations()
    {
        QFETCH(QString, action);
        QFETCH(bool, with_sticky);
        QFETCH(QStringList, names);
        QFETCH(int, selected);
        QFETCH(QString, toast);
        Fixture f(rules_cfg(with_sticky));
        if (action == "add") {
            f.view->add_rule_button()->click();
        } else if (action == "duplicate") {
            f.view->duplicate_button()->click();
        } else if (action == "down") {
            f.view->move_down_button()->click();
        } else if (action == "up") {
            f.view->move_up_button()->click();
        } else if (action == "delete") {
            // Answer 0 picks the first button of the delete prompt, which confirms;
            // deleteAnsweredNoChangesNothing shows that 1 declines.
            f.prompts->answers = {0};
            f.view->delete_button()->click();
        }
        const Json stored = f.stored();
        QStringList got;
        for (const auto& n : rule_names(stored)) {
            got.append(QString::fromStdString(n));
        }
        QCOMPARE(got, names);
        QCOMPARE(f.view->selected_row(), selected);
        // A row with an empty toast expects nothing to be saved. Otherwise exactly one backup is
        // expected per saved action.
        QCOMPARE(f.host.toasts.isEmpty() ? QString() : f.host.toasts.last(), toast);
        QCOMPARE(f.host.backup_count(), toast.isEmpty() ? 0 : 1);
        // Both added and duplicated rules are stored switched off, even though S1 itself is on.
        if (action == "add" || action == "duplicate") {
            // Switched off until the user completes it.
            const Json& made = f.special_rule(stored, selected);
            QCOMPARE_JSON(made["enabled"], false);
            QVERIFY(f.view->rule_list()->item(selected)->text().contains(QStringLiteral("| Off |")));
        }
        if (action == "add") {
            // The defaults of a new rule: single mode targeting Ann, the first person, with no
            // keywords, group or marks.
            QCOMPARE_JSON(f.special_rule(stored, selected),
                     (Json{{"type", "special"},
                           {"name", "New Special rule"},
                           {"enabled", false},
                           {"keywords", Json::array()},
                           {"route_mode", "single"},
                           {"target", "ann"},
                           {"target_group", Json::array()},
                           {"special_only_members", Json::array()}}));
        }
    }

    // Answer 1 is the default No button, so pressing Enter on the prompt never deletes. The config
    // text and backup count must be unchanged.
    void deleteAnsweredNoChangesNothing()
    {
        Fixture f(rules_cfg());
        const std::string before = f.host.config_text();
        f.prompts->answers = {1};
        f.view->delete_button()->click();
        QCOMPARE(f.prompts->titles(), QStringList{"Delete rule"});
        QCOMPARE(f.prompts->shown[0].text, QStringLiteral("Are you sure you want to delete \"S1\"?"));
        QCOMPARE(f.prompts->shown[0].default_button, 1);
        QCOMPARE(f.prompts->shown[0].icon, QMessageBox::Question);
        QCOMPARE(f.host.config_text(), before);
        QCOMPARE(f.host.backup_count(), 0);
    }

    // A new rule routes nothing until the user switches it on.
    void newRuleRoutesOnlyOnceSwitchedOn()
    {
        // The test adds a rule, gives it a keyword with Return, and asks the routing engine to
        // decide a message containing that keyword. It does this before and after switching the
        // rule on.
        Fixture f(rules_cfg());
        f.view->add_rule_button()->click();
        QCOMPARE(f.view->selected_row(), 2);
        f.view->keyword_editor()->input()->setText(QStringLiteral("refund"));
        QTest::keyClick(f.view->keyword_editor()->input(), Qt::Key_Return);
        const Json message = Json{{"id", "m1"}, {"subject", "A refund please"}, {"from", "x@customer.com"}};
        auto decide = [&]() {
            // Each decision starts from a new empty state object, so the two calls share nothing.
            Json state = Json::object();
            return core::RoutingEngine(f.stored(), *f.clock).process(message, state)["reason"].get<std::string>();
        };
        // rfind with position 0 only checks for a "SPECIAL" prefix, so any non-special reason
        // passes while the rule is off.
        QVERIFY(decide().rfind("SPECIAL", 0) != 0);
        f.view->enabled_switch()->toggle();
        QCOMPARE(QString::fromStdString(decide()), QStringLiteral("SPECIAL:New Special rule"));
    }

    void modeChanges()
    {
        // Marking Ann first shows that switching S1 to round robin turns the single target into a
        // group of one and carries her mark across.
        Fixture f(rules_cfg());
        // S1 single (ann, special-only) to round robin: a group of one that keeps the mark.
        f.view->special_only_switch()->toggle();
        f.view->mode_switch()->round_robin_button()->click();
        Json s1 = f.special_rule(f.stored(), 0);
        QCOMPARE_JSON(s1["route_mode"], "round_robin");
        QCOMPARE_JSON(s1["target"], "");
        QCOMPARE_JSON(s1["target_group"], Json::array({"ann"}));
        QCOMPARE_JSON(s1["special_only_members"], Json::array({"ann"}));
        // Round robin mode shows one member row per person: Ann, Bo and Cy.
        QCOMPARE(f.view->member_rows().size(), 3);

        // S2 round robin to single: no target, no group, no special-only members.
        f.view->select_row(1);
        f.view->mode_switch()->single_button()->click();
        Json s2 = f.special_rule(f.stored(), 1);
        QCOMPARE_JSON(s2["route_mode"], "single");
        QCOMPARE_JSON(s2["target"], "");
        QCOMPARE_JSON(s2["target_group"], Json::array());
        QCOMPARE_JSON(s2["special_only_members"], Json::array());
        QCOMPARE(f.view->person_combo()->currentText(), QStringLiteral("No one selected"));
        QCOMPARE(f.view->selected_row(), 1);
        // Clicking the selected mode reports nothing.
        const int saves = f.host.saves;
        f.view->mode_switch()->single_button()->click();
        QCOMPARE(f.host.saves, saves);
        // Back to round robin: an empty group.
        f.view->mode_switch()->round_robin_button()->click();
        QCOMPARE_JSON(f.special_rule(f.stored(), 1)["target_group"], Json::array());
    }

    void specialOnlyInSingleMode()
    {
        // Switching Special only on for S1 marks Ann and sets her availability to "available" with
        // active false. Switching it off leaves that availability alone.
        Fixture f(rules_cfg());
        f.view->special_only_switch()->toggle();
        Json stored = f.stored();
        QCOMPARE_JSON(f.special_rule(stored, 0)["special_only_members"], Json::array({"ann"}));
        QCOMPARE_JSON(stored["people"]["ann"]["availability"], "available");
        QCOMPARE_JSON(stored["people"]["ann"]["active"], false);
        QCOMPARE(f.host.toasts.last(), QStringLiteral("Special only on. Person will be Available when their schedule allows."));
        QVERIFY(f.view->special_only_switch()->isChecked());

        f.view->special_only_switch()->toggle();
        stored = f.stored();
        QCOMPARE_JSON(f.special_rule(stored, 0)["special_only_members"], Json::array());
        QCOMPARE_JSON(stored["people"]["ann"]["availability"], "available");
        QCOMPARE(f.host.toasts.last(), QStringLiteral("Special only off. Availability was not changed."));

        // Choosing another person while the switch is on marks the new one only.
        f.view->special_only_switch()->toggle();
        auto* combo = f.view->person_combo();
        // setCurrentIndex does not emit activated; the signal is emitted by hand to stand in for a
        // user choice, which is what the view saves on.
        combo->setCurrentIndex(2);
        emit combo->activated(2);
        stored = f.stored();
        QCOMPARE_JSON(f.special_rule(stored, 0)["target"], "bo");
        QCOMPARE_JSON(f.special_rule(stored, 0)["special_only_members"], Json::array({"bo"}));
        QCOMPARE_JSON(stored["people"]["bo"]["availability"], "available");
        QCOMPARE_JSON(stored["people"]["ann"]["availability"], "available");
    }

    // A switched-off rule routes nothing: marking someone Special only there would leave them
    // out of general round robin with nothing to receive instead. The page refuses and says why.
    void specialOnlyRefusedWhileTheRuleIsOff_data()
    {
        // Three ways to ask for a Special only mark on a disabled rule, and the person the warning
        // should name for each.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("who");
        QTest::newRow("single switch") << "single" << "Ann";
        QTest::newRow("round robin member") << "member" << "Ann";
        QTest::newRow("person chosen while the switch is on") << "combo" << "Bo";
    }
    void specialOnlyRefusedWhileTheRuleIsOff()
    {
        QFETCH(QString, path);
        QFETCH(QString, who);
        Json cfg = rules_cfg();
        // Both special rules, S1 at index 1 and S2 at index 3, are switched off.
        cfg["rules"][1]["enabled"] = false;
        cfg["rules"][3]["enabled"] = false;
        if (path == "combo") {
            // Left from before the rule was switched off.
            cfg["rules"][1]["special_only_members"] = Json::array({"ann"});
        }
        Fixture f(cfg);
        const std::string before = f.host.config_text();
        if (path == "single") {
            f.view->special_only_switch()->toggle();
        } else if (path == "member") {
            f.view->select_row(1);
            f.row_of("ann")->special_only_switch()->toggle();
        } else {
            f.view->person_combo()->setCurrentIndex(2);
            emit f.view->person_combo()->activated(2);
        }
        // Each path shows exactly one warning and then leaves the config, backups and toasts
        // untouched.
        QCOMPARE(f.prompts->titles(), QStringList{"Switch the rule on first"});
        QCOMPARE(f.prompts->shown[0].icon, QMessageBox::Warning);
        QVERIFY2(f.prompts->shown[0].text.contains(who), qPrintable(f.prompts->shown[0].text));
        QVERIFY(f.prompts->shown[0].text.contains(QStringLiteral("receive no email")));
        QCOMPARE(f.host.config_text(), before);
        QCOMPARE(f.host.backup_count(), 0);
        QVERIFY(f.host.toasts.isEmpty());
        // The page shows what is stored.
        if (path == "single") {
            QVERIFY(!f.view->special_only_switch()->isChecked());
        } else if (path == "member") {
            QVERIFY(!f.row_of("ann")->special_only_switch()->isChecked());
            // Including someone without the mark is still allowed.
            f.row_of("cy")->include_switch()->toggle();
            QCOMPARE_JSON(f.special_rule(f.stored(), 1)["target_group"], Json::array({"ann", "bo", "cy"}));
            QCOMPARE(f.prompts->shown.size(), 1);
        } else {
            QCOMPARE(f.view->person_combo()->currentText(), QStringLiteral("\U0001F534 Ann — Active now"));
        }
        // Once the rule is on, the same click is saved.
        if (path == "single") {
            // After the rule is switched on, the same toggle saves Ann's mark without a warning.
            f.view->enabled_switch()->toggle();
            f.view->special_only_switch()->toggle();
            QCOMPARE_JSON(f.special_rule(f.stored(), 0)["special_only_members"], Json::array({"ann"}));
            QCOMPARE(f.prompts->shown.size(), 1);
        }
    }

    // Switching off (or deleting) a rule whose Special-only members nothing else reaches names
    // them first; the rule stays on unless the user confirms.
    void switchingOffARuleNamesWhoWouldGetNothing_data()
    {
        // Columns are Bo's availability, whether S1 also targets Bo, and whether switching S2 off
        // should ask.
        QTest::addColumn<QString>("bo_availability");
        QTest::addColumn<bool>("bo_in_another_rule");
        QTest::addColumn<bool>("asked");
        // Only this row asks. Bo is "available" and S2 is the only rule that reaches him.
        QTest::newRow("bo available, only here") << "available" << false << true;
        QTest::newRow("bo active: back in general round robin") << "active" << false << false;
        QTest::newRow("bo reached by another rule") << "available" << true << false;
    }
    void switchingOffARuleNamesWhoWouldGetNothing()
    {
        QFETCH(QString, bo_availability);
        QFETCH(bool, bo_in_another_rule);
        QFETCH(bool, asked);
        Json cfg = rules_cfg();
        cfg["people"]["bo"] = person("Bo", "\U0001F535", bo_availability.toLatin1().constData());
        if (bo_in_another_rule) {
            // S1 at index 1 now targets Bo, so Bo is still reached once S2 is off.
            cfg["rules"][1]["target"] = "bo";
        }
        Fixture f(cfg);
        f.view->select_row(1);
        const std::string before = f.host.config_text();

        // Kept on.
        f.prompts->answers = {1};
        f.view->enabled_switch()->toggle();
        if (asked) {
            QCOMPARE(f.prompts->titles(), QStringList{"Switch rule off"});
            const auto& box = f.prompts->shown[0];
            QVERIFY2(box.text.contains(QStringLiteral("Bo")) && box.text.contains(QStringLiteral("receive no email")),
                     qPrintable(box.text));
            // Ann is in S2's group but has no Special only mark, so only Bo is named.
            QVERIFY(!box.text.contains(QStringLiteral("Ann")));
            QCOMPARE(box.buttons, (QStringList{"Switch off", "Keep on"}));
            QCOMPARE(box.default_button, 1);
            QCOMPARE(box.escape_button, 1);
            QCOMPARE(f.host.config_text(), before);
            QVERIFY(f.view->enabled_switch()->isChecked());
            QCOMPARE_JSON(f.special_rule(f.stored(), 1)["enabled"], true);

            // Deleting asks with the same warning under the question.
            f.prompts->answers = {1};
            // The delete prompt carries the same warning in its informative text. Declining it
            // again leaves the config unchanged.
            f.view->delete_button()->click();
            QCOMPARE(f.prompts->shown.last().title, QStringLiteral("Delete rule"));
            QVERIFY2(f.prompts->shown.last().informative.contains(QStringLiteral("Bo")),
                     qPrintable(f.prompts->shown.last().informative));
            QCOMPARE(f.host.config_text(), before);

            // Confirmed.
            f.prompts->answers = {0};
            f.view->enabled_switch()->toggle();
        } else {
            QVERIFY(f.prompts->shown.isEmpty());
        }
        QCOMPARE_JSON(f.special_rule(f.stored(), 1)["enabled"], false);
        QCOMPARE(f.view->selected_row(), 1);
    }

    void memberRowCoupling()
    {
        // S2's rows: Bo starts marked, and Cy's Special only switch is disabled because she is not
        // in the group.
        Fixture f(rules_cfg());
        f.view->select_row(1);
        auto* bo = f.row_of("bo");
        QVERIFY(bo->special_only_switch()->isChecked());
        QVERIFY(!f.row_of("cy")->special_only_switch()->isEnabled());
        // Including cy and marking her.
        f.row_of("cy")->include_switch()->toggle();
        QVERIFY(f.row_of("cy")->special_only_switch()->isEnabled());
        f.row_of("cy")->special_only_switch()->toggle();
        Json s2 = f.special_rule(f.stored(), 1);
        QCOMPARE_JSON(s2["target_group"], Json::array({"ann", "bo", "cy"}));
        QCOMPARE_JSON(s2["special_only_members"], Json::array({"bo", "cy"}));
        QCOMPARE_JSON(f.stored()["people"]["cy"]["availability"], "available");
        // Excluding bo clears the mark and disables the switch.
        f.row_of("bo")->include_switch()->toggle();
        QVERIFY(!f.row_of("bo")->special_only_switch()->isChecked());
        QVERIFY(!f.row_of("bo")->special_only_switch()->isEnabled());
        s2 = f.special_rule(f.stored(), 1);
        QCOMPARE_JSON(s2["target_group"], Json::array({"ann", "cy"}));
        QCOMPARE_JSON(s2["special_only_members"], Json::array({"cy"}));
        QCOMPARE_JSON(s2["target"], "");
    }

    void keywordsAreLiteralAndKeepFocus()
    {
        // Keywords containing regex and operator characters are stored exactly as typed. Focus
        // stays in the input after each Return, and the view is not rebuilt.
        Fixture f(rules_cfg());
        const int rebuilds = f.view->rebuild_count();
        auto* input = f.view->keyword_editor()->input();
        input->setFocus();
        for (const char* word : {"c++", "(urgent)", "\\d+"}) {
            QTest::keyClicks(input, QString::fromLatin1(word));
            QTest::keyClick(input, Qt::Key_Return);
            QCOMPARE(QApplication::focusWidget(), input);
        }
        QCOMPARE_JSON(f.special_rule(f.stored(), 0)["keywords"], Json::array({"S1 word", "c++", "(urgent)", "\\d+"}));
        QCOMPARE(f.view->rebuild_count(), rebuilds);
        QCOMPARE(f.view->keyword_editor()->chips().last()->text(), QStringLiteral("\\d+"));
        // Each of the three keywords is one saved change, so there is one backup each.
        QCOMPARE(f.host.backup_count(), 3);
        // A tick does not redraw under the user's typing, nor after the save.
        QVERIFY(!f.view->tick());
        // A chip can be removed from the keyboard.
        auto* remove = f.view->keyword_editor()->chips().first()->remove_button();
        // The chip's remove button takes Tab focus, so Delete on it removes the first keyword, "S1
        // word", with no mouse.
        QCOMPARE(remove->focusPolicy(), Qt::TabFocus);
        remove->setFocus();
        QTest::keyClick(remove, Qt::Key_Delete);
        QCOMPARE_JSON(f.special_rule(f.stored(), 0)["keywords"], Json::array({"c++", "(urgent)", "\\d+"}));
    }

    void refusedSavesPutTheControlBack()
    {
        // refuse_next makes the host reject the next change. Each control must then show the
        // stored value again: the switch still on, no new chip, the old name and Cy still
        // excluded.
        Fixture f(rules_cfg());
        const std::string before = f.host.config_text();
        f.host.refuse_next = true;
        f.view->enabled_switch()->toggle();
        QVERIFY(f.view->enabled_switch()->isChecked());
        f.host.refuse_next = true;
        f.view->keyword_editor()->input()->setText(QStringLiteral("refund"));
        f.view->keyword_editor()->add_button()->click();
        QCOMPARE(f.view->keyword_editor()->items(), QStringList{"S1 word"});
        f.host.refuse_next = true;
        f.view->name_field()->setText(QStringLiteral("Renamed"));
        // editingFinished is emitted directly so the name is saved without moving focus.
        emit f.view->name_field()->editingFinished();
        QCOMPARE(f.view->name_field()->text(), QStringLiteral("S1"));
        f.view->select_row(1);
        f.host.refuse_next = true;
        f.row_of("cy")->include_switch()->toggle();
        QVERIFY(!f.row_of("cy")->include_switch()->isChecked());
        QCOMPARE(f.host.config_text(), before);
        QCOMPARE(f.host.backup_count(), 0);
    }

    // A rule whose stored mode routing reads differently is saved with the mode the page shows.
    void savingWritesTheModeShown()
    {
        // S1 at index 1 loses route_mode but gets a group, so the page shows it as round robin. S2
        // at index 3 stores "Round Robin" rather than "round_robin".
        Json cfg = rules_cfg();
        cfg["rules"][1].erase("route_mode");
        cfg["rules"][1]["target"] = "";
        cfg["rules"][1]["target_group"] = Json::array({"bo"});
        cfg["rules"][3]["route_mode"] = "Round Robin";
        Fixture f(cfg);
        QCOMPARE(f.view->rule_list()->item(0)->text(), QStringLiteral("1. S1 | On | Special Round Robin"));
        f.view->name_field()->setText(QStringLiteral("S1 renamed"));
        emit f.view->name_field()->editingFinished();
        // An unrelated rename writes the mode the page shows, so S1 is stored as "round_robin".
        QCOMPARE_JSON(f.special_rule(f.stored(), 0)["route_mode"], "round_robin");
        QCOMPARE_JSON(f.special_rule(f.stored(), 0)["name"], "S1 renamed");
        QCOMPARE(f.view->rule_list()->item(0)->text(), QStringLiteral("1. S1 renamed | On | Special Round Robin"));
        f.view->select_row(1);
        f.view->enabled_switch()->toggle();
        // Toggling S2 likewise rewrites its mode as "round_robin".
        QCOMPARE_JSON(f.special_rule(f.stored(), 1)["route_mode"], "round_robin");
    }

    void emptyNameShowsUntitled()
    {
        // A name of spaces only is listed as "Untitled Rule", while the delete prompt quotes the
        // stored name as it is.
        Json cfg = rules_cfg();
        cfg["rules"][1]["name"] = "  ";
        Fixture f(cfg);
        QCOMPARE(f.view->rule_list()->item(0)->text(), QStringLiteral("1. Untitled Rule | On | Single person"));
        f.prompts->answers = {1};
        f.view->delete_button()->click();
        QCOMPARE(f.prompts->shown[0].text, QStringLiteral("Are you sure you want to delete \"  \"?"));
    }

    // Leaving the rule name by clicking a control below it saves the name, and the click still
    // does what it says: the editor does not move under the pointer while the button is down,
    // even when the new name takes more (or fewer) lines than the old one would.
    void clickAfterEditingTheNameTakesEffect_data()
    {
        // Columns are the control clicked after typing, the stored name beforehand (empty keeps
        // "S1") and the name typed.
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        // A name long enough to wrap, so the editor would grow when it is saved; the last row goes
        // the other way, to a shorter name.
        const QString longer = QStringLiteral("Refunds, credit notes and every other question about money");
        for (const char* control : {"delete", "duplicate", "add keyword", "round robin", "member"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, longer name").arg(QLatin1String(control))))
                << QString::fromLatin1(control) << QString() << longer;
        }
        QTest::newRow("add keyword, shorter name") << "add keyword" << longer << "S1x";
    }
    void clickAfterEditingTheNameTakesEffect()
    {
        QFETCH(QString, control);
        QFETCH(QString, before);
        QFETCH(QString, after);
        Json cfg = rules_cfg();
        // Cy's include switch exists only in round robin mode, so the member case works on S2,
        // special row 1.
        const int row = control == "member" ? 1 : 0;
        if (!before.isEmpty()) {
            cfg["rules"][1]["name"] = before.toStdString();
        }
        Fixture f(cfg);
        f.view->select_row(row);
        // Events are processed so the editor is laid out before the target's place on screen is
        // used.
        QApplication::processEvents(); // the editor laid out
        f.view->keyword_editor()->input()->setText(QStringLiteral("refund"));
        QWidget* target = control == "delete"        ? f.view->delete_button()
                          : control == "duplicate"   ? f.view->duplicate_button()
                          : control == "add keyword" ? f.view->keyword_editor()->add_button()
                          : control == "round robin" ? f.view->mode_switch()->round_robin_button()
                                                     : static_cast<QWidget*>(f.row_of("cy")->include_switch());
        // Scrolls the target into view so the user-style click lands on it.
        f.page.scroll_area()->ensureWidgetVisible(target);
        f.view->name_field()->setFocus();
        f.view->name_field()->selectAll();
        QTest::keyClicks(f.view->name_field(), after);
        // If the click opens the delete prompt, answer 1 declines it, so the rule is still there
        // to be checked.
        f.prompts->answers = {1};

        harness::click_as_user(target);

        const Json stored = f.stored();
        // The typed name is saved for the rule being edited whichever control took the click.
        QCOMPARE_JSON(f.special_rule(stored, row)["name"], after.toStdString());
        if (control == "delete") {
            QCOMPARE(f.prompts->titles(), QStringList{"Delete rule"});
            QCOMPARE(f.prompts->shown[0].text, QStringLiteral("Are you sure you want to delete \"%1\"?").arg(after));
        } else if (control == "duplicate") {
            QCOMPARE(f.view->rule_list()->count(), 3);
            // The copy becomes special row 1 and takes the new name plus " Copy".
            QCOMPARE_JSON(f.special_rule(stored, 1)["name"], after.toStdString() + " Copy");
        } else if (control == "add keyword") {
            QCOMPARE_JSON(f.special_rule(stored, 0)["keywords"], Json::array({"S1 word", "refund"}));
        } else if (control == "round robin") {
            QCOMPARE_JSON(f.special_rule(stored, 0)["route_mode"], "round_robin");
        } else {
            QCOMPARE_JSON(f.special_rule(stored, 1)["target_group"], Json::array({"ann", "bo", "cy"}));
        }
    }

    void ticks()
    {
        // tick() returns whether the view redrew. With no outside change it returns false and the
        // rebuild count stays the same.
        Fixture f(rules_cfg());
        f.view->select_row(1);
        const int rebuilds = f.view->rebuild_count();
        QVERIFY(!f.view->tick());
        QCOMPARE(f.view->rebuild_count(), rebuilds);
        // A change elsewhere: redrawn, the same row kept, focus kept on the same control.
        f.row_of("bo")->include_switch()->setFocus();
        Json changed = f.stored();
        changed["people"]["bo"]["availability"] = "off";
        // Writing the config file directly stands in for a change made elsewhere, which the next
        // tick picks up.
        core::save_config(changed, f.host.config_path());
        // The redraw keeps S2 selected and puts focus back on Bo's include switch.
        QVERIFY(f.view->tick());
        QCOMPARE(f.view->selected_row(), 1);
        QCOMPARE(QApplication::focusWidget(), f.row_of("bo")->include_switch());
        // Not while typing in the rule name.
        f.view->name_field()->setFocus();
        changed["people"]["bo"]["availability"] = "active";
        core::save_config(changed, f.host.config_path());
        // With focus in the rule name the change waits, and tick reports no redraw.
        QVERIFY(!f.view->tick());
        // A tick while the delete box is open, answered No.
        f.view->delete_button()->setFocus();
        // on_show runs while the delete prompt is open, so this tick redraws under the open
        // prompt. Answering No afterwards must still leave both special rules.
        f.prompts->on_show = [&](const auto&) { QVERIFY(f.view->tick()); };
        f.prompts->answers = {1};
        f.view->delete_button()->click();
        f.prompts->on_show = nullptr;
        QCOMPARE(f.view->rule_list()->count(), 2);
    }

    // A change made elsewhere while the user types is drawn once the typing is saved and the
    // keyboard has left the field, whichever field saved.
    void changeWhileTypingIsDrawnAfterTheSave_data()
    {
        // The same check runs for the rule name and for the keyword input.
        QTest::addColumn<QString>("field");
        QTest::newRow("rule name") << QStringLiteral("name");
        QTest::newRow("keyword") << QStringLiteral("keyword");
    }

    void changeWhileTypingIsDrawnAfterTheSave()
    {
        QFETCH(QString, field);
        Fixture f(rules_cfg());
        f.view->select_row(1);
        QLineEdit* input = field == "name" ? f.view->name_field() : f.view->keyword_editor()->input();
        input->setFocus();
        Json changed = f.stored();
        changed["people"]["bo"]["availability"] = "off";
        core::save_config(changed, f.host.config_path());
        // With focus in the field, the outside change is held back.
        QVERIFY(!f.view->tick()); // not under the typing

        input->setText(field == "name" ? QStringLiteral("Renamed") : QStringLiteral("banner"));
        // Return saves the typed text. Focus then moves to the list so the held change can be
        // drawn.
        QTest::keyClick(input, Qt::Key_Return);
        f.view->rule_list()->setFocus();
        QVERIFY(f.view->tick());
        const Json stored = f.stored();
        // The stored config has both the outside change and the edit.
        QCOMPARE_JSON(stored["people"]["bo"]["availability"], "off");
        if (field == "name") {
            QCOMPARE_JSON(f.special_rule(stored, 1)["name"], "Renamed");
        } else {
            QVERIFY(f.special_rule(stored, 1)["keywords"].dump().find("banner") != std::string::npos);
        }
        // The held change is drawn only once.
        QVERIFY(!f.view->tick()); // drawn once
    }

    void wheelNeverChangesTheRule()
    {
        Fixture f(rules_cfg());
        auto* combo = f.view->person_combo();
        f.view->add_rule_button()->setFocus();
        // One notch of wheel down (delta -120) over the combo while focus is on another control.
        QWheelEvent wheel(QPointF(5, 5), combo->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(combo, &wheel);
        // Index 1 (Ann) is unchanged and nothing is saved.
        QCOMPARE(combo->currentIndex(), 1);
        QCOMPARE(f.host.saves, 0);
    }

    void tabReachesEveryControl()
    {
        Fixture f(rules_cfg());
        // Every given widget must appear somewhere in the Tab chain that starts at the add-rule
        // button; order is not checked.
        auto check = [&](const QList<QWidget*>& expected) {
            const auto chain = tab_chain(f.view->add_rule_button());
            for (QWidget* w : expected) {
                QVERIFY2(chain.contains(w), qPrintable(w->objectName() + QStringLiteral(" not reached")));
            }
        };
        check({f.view->rule_list(), f.view->move_up_button(), f.view->move_down_button(), f.view->enabled_switch(),
               f.view->name_field(), f.view->keyword_editor()->input(), f.view->keyword_editor()->add_button(),
               f.view->keyword_editor()->chips().first()->remove_button(), f.view->mode_switch()->single_button(),
               f.view->mode_switch()->round_robin_button(), f.view->person_combo(), f.view->special_only_switch(),
               f.view->duplicate_button(), f.view->delete_button()});
        // Tab from the rule name goes to the keywords.
        f.view->name_field()->setFocus();
        // Tab from the name field goes straight to the keyword input.
        QTest::keyClick(f.view->name_field(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), f.view->keyword_editor()->input());

        f.view->select_row(1);
        QList<QWidget*> rows;
        for (auto* row : f.view->member_rows()) {
            rows << row->include_switch();
            // Only enabled Special only switches are expected, since disabled widgets do not take
            // focus. Cy's switch stays disabled while she is out of the group.
            if (row->special_only_switch()->isEnabled()) {
                rows << row->special_only_switch();
            }
        }
        check(rows);
        // Space flips a switch.
        auto* toggle = f.row_of("cy")->include_switch();
        toggle->setFocus();
        // Space on a focused include switch flips it and saves, and focus stays on that switch
        // after the save.
        QTest::keyClick(toggle, Qt::Key_Space);
        QCOMPARE_JSON(f.special_rule(f.stored(), 1)["target_group"], Json::array({"ann", "bo", "cy"}));
        QCOMPARE(QApplication::focusWidget(), f.row_of("cy")->include_switch());
    }

    void screenshots()
    {
        // Runs only when SORVANTA_SCREENSHOT_DIR is set; otherwise it is skipped, not failed.
        if (qEnvironmentVariableIsEmpty("SORVANTA_SCREENSHOT_DIR")) {
            QSKIP("SORVANTA_SCREENSHOT_DIR not set");
        }
        Json cfg = rules_cfg();
        // A very long name and several keywords put pressure on the layout in the captured pages.
        cfg["people"]["dee"] = person("Deirdre Featherstonehaugh-Cholmondeley", "\U0001F7E3", "available");
        cfg["rules"][1]["keywords"] = Json::array({"invoice", "refund", "c++", "(urgent)", "credit note", "\\d+"});
        cfg["rules"][1]["special_only_members"] = Json::array({"ann"});
        Fixture f(cfg);
        f.page.capture(QStringLiteral("special-single"));
        f.view->select_row(1);
        f.page.capture(QStringLiteral("special-round-robin"));

        // The prompt is built here with a real QMessageBox to capture how it looks, since the
        // view's own prompts go to the recorder. No is made the default to match the view.
        QMessageBox box(QMessageBox::Question, QStringLiteral("Delete rule"),
                        QStringLiteral("Are you sure you want to delete \"S2\"?"), QMessageBox::Yes | QMessageBox::No,
                        f.page.window());
        box.setDefaultButton(QMessageBox::No);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        harness::PageHost::capture(&box, QStringLiteral("special-delete-question"));
        box.close();

        // Keeps only the non-special rules, so the captured page shows the empty state.
        Json empty = rules_cfg();
        Json kept = Json::array();
        for (const auto& r : empty["rules"]) {
            if (r["type"] != "special") {
                kept.push_back(r);
            }
        }
        empty["rules"] = kept;
        Fixture e(empty);
        e.page.capture(QStringLiteral("special-empty"));
    }
};

// QTEST_MAIN creates the application and runs every private slot as a test, feeding each _data
// slot's rows to its partner. The moc include after it is required because the Q_OBJECT class is
// defined in this .cpp file.
QTEST_MAIN(SpecialViewTest)
#include "SpecialViewTest.moc"
