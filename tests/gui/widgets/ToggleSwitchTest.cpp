#include "gui/pages/SegmentedModeSwitch.h"
#include "gui/widgets/SlidingToggleSwitch.h"
#include "gui/widgets/ToggleSwitch.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

namespace {

// One kind of switch as a screen reader meets it: the control to read and act on, and how
// many times its owner heard of a user's change.
struct SwitchUnderTest
{
    QWidget* control = nullptr;
    std::function<int()> owner_notified;
};

struct SwitchKind
{
    const char* name;
    // Builds the switch inside parent, starting off, with accessible name "Test mode".
    std::function<SwitchUnderTest(QWidget* parent)> make;
    bool checked_after_action; // the action after Space (which turns it on)
};

bool accessible_checked(QWidget* control)
{
    return QAccessible::queryAccessibleInterface(control)->state().checked;
}

} // namespace

class ToggleSwitchTest final : public QObject
{
    Q_OBJECT
private slots:
    void paintedSetCheckedNeverEmits()
    {
        gui::ToggleSwitch toggle;
        QSignalSpy toggled(&toggle, &gui::ToggleSwitch::toggled);
        toggle.setChecked(true);
        toggle.setChecked(true);
        toggle.setChecked(false);
        QCOMPARE(toggled.count(), 0);
        QCOMPARE(toggle.sizeHint(), QSize(44, 24));
        QCOMPARE(toggle.size(), QSize(44, 24));
    }

    void paintedLeftClickFlipsAndEmitsOnce()
    {
        gui::ToggleSwitch toggle(true);
        toggle.show();
        QVERIFY(QTest::qWaitForWindowExposed(&toggle));
        QSignalSpy toggled(&toggle, &gui::ToggleSwitch::toggled);

        QTest::mouseClick(&toggle, Qt::LeftButton);
        QVERIFY(!toggle.isChecked());
        QCOMPARE(toggled.count(), 1);
        QCOMPARE(toggled.first().first().toBool(), false);
    }

    void paintedIgnoresRightClickAndDisabledClicks()
    {
        gui::ToggleSwitch toggle;
        toggle.show();
        QVERIFY(QTest::qWaitForWindowExposed(&toggle));
        QSignalSpy toggled(&toggle, &gui::ToggleSwitch::toggled);

        QTest::mouseClick(&toggle, Qt::RightButton);
        QVERIFY2(!toggle.isChecked(), "a right click must not flip the painted switch");

        toggle.setEnabled(false);
        QTest::mouseClick(&toggle, Qt::LeftButton);
        QVERIFY2(!toggle.isChecked(), "a disabled painted switch must ignore clicks");
        QCOMPARE(toggled.count(), 0);
    }

    void paintedTakesFocusAndFlipsOnSpace()
    {
        gui::ToggleSwitch toggle;
        toggle.show();
        QVERIFY(QTest::qWaitForWindowExposed(&toggle));
        QCOMPARE(toggle.focusPolicy(), Qt::StrongFocus);
        toggle.setFocus();
        QSignalSpy toggled(&toggle, &gui::ToggleSwitch::toggled);

        QTest::keyClick(&toggle, Qt::Key_Space);
        QVERIFY(toggle.isChecked());
        QTest::keyClick(&toggle, Qt::Key_Return);
        QVERIFY2(toggle.isChecked(), "only Space flips the switch");
        QCOMPARE(toggled.count(), 1);
        QCOMPARE(toggled.first().first().toBool(), true);
    }

    void slidingGeometryFollowsSize()
    {
        gui::SlidingToggleSwitch normal;
        QCOMPARE(normal.size(), QSize(46, 26));
        QCOMPARE(normal.knob_diameter(), 22);
        QCOMPARE(normal.get_offset(), 2);
        QCOMPARE(normal.on_position(), 22);

        gui::SlidingToggleSwitch small(true, QColor("#5B2EA6"), nullptr, 30, 16);
        QCOMPARE(small.size(), QSize(30, 16));
        QCOMPARE(small.knob_diameter(), 12);
        QCOMPARE(small.get_offset(), 16);
    }

    void slidingSetCheckedIsSilentAndJumps()
    {
        gui::SlidingToggleSwitch toggle;
        int calls = 0;
        toggle.toggled = [&](bool) { ++calls; };
        toggle.setChecked(true);
        QCOMPARE(calls, 0);
        QCOMPARE(toggle.get_offset(), toggle.on_position());
        QCOMPARE(toggle.animation()->state(), QAbstractAnimation::Stopped);
    }

    void slidingAnyButtonFlipsAndNotifies()
    {
        gui::SlidingToggleSwitch toggle;
        toggle.show();
        QVERIFY(QTest::qWaitForWindowExposed(&toggle));
        QList<bool> seen;
        toggle.toggled = [&](bool on) { seen.append(on); };

        QTest::mousePress(&toggle, Qt::RightButton);
        QVERIFY2(toggle.isChecked(), "a right click flips the sliding switch");
        QTest::mousePress(&toggle, Qt::LeftButton);
        QVERIFY(!toggle.isChecked());
        QCOMPARE(seen, (QList<bool>{true, false}));
    }

