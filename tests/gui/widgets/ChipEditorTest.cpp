/*
 * Checks the flow layout's wrapping arithmetic and item ownership, then drives ChipEditor and
 * KeywordEditor through their input field, add button and chip remove buttons. Each editor gets a
 * callback that appends every reported list, so a test counts reports to see which actions notify
 * and which stay silent. For long lists, pending_chips() shows how many chips are still queued,
 * and QTRY_COMPARE keeps the event loop running until that queue drains. chip_texts sets the shown
 * chips against items(), so each test also checks that the visible chips and the list agree.
 */
#include "gui/widgets/Chip.h"
#include "gui/widgets/ChipEditor.h"
#include "gui/widgets/FlowLayout.h"
#include "gui/widgets/KeywordChip.h"
#include "gui/widgets/KeywordEditor.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

namespace {

// A fixed-size item, so placements can be computed by hand.
class Box final : public QWidget
{
public:
    Box(int w, int h) : hint_(w, h) {}
    // Both hints return the same size, so the layout can neither shrink nor grow a Box, and each
    // expected rectangle below is plain arithmetic.
    QSize sizeHint() const override { return hint_; }
    QSize minimumSizeHint() const override { return hint_; }

private:
    QSize hint_;
};

// Collects chip labels in the order chips() returns them, for comparison with items().
QStringList chip_texts(const gui::ChipEditor& editor)
{
    QStringList texts;
    for (const auto* chip : editor.chips()) {
        texts.append(chip->text());
    }
    return texts;
}

} // namespace

class ChipEditorTest final : public QObject
{
    Q_OBJECT
private slots:
    void flowWrapsAndReportsHeightForWidth()
    {
        QWidget host;
        // Going by the expected values below, the numbers act as a margin of 4, a gap of 8 between
        // items on a line and a gap of 6 between lines.
        auto* flow = new gui::FlowLayout(&host, 4, 8, 6);
        flow->addWidget(new Box(50, 20));
        flow->addWidget(new Box(50, 30));
        flow->addWidget(new Box(120, 10));
        QVERIFY(flow->hasHeightForWidth());
        // With no expanding direction, the layout does not claim spare space in either axis; its
        // height comes from heightForWidth.
        QCOMPARE(flow->expandingDirections(), Qt::Orientations());

        // Width 116: 4 + 50 + 8 + 50 = 112 fits the first two; the third needs its own line.
        QCOMPARE(flow->heightForWidth(116), 4 + 30 + 6 + 10 + 4);
        // Wide enough for everything on one line.
        QCOMPARE(flow->heightForWidth(4 + 50 + 8 + 50 + 8 + 120 + 4), 4 + 30 + 4);
        // Narrower than any item: one per line, the wide one overflows its line.
        QCOMPARE(flow->heightForWidth(30), 4 + 20 + 6 + 30 + 6 + 10 + 4);

        // At width 116, the second box starts at 4 + 50 + 8 = 62, and the third line starts at 4 +
        // 30 + 6 = 40, because a line is as tall as its tallest item.
        flow->setGeometry(QRect(0, 0, 116, 100));
        QCOMPARE(flow->itemAt(0)->geometry(), QRect(4, 4, 50, 20));
        QCOMPARE(flow->itemAt(1)->geometry(), QRect(62, 4, 50, 30));
        QCOMPARE(flow->itemAt(2)->geometry(), QRect(4, 40, 120, 10));

        // The size hint is the largest minimum width and height, plus the margins.
        QCOMPARE(flow->sizeHint(), QSize(120 + 8, 30 + 8));
        // Index 3 is one past the three items, and takeAt(-1) is below range; both give null
        // instead of failing.
        QCOMPARE(flow->itemAt(3), nullptr);
        QCOMPARE(flow->takeAt(-1), nullptr);
    }

