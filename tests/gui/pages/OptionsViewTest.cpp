/*
 * Tests for the options page, which shows five switches and a two-way choice built from a stored
 * configuration and saves each change through a test host. Each test builds a Page, drives its
 * controls with the mouse or keyboard, then checks what the host stored, how many saves and
 * backups it counted, and what the controls show. The default Page has the host rebuild the page
 * after every save, so tests look controls up again by object name after each step instead of
 * keeping pointers. Refused saves, keyboard order and focus after a rebuild are covered too.
 */
#include "PageTestTools.h"
#include "ViewHarness.h"

#include "core/JsonIo.h"
#include "gui/pages/OptionsView.h"
#include "gui/widgets/InfoDot.h"
#include "gui/widgets/ToggleSwitch.h"

#include <QPointer>
#include <QPushButton>
#include <QTest>

using core::Json;
using gui::OptionsView;
using pagetest::flush;

namespace {

// Object names of the five switches, in the order that toggle(), shown() and the data rows index
// them.
const char* const SWITCH_NAMES[] = {"optionPreferCc", "optionSpecialOverrides", "optionMoveToAllocated",
                                    "optionColourCode", "optionRoutingNote"};

// The config sets none of the option keys, so every control shows its default and no test starts
// from a stored option.
Json base_config()
{
    return Json::parse(R"({
      "shared_inbox": "team@shop.example",
      "people": {"ann": {"name": "Ann", "email": "ann@shop.example"}},
      "rules": [{"type": "round_robin"}]
    })");
}

// The page in its window; like the main window, the host puts a new page in after every save.
struct Page
{
    // The save hook is set before the first show_page() so a rebuild is in place for the first
    // click. With rebuild false the original view stays after a save and builds stays at 1.
    explicit Page(const Json& cfg, bool rebuild = true)
        : host(cfg)
    {
        if (rebuild) {
            // The lambda captures this, so the Page must stay where it was built while the host
            // can still save.
            host.after_save = [this]() { show_page(); };
        }
        show_page();
        window.show();
        // On failure QVERIFY returns from the constructor early, and the test records the failure.
        QVERIFY(QTest::qWaitForWindowExposed(window.window()));
        flush();
    }

    void show_page()
    {
        // The view is built from whatever the host has stored now, so a rebuilt page shows the
        // saved values. builds counts every view made here, the first one included.
        view = window.set_page(new OptionsView(host.stored(), host.apply_change(), nullptr));
        ++builds;
    }

    // Looks the switch up in the current view, so after a rebuild it returns the new page's
    // widget; i must be 0 to 4.
    gui::ToggleSwitch* toggle(int i) const
    {
        return view->findChild<gui::ToggleSwitch*>(QString::fromLatin1(SWITCH_NAMES[i]));
    }
    QPushButton* choice(const char* name) const { return view->findChild<QPushButton*>(QString::fromLatin1(name)); }
    // Checked states of the five switches, in SWITCH_NAMES order.
    QList<bool> shown() const
    {
        QList<bool> out;
        for (int i = 0; i < 5; ++i) {
            out.append(toggle(i)->isChecked());
        }
        return out;
    }
    Json stored() const { return host.stored(); }

    harness::ConfigHost host;
    harness::PageHost window;
    OptionsView* view = nullptr;
    int builds = 0;
};

} // namespace

class OptionsViewTest final : public QObject
{
    Q_OBJECT
private slots:
    void absentKeysShowAsRoutingReadsThem()
    {
        Page page(base_config());
        // Defaults with no keys stored: on, off, off, on, on, and Ignore for the choice. Showing
        // the page saves nothing and makes no backup.
        QCOMPARE(page.shown(), (QList<bool>{true, false, false, true, true}));
        QVERIFY(page.choice("ccChoiceIgnore")->isChecked());
        QCOMPARE(page.host.saves, 0);
        QCOMPARE(page.host.backup_count(), 0);
    }

