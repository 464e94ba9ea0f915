/*
 * Drives ListEditor through its input field and chip remove buttons, covering the empty-list
 * label, trimming and exact-text repeat checks, repeats switched on, removal by position, silent
 * set_items and batched building of long lists. Each editor's callback records reports, so a test
 * can tell which actions notify. Unlike ChipEditor, repeats here are compared by exact text, so a
 * change of case makes a new item. chip_texts flushes deferred deletes before it reads the chips.
 */
#include "gui/widgets/Chip.h"
#include "gui/widgets/ListEditor.h"
#include "gui/widgets/SubtleLabel.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

// Chips currently shown, in order (deleted ones are already gone after the flush).
QStringList chip_texts(const gui::ListEditor& editor)
{
    // Removed chips are deleted later, so without this flush they would still be found as
    // children.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QStringList texts;
    for (const auto* chip : editor.findChildren<gui::Chip*>()) {
        texts.append(chip->text());
    }
    return texts;
}

} // namespace

class ListEditorTest final : public QObject
{
    Q_OBJECT
private slots:
    void emptyListShowsNone()
    {
        gui::ListEditor editor(QStringLiteral("Ignore"), {}, nullptr);
        const auto labels = editor.findChildren<gui::SubtleLabel*>();
        QCOMPARE(labels.size(), 1);
        // With no items, a single subtle label reads "None".
        QCOMPARE(labels.first()->text(), QStringLiteral("None"));
        QCOMPARE(editor.input()->placeholderText(), QStringLiteral("Add…"));
    }

    void addTrimsAndRepeatsAreExact()
    {
        QList<QStringList> reports;
        gui::ListEditor editor(QStringLiteral("Ignore"), {}, [&](const QStringList& l) { reports.append(l); });

        editor.input()->setText(QStringLiteral("  acme.com  "));
        QTest::mouseClick(editor.add_button(), Qt::LeftButton);
        QCOMPARE(editor.items(), QStringList{QStringLiteral("acme.com")});
        QCOMPARE(editor.input()->text(), QString());

        // An exact repeat is dropped and the field still clears, with no report.
        editor.input()->setText(QStringLiteral("acme.com"));
        editor.add_from_input();
        QCOMPARE(editor.input()->text(), QString());
        QCOMPARE(reports.size(), 1);

        // A difference in case alone makes a new item and sends a report.
        editor.input()->setText(QStringLiteral("ACME.com"));
        editor.add_from_input();
        QCOMPARE(editor.items(), (QStringList{QStringLiteral("acme.com"), QStringLiteral("ACME.com")}));
        QCOMPARE(reports.size(), 2);
        QCOMPARE(chip_texts(editor), editor.items());

        // Text that is only spaces is ignored and left in the field, with no report.
        editor.input()->setText(QStringLiteral("   "));
        editor.add_from_input();
        QCOMPARE(editor.input()->text(), QStringLiteral("   "));
        QCOMPARE(reports.size(), 2);
    }

    void repeatsAllowedAndEachChipRemovesItsOwn()
    {
        QList<QStringList> reports;
        // Passing false lets repeats in; the given items keep their padding, as " x " shows.
        gui::ListEditor editor(QStringLiteral("T"), {QStringLiteral("x"), QStringLiteral(" x ")},
                               [&](const QStringList& l) { reports.append(l); }, QStringLiteral("Add…"), false);
        QCOMPARE(editor.items(), (QStringList{QStringLiteral("x"), QStringLiteral(" x ")}));
        editor.input()->setText(QStringLiteral("x"));
        editor.add_from_input();
        editor.input()->setText(QStringLiteral("x"));
        editor.add_from_input();
        QCOMPARE(editor.items().count(QStringLiteral("x")), 3);

        // Remove the second chip: only that one entry goes.
        auto chips = editor.findChildren<gui::Chip*>();
        QCOMPARE(chips.size(), 4);
        // Removal goes by position, so only the " x " entry leaves, even though three equal "x"
        // entries remain.
        QTest::mouseClick(chips[1]->remove_button(), Qt::LeftButton);
        QCOMPARE(editor.items(), (QStringList{QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("x")}));
        QCOMPARE(reports.last(), editor.items());
        QCOMPARE(chip_texts(editor).size(), 3);
    }

    void setItemsDoesNotNotify()
    {
        int calls = 0;
        gui::ListEditor editor(QStringLiteral("T"), {}, [&](const QStringList&) { ++calls; });
        // set_items takes repeats without reporting them.
        editor.set_items({QStringLiteral("a"), QStringLiteral("a")});
        QCOMPARE(calls, 0);
        QCOMPARE(chip_texts(editor), (QStringList{QStringLiteral("a"), QStringLiteral("a")}));
        // Index 5 is past the two items; nothing is reported.
        editor.remove_at(5);
        QCOMPARE(calls, 0);
    }

    void longListBuiltInBatchesKeepsOrderAndKeyboard()
    {
        QStringList many;
        for (int i = 0; i < 1000; ++i) {
            many.append(QStringLiteral("sender-%1@bulk.example").arg(i));
        }
        QStringList last;
        gui::ListEditor editor(QStringLiteral("T"), many, [&](const QStringList& l) { last = l; });
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QVERIFY(editor.pending_chips() > 0);
        // QTRY_COMPARE runs the event loop until the remaining chips are built.
        QTRY_COMPARE(editor.pending_chips(), 0);
        QCOMPARE(chip_texts(editor), many);

        // Tab runs through every chip in list order and then reaches the field.
        const auto buttons = editor.remove_buttons();
        // There is no add button before the chips here, so the walk starts at the first remove
        // button and expects the input field after the last chip.
        QWidget* w = buttons.first();
        for (int i = 1; i <= buttons.size(); ++i) {
            w = w->nextInFocusChain();
            while (w->focusPolicy() == Qt::NoFocus) {
                w = w->nextInFocusChain();
            }
            QCOMPARE(w, i < buttons.size() ? static_cast<QWidget*>(buttons[i]) : editor.input());
        }

        // The 700th chip goes with Space; the focus moves to the chip now in its place.
        buttons[699]->setFocus();
        QTest::keyClick(buttons[699], Qt::Key_Space);
        // The expected list drops the same position, so it stays in step with what the editor
        // reports.
        many.removeAt(699);
        QCOMPARE(last, many);
        QCOMPARE(chip_texts(editor), many);
        // buttons was taken before the removal, so buttons[700] belongs to the chip that moved
        // into position 699.
        QCOMPARE(QApplication::focusWidget(), buttons[700]);
    }

    void enterAddsAndNeverPressesARemoveButton()
    {
        QStringList last;
        gui::ListEditor editor(QStringLiteral("T"), {QStringLiteral("keep")}, [&](const QStringList& l) { last = l; });
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        for (const auto* chip : editor.findChildren<gui::Chip*>()) {
            // Reached with Tab (to remove an entry from the keyboard), never pressed by Enter.
            QCOMPARE(chip->remove_button()->focusPolicy(), Qt::TabFocus);
            QVERIFY(!chip->remove_button()->autoDefault());
            QVERIFY(!chip->remove_button()->isDefault());
        }
        editor.input()->setFocus();
        QTest::keyClicks(editor.input(), QStringLiteral("new"));
        // Return in the field adds the typed text after the existing entry and reports both.
        QTest::keyClick(editor.input(), Qt::Key_Return);
        QCOMPARE(last, (QStringList{QStringLiteral("keep"), QStringLiteral("new")}));
    }
};

// QTEST_MAIN creates the application object and runs each private slot as a test.
QTEST_MAIN(ListEditorTest)
#include "ListEditorTest.moc"