    void anItemThatExactlyFillsTheLineStaysOnIt()
    {
        QWidget host;
        auto* flow = new gui::FlowLayout(&host, 0, 8, 8);
        flow->addWidget(new Box(40, 10));
        flow->addWidget(new Box(52, 10));
        // With no margin, 40 + 8 + 52 = 100 exactly fills width 100, so there is one line of
        // height 10; at 99 the second box wraps, giving 10 + 8 + 10 = 28.
        QCOMPARE(flow->heightForWidth(100), 10);
        QCOMPARE(flow->heightForWidth(99), 28);
    }

    void destroyingTheLayoutReleasesItsItems()
    {
        QWidget host;
        auto* flow = new gui::FlowLayout(&host);
        QPointer<QWidget> child = new Box(10, 10);
        flow->addWidget(child);
        delete flow; // would leak the widget items otherwise (the sanitizer build sees it)
        // The QPointer goes null if the widget is deleted, so this checks that deleting the layout
        // frees only its layout items and leaves the widget with host.
        QVERIFY2(child, "the widget stays with its parent widget");
        QCOMPARE(child->parentWidget(), &host);
    }

    void addNormalisesAndSkipsCaseRepeats()
    {
        QList<QStringList> reports;
        gui::ChipEditor editor({}, [&](const QStringList& l) { reports.append(l); });
        QCOMPARE(editor.input()->placeholderText(), QStringLiteral("Add item…"));

        // Outer spaces are trimmed and inner runs of spaces become one, and the field clears after
        // a successful add.
        editor.input()->setText(QStringLiteral("  late   delivery  "));
        QTest::mouseClick(editor.add_button(), Qt::LeftButton);
        QCOMPARE(editor.items(), QStringList{QStringLiteral("late delivery")});
        QCOMPARE(reports.size(), 1);
        QCOMPARE(editor.input()->text(), QString());

        // A repeat that differs only in case is dropped: the field still clears, but no item is
        // added and no report is sent.
        editor.input()->setText(QStringLiteral("LATE Delivery"));
        editor.add_from_input();
        QCOMPARE(editor.input()->text(), QString());
        QCOMPARE(editor.items().size(), 1);
        QCOMPARE(reports.size(), 1);

        // The comma stays inside the text, so the editor adds one item, not two.
        editor.input()->setText(QStringLiteral("refund, please"));
        editor.add_from_input();
        QCOMPARE(editor.items().last(), QStringLiteral("refund, please"));
        QCOMPARE(chip_texts(editor), editor.items());
    }

    void validatorRejectionKeepsTextSelected()
    {
        int calls = 0;
        gui::ChipEditor editor({}, [&](const QStringList&) { ++calls; }, QStringLiteral("Add address…"),
                               [](const QString& t) { return t.contains(QLatin1Char('@')); });
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        // Rejected text stays in the field untrimmed and fully selected, so typing replaces it,
        // and the callback is not called.
        editor.input()->setText(QStringLiteral(" not an address "));
        editor.add_from_input();
        QCOMPARE(editor.input()->text(), QStringLiteral(" not an address "));
        QCOMPARE(editor.input()->selectedText(), QStringLiteral(" not an address "));
        QVERIFY(editor.items().isEmpty());
        QCOMPARE(calls, 0);

        editor.input()->setText(QStringLiteral("ops@example.com"));
        editor.add_from_input();
        QCOMPARE(editor.items(), QStringList{QStringLiteral("ops@example.com")});
        QCOMPARE(calls, 1);
    }

    void givenItemsShownAsGivenAndRemovalIsExact()
    {
        QList<QStringList> reports;
        gui::KeywordEditor editor({QStringLiteral("Refund"), QStringLiteral("refund"), QStringLiteral(" refund "),
                                   QStringLiteral("Refund")},
                                  [&](const QStringList& l) { reports.append(l); });
        // The initial items do not trigger a report.
        QVERIFY(reports.isEmpty());
        QCOMPARE(editor.input()->placeholderText(), QStringLiteral("Add keyword or phrase…"));
        const auto chips = editor.chips();
        // All four given items get chips, so trimming and the case-insensitive repeat check apply
        // only to typed input.
        QCOMPARE(chips.size(), 4);
        QVERIFY(qobject_cast<gui::KeywordChip*>(chips.first()) != nullptr);

        // Removing the first chip also drops the last entry, which is the exact same text, while
        // the entries that differ in case or padding remain; this sends a single report.
        QTest::mouseClick(chips.first()->remove_button(), Qt::LeftButton);
        QCOMPARE(editor.items(), (QStringList{QStringLiteral("refund"), QStringLiteral(" refund ")}));
        QCOMPARE(reports.size(), 1);
        QCOMPARE(chip_texts(editor), editor.items());
    }

