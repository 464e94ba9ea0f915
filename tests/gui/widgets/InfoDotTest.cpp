/*
 * Checks InfoDot's fixed look and its tooltip popup, and the static open_popup() slot, which
 * tracks the single popup that is open across all dots. Clicking a dot toggles its popup, and
 * opening one popup closes any other; a focus change and the dot's destruction both clear the
 * slot. Since the slot is shared, each test leaves it null for the tests that follow.
 */
#include "gui/widgets/InfoDot.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QTest>

class InfoDotTest final : public QObject
{
    Q_OBJECT
private slots:
    void lookAndPopup()
    {
        gui::InfoDot dot(QStringLiteral("Help text"));
        QCOMPARE(dot.objectName(), QStringLiteral("infoDot"));
        QCOMPARE(dot.text(), QStringLiteral("i"));
        QCOMPARE(dot.size(), QSize(18, 18));
        QCOMPARE(dot.focusPolicy(), Qt::NoFocus);
        QVERIFY(dot.popup()->windowFlags().testFlag(Qt::ToolTip));
        QCOMPARE(dot.popup()->text(), QStringLiteral("Help text"));
        // With no parent, the popup is its own top-level window carrying the tooltip flag.
        QVERIFY(dot.popup()->parent() == nullptr);
    }

    void onePopupAtATime()
    {
        QWidget window;
        auto* row = new QHBoxLayout(&window);
        auto* first = new gui::InfoDot(QStringLiteral("First"));
        auto* second = new gui::InfoDot(QStringLiteral("Second"));
        row->addWidget(first);
        row->addWidget(second);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QTest::mouseClick(first, Qt::LeftButton);
        QVERIFY(first->popup()->isVisible());
        // open_popup() is static, so it reflects clicks on any dot, not just this one.
        QCOMPARE(gui::InfoDot::open_popup(), first->popup());

        QTest::mouseClick(second, Qt::LeftButton);
        QVERIFY2(!first->popup()->isVisible(), "opening a second popup closes the first");
        QVERIFY(second->popup()->isVisible());
        QCOMPARE(gui::InfoDot::open_popup(), second->popup());

        // Clicking the same dot again hides its popup and empties the slot.
        QTest::mouseClick(second, Qt::LeftButton);
        QVERIFY(!second->popup()->isVisible());
        QCOMPARE(gui::InfoDot::open_popup(), nullptr);
    }

    void focusChangeClosesPopup()
    {
        QWidget window;
        auto* row = new QHBoxLayout(&window);
        auto* dot = new gui::InfoDot(QStringLiteral("Help"));
        auto* a = new QLineEdit();
        auto* b = new QLineEdit();
        row->addWidget(dot);
        row->addWidget(a);
        row->addWidget(b);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The window is made active so that setFocus actually moves focus between the two fields.
        QApplication::setActiveWindow(&window);
        a->setFocus();

        QTest::mouseClick(dot, Qt::LeftButton);
        QVERIFY(dot->popup()->isVisible());
        b->setFocus();
        // QTRY_VERIFY lets events run, because the popup is closed in response to the focus change
        // rather than at once.
        QTRY_VERIFY(!dot->popup()->isVisible());
        QCOMPARE(gui::InfoDot::open_popup(), nullptr);
    }

    void destroyingTheDotClearsTheSlot()
    {
        auto dot = std::make_unique<gui::InfoDot>(QStringLiteral("Help"));
        dot->show();
        QVERIFY(QTest::qWaitForWindowExposed(dot.get()));
        QTest::mouseClick(dot.get(), Qt::LeftButton);
        QVERIFY(gui::InfoDot::open_popup() != nullptr);
        // Destroying the dot while its popup is open must also reset the shared slot.
        dot.reset();
        QCOMPARE(gui::InfoDot::open_popup(), nullptr);
    }
};

QTEST_MAIN(InfoDotTest)
#include "InfoDotTest.moc"
