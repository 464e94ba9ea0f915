#include "gui/widgets/InfoDot.h"

#include <QAccessible>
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
        QVERIFY(dot.popup()->parent() == nullptr);
    }

    // A button to screen readers, named for its subject, whose press action opens the help.
    void screenReaderSeesAButton()
    {
        QWidget window;
        auto* row = new QHBoxLayout(&window);
        auto* dot = new gui::InfoDot(QStringLiteral("Routes each email once."));
        auto* unnamed = new gui::InfoDot(QStringLiteral("Other help"));
        dot->setAccessibleName(QStringLiteral("About Test mode"));
        row->addWidget(dot);
        row->addWidget(unnamed);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(dot);
        QVERIFY(a11y);
        QCOMPARE(a11y->role(), QAccessible::Button);
        QCOMPARE(a11y->text(QAccessible::Name), QStringLiteral("About Test mode"));
        QCOMPARE(a11y->text(QAccessible::Description), QStringLiteral("Routes each email once."));
        QCOMPARE(QAccessible::queryAccessibleInterface(unnamed)->text(QAccessible::Name),
                 QStringLiteral("More information"));
        QVERIFY(a11y->actionInterface());
        a11y->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(dot->popup()->isVisible());
        a11y->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(!dot->popup()->isVisible());

        // Reached with Tab where its owner allows it, and opened with Space.
        dot->setFocusPolicy(Qt::TabFocus);
        QTest::keyClick(dot, Qt::Key_Space);
        QVERIFY(dot->popup()->isVisible());
        dot->hide_popup();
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
        QCOMPARE(gui::InfoDot::open_popup(), first->popup());

        QTest::mouseClick(second, Qt::LeftButton);
        QVERIFY2(!first->popup()->isVisible(), "opening a second popup closes the first");
        QVERIFY(second->popup()->isVisible());
        QCOMPARE(gui::InfoDot::open_popup(), second->popup());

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
        QApplication::setActiveWindow(&window);
        a->setFocus();

        QTest::mouseClick(dot, Qt::LeftButton);
        QVERIFY(dot->popup()->isVisible());
        b->setFocus();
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
        dot.reset();
        QCOMPARE(gui::InfoDot::open_popup(), nullptr);
    }
};

QTEST_MAIN(InfoDotTest)
#include "InfoDotTest.moc"