    void longListBuiltInBatchesKeepsOrderAndKeyboard()
    {
        QStringList many;
        // A thousand items are enough that the chips are built over several turns of the event
        // loop rather than all at once.
        for (int i = 0; i < 1000; ++i) {
            many.append(QStringLiteral("phrase %1").arg(i));
        }
        QList<QStringList> reports;
        gui::ChipEditor editor(many, [&](const QStringList& l) { reports.append(l); });
        editor.resize(600, 400);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QVERIFY(editor.pending_chips() > 0); // the rest comes in later turns of the event loop
        // A chip that has the keyboard keeps it while the others arrive.
        QPushButton* focused = editor.built_chips().first()->remove_button();
        focused->setFocus();

        // An entry added meanwhile gets its chip after the ones still waiting.
        editor.input()->setText(QStringLiteral("added early"));
        editor.add_from_input();
        // The queued chips are built before the typed entry, so the typed entry ends up last.
        QTRY_COMPARE(editor.pending_chips(), 0);
        QCOMPARE(chip_texts(editor), many + QStringList{QStringLiteral("added early")});
        QCOMPARE(QApplication::focusWidget(), focused);

        // Tab runs from "Add" through every chip in list order.
        const auto chips = editor.chips();
        // The walk starts at the add button and skips NoFocus widgets, as Tab does, so each step
        // must land on the next chip's remove button.
        QWidget* w = editor.add_button();
        for (const auto* chip : chips) {
            w = w->nextInFocusChain();
            while (w->focusPolicy() == Qt::NoFocus) {
                w = w->nextInFocusChain();
            }
            QCOMPARE(w, chip->remove_button());
        }

        // The 700th chip, built in a later batch, goes with Space; the focus moves on.
        chips[699]->remove_button()->setFocus();
        QTest::keyClick(chips[699]->remove_button(), Qt::Key_Space);
        // Flushing deferred deletes removes the pressed chip from the widget tree before the list,
        // the chips and the focus are checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!editor.items().contains(QStringLiteral("phrase 699")));
        QCOMPARE(reports.last(), editor.items());
        QCOMPARE(chip_texts(editor), editor.items());
        // chips was taken before the removal, so chips[700] is the chip that followed the removed
        // one.
        QCOMPARE(QApplication::focusWidget(), chips[700]->remove_button());
    }

    void narrowEditorGrowsWithItsChips()
    {
        QStringList many;
        for (int i = 0; i < 12; ++i) {
            many.append(QStringLiteral("keyword number %1").arg(i));
        }
        // A null callback is accepted when no reports are needed.
        gui::KeywordEditor editor(many, nullptr);
        editor.resize(220, 40);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QVERIFY(editor.hasHeightForWidth());
        const int narrow = editor.heightForWidth(220);
        const int wide = editor.heightForWidth(2000);
        // With the same chips, a narrower width needs more lines, so it must report a greater
        // height.
        QVERIFY2(narrow > wide, qPrintable(QStringLiteral("narrow %1, wide %2").arg(narrow).arg(wide)));
        // Every chip sits inside the editor's width, one line below the other when needed.
        const int chipHeight = editor.chips().first()->sizeHint().height();
        // The bound assumes one chip per line at width 220, so it counts twelve chip heights and
        // eleven gaps of 8, plus the fixed 38 and 10.
        QVERIFY(narrow >= 38 + 10 + 12 * chipHeight + 11 * 8);
    }
};

// QTEST_MAIN creates the application object and runs each private slot as a test.
QTEST_MAIN(ChipEditorTest)
#include "ChipEditorTest.moc"