    void storedValuesShown()
    {
        Json cfg = base_config();
        // Values that are not booleans are read as truthy: 1 shows on and an empty string shows
        // off. A null value shows the default, so the routing note switch stays on.
        cfg["prefer_cc_over_sticky"] = false;
        cfg["special_overrides_sticky"] = 1;
        cfg["move_to_allocated"] = true;
        cfg["colour_code_original"] = "";
        cfg["routing_header_enabled"] = nullptr; // counts as absent
        Page page(cfg);
        QCOMPARE(page.shown(), (QList<bool>{false, true, true, false, true}));
    }

    void eachSwitchSavesOnceWithOneBackup_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("written");
        // Each written value is the opposite of that switch's default, because one click flips it.
        QTest::newRow("prefer copied") << 0 << "prefer_cc_over_sticky" << false;
        QTest::newRow("special overrides") << 1 << "special_overrides_sticky" << true;
        QTest::newRow("move to Allocated") << 2 << "move_to_allocated" << true;
        QTest::newRow("prefix original") << 3 << "colour_code_original" << false;
        QTest::newRow("routing note") << 4 << "routing_header_enabled" << false;
    }
    void eachSwitchSavesOnceWithOneBackup()
    {
        QFETCH(int, index);
        QFETCH(QString, key);
        QFETCH(bool, written);
        Page page(base_config());
        QTest::mouseClick(page.toggle(index), Qt::LeftButton);
        flush();
        QCOMPARE(page.host.saves, 1);
        QCOMPARE(page.host.backup_count(), 1);
        // One click gives exactly one save and one backup, and the value is stored as a JSON
        // boolean.
        QCOMPARE_JSON(page.stored()[key.toStdString()], Json(written));
        // The page shown now is the rebuilt one, showing the stored value.
        QCOMPARE(page.builds, 2);
        QCOMPARE(page.toggle(index)->isChecked(), written);
    }

    void choiceReadsTrimmedAnyCase_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("hold");
        // Only "hold" selects Hold, after trimming and in any case. Anything else, "block"
        // included, shows Ignore, and reading it saves nothing.
        QTest::newRow("HOLD") << "HOLD" << true;
        QTest::newRow("hold with blanks") << " hold " << true;
        QTest::newRow("block") << "block" << false;
        QTest::newRow("ignore") << "ignore" << false;
    }
    void choiceReadsTrimmedAnyCase()
    {
        QFETCH(QString, stored);
        QFETCH(bool, hold);
        Json cfg = base_config();
        cfg["cc_off_behaviour"] = stored.toStdString();
        Page page(cfg);
        QCOMPARE(page.choice("ccChoiceHold")->isChecked(), hold);
        QCOMPARE(page.choice("ccChoiceIgnore")->isChecked(), !hold);
        QCOMPARE(page.host.saves, 0);
    }

    void clickingAChoiceSavesEvenWhenSelected()
    {
        Json cfg = base_config();
        cfg["cc_off_behaviour"] = "HOLD";
        Page page(cfg);
        QTest::mouseClick(page.choice("ccChoiceHold"), Qt::LeftButton);
        flush();
        // Clicking the choice that is already selected still saves, and the stored "HOLD" is
        // written back as lowercase "hold".
        QCOMPARE(page.host.saves, 1);
        QCOMPARE_JSON(page.stored()["cc_off_behaviour"], Json("hold"));
        QTest::mouseClick(page.choice("ccChoiceIgnore"), Qt::LeftButton);
        flush();
        QCOMPARE_JSON(page.stored()["cc_off_behaviour"], Json("ignore"));
        QVERIFY(page.choice("ccChoiceIgnore")->isChecked());
        QCOMPARE(page.host.backup_count(), 2);
    }

    void rebuildFromInsideTheHandlerIsSafe()
    {
        Page page(base_config());
        // QPointer becomes null once the first view is deleted, so the check below proves the view
        // that handled the click was replaced.
        QPointer<OptionsView> first = page.view;
        for (int i = 0; i < 5; ++i) {
            QTest::mouseClick(page.toggle(i), Qt::LeftButton);
            flush();
        }
        QTest::mouseClick(page.choice("ccChoiceHold"), Qt::LeftButton);
        flush();
        QVERIFY(!first);
        // Five switch clicks and one choice click: 6 saves and 7 builds, the first build included.
        // Every switch ends at the opposite of its default.
        QCOMPARE(page.builds, 7);
        QCOMPARE(page.host.saves, 6);
        QCOMPARE(page.shown(), (QList<bool>{false, true, true, false, false}));
        QVERIFY(page.choice("ccChoiceHold")->isChecked());
    }

    void withoutARebuildThePageShowsWhatIsStored()
    {
        Page page(base_config(), false);
        QTest::mouseClick(page.toggle(2), Qt::LeftButton);
        flush();
        // With no rebuild the same view shows the change itself, and the stored value agrees.
        QCOMPARE(page.builds, 1);
        QVERIFY(page.toggle(2)->isChecked());
        QCOMPARE_JSON(page.stored()["move_to_allocated"], Json(true));
    }

    void refusedSavesPutControlsBack()
    {
        Page page(base_config());
        page.host.refuse_next = true;
        QTest::mouseClick(page.toggle(0), Qt::LeftButton);
        flush();
        // A refused click puts the switch back to its stored value. The refused choice leaves
        // Ignore selected.
        QVERIFY(page.toggle(0)->isChecked());

        page.host.refuse_next = true;
        QTest::mouseClick(page.choice("ccChoiceHold"), Qt::LeftButton);
        flush();
        QVERIFY(page.choice("ccChoiceIgnore")->isChecked());
        QVERIFY(!page.choice("ccChoiceHold")->isChecked());

        // Refusals are counted by the host. They make no backup and no rebuild.
        QCOMPARE(page.host.refusals, 2);
        QCOMPARE(page.host.backup_count(), 0);
        QCOMPARE(page.builds, 1);
    }

    void keyboardWalkAndFocusAcrossTheRebuild()
    {
        Page page(base_config());
        page.window.window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(page.window.window()));
        page.toggle(0)->setFocus();
        // Each switch is followed by its info dot, so nine Tab steps from the first switch reach
        // the first choice button.
        const QStringList walk = pagetest::tab_walk(9);
        QCOMPARE(walk,
                 (QStringList{"infoDot", "optionSpecialOverrides", "infoDot", "optionMoveToAllocated", "infoDot",
                              "optionColourCode", "infoDot", "optionRoutingNote", "ccChoiceIgnore"}));

        // Space flips; the rebuilt page has the focus on the same switch.
        page.toggle(2)->setFocus();
        QTest::keyClick(page.toggle(2), Qt::Key_Space);
        flush();
        QCOMPARE_JSON(page.stored()["move_to_allocated"], Json(true));
        // Focus is on the switch of the rebuilt page, found again by name, not on the deleted
        // widget.
        QCOMPARE(QApplication::focusWidget(), page.toggle(2));

        // The choices work with Space.
        page.choice("ccChoiceHold")->setFocus();
        QTest::keyClick(page.choice("ccChoiceHold"), Qt::Key_Space);
        flush();
        QCOMPARE_JSON(page.stored()["cc_off_behaviour"], Json("hold"));
        QVERIFY(page.choice("ccChoiceHold")->isChecked());
        QCOMPARE(QApplication::focusWidget(), page.choice("ccChoiceHold"));
    }

    void screenshots()
    {
        // Runs only when the screenshot directory variable is set. The window size is fixed so the
        // captures are the same size each run.
        if (qEnvironmentVariable("SORVANTA_SCREENSHOT_DIR").isEmpty()) {
            QSKIP("SORVANTA_SCREENSHOT_DIR is not set");
        }
        Json cfg = base_config();
        cfg["cc_off_behaviour"] = "hold";
        cfg["move_to_allocated"] = true;
        Page page(cfg);
        page.window.window()->resize(760, 980);
        flush();
        page.window.capture(QStringLiteral("options-hold"));
    }
};

// QTEST_MAIN builds the application and runs every private slot; the moc include supplies the
// meta-object code for Q_OBJECT in this file.
QTEST_MAIN(OptionsViewTest)
#include "OptionsViewTest.moc"
