/*
 * Checks two switch widgets with different contracts. The painted ToggleSwitch has a Qt signal,
 * toggled, that fires only on user action. Its setChecked is silent, only a left click on an
 * enabled switch or Space while focused flips it, and its size is 44 by 24. SlidingToggleSwitch
 * exposes toggled as an assignable callable instead, derives its knob geometry from its size and
 * flips on a press of any mouse button. It moves its knob offset with a QPropertyAnimation that
 * starts from wherever the knob is. Its setChecked jumps straight to the end position, with no
 * animation and no callback.
 */
#include "gui/widgets/SlidingToggleSwitch.h"
#include "gui/widgets/ToggleSwitch.h"

#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QTest>

class ToggleSwitchTest final : public QObject
{
    Q_OBJECT
private slots:
    void paintedSetCheckedNeverEmits()
    {
        gui::ToggleSwitch toggle;
        QSignalSpy toggled(&toggle, &gui::ToggleSwitch::toggled);
        toggle.setChecked(true);
        // Setting the same state twice in a row shows that repeats are silent too.
        toggle.setChecked(true);
        toggle.setChecked(false);
        QCOMPARE(toggled.count(), 0);
        // Both the hint and the actual size are 44 by 24 without any layout, so the widget sizes
        // itself to its hint.
        QCOMPARE(toggle.sizeHint(), QSize(44, 24));
        QCOMPARE(toggle.size(), QSize(44, 24));
    }

    void paintedLeftClickFlipsAndEmitsOnce()
    {
        gui::ToggleSwitch toggle(true);
        toggle.show();
        // The switch is shown and exposed first so the simulated mouse click reaches it.
        QVERIFY(QTest::qWaitForWindowExposed(&toggle));
        QSignalSpy toggled(&toggle, &gui::ToggleSwitch::toggled);

        QTest::mouseClick(&toggle, Qt::LeftButton);
        QVERIFY(!toggle.isChecked());
        QCOMPARE(toggled.count(), 1);
        // The first argument of the first recorded emission is the new state, false after flipping
        // from on.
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
        // StrongFocus lets the switch take focus from both Tab and clicks, which the Space test
        // below needs.
        QCOMPARE(toggle.focusPolicy(), Qt::StrongFocus);
        toggle.setFocus();
        QSignalSpy toggled(&toggle, &gui::ToggleSwitch::toggled);

        QTest::keyClick(&toggle, Qt::Key_Space);
        QVERIFY(toggle.isChecked());
        // Return is sent after Space; the single recorded emission shows that Return neither flips
        // the switch nor emits.
        QTest::keyClick(&toggle, Qt::Key_Return);
        QVERIFY2(toggle.isChecked(), "only Space flips the switch");
        QCOMPARE(toggled.count(), 1);
        QCOMPARE(toggled.first().first().toBool(), true);
    }

    void slidingGeometryFollowsSize()
    {
        gui::SlidingToggleSwitch normal;
        // An unchecked switch rests at the off position. The numbers fit a 2-pixel margin on every
        // side: knob 26 - 4 = 22, off at 2, on at 46 - 2 - 22 = 22.
        QCOMPARE(normal.size(), QSize(46, 26));
        QCOMPARE(normal.knob_diameter(), 22);
        QCOMPARE(normal.get_offset(), 2);
        QCOMPARE(normal.on_position(), 22);

        // The switch is built checked at 30 by 16, so its offset is already the on position: knob
        // 16 - 4 = 12, and 30 - 2 - 12 = 16.
        gui::SlidingToggleSwitch small(true, QColor("#5B2EA6"), nullptr, 30, 16);
        QCOMPARE(small.size(), QSize(30, 16));
        QCOMPARE(small.knob_diameter(), 12);
        QCOMPARE(small.get_offset(), 16);
    }

    void slidingSetCheckedIsSilentAndJumps()
    {
        gui::SlidingToggleSwitch toggle;
        int calls = 0;
        // toggled is an assignable callable member rather than a Qt signal, so a lambda counts the
        // calls instead of a QSignalSpy.
        toggle.toggled = [&](bool) { ++calls; };
        toggle.setChecked(true);
        QCOMPARE(calls, 0);
        QCOMPARE(toggle.get_offset(), toggle.on_position());
        // setChecked puts the knob at the end position directly and leaves the animation stopped.
        QCOMPARE(toggle.animation()->state(), QAbstractAnimation::Stopped);
    }

    void slidingAnyButtonFlipsAndNotifies()
    {
        gui::SlidingToggleSwitch toggle;
        toggle.show();
        QVERIFY(QTest::qWaitForWindowExposed(&toggle));
        QList<bool> seen;
        toggle.toggled = [&](bool on) { seen.append(on); };

        // A press alone flips the sliding switch; no release is sent.
        QTest::mousePress(&toggle, Qt::RightButton);
        QVERIFY2(toggle.isChecked(), "a right click flips the sliding switch");
        QTest::mousePress(&toggle, Qt::LeftButton);
        QVERIFY(!toggle.isChecked());
        // Each flip calls back once with the new state, in order: on from the right button, then
        // off from the left.
        QCOMPARE(seen, (QList<bool>{true, false}));
    }

    void slidingToggleAnimatesFromWhereTheKnobIs()
    {
        gui::SlidingToggleSwitch toggle;
        toggle.toggle();
        QCOMPARE(toggle.animation()->state(), QAbstractAnimation::Running);
        // The animation runs for 180 ms and ends at the on position.
        QCOMPARE(toggle.animation()->duration(), 180);
        QCOMPARE(toggle.animation()->endValue().toInt(), toggle.on_position());

        // set_offset moves the knob the way the animation would. The second toggle therefore
        // starts from 10, not from either end, and heads for the off position.
        toggle.set_offset(10); // as if half-way
        toggle.toggle();
        QCOMPARE(toggle.animation()->startValue().toInt(), 10);
        QCOMPARE(toggle.animation()->endValue().toInt(), toggle.off_position());
        // QTRY_COMPARE waits for the running animation to finish at the off position.
        QTRY_COMPARE(toggle.get_offset(), toggle.off_position());
    }
};

QTEST_MAIN(ToggleSwitchTest)
#include "ToggleSwitchTest.moc"
