/*
 * Checks how the schedule dialog handles Save. Each case types a start and an end into the
 * dialog's two time inputs, calls accept(), and reads what a recording prompt service was asked to
 * show. A refused save must leave the dialog open, keep the typed text and put the keyboard on the
 * field at fault; an accepted one shows no prompt. A second test runs only when
 * SORVANTA_SCREENSHOT_DIR is set. It captures the refused dialog and a real message box rebuilt
 * from the recorded prompt.
 */
#include "ViewHarness.h"

#include "gui/window/ScheduleDialog.h"
#include "gui/widgets/TimeInput.h"

#include <QMessageBox>
#include <QTest>

using core::Json;

class ScheduleDialogTest final : public QObject
{
    Q_OBJECT
private slots:
    // A start or end that is not a time would stop all routing: Save is refused, the box
    // names the field and the keyboard goes to it.
    void saveRefusedUntilBothTimesRead_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("refusal"); // empty: accepted
        QTest::addColumn<QString>("focused");
        // These are the two single-field messages. When both fields fail, a third message names
        // both, and focus goes to start.
        const QString start = QStringLiteral("Please enter the start time in HH:MM format, for example 09:00.");
        const QString end = QStringLiteral("Please enter the end time in HH:MM format, for example 09:00.");
        // An hour of 25 is refused.
        QTest::newRow("end past midnight") << "08:00" << "25:00" << end << "end";
        QTest::newRow("start in words") << "8pm" << "18:00" << start << "start";
        QTest::newRow("start emptied") << "" << "18:00" << start << "start";
        QTest::newRow("both unreadable")
            << "12:60" << "7:" << QStringLiteral("Please enter the start and end times in HH:MM format, for example 09:00.")
            << "start";
        // Short forms such as "830" and "17.5" are read as times, so Save is accepted.
        QTest::newRow("short forms are times") << "830" << "17.5" << QString() << QString();
        // A start equal to the end is not refused.
        QTest::newRow("equal times are kept") << "09:00" << "09:00" << QString() << QString();
    }

    void saveRefusedUntilBothTimesRead()
    {
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, refusal);
        QFETCH(QString, focused);
        // Prompts are recorded rather than shown, so accept() returns without a modal box to
        // dismiss.
        auto prompts = std::make_shared<harness::RecordingPrompts>();
        QWidget parent;
        gui::ScheduleDialog dialog(&parent, Json{{"master_control", {{"days", {"mon"}}}}}, prompts);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.start_input()->setText(start);
        dialog.end_input()->setText(end);
        // accept() runs the validation that Save uses.
        dialog.accept();
        if (refusal.isEmpty()) {
            QVERIFY(prompts->shown.isEmpty());
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            return;
        }
        QCOMPARE(prompts->titles(), QStringList{QStringLiteral("Invalid time")});
        QCOMPARE(prompts->shown.last().text, refusal);
        QVERIFY(dialog.isVisible());
        QVERIFY(dialog.result() != QDialog::Accepted);
        // The refused field gets the keyboard; when both are unreadable, that field is start.
        QCOMPARE(dialog.focusWidget(), focused == QLatin1String("start") ? dialog.start_input() : dialog.end_input());
        // What was typed stays, to be corrected.
        QCOMPARE(dialog.start_input()->text(), start);
        QCOMPARE(dialog.end_input()->text(), end);
    }

    // The refused dialog and its box, as the real box shows it.
    void screenshots()
    {
        if (qEnvironmentVariableIsEmpty("SORVANTA_SCREENSHOT_DIR")) {
            QSKIP("SORVANTA_SCREENSHOT_DIR not set");
        }
        auto prompts = std::make_shared<harness::RecordingPrompts>();
        gui::ScheduleDialog dialog(nullptr, Json{{"master_control", {{"days", {"mon", "tue", "wed", "thu", "fri"}}}}},
                                   prompts);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Making the dialog active lets it draw keyboard focus in the capture.
        QApplication::setActiveWindow(&dialog);
        dialog.end_input()->setText(QStringLiteral("25:00"));
        dialog.accept();
        harness::PageHost::capture(&dialog, QStringLiteral("schedule-dialog-invalid-end"));
        // The recorded prompt is not a widget, so a real box is rebuilt from its title and text
        // with a single OK button.
        gui::PromptSpec spec;
        spec.title = prompts->shown.last().title;
        spec.text = prompts->shown.last().text;
        spec.buttons = {gui::PromptButton::of(QMessageBox::Ok)};
        auto box = gui::build_message_box(&dialog, spec);
        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box.get()));
        harness::PageHost::capture(box.get(), QStringLiteral("schedule-dialog-invalid-end-box"));
    }
};

QTEST_MAIN(ScheduleDialogTest)
#include "ScheduleDialogTest.moc"
