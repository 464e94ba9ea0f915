/*
 * Checks the time-of-day text normaliser and the TimeInput field built on it. A data table sends
 * pairs of raw text and expected HH:MM result through gui::normalise_time_text, where an empty
 * expectation means the text is rejected. The other slots drive real widgets. They check
 * construction defaults and set_time. They check that Enter normalises valid text, and that
 * invalid text stays as typed while time_text is empty. They also check that a mouse click that
 * gives the field focus selects all of its text, so typing replaces it.
 */
#include "gui/widgets/TimeInput.h"

#include <QTest>
#include <QVBoxLayout>

class TimeInputTest final : public QObject
{
    Q_OBJECT
private slots:
    void normaliseTable_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected"); // empty: rejected
        // Accepted forms include a bare hour and three or four digits read as HMM or HHMM. A dot
        // or a colon may separate the parts, and surrounding whitespace is allowed. A one-digit
        // minute is padded, so "9:3" becomes 09:30. Rejected forms include hour 24, minute 60 and
        // "960", whose last two digits exceed 59. Empty or blank text, a missing part, seconds, a
        // suffix, a sign and more than four digits are also rejected.
        const QList<QPair<QString, QString>> rows = {
            {"9", "09:00"},       {"17", "17:00"},     {"930", "09:30"},   {"0930", "09:30"},
            {"1745", "17:45"},    {"9.30", "09:30"},   {" 9 : 30 ", "09:30"}, {"9:3", "09:30"},
            {"0", "00:00"},       {"23:59", "23:59"},  {"009:05", "09:05"}, {"\t7:05\n", "07:05"},
            {"24:00", ""},        {"2400", ""},        {"12:60", ""},       {"960", ""},
            {"", ""},             {"   ", ""},         {":30", ""},         {"7:", ""},
            {"1:2:3", ""},        {"9am", ""},         {"12345", ""},       {"-1:00", ""},
            {"09:00:00", ""},     {"99999999999:00", ""},
        };
        for (const auto& [input, expected] : rows) {
            // Each row is named after its input in quotes, so blank and whitespace rows can be
            // told apart in the test log.
            QTest::newRow(qPrintable(QStringLiteral("'%1'").arg(input))) << input << expected;
        }
    }

    void normaliseTable()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        const auto result = gui::normalise_time_text(input);
        // value_or(QString()) turns a rejection (an empty optional) into an empty string, so one
        // comparison covers both accepted and rejected rows.
        QCOMPARE(result.value_or(QString()), expected);
    }

    void constructionAndSetTime()
    {
        gui::TimeInput field(QStringLiteral("930"));
        QCOMPARE(field.text(), QStringLiteral("09:30"));
        QCOMPARE(field.objectName(), QStringLiteral("timeInput"));
        // Five characters is exactly the length of HH:MM.
        QCOMPARE(field.maxLength(), 5);
        QCOMPARE(field.width(), 92);

        // set_time reduces a value with seconds to HH:MM, although normalise_time_text rejects
        // that same form in the table above.
        field.set_time(QStringLiteral("09:00:00"));
        QCOMPARE(field.text(), QStringLiteral("09:00"));
        field.set_time(QStringLiteral("18.15"));
        QCOMPARE(field.text(), QStringLiteral("18:15"));

        gui::TimeInput bad(QStringLiteral("late"));
        // Text that does not parse at construction falls back to 09:00 rather than being shown as
        // typed.
        QCOMPARE(bad.text(), QStringLiteral("09:00"));
    }

    void enterNormalisesAndBadTextStays()
    {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* field = new gui::TimeInput();
        auto* other = new QLineEdit();
        column->addWidget(field);
        column->addWidget(other);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The window is made active so the key events sent below reach the focused field.
        QApplication::setActiveWindow(&window);

        field->setFocus();
        field->clear();
        QTest::keyClicks(field, QStringLiteral("830"));
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(field->text(), QStringLiteral("08:30"));

        field->setFocus();
        field->clear();
        QTest::keyClicks(field, QStringLiteral("25:00"));
        // Moving focus away must not overwrite invalid text: the raw text stays, and time_text
        // reports empty.
        other->setFocus();
        QTRY_VERIFY(other->hasFocus());
        QCOMPARE(field->text(), QStringLiteral("25:00"));
        QCOMPARE(field->time_text(), QString());
    }

    void focusSelectsEverything()
    {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* field = new gui::TimeInput(QStringLiteral("17:45"));
        auto* other = new QLineEdit();
        column->addWidget(other);
        column->addWidget(field);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QApplication::setActiveWindow(&window);
        other->setFocus();

        // The click arrives while the other line edit has focus, so the field goes through its
        // focus-in path; QTRY_COMPARE allows the select-all to land after the event loop runs.
        QTest::mouseClick(field, Qt::LeftButton);
        QTRY_COMPARE(field->selectedText(), QStringLiteral("17:45"));
        // Typing over the full selection replaces all five characters with the single digit typed.
        QTest::keyClicks(field, QStringLiteral("9"));
        QCOMPARE(field->text(), QStringLiteral("9"));
    }
};

QTEST_MAIN(TimeInputTest)
#include "TimeInputTest.moc"