    void slidingToggleAnimatesFromWhereTheKnobIs()
    {
        gui::SlidingToggleSwitch toggle;
        toggle.toggle();
        QCOMPARE(toggle.animation()->state(), QAbstractAnimation::Running);
        QCOMPARE(toggle.animation()->duration(), 180);
        QCOMPARE(toggle.animation()->endValue().toInt(), toggle.on_position());

        toggle.set_offset(10); // as if half-way
        toggle.toggle();
        QCOMPARE(toggle.animation()->startValue().toInt(), 10);
        QCOMPARE(toggle.animation()->endValue().toInt(), toggle.off_position());
        QTRY_COMPARE(toggle.get_offset(), toggle.off_position());
    }

    void screenReaderSeesAndFlipsEverySwitch();
    void loadedStateIsWhatTheScreenReaderSays();
};

// Every kind of switch tells a screen reader its role, name and state, and is flipped by Space
// and by the accessibility action exactly as by the user's click: the owner hears of it.
void ToggleSwitchTest::screenReaderSeesAndFlipsEverySwitch()
{
    auto notified = std::make_shared<int>(0);
    const std::vector<SwitchKind> kinds = {
        {"painted switch",
         [notified](QWidget* parent) {
             auto* toggle = new gui::ToggleSwitch(false, QColor(0x5B, 0x2E, 0xA6), parent);
             QObject::connect(toggle, &gui::ToggleSwitch::toggled, [notified](bool) { ++*notified; });
             return SwitchUnderTest{toggle, [notified] { return *notified; }};
         },
         false},
        {"sliding switch",
         [notified](QWidget* parent) {
             auto* toggle = new gui::SlidingToggleSwitch(false, QColor(0x5B, 0x2E, 0xA6), parent);
             toggle->toggled = [notified](bool) { ++*notified; };
             return SwitchUnderTest{toggle, [notified] { return *notified; }};
         },
         false},
        {"small sliding switch (Use schedule)",
         [notified](QWidget* parent) {
             auto* toggle = new gui::SlidingToggleSwitch(false, QColor(0x5B, 0x2E, 0xA6), parent, 30, 16);
             toggle->toggled = [notified](bool) { ++*notified; };
             return SwitchUnderTest{toggle, [notified] { return *notified; }};
         },
         false},
        // The segment not chosen: Space chooses it; pressing a chosen segment keeps it chosen.
        {"segmented mode switch",
         [notified](QWidget* parent) {
             auto* modes = new gui::SegmentedModeSwitch(
                 "single", [notified](const std::string&) { ++*notified; }, parent);
             return SwitchUnderTest{modes->round_robin_button(), [notified] { return *notified; }};
         },
         true},
    };
    for (const SwitchKind& kind : kinds) {
        const QByteArray name = kind.name;
        *notified = 0;
        QWidget window;
        auto* row = new QHBoxLayout(&window);
        const SwitchUnderTest sw = kind.make(&window);
        row->addWidget(sw.control);
        if (!qobject_cast<QPushButton*>(sw.control)) {
            sw.control->setAccessibleName(QStringLiteral("Test mode"));
        }
        window.show();
        QVERIFY2(QTest::qWaitForWindowExposed(&window), name);
        QApplication::setActiveWindow(&window);
        sw.control->setFocus();

        QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(sw.control);
        QVERIFY2(a11y && a11y->isValid(), name);
        QVERIFY2(a11y->role() == QAccessible::CheckBox, name); // as Qt shows a checkable button
        const QString expected_name =
            qobject_cast<QPushButton*>(sw.control) ? QStringLiteral("Special Round Robin") : QStringLiteral("Test mode");
        QVERIFY2(a11y->text(QAccessible::Name) == expected_name, name);
        QVERIFY2(a11y->state().checkable, name);
        QVERIFY2(!a11y->state().checked, name);
        QVERIFY2(a11y->state().focusable, name);

        QTest::keyClick(sw.control, Qt::Key_Space);
        QVERIFY2(accessible_checked(sw.control), name);
        QVERIFY2(sw.owner_notified() == 1, name);

        QAccessibleActionInterface* actions = a11y->actionInterface();
        QVERIFY2(actions, name);
        QVERIFY2(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()) ||
                     actions->actionNames().contains(QAccessibleActionInterface::pressAction()),
                 name);
        const QString action = actions->actionNames().contains(QAccessibleActionInterface::toggleAction())
                                   ? QAccessibleActionInterface::toggleAction()
                                   : QAccessibleActionInterface::pressAction();
        actions->doAction(action);
        QVERIFY2(accessible_checked(sw.control) == kind.checked_after_action, name);
        QVERIFY2(sw.owner_notified() == (kind.checked_after_action ? 1 : 2), name);

        // A disabled switch is reported so and ignores the action.
        sw.control->setEnabled(false);
        const bool before = accessible_checked(sw.control);
        const int heard = sw.owner_notified();
        QVERIFY2(a11y->state().disabled, name);
        actions->doAction(action);
        QVERIFY2(accessible_checked(sw.control) == before && sw.owner_notified() == heard, name);
    }
}

// Loading a state (setChecked) is reported to assistive technology but not to the owner.
void ToggleSwitchTest::loadedStateIsWhatTheScreenReaderSays()
{
    gui::ToggleSwitch painted;
    gui::SlidingToggleSwitch sliding;
    painted.setChecked(true);
    sliding.setChecked(true);
    QVERIFY(accessible_checked(&painted));
    QVERIFY(accessible_checked(&sliding));
    painted.setChecked(false);
    sliding.setChecked(false);
    QVERIFY(!accessible_checked(&painted));
    QVERIFY(!accessible_checked(&sliding));
}

QTEST_MAIN(ToggleSwitchTest)
#include "ToggleSwitchTest.moc"
