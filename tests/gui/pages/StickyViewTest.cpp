/*
 * Drives a StickyView page inside a test window and checks what it shows from a stored
 * configuration and what it writes back through the config host. Each test builds a Page from a
 * JSON config and acts on it through mouse clicks, combo choices, list editor calls or key
 * presses. After each action it calls flush so queued work finishes, then compares the host's
 * stored JSON and its save, refusal and backup counters. A data-driven case maps stored rule lists
 * to the shown switch and duration, and to the rules written after one click; the other cases
 * cover durations, the three extraction lists, refused saves, keyboard use, a large list and
 * optional screenshots.
 */
#include "PageTestTools.h"
#include "ViewHarness.h"

#include "core/JsonIo.h"
#include "gui/pages/StickyView.h"
#include "gui/widgets/ElidedChip.h"
#include "gui/widgets/InfoDot.h"
#include "gui/widgets/ListEditor.h"
#include "gui/widgets/ToggleSwitch.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

using core::Json;
using gui::StickyView;
using pagetest::flush;

namespace {

// The starting config has one enabled sticky_thread rule at index 1, between direct_override and
// round_robin, lasting 48 hours. Tests that read rules[1] or expect the switch on and "48 hours"
// shown rely on this layout.
Json base_config()
{
    return Json::parse(R"({
      "shared_inbox": "team@shop.example",
      "people": {"ann": {"name": "Ann", "email": "ann@shop.example"}},
      "extract_sticky": {"enabled": true, "only_if_sender_contains": ["@forms.example"],
                         "only_if_subject_contains": [], "ignore_domains": ["shop.example"],
                         "regex": "[a-z]+@[a-z.]+"},
      "sticky_ignore": ["noreply@"],
      "rules": [
        {"type": "direct_override"},
        {"type": "sticky_thread", "enabled": true, "ttl_hours": 48},
        {"type": "round_robin"}
      ]
    })");
}

// Only the rules array is replaced, so the extraction object and sticky_ignore list stay as in the
// base config; the argument must be valid JSON text.
Json with_rules(const char* rules)
{
    Json cfg = base_config();
    cfg["rules"] = Json::parse(rules);
    return cfg;
}

// Members are built in declaration order, so host exists before window and the view is created in
// the body once both are ready.
struct Page
{
    explicit Page(const Json& cfg)
        : host(cfg)
    {
        // The view gets the host's current config and its change handler, and set_page hands back
        // the view pointer kept for child lookups.
        view = window.set_page(new StickyView(host.stored(), host.apply_change(), nullptr));
        window.show();
        // Waiting for exposure means later clicks, focus changes and key presses reach a mapped
        // window.
        QVERIFY(QTest::qWaitForWindowExposed(window.window()));
        flush();
    }

    // Controls are found by object name, so renaming them in the view breaks these lookups, which
    // then return null.
    gui::ToggleSwitch* toggle() const { return view->findChild<gui::ToggleSwitch*>(QStringLiteral("stickyEnabled")); }
    QComboBox* duration() const { return view->findChild<QComboBox*>(QStringLiteral("stickyDuration")); }
    gui::ListEditor* list(const char* name) const
    {
        return view->findChild<gui::ListEditor*>(QString::fromLatin1(name));
    }
    // Collects the offered duration texts in combo order, so tests can check both which entries
    // appear and their sequence.
    QStringList durations() const
    {
        QStringList out;
        for (int i = 0; i < duration()->count(); ++i) {
            out.append(duration()->itemText(i));
        }
        return out;
    }
    void click_toggle()
    {
        QTest::mouseClick(toggle(), Qt::LeftButton);
        flush();
    }
    // setCurrentIndex alone does not emit activated, which Qt sends only on a user choice, so it
    // is emitted by hand to reach the view's handler. If the label is not offered, QVERIFY fails
    // and leaves pick early.
    void pick(const QString& label)
    {
        const int index = duration()->findText(label);
        QVERIFY(index >= 0);
        duration()->setCurrentIndex(index);
        emit duration()->activated(index);
        flush();
    }
    // Fills the editor's field and adds from it, as a user typing and confirming would.
    void add(const char* name, const QString& text)
    {
        list(name)->input()->setText(text);
        list(name)->add_from_input();
        flush();
    }
    // Returns the host's config as it stands now; callers read it after flush so the view's writes
    // have landed.
    Json stored() const { return host.stored(); }

