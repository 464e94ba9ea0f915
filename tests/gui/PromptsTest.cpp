/*
 * Checks that the message boxes of gui::MessageBoxPrompts show text from outside literally in
 * every box form, that the yes/no and warning short forms keep their button counts, and saves a
 * picture of a lease box when a screenshot folder is set. Each box call blocks in the box's own
 * event loop, so a zero-delay timer queued before the call runs inside that loop, finds the box
 * through QApplication::activeModalWidget(), inspects it and closes it so that the call returns.
 */
#include "ViewHarness.h"

#include "gui/Prompts.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <vector>

namespace {

// Texts as they come from outside: a machine label from the lease service, a Graph error.
const QString LABEL = QStringLiteral("<a href=\"https://attacker.example\">Front desk</a>");
// Both texts hold markup, so a label that rendered them as rich text would show styled words or a
// link in place of the literal tags.
const QString ERROR = QStringLiteral("<b>Access denied</b> for <i>support</i>");

// The labels of a box that show a given text, and whether each shows it as plain text that
// opens no link.
struct Shown
{
    int labels = 0;
    // Starts true, so a box with no matching label still reads as plain; the checks therefore also
    // require at least one label.
    bool all_plain = true;
};

Shown shown_as(QMessageBox* box, const QString& text)
{
    Shown out;
    for (QLabel* label : box->findChildren<QLabel*>()) {
        if (!label->text().contains(text)) {
            continue;
        }
        ++out.labels;
        // A label passes only when its format is plain text and it opens no external links.
        out.all_plain = out.all_plain && label->textFormat() == Qt::PlainText && !label->openExternalLinks();
    }
    return out;
}

} // namespace

class PromptsTest final : public QObject
{
    Q_OBJECT
private slots:
    // Every form of box the windows use shows its title's text and further text literally.
    void everyBoxShowsOutsideTextAsPlainText()
    {
        gui::MessageBoxPrompts prompts;
        struct Form
        {
            const char* name;
            std::function<void()> show;
            QString text;        // what the main text holds
            QString informative; // what the further text holds, if any
        };
        gui::PromptSpec lease;
        lease.icon = QMessageBox::Warning;
        lease.title = QStringLiteral("Routing is active on another Mac");
        lease.text = QStringLiteral("Sorvanta is already routing this inbox on %1.").arg(LABEL);
        // LABEL appears in both the main and the further text, so for this form more than one
        // label may match it.
        lease.informative_text = QStringLiteral("Machine: %1\n%2").arg(LABEL, ERROR);
        lease.buttons = {gui::PromptButton::of(QMessageBox::Ok)};
        const std::vector<Form> forms = {
            {"general box with further text", [&] { prompts.ask(nullptr, lease); }, LABEL, ERROR},
            {"information", [&] { prompts.show_information(nullptr, QStringLiteral("Info"), ERROR); }, ERROR, {}},
            {"warning", [&] { prompts.show_warning(nullptr, QStringLiteral("Login failed"), LABEL); }, LABEL, {}},
            {"critical", [&] { prompts.show_critical(nullptr, QStringLiteral("Setup failed"), ERROR); }, ERROR, {}},
            {"question", [&] { prompts.ask_yes_no(nullptr, QStringLiteral("Reset"), LABEL); }, LABEL, {}},
        };
        for (const Form& form : forms) {
            Shown text;
            Shown informative;
            bool seen = false;
            // If no modal box is up when the timer fires, seen stays false and the check after the
            // call fails instead of hanging.
            QTimer::singleShot(0, this, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box) {
                    return;
                }
                seen = true;
                text = shown_as(box, form.text);
                if (!form.informative.isEmpty()) {
                    informative = shown_as(box, form.informative);
                }
                // Closing the box ends its event loop; without it form.show() would never return.
                box->done(0);
            });
            form.show();
            QVERIFY2(seen, form.name);
            QVERIFY2(text.labels >= 1 && text.all_plain, form.name);
            if (!form.informative.isEmpty()) {
                QVERIFY2(informative.labels >= 1 && informative.all_plain, form.name);
            }
        }
    }

    // A lease box naming another computer by a label that holds markup.
    void screenshots()
    {
        // Skipped rather than failed when no screenshot folder is set, since the picture is the
        // test's only output.
        if (qEnvironmentVariableIsEmpty("SORVANTA_SCREENSHOT_DIR")) {
            QSKIP("SORVANTA_SCREENSHOT_DIR not set");
        }
        gui::PromptSpec spec;
        spec.icon = QMessageBox::Warning;
        spec.title = QStringLiteral("Routing is active on another Mac");
        spec.text = QStringLiteral("Sorvanta is already routing this inbox on %1.").arg(LABEL);
        spec.informative_text = QStringLiteral("Graph said: %1").arg(ERROR);
        spec.buttons = {gui::PromptButton::of(QMessageBox::Ok)};
        auto box = gui::build_message_box(nullptr, spec);
        box->show();
        // Waits until the box is exposed, so the grab has the box's drawn content.
        QVERIFY(QTest::qWaitForWindowExposed(box.get()));
        harness::PageHost::capture(box.get(), QStringLiteral("prompt-outside-text"));
    }

    // The short forms keep the buttons of the boxes they replace.
    void shortFormsKeepTheirButtons()
    {
        gui::MessageBoxPrompts prompts;
        QStringList seen;
        bool yes = false;
        // QVERIFY inside the lambda only returns from the lambda; a missing box then fails the
        // test through the later checks.
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            // A yes/no box is expected to carry two buttons, Yes and No.
            seen.append(QString::number(box->buttons().size()));
            // Clicking Yes is what makes ask_yes_no return true.
            box->button(QMessageBox::Yes)->click();
        });
        yes = prompts.ask_yes_no(nullptr, QStringLiteral("Reset rotation"), QStringLiteral("Reset?"));
        QVERIFY(yes);
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            QCOMPARE(box->icon(), QMessageBox::Warning);
            seen.append(QString::number(box->buttons().size()));
            // Escape closes the warning, which is expected to have a single button.
            QTest::keyClick(box, Qt::Key_Escape);
        });
        prompts.show_warning(nullptr, QStringLiteral("Export failed"), QStringLiteral("No room"));
        // The counts are kept in the order the boxes were shown: first the yes/no box, then the
        // warning.
        QCOMPARE(seen, (QStringList{QStringLiteral("2"), QStringLiteral("1")}));
    }
};

// QTEST_MAIN creates a full QApplication, which the message boxes need as widgets.
QTEST_MAIN(PromptsTest)
#include "PromptsTest.moc"