    harness::ConfigHost host;
    harness::PageHost window;
    StickyView* view = nullptr;
};

} // namespace

class StickyViewTest final : public QObject
{
    Q_OBJECT
private slots:
    // Stored rules -> what the page shows -> what one click on the switch writes.
    void shownAndWritten_data()
    {
        // Columns: the stored rules text, the expected switch state and duration label, and the
        // rules expected after one switch click.
        QTest::addColumn<QString>("rules");
        QTest::addColumn<bool>("shown_on");
        QTest::addColumn<QString>("shown_duration");
        QTest::addColumn<QString>("rules_after_click");
        // With no sticky rule, switching on inserts a new enabled 48-hour rule directly before
        // round_robin, while rules after it, such as the filter, keep their places.
        QTest::newRow("no sticky rule: off, inserted before round robin when switched on")
            << R"([{"type": "direct_override"}, {"type": "round_robin"}, {"type": "filter", "name": "F"}])" << false
            << "48 hours"
            << R"([{"type": "direct_override"}, {"type": "sticky_thread", "enabled": true, "ttl_hours": 48},
                   {"type": "round_robin"}, {"type": "filter", "name": "F"}])";
        // A rule without an enabled key shows as on, and the click then adds "enabled": false
        // while leaving ttl_hours alone.
        QTest::newRow("enabled absent counts as on")
            << R"([{"type": "sticky_thread", "ttl_hours": 24}, {"type": "round_robin"}])" << true << "24 hours"
            << R"([{"type": "sticky_thread", "ttl_hours": 24, "enabled": false}, {"type": "round_robin"}])";
        QTest::newRow("36 hours is its own entry and kept")
            << R"([{"type": "sticky_thread", "enabled": false, "ttl_hours": 36}])" << false << "36 hours"
            << R"([{"type": "sticky_thread", "enabled": true, "ttl_hours": 36}])";
        // A non-numeric duration is shown as 48 hours, but flipping the switch writes only enabled
        // and keeps "abc" as stored.
        QTest::newRow("unreadable duration reads as 48")
            << R"([{"type": "sticky_thread", "enabled": true, "ttl_hours": "abc"}])" << true << "48 hours"
            << R"([{"type": "sticky_thread", "enabled": false, "ttl_hours": "abc"}])";
        QTest::newRow("zero reads as 48") << R"([{"type": "sticky_thread", "enabled": true, "ttl_hours": 0}])" << true
                                          << "48 hours"
                                          << R"([{"type": "sticky_thread", "enabled": false, "ttl_hours": 0}])";
        QTest::newRow("digits as text are read") << R"([{"type": "sticky_thread", "ttl_hours": " 72 "}])" << true
                                                 << "72 hours"
                                                 << R"([{"type": "sticky_thread", "ttl_hours": " 72 ",
                                                         "enabled": false}])";
        // Only the first sticky_thread rule is read and written; the second keeps its own values
        // even though the switch flips the first.
        QTest::newRow("two sticky rules: only the first")
            << R"([{"type": "sticky_thread", "enabled": false, "ttl_hours": 12},
                   {"type": "sticky_thread", "enabled": true, "ttl_hours": 72}])"
            << false << "12 hours"
            << R"([{"type": "sticky_thread", "enabled": true, "ttl_hours": 12},
                   {"type": "sticky_thread", "enabled": true, "ttl_hours": 72}])";
        // The rule type matches after trimming and ignoring case, and 168 hours is shown with the
        // "7 days" label.
        QTest::newRow("type in other case and blanks")
            << R"([{"type": " Sticky_Thread ", "enabled": true, "ttl_hours": 168}, {"type": "round_robin"}])"
            << true << "7 days"
            << R"([{"type": " Sticky_Thread ", "enabled": false, "ttl_hours": 168}, {"type": "round_robin"}])";
    }
    // Loading the page must not write anything: the config text is unchanged and no backup exists.
    // One click then gives exactly one save and one backup and inverts the switch.
    void shownAndWritten()
    {
        QFETCH(QString, rules);
        QFETCH(bool, shown_on);
        QFETCH(QString, shown_duration);
        QFETCH(QString, rules_after_click);
        Page page(with_rules(rules.toUtf8().constData()));
        const std::string before = page.host.config_text();
        QCOMPARE(page.toggle()->isChecked(), shown_on);
        QCOMPARE(page.duration()->currentText(), shown_duration);
        QCOMPARE(page.host.config_text(), before);
        QCOMPARE(page.host.backup_count(), 0);

        page.click_toggle();
        QCOMPARE_JSON(page.stored()["rules"], Json::parse(rules_after_click.toStdString()));
        QCOMPARE(page.host.saves, 1);
        QCOMPARE(page.host.backup_count(), 1);
        QCOMPARE(page.toggle()->isChecked(), !shown_on);
    }

    // 36 hours is not a regular entry, so it is offered as an extra item in its place by length.
    // After "7 days" is picked and 168 is stored, the extra drops out and seven entries remain.
    void durationNotOfferedIsKeptUntilPicked()
    {
        Page page(with_rules(R"([{"type": "sticky_thread", "enabled": true, "ttl_hours": 36}])"));
        QCOMPARE(page.durations(), (QStringList{"4 hours", "12 hours", "24 hours", "36 hours", "48 hours", "72 hours",
                                                "7 days", "30 days"}));
        page.pick(QStringLiteral("7 days"));
        QCOMPARE_JSON(page.stored()["rules"][0]["ttl_hours"], Json(168));
        QCOMPARE(page.durations().size(), 7);
        QCOMPARE(page.duration()->currentText(), QStringLiteral("7 days"));
    }

    // Picking a duration with no sticky rule creates a disabled rule at index 1, before
    // round_robin, without turning the switch on. A later click reuses that rule rather than
    // adding a second, so rules stays at three.
    void pickingADurationNeverTurnsStickinessOn()
    {
        Page page(with_rules(R"([{"type": "direct_override"}, {"type": "round_robin"}])"));
        page.pick(QStringLiteral("72 hours"));
        QCOMPARE_JSON(page.stored()["rules"][1], Json::parse(R"({"type": "sticky_thread", "enabled": false,
                                                             "ttl_hours": 72})"));
        QVERIFY(!page.toggle()->isChecked());
        QCOMPARE(page.duration()->currentText(), QStringLiteral("72 hours"));
        // Switched on later, the same rule is used with the duration shown.
        page.click_toggle();
        QCOMPARE_JSON(page.stored()["rules"][1], Json::parse(R"({"type": "sticky_thread", "enabled": true,
                                                             "ttl_hours": 72})"));
        QCOMPARE(page.stored()["rules"].size(), std::size_t(3));
    }

    // Sender, subject and domain lists map to keys inside extract_sticky, and the ignore list maps
    // to the top-level sticky_ignore. Added text is trimmed, and the three saves counted are the
    // subject add, the ignore add and the removal.
    void listsShowAndWriteTheirKeys()
    {
        Page page(base_config());
        QCOMPARE(page.list("stickySenderList")->items(), QStringList{QStringLiteral("@forms.example")});
        QCOMPARE(page.list("stickyDomainList")->items(), QStringList{QStringLiteral("shop.example")});
        QCOMPARE(page.list("stickyIgnoreList")->items(), QStringList{QStringLiteral("noreply@")});

        page.add("stickySubjectList", QStringLiteral("  New website enquiry "));
        Json es = page.stored()["extract_sticky"];
        QCOMPARE_JSON(es["only_if_subject_contains"], Json::parse(R"(["New website enquiry"])"));
        // The keys the page does not show stay as stored.
        QCOMPARE_JSON(es["enabled"], Json(true));
        QCOMPARE_JSON(es["regex"], Json("[a-z]+@[a-z.]+"));

        page.add("stickyIgnoreList", QStringLiteral("@newsletter.example"));
        QCOMPARE_JSON(page.stored()["sticky_ignore"], Json::parse(R"(["noreply@", "@newsletter.example"])"));

        // Removing the last entry stores an empty list, not an absent key.
        page.list("stickySenderList")->remove_at(0);
        flush();
        QCOMPARE_JSON(page.stored()["extract_sticky"]["only_if_sender_contains"], Json::array());
        QCOMPARE(page.host.saves, 3);
        QCOMPARE(page.host.backup_count(), 3);
    }

    // Entries full of regex characters must be stored and shown exactly as typed. Only visible
    // chips are compared, so any hidden chips do not count.
    void entriesAreLiteralText()
    {
        Page page(base_config());
        for (const char* entry : {"[JUNK]", "(re)", "*.example", "\\d+"}) {
            page.add("stickyIgnoreList", QString::fromLatin1(entry));
        }
        // The J delimiter is needed because "(re)" followed by a quote would end a plain R"( raw
        // string. The JSON "\\d+" parses to \d+, which matches the C++ literal "\\d+" added above.
        QCOMPARE_JSON(page.stored()["sticky_ignore"],
                 Json::parse(R"J(["noreply@", "[JUNK]", "(re)", "*.example", "\\d+"])J"));
        QStringList shown;
        for (auto* chip : page.list("stickyIgnoreList")->findChildren<gui::ElidedChip*>()) {
            if (!chip->isHidden()) {
                shown.append(chip->full_text());
            }
        }
        QCOMPARE(shown, page.list("stickyIgnoreList")->items());
    }

    // Both a null and a missing extract_sticky show empty lists; adding to one list creates the
    // object holding only that list's key.
    void missingExtractionObjectIsMade()
    {
        Json cfg = base_config();
        cfg["extract_sticky"] = nullptr;
        Page page(cfg);
        QVERIFY(page.list("stickySenderList")->items().isEmpty());
        page.add("stickyDomainList", QStringLiteral("example.org"));
        QCOMPARE_JSON(page.stored()["extract_sticky"], Json::parse(R"({"ignore_domains": ["example.org"]})"));

        cfg.erase("extract_sticky");
        Page absent(cfg);
        absent.add("stickySenderList", QStringLiteral("forms@site.example"));
        QCOMPARE_JSON(absent.stored()["extract_sticky"],
                 Json::parse(R"({"only_if_sender_contains": ["forms@site.example"]})"));
    }

    // refuse_next is set before each action, so each save is refused and each control must return
    // to its earlier state. That gives four refusals and no backups.
    void refusedSavesPutControlsBack()
    {
        Page page(base_config());
        page.host.refuse_next = true;
        page.click_toggle();
        QVERIFY(page.toggle()->isChecked());

        page.host.refuse_next = true;
        page.pick(QStringLiteral("4 hours"));
        QCOMPARE(page.duration()->currentText(), QStringLiteral("48 hours"));

        page.host.refuse_next = true;
        page.add("stickyIgnoreList", QStringLiteral("alerts@vendor.example"));
        QCOMPARE(page.list("stickyIgnoreList")->items(), QStringList{QStringLiteral("noreply@")});

        page.host.refuse_next = true;
        page.list("stickyIgnoreList")->remove_at(0);
        flush();
        QCOMPARE(page.list("stickyIgnoreList")->items(), QStringList{QStringLiteral("noreply@")});

        QCOMPARE(page.host.refusals, 4);
        QCOMPARE(page.host.backup_count(), 0);
    }

    // The expected object names of the focused widgets after each of seven Tab presses starting
    // from the switch.
    void keyboardWalk()
    {
        Page page(base_config());
        page.window.window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(page.window.window()));
        page.toggle()->setFocus();
        const QStringList walk = pagetest::tab_walk(7);
        QCOMPARE(walk, (QStringList{"infoDot", "stickyDuration", "infoDot", "chipRemove", "listEditorInput",
                                    "listEditorAdd", "infoDot"}));

        // Space on the switch saves, like a click.
        page.toggle()->setFocus();
        QTest::keyClick(page.toggle(), Qt::Key_Space);
        flush();
        // rules[1] is the base config's sticky rule; the switch started on, so Space writes false.
        QCOMPARE_JSON(page.stored()["rules"][1]["enabled"], Json(false));

        // Space on an info dot opens its help; the next Tab closes it.
        auto* dot = page.view->findChildren<gui::InfoDot*>().first();
        dot->setFocus();
        QTest::keyClick(dot, Qt::Key_Space);
        QVERIFY(dot->popup()->isVisible());
        QTest::keyClick(dot, Qt::Key_Tab);
        QVERIFY(!dot->popup()->isVisible());

        // Enter in a list's field adds and never removes; Space on a chip's button removes it
        // and the focus stays in the list.
        gui::ListEditor* ignore = page.list("stickyIgnoreList");
        ignore->input()->setFocus();
        QTest::keyClicks(ignore->input(), QStringLiteral("@bulk.example"));
        // The second Return, on a field already emptied by the first add, must neither add again
        // nor remove anything.
        QTest::keyClick(ignore->input(), Qt::Key_Return);
        QTest::keyClick(ignore->input(), Qt::Key_Return);
        flush();
        QCOMPARE_JSON(page.stored()["sticky_ignore"], Json::parse(R"(["noreply@", "@bulk.example"])"));
        // Return on a chip's remove button does nothing, so both entries remain; only Space
        // removes.
        ignore->remove_buttons().first()->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        flush();
        QCOMPARE(ignore->items().size(), 2);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        flush();
        QCOMPARE_JSON(page.stored()["sticky_ignore"], Json::parse(R"(["@bulk.example"])"));
        // After a removal, focus moves to the new first remove button; once the list is empty it
        // falls back to the input field.
        QCOMPARE(QApplication::focusWidget(), ignore->remove_buttons().first());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        flush();
        QCOMPARE_JSON(page.stored()["sticky_ignore"], Json::array());
        QCOMPARE(QApplication::focusWidget(), ignore->input());

        // The duration answers the arrow keys once focused.
        page.duration()->setFocus();
        // Down from "48 hours" moves to the next offered entry, so 72 is stored.
        QTest::keyClick(page.duration(), Qt::Key_Down);
        flush();
        QCOMPARE_JSON(page.stored()["rules"][1]["ttl_hours"], Json(72));
    }

    // 1000 generated senders plus the base "noreply@" give 1001 remove buttons; one more add
    // stores 1002 entries.
    void thousandExclusionsBuild()
    {
        Json cfg = base_config();
        for (int i = 0; i < 1000; ++i) {
            cfg["sticky_ignore"].push_back("sender" + std::to_string(i) + "@bulk.example");
        }
        Page page(cfg);
        QCOMPARE(page.list("stickyIgnoreList")->remove_buttons().size(), 1001);
        page.add("stickyIgnoreList", QStringLiteral("last@bulk.example"));
        QCOMPARE(page.stored()["sticky_ignore"].size(), std::size_t(1002));
    }

    // Runs only when the screenshot directory variable is set. It sizes the window, opens the
    // first info dot's popup, waits briefly for painting, captures the window together with the
    // popup, and then clicks the dot again to close it.
    void screenshots()
    {
        if (qEnvironmentVariable("SORVANTA_SCREENSHOT_DIR").isEmpty()) {
            QSKIP("SORVANTA_SCREENSHOT_DIR is not set");
        }
        Json cfg = base_config();
        cfg["extract_sticky"]["only_if_subject_contains"] = Json::array({"New website enquiry"});
        cfg["sticky_ignore"] = Json::array(
            {"noreply@", "@newsletter.example", "alerts@monitoring.example",
             "a-very-long-automated-sender-address-that-goes-on-and-on-and-on@notifications.example"});
        Page page(cfg);
        page.window.window()->resize(760, 1500);
        flush();
        auto* dot = page.view->findChildren<gui::InfoDot*>().first();
        dot->click();
        flush();
        QTest::qWait(50);
        pagetest::capture_with_popups(page.window.window(), {dot->popup()}, QStringLiteral("sticky-info"));
        dot->click();
    }
};

QTEST_MAIN(StickyViewTest)
#include "StickyViewTest.moc"
