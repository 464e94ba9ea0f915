/*
 * Tests FilterView, the page that edits the "filter" rules inside a routing config, in two ways:
 * by calling its static helpers directly with table-driven rows, and by driving a live page. For
 * the live tests, Page loads a config into a harness::ConfigHost, shows the view in a
 * harness::PageHost window and finds child widgets by object name. Each user action is followed by
 * flush(). Only then are the stored config, the save and backup counts, or the visible texts
 * checked. The fixture puts two filters at rule indices 1 and 3 with other rule types around them.
 * This lets the tests show that list rows map only onto filter positions and that edits leave the
 * other rules alone.
 */
#include "PageTestTools.h"
#include "ViewHarness.h"

#include "core/Clock.h"
#include "core/JsonIo.h"
#include "core/RoutingEngine.h"
#include "gui/pages/FilterView.h"
#include "gui/widgets/ChipEditor.h"
#include "gui/widgets/ElidedChip.h"
#include "gui/widgets/ElidedLabel.h"
#include "gui/widgets/SlidingToggleSwitch.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QWheelEvent>

#include <memory>

using core::Json;
using gui::FilterView;
using pagetest::flush;

namespace {

// Preset prefix texts as they appear in FilterView::PREFIX_OPTIONS: typing JUNK makes the prefix
// box select entry 0, and picking entry 2 stores ACCOUNTS. Each has a pictograph before the word,
// so a stored plain "[JUNK]" is treated as custom text, not as this preset.
const QString JUNK = QString::fromUtf8("[\U0001F5D1\uFE0F JUNK]");
const QString ACCOUNTS = QString::fromUtf8("[\U0001F4B0 ACCOUNTS]");

// rules: direct override, filter F1, special, filter F2, sticky thread, round robin.
Json base_config()
{
    // Rows of the filter list map onto rules[1] (F1) and rules[3] (F2), with a special rule
    // between them. F1 has a custom prefix and no forwarding; F2 has an empty prefix and one
    // forwarding address. shared_inbox is the address that forwarding must refuse.
    return Json::parse(R"({
      "shared_inbox": "team@shop.example",
      "people": {"ann": {"name": "Ann", "email": "ann@shop.example", "availability": "active"}},
      "rules": [
        {"type": "direct_override"},
        {"type": "filter", "name": "F1", "enabled": true, "phrases": ["unsubscribe"], "prefix": "[JUNK]",
         "forward_to": []},
        {"type": "special", "name": "Billing", "keywords": ["invoice"], "target": "ann"},
        {"type": "filter", "name": "F2", "enabled": true, "phrases": ["remittance", "bank transfer"],
         "prefix": "", "forward_to": ["accounts@partner.example"]},
        {"type": "sticky_thread", "enabled": true, "ttl_hours": 48},
        {"type": "round_robin"}
      ]
    })");
}

// cfg is taken by value, so the caller's config stays as it was and the copy is returned. Every
// caller here passes 1, replacing F1 while F2 stays at rules[3].
Json with_rule(Json cfg, std::size_t at, const Json& rule)
{
    cfg["rules"][at] = rule;
    return cfg;
}

// One page in its window over a data directory holding cfg.
struct Page
{
    // Members are built in declaration order, so host and prompts exist before the body builds the
    // view from host.stored() and host.apply_change(). window is default-built before the body
    // runs.
    explicit Page(const Json& cfg)
        : host(cfg)
        , prompts(std::make_shared<pagetest::CapturingPrompts>())
    {
        // Hands the test window to the prompt capture, so dialogs the view raises belong to the
        // page under test.
        prompts->window = window.window();
        // The view gets the stored config and the host's change callback. Tests then read
        // host.stored(), saves, backup_count() and refusals to see what that callback kept or
        // turned down.
        view = window.set_page(new FilterView(host.stored(), host.apply_change(), prompts));
        window.show();
        // Waiting until the window is exposed gives the widgets real geometry, which the focus,
        // elision and width checks depend on.
        QVERIFY(QTest::qWaitForWindowExposed(window.window()));
        // Runs pending events so the view's first selection and layout are finished before any
        // check.
        flush();
    }

    // A fresh findChild lookup by object name on each call, returning null when nothing of type T
    // matches. Helpers that dereference the result, such as status() and click(), need the widget
    // to exist.
    template <typename T>
    T* find(const char* name) const
    {
        return view->findChild<T*>(QString::fromLatin1(name));
    }
    // Each accessor looks its widget up again instead of keeping a pointer, so it always gives the
    // view's current child of that name.
    QListWidget* list() const { return find<QListWidget>("filterRuleList"); }
    gui::SlidingToggleSwitch* enabled() const { return find<gui::SlidingToggleSwitch>("filterEnabled"); }
    QLineEdit* name() const { return find<QLineEdit>("filterName"); }
    QComboBox* prefix() const { return find<QComboBox>("filterPrefix"); }
    QLineEdit* custom() const { return find<QLineEdit>("filterCustomPrefix"); }
    gui::ChipEditor* phrases() const { return find<gui::ChipEditor>("filterPhrases"); }
    gui::ChipEditor* forward() const { return find<gui::ChipEditor>("filterForward"); }
    QString status() const { return find<QLabel>("filterStatus")->text(); }
    // Reads the ElidedLabel's text() when the heading is one, and falls back to a QLabel of the
    // same name otherwise.
    QString heading() const
    {
        if (auto* label = find<gui::ElidedLabel>("filterHeading")) {
            return label->text();
        }
        return find<QLabel>("filterHeading")->text();
    }
    // mouseClick sends press and release to the button's centre. flush() then lets any saves and
    // list refreshes that the click queued run before the caller checks.
    void click(const char* button)
    {
        QTest::mouseClick(find<QPushButton>(button), Qt::LeftButton);
        flush();
    }
    // setCurrentIndex alone never emits activated, the signal Qt keeps for user choices, so it is
    // emitted by hand to make the view react as it would to a pick from the popup.
    void pick_prefix(int index)
    {
        prefix()->setCurrentIndex(index);
        emit prefix()->activated(index);
        flush();
    }
    // Fills the editor's own input and commits it with add_from_input. When the text is refused,
    // the input keeps it, as forwardRefusesTheSharedInboxWithAReason checks.
    void add_chip(gui::ChipEditor* editor, const QString& text)
    {
        editor->input()->setText(text);
        editor->add_from_input();
        flush();
    }
    // Reads what the host stored, so it shows what a save actually kept, not what the widgets
    // display.
    Json rules() const { return host.stored()["rules"]; }
    // Row texts in list order, for example "1. F1 | On | 1 phrase".
    QStringList rows() const
    {
        QStringList out;
        for (int i = 0; i < list()->count(); ++i) {
            out.append(list()->item(i)->text());
        }
        return out;
    }

    // The declaration order of these four fields is what the constructor relies on: the config
    // host and prompts first, the window next, and the view last.
    harness::ConfigHost host;
    std::shared_ptr<pagetest::CapturingPrompts> prompts;
    harness::PageHost window;
    // Null until the constructor sets it from set_page.
    FilterView* view = nullptr;
};

// An ElidedChip may display shortened text, so its full_text() is read instead. This yields the
// exact strings to compare with the stored list.
QStringList chip_texts(const gui::ChipEditor* editor)
{
    QStringList out;
    for (const auto* chip : editor->chips()) {
        const auto* elided = qobject_cast<const gui::ElidedChip*>(chip);
        out.append(elided ? elided->full_text() : chip->text());
    }
    return out;
}

// Expects every item to be a string, as the cleaned lists the view saves are.
QStringList texts(const Json& list)
{
    QStringList out;
    for (const auto& item : list) {
        out.append(QString::fromStdString(item.get<std::string>()));
    }
    return out;
}

} // namespace

// Each private slot is one test. A slot ending in _data feeds rows to the slot of the same name
// without that suffix.
class FilterViewTest final : public QObject
{
    Q_OBJECT
private slots:
    // Phrase cleaning trims each item, collapses runs of inner white space to one space, and drops
    // blanks and non-strings. It also drops repeats that differ only in case, keeping the first
    // spelling. A value that is not a list gives [].
    void cleanPhrases_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blanks dropped, trimmed") << R"([" a ", "", "   ", "b"])" << R"(["a","b"])";
        QTest::newRow("inner runs of white space") << R"(["bank \t  transfer", "x\n\ny"])"
                                                   << R"(["bank transfer","x y"])";
        // "Bank  Transfer" is collapsed to "Bank Transfer" and kept. "bank transfer" then matches
        // it ignoring case, so it is dropped and the first spelling stays.
        QTest::newRow("repeats in another case, first spelling stays")
            << R"(["Invoice", "INVOICE", " invoice ", "Bank  Transfer", "bank transfer"])"
            << R"(["Invoice","Bank Transfer"])";
        QTest::newRow("non-strings skipped") << R"([1, null, true, {"a": 1}, ["x"], "ok"])" << R"(["ok"])";
        QTest::newRow("not a list") << R"("unsubscribe")" << R"([])";
        // Brackets, parentheses, asterisks and the backslash in "\\d+" (backslash, d, plus once
        // parsed) must come back unchanged, because phrases are matched as plain text.
        QTest::newRow("literal text kept") << R"J(["[JUNK]", "(re)", "*.example", "\\d+"])J"
                                           << R"J(["[JUNK]","(re)","*.example","\\d+"])J";
    }
    void cleanPhrases()
    {
        QFETCH(QString, given);
        QFETCH(QString, expected);
        // Both sides are parsed, so JSON values are compared rather than spacing in the source
        // strings.
        QCOMPARE_JSON(FilterView::_clean_phrases(Json::parse(given.toStdString())), Json::parse(expected.toStdString()));
    }

    // Emails are trimmed and de-duplicated ignoring case, like phrases. Unlike phrases, their
    // inner white space is not collapsed, and validity is not checked at this stage.
    void cleanEmails_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expected");
        QTest::newRow("trimmed, blanks dropped") << R"([" a@b.co ", "", "  "])" << R"(["a@b.co"])";
        QTest::newRow("repeats in another case") << R"(["Ops@Shop.example", "ops@shop.EXAMPLE"])"
                                                 << R"(["Ops@Shop.example"])";
        QTest::newRow("inside unchanged, non-strings skipped") << R"(["a  b@c.d", 7, null])" << R"(["a  b@c.d"])";
    }
    void cleanEmails()
    {
        QFETCH(QString, given);
        QFETCH(QString, expected);
        QCOMPARE_JSON(FilterView::_clean_emails(Json::parse(given.toStdString())), Json::parse(expected.toStdString()));
    }

    // valid is _is_valid_email's answer. accepted means _forward_address_problem returns an empty
    // message for a rule's forwarding list.
    void addressCheck_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("accepted"); // for a rule's forwarding list
        QTest::newRow("blanks around") << " a@b.co " << true << true;
        QTest::newRow("no dot after the at sign") << "a@b" << false << false;
        QTest::newRow("blank inside") << "a b@c.d" << false << false;
        QTest::newRow("two at signs") << "a@@b.c" << false << false;
        QTest::newRow("empty") << "" << false << false;
        // The shared inbox matches after trimming and ignoring case, so it is a valid address but
        // refused for forwarding.
        QTest::newRow("the shared inbox in capitals") << "  TEAM@Shop.Example " << true << false;
        QTest::newRow("another address at the same domain") << "team2@shop.example" << true << true;
    }
    void addressCheck()
    {
        QFETCH(QString, address);
        QFETCH(bool, valid);
        QFETCH(bool, accepted);
        // An empty problem text is what lets an address be added to forward_to.
        QCOMPARE(FilterView::_is_valid_email(address), valid);
        QCOMPARE(FilterView::_forward_address_problem(address, QStringLiteral("team@shop.example")).isEmpty(),
                 accepted);
    }

    // Pins the preset list: its size of seven, the first entry compared byte for byte, one further
    // preset, and the custom entry reached through CUSTOM_PREFIX_INDEX.
    void prefixOptionsAreExact()
    {
        QCOMPARE(FilterView::PREFIX_OPTIONS.size(), 7);
        // A byte comparison catches any change in the first entry's encoding that a string
        // comparison might hide.
        QCOMPARE(FilterView::PREFIX_OPTIONS[0].toUtf8(), QByteArray("[\xF0\x9F\x97\x91\xEF\xB8\x8F JUNK]"));
        QCOMPARE(FilterView::PREFIX_OPTIONS[5], QString::fromUtf8("[\U0001F4EC AUTO-MAILER]"));
        QCOMPARE(FilterView::PREFIX_OPTIONS[FilterView::CUSTOM_PREFIX_INDEX], QStringLiteral("Custom…"));
    }

    // Opening the page must write nothing: no save, no backup, and config text equal to that of a
    // fresh host. Rows number the filters alone and use "phrase" for one and "phrases" otherwise.
    // The first filter is selected, and the position line counts filters only.
    void openingWritesNothingAndShowsRows()
    {
        // A separate host over the same config gives the text that loading alone produces, to
        // compare with once the page has opened.
        harness::ConfigHost probe(base_config());
        const std::string before = probe.config_text();
        Page page(base_config());
        const std::string text = page.host.config_text();
        QCOMPARE(page.host.saves, 0);
        QCOMPARE(page.host.backup_count(), 0);
        QCOMPARE(QString::fromStdString(text), QString::fromStdString(before));
        QCOMPARE(page.rows(), (QStringList{QStringLiteral("1. F1 | On | 1 phrase"),
                                           QStringLiteral("2. F2 | On | 2 phrases")}));
        QCOMPARE(page.list()->currentRow(), 0);
        QCOMPARE(page.heading(), QStringLiteral("F1"));
        QCOMPARE(page.status(), QStringLiteral("Enabled"));
        QCOMPARE(page.find<QLabel>("filterPosition")->text(),
                 QStringLiteral("Rule 1 of 2. Checked in this order from top to bottom."));
    }

    // A new rule goes after every rule, at rules[6] past round_robin. It is still list row 2,
    // because rows count only filters. It starts switched off with an empty prefix, which the box
    // shows as Custom… with blank custom text. Focus moves to the name field so the rule can be
    // named at once.
    void addRuleAtTheEndSwitchedOff()
    {
        Page page(base_config());
        page.click("filterAddRule");
        const Json rules = page.rules();
        QCOMPARE(rules.size(), std::size_t(7));
        QCOMPARE_JSON(rules[5]["type"], Json("round_robin"));
        // dump_utf8 with -1 gives compact text, so this also pins the key order and the exact
        // defaults of a new rule.
        QCOMPARE(core::dump_utf8(rules[6], -1),
                 std::string(R"({"type":"filter","name":"New filter rule","enabled":false,"phrases":[],)"
                             R"("prefix":"","forward_to":[]})"));
        QCOMPARE(page.host.saves, 1);
        QCOMPARE(page.host.backup_count(), 1);
        // Row 2 is the third filter, the new one, which the view selects after adding it.
        QCOMPARE(page.list()->currentRow(), 2);
        QCOMPARE(page.rows().last(), QStringLiteral("3. New filter rule | Off | 0 phrases"));
        QCOMPARE(page.status(), QStringLiteral("Disabled"));
        QCOMPARE(page.prefix()->currentText(), QStringLiteral("Custom…"));
        QCOMPARE(page.custom()->text(), QString());
        // Switched off, it can still be finished: name, prefix and custom text are editable.
        QVERIFY(page.name()->isEnabled());
        QVERIFY(page.prefix()->isEnabled());
        QVERIFY(page.custom()->isEnabled());
        QVERIFY(!page.enabled()->isChecked());
        QCOMPARE(page.window.window()->focusWidget(), page.name());
    }

    // With both filters removed the list is empty, the heading reads "No rule selected", and the
    // empty-state button adds the first filter at row 0.
    void addFromTheEmptyEditor()
    {
        Json cfg = base_config();
        // Erasing index 3 before index 1 keeps index 1 pointing at F1. The other order would shift
        // F2 to index 2 and erase sticky_thread instead.
        cfg["rules"].erase(3);
        cfg["rules"].erase(1);
        Page page(cfg);
        QCOMPARE(page.list()->count(), 0);
        QCOMPARE(page.heading(), QStringLiteral("No rule selected"));
        page.click("filterEmptyAdd");
        QCOMPARE(page.list()->count(), 1);
        QCOMPARE(page.list()->currentRow(), 0);
        QCOMPARE_JSON(page.rules().back()["name"], Json("New filter rule"));
    }

    // The copy goes right after its source: F2 stays at rules[3], the copy is at rules[4], and the
    // later rules move down one place. The copy is named with " Copy", switched off, and keeps
    // phrases and forward_to, while the source stays on.
    void duplicateRightAfterSwitchedOff()
    {
        Page page(base_config());
        page.list()->setCurrentRow(1); // F2, which forwards
        flush();
        page.click("filterDuplicate");
        const Json rules = page.rules();
        QCOMPARE(rules.size(), std::size_t(7));
        QCOMPARE_JSON(rules[4]["type"], Json("filter"));
        QCOMPARE_JSON(rules[4]["name"], Json("F2 Copy"));
        QCOMPARE_JSON(rules[4]["enabled"], Json(false));
        QCOMPARE_JSON(rules[4]["phrases"], rules[3]["phrases"]);
        QCOMPARE_JSON(rules[4]["forward_to"], rules[3]["forward_to"]);
        QCOMPARE_JSON(rules[3]["enabled"], Json(true));
        QCOMPARE(page.list()->currentRow(), 2);
        QCOMPARE(page.heading(), QStringLiteral("F2 Copy"));
    }

    // The delete question has Yes and No, with No as both default and escape button, so Enter or
    // Escape alone never deletes. Answering No leaves the config text unchanged and makes no
    // backup.
    void deleteAnsweredNoChangesNothing()
    {
        Page page(base_config());
        const std::string before = page.host.config_text();
        // An index into the dialog's buttons in the order recorded below: 1 is No.
        page.prompts->recorder.answers = {1}; // No
        page.click("filterDelete");
        QCOMPARE(page.prompts->recorder.shown.size(), 1);
        const auto& box = page.prompts->recorder.shown.first();
        QCOMPARE(box.title, QStringLiteral("Delete rule"));
        QCOMPARE(box.text, QStringLiteral("Are you sure you want to delete \"F1\"?"));
        // Buttons are recorded as the numeric QMessageBox standard button values, in order.
        QCOMPARE(box.buttons, (QStringList{QString::number(int(QMessageBox::Yes)), QString::number(int(QMessageBox::No))}));
        QCOMPARE(box.default_button, 1);
        QCOMPARE(box.escape_button, 1);
        QCOMPARE(page.host.config_text(), before);
        QCOMPARE(page.host.backup_count(), 0);

        page.list()->setCurrentRow(1);
        flush();
        // Yes deletes F2 from row 1. The only filter left is at rules[1], and the selection falls
        // back to row 0, which is F1.
        page.prompts->recorder.answers = {0}; // Yes
        page.click("filterDelete");
        const Json rules = page.rules();
        QCOMPARE(rules.size(), std::size_t(5));
        // The rule count drops from six to five, and _filter_positions reports rule indices, so
        // {1} means F1 is still rules[1].
        QCOMPARE(FilterView::_filter_positions(page.host.stored()), (std::vector<std::size_t>{1}));
        QCOMPARE(page.list()->currentRow(), 0);
        QCOMPARE(page.heading(), QStringLiteral("F1"));
    }

    // An empty name appears as "this rule" in the delete question but as "Untitled Rule" in the
    // heading.
    void deleteNamesAnUnnamedRule()
    {
        Page page(with_rule(base_config(), 1, Json::parse(R"({"type": "filter", "name": ""})")));
        page.prompts->recorder.answers = {1};
        page.click("filterDelete");
        QCOMPARE(page.prompts->recorder.shown.first().text, QStringLiteral("Are you sure you want to delete \"this rule\"?"));
        QCOMPARE(page.heading(), QStringLiteral("Untitled Rule"));
    }

    // Moving swaps the two filters at rules[1] and rules[3]. The special rule between them and the
    // other rule types keep their indices. A move past either end does nothing and saves nothing,
    // so saves is 0 before the real move and 1 after the last click.
    void moveSwapsOnlyTheFilters()
    {
        Page page(base_config());
        page.click("filterMoveUp"); // already first: nothing
        QCOMPARE(page.host.saves, 0);
        page.click("filterMoveDown");
        const Json rules = page.rules();
        QCOMPARE_JSON(rules[0]["type"], Json("direct_override"));
        QCOMPARE_JSON(rules[1]["name"], Json("F2"));
        QCOMPARE_JSON(rules[2]["type"], Json("special"));
        QCOMPARE_JSON(rules[3]["name"], Json("F1"));
        QCOMPARE_JSON(rules[4]["type"], Json("sticky_thread"));
        QCOMPARE(page.list()->currentRow(), 1);
        QCOMPARE(page.heading(), QStringLiteral("F1"));
        page.click("filterMoveDown"); // already last: nothing
        QCOMPARE(page.host.saves, 1);
    }

    // Three saves in all: the preset pick, the switch to Custom… (which stores an empty prefix
    // instead of keeping the preset text), and the trimmed custom text. The custom field is
    // editable only while Custom… is selected.
    void presetAndCustomPrefix()
    {
        Page page(base_config());
        // A stored "[JUNK]" without the emoji is custom text.
        QCOMPARE(page.prefix()->currentIndex(), FilterView::CUSTOM_PREFIX_INDEX);
        QCOMPARE(page.custom()->text(), QStringLiteral("[JUNK]"));

        page.pick_prefix(2);
        QCOMPARE(page.rules()[1]["prefix"].get<std::string>(), ACCOUNTS.toStdString());
        QVERIFY(page.host.config_text().find("\\ud83d\\udcb0 ACCOUNTS") != std::string::npos);
        QCOMPARE(page.prefix()->currentText(), ACCOUNTS);
        QCOMPARE(page.custom()->text(), QString());
        QVERIFY(!page.custom()->isEnabled());

        // Choosing Custom… stores "" and enables the custom field for typing.
        page.pick_prefix(FilterView::CUSTOM_PREFIX_INDEX);
        QCOMPARE_JSON(page.rules()[1]["prefix"], Json(""));
        QVERIFY(page.custom()->isEnabled());

        // Custom text is trimmed before it is saved.
        page.custom()->setText(QStringLiteral("  [Bills]  "));
        emit page.custom()->editingFinished();
        flush();
        QCOMPARE_JSON(page.rules()[1]["prefix"], Json("[Bills]"));
        QCOMPARE(page.host.saves, 3);

        // Typing a preset's text shows the preset.
        page.custom()->setText(JUNK);
        emit page.custom()->editingFinished();
        flush();
        QCOMPARE(page.prefix()->currentIndex(), 0);
        QVERIFY(!page.custom()->isEnabled());
    }

    // The name is trimmed before saving. The row and the heading pick up the new name.
    void nameSavedTrimmedAndOnlyWhenChanged()
    {
        Page page(base_config());
        page.name()->setText(QStringLiteral("  Junk mail  "));
        emit page.name()->editingFinished();
        flush();
        QCOMPARE_JSON(page.rules()[1]["name"], Json("Junk mail"));
        QCOMPARE(page.rows().first(), QStringLiteral("1. Junk mail | On | 1 phrase"));
        QCOMPARE(page.heading(), QStringLiteral("Junk mail"));
        // A second editingFinished with the same text must not save again, so saves stays at 1.
        emit page.name()->editingFinished(); // Enter again: nothing new to save
        flush();
        QCOMPARE(page.host.saves, 1);
    }

    // Leaving the name or the custom prefix by clicking a control below saves the text, and the
    // click still does what it says: the editor keeps its place while the button is down.
    void clickAfterEditingAFieldTakesEffect_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("control");
        // Each row pairs a field with a control that makes its own change, so both the field's
        // text and the control's effect have to land.
        QTest::newRow("name, Delete") << "filterName" << "filterDelete";
        QTest::newRow("name, Add phrase") << "filterName" << "filterPhrasesAdd";
        QTest::newRow("name, Duplicate") << "filterName" << "filterDuplicate";
        QTest::newRow("custom prefix, Delete") << "filterCustomPrefix" << "filterDelete";
        QTest::newRow("custom prefix, Add address") << "filterCustomPrefix" << "filterForwardAdd";
    }
    // selectAll makes the typed text replace the whole field. Both chip inputs are filled first so
    // either Add button has text to commit. The delete question is answered No, so rules[1] is
    // still there when the field is checked.
    void clickAfterEditingAFieldTakesEffect()
    {
        QFETCH(QString, field);
        QFETCH(QString, control);
        const QString typed = QStringLiteral("Newsletters, mailing lists and every other bulk sender we never answer");
        Page page(base_config()); // F1's prefix is a custom one
        // These inputs are only filled here, not committed. They wait for the Add phrase or Add
        // address click in the rows that use it.
        page.phrases()->input()->setText(QStringLiteral("weekly digest"));
        page.forward()->input()->setText(QStringLiteral("lists@partner.example"));
        auto* target = page.find<QWidget>(qPrintable(control));
        page.window.scroll_area()->ensureWidgetVisible(target);
        auto* edit = page.find<QLineEdit>(qPrintable(field));
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, typed);
        page.prompts->recorder.answers = {1};

        harness::click_as_user(target);
        flush();

        const Json rules = page.rules();
        // rules[1] is F1, whose name or prefix must hold the typed text whichever control was
        // clicked.
        QCOMPARE_JSON(rules[1][field == "filterName" ? "name" : "prefix"], Json(typed.toStdString()));
        if (control == "filterDelete") {
            QCOMPARE(page.prompts->recorder.titles(), QStringList{"Delete rule"});
        } else if (control == "filterDuplicate") {
            // The copy's name is built from the typed name, which shows the rename was saved
            // before the duplicate was made.
            QCOMPARE_JSON(rules[2]["name"], Json(typed.toStdString() + " Copy"));
        } else if (control == "filterPhrasesAdd") {
            QCOMPARE_JSON(rules[1]["phrases"], (Json::array({"unsubscribe", "weekly digest"})));
        } else {
            QCOMPARE_JSON(rules[1]["forward_to"], Json::array({"lists@partner.example"}));
        }
    }

    // Flipping the switch saves at once with a backup, and the status label and the row text
    // follow the new state.
    void enabledSwitchSaves()
    {
        Page page(base_config());
        page.enabled()->toggle();
        flush();
        QCOMPARE_JSON(page.rules()[1]["enabled"], Json(false));
        QCOMPARE(page.status(), QStringLiteral("Disabled"));
        QCOMPARE(page.rows().first(), QStringLiteral("1. F1 | Off | 1 phrase"));
        QCOMPARE(page.host.backup_count(), 1);
    }

    // A text forward_to is read as a one-item list after trimming. The next save writes the value
    // back as an array with the new address appended.
    void stringForwardIsOneChipAndSavedAsArray()
    {
        Page page(with_rule(base_config(), 1,
                            Json::parse(R"({"type": "filter", "name": "F1", "phrases": ["x"],
                                            "forward_to": "  ops@partner.example "})")));
        QCOMPARE(chip_texts(page.forward()), QStringList{QStringLiteral("ops@partner.example")});
        page.add_chip(page.forward(), QStringLiteral("billing@partner.example"));
        QCOMPARE_JSON(page.rules()[1]["forward_to"], Json::parse(R"(["ops@partner.example", "billing@partner.example"])"));
    }

    // Row 1 is F2, whose forward_to is rules[3]. A refused address is not saved and stays in the
    // input for correcting. The problem label gives the reason and hides again after an accepted
    // address, which is appended to the list.
    void forwardRefusesTheSharedInboxWithAReason()
    {
        Page page(base_config());
        page.list()->setCurrentRow(1);
        flush();
        auto* problem = page.find<QLabel>("filterForwardProblem");
        // The spaces and capitals are still refused, because the comparison with the shared inbox
        // ignores both.
        page.add_chip(page.forward(), QStringLiteral(" TEAM@shop.example "));
        QCOMPARE(page.host.saves, 0);
        QCOMPARE(page.forward()->input()->text(), QStringLiteral(" TEAM@shop.example "));
        QVERIFY(problem->isVisible());
        QVERIFY(problem->text().contains(QStringLiteral("shared inbox")));

        page.add_chip(page.forward(), QStringLiteral("not-an-address"));
        QVERIFY(problem->isVisible());
        QVERIFY(problem->text().contains(QStringLiteral("email address")));
        QCOMPARE(page.host.saves, 0);

        page.add_chip(page.forward(), QStringLiteral("audit@partner.example"));
        QVERIFY(!problem->isVisible());
        QCOMPARE_JSON(page.rules()[3]["forward_to"],
                 Json::parse(R"(["accounts@partner.example", "audit@partner.example"])"));
    }

    // The row counts stored items as they are, so it shows 4 including the blank and the case
    // repeat. The first edit saves the cleaned list: " unsubscribe " and "UNSUBSCRIBE" merge, ""
    // is dropped and "opt   out" collapses. Adding "stop mail" then gives 3.
    void phrasesCleanedOnChange()
    {
        Page page(with_rule(base_config(), 1,
                            Json::parse(R"({"type": "filter", "name": "F1",
                                            "phrases": [" unsubscribe ", "UNSUBSCRIBE", "", "opt   out"]})")));
        QCOMPARE(page.rows().first(), QStringLiteral("1. F1 | On | 4 phrases"));
        page.add_chip(page.phrases(), QStringLiteral("  stop   mail "));
        QCOMPARE_JSON(page.rules()[1]["phrases"], Json::parse(R"(["unsubscribe", "opt out", "stop mail"])"));
        QCOMPARE(page.rows().first(), QStringLiteral("1. F1 | On | 3 phrases"));
        QCOMPARE(chip_texts(page.phrases()), texts(page.rules()[1]["phrases"]));
    }

    // Each literal is appended after "unsubscribe" as typed, with no pattern characters escaped or
    // removed.
    void phrasesAreLiteralText()
    {
        Page page(base_config());
        for (const char* phrase : {"[JUNK]", "(re)", "*.example", "\\d+"}) {
            page.add_chip(page.phrases(), QString::fromLatin1(phrase));
        }
        QCOMPARE_JSON(page.rules()[1]["phrases"], Json::parse(R"J(["unsubscribe", "[JUNK]", "(re)", "*.example", "\\d+"])J"));
        QCOMPARE(chip_texts(page.phrases()), texts(page.rules()[1]["phrases"]));
    }

    // A rule stored with keywords only: the page shows them as its phrases, and the first edit
    // moves them into phrases, so what the page shows is what routing reads.
    void keywordsOnlyRuleIsShownAndCarriedOver_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("phrases");
        QTest::addColumn<QString>("row");
        QTest::addColumn<bool>("filters_invoice");
        QTest::newRow("phrase added") << "add" << R"(["invoice", "Bill", "receipt"])" << "1. Old | On | 3 phrases"
                                      << true;
        QTest::newRow("one removed") << "remove one" << R"(["Bill"])" << "1. Old | On | 1 phrase" << false;
        QTest::newRow("all removed") << "remove all" << "[]" << "1. Old | On | 0 phrases" << false;
    }
    // With phrases empty, the two keywords are shown as the rule's phrases, untrimmed in the
    // chips. After one edit, phrases holds the cleaned result and keywords is gone. Routing then
    // runs on a message with "invoice" in its subject. It should report a FILTER reason only while
    // "invoice" is still among the phrases.
    void keywordsOnlyRuleIsShownAndCarriedOver()
    {
        QFETCH(QString, edit);
        QFETCH(QString, phrases);
        QFETCH(QString, row);
        QFETCH(bool, filters_invoice);
        Json cfg = with_rule(base_config(), 1,
                             Json::parse(R"({"type": "filter", "name": "Old", "phrases": [],
                                             "keywords": ["invoice", " Bill "]})"));
        cfg["master_control"] = Json{{"enabled", false}}; // routing at any hour
        Page page(cfg);
        QCOMPARE(page.status(), QStringLiteral("Enabled"));
        QCOMPARE(page.rows().first(), QStringLiteral("1. Old | On | 2 phrases"));
        // " Bill " keeps its spaces here because the keywords are shown as stored. The edit below
        // saves it trimmed to "Bill".
        QCOMPARE(chip_texts(page.phrases()), (QStringList{QStringLiteral("invoice"), QStringLiteral(" Bill ")}));

        if (edit == "add") {
            page.add_chip(page.phrases(), QStringLiteral("receipt"));
        } else {
            // Removes the first chip once or twice. After a removal the next chip becomes first,
            // so "remove one" takes "invoice" and leaves "Bill".
            for (int n = edit == "remove all" ? 2 : 1; n > 0; --n) {
                page.phrases()->chips().first()->remove_button()->click();
                flush();
            }
        }
        const Json rule = page.rules()[1];
        QCOMPARE_JSON(rule["phrases"], Json::parse(phrases.toStdString()));
        // A fixed clock keeps the routing result independent of the real time. parse gives a value
        // that tests false on bad input, hence the check.
        const auto clock = core::FixedClock::parse("2026-12-16T10:00:00");
        QVERIFY(clock);
        Json state = Json::object();
        const Json message = Json{{"id", "m1"}, {"subject", "Your invoice"}, {"from", "x@customer.example"}};
        // An empty state object means nothing from an earlier message takes part. The routing
        // engine reads the config the page saved.
        const std::string reason = core::RoutingEngine(page.host.stored(), *clock).process(message, state)["reason"];
        // rfind with start position 0 can only match at the beginning, so this tests whether the
        // reason starts with "FILTER".
        QVERIFY2((reason.rfind("FILTER", 0) == 0) == filters_invoice, reason.c_str());
        QVERIFY2(!rule.contains("keywords"), rule.dump().c_str());
        QCOMPARE(page.rows().first(), row);
        QCOMPARE(chip_texts(page.phrases()), texts(rule["phrases"]));
        if (edit == "remove all") {
            QCOMPARE(page.status(), QStringLiteral("Needs trigger phrases"));
        }
    }

    // Both results come from the rule alone. A missing enabled counts as on, and the name is
    // trimmed. The summary counts stored items as they are, two for ["  ", 3]. The status needs at
    // least one usable phrase.
    void statusAndRowFollowRouting_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("row");
        QTest::newRow("enabled absent") << R"({"type": "filter", "name": "A", "phrases": ["x"]})" << "Enabled"
                                        << "1. A | On | 1 phrase";
        QTest::newRow("no phrases") << R"({"type": "filter", "name": " B "})" << "Needs trigger phrases"
                                    << "1. B | On | 0 phrases";
        QTest::newRow("blank phrases only") << R"({"type": "filter", "name": "C", "phrases": ["  ", 3]})"
                                            << "Needs trigger phrases" << "1. C | On | 2 phrases";
        QTest::newRow("disabled") << R"({"type": "filter", "name": "D", "enabled": false, "phrases": ["x"]})"
                                  << "Disabled" << "1. D | Off | 1 phrase";
        // When phrases is a text, it counts as no phrases, and the keywords are not used in its
        // place.
        QTest::newRow("phrases a text: routing skips the rule")
            << R"({"type": "filter", "name": "E", "phrases": "x", "keywords": ["y"]})" << "Needs trigger phrases"
            << "1. E | On | 0 phrases";
    }
    void statusAndRowFollowRouting()
    {
        QFETCH(QString, rule);
        QFETCH(QString, status);
        QFETCH(QString, row);
        const Json r = Json::parse(rule.toStdString());
        QCOMPARE(FilterView::_status_for_rule(r), status);
        // The second argument is the filter index. Row numbers are that index plus one, so 0 gives
        // "1.".
        QCOMPARE(FilterView::_summary_for_rule(r, 0), row);
    }

    // Only a rule whose type is exactly "filter" counts, so "Filter" and a bare string are skipped
    // and the positions stay 1 and 3. _patch_filter_index takes a filter index, not a rule index.
    void otherRuleTypesAreNotFilters()
    {
        Json cfg = base_config();
        cfg["rules"].push_back(Json::parse(R"({"type": "Filter", "name": "not mine"})"));
        cfg["rules"].push_back(Json::parse(R"("filter")"));
        QCOMPARE(FilterView::_filter_positions(cfg), (std::vector<std::size_t>{1, 3}));
        Json patched = cfg;
        // Filter index 5 is past the two filters, so the config must come back unchanged.
        FilterView::_patch_filter_index(patched, 5, Json{{"name", "x"}});
        QCOMPARE_JSON(patched, cfg);
        FilterView::_patch_filter_index(patched, 1, Json{{"name", "x"}, {"enabled", false}});
        QCOMPARE_JSON(patched["rules"][3]["name"], Json("x"));
        QCOMPARE_JSON(patched["rules"][3]["prefix"], Json(""));
        QCOMPARE_JSON(patched["rules"][3]["enabled"], Json(false));
    }

    // When the host refuses a save, each control goes back to what is stored: the switch to on,
    // the name to F1, the prefix box to Custom… with "[JUNK]", no new phrase chip, and F2's
    // forward chip kept.
    void refusedSavesPutControlsBack()
    {
        Page page(base_config());
        // Set again before every action below. The counts at the end expect five refusals and no
        // saves or backups.
        page.host.refuse_next = true;
        page.enabled()->toggle();
        flush();
        QVERIFY(page.enabled()->isChecked());
        QCOMPARE(page.status(), QStringLiteral("Enabled"));

        page.host.refuse_next = true;
        page.name()->setText(QStringLiteral("Renamed"));
        emit page.name()->editingFinished();
        flush();
        QCOMPARE(page.name()->text(), QStringLiteral("F1"));

        page.host.refuse_next = true;
        page.pick_prefix(1);
        QCOMPARE(page.prefix()->currentIndex(), FilterView::CUSTOM_PREFIX_INDEX);
        QCOMPARE(page.custom()->text(), QStringLiteral("[JUNK]"));

        page.host.refuse_next = true;
        page.add_chip(page.phrases(), QStringLiteral("newsletter"));
        QCOMPARE(chip_texts(page.phrases()), QStringList{QStringLiteral("unsubscribe")});

        page.list()->setCurrentRow(1);
        flush();
        page.host.refuse_next = true;
        page.forward()->chips().first()->remove_button()->click();
        flush();
        QCOMPARE(chip_texts(page.forward()), QStringList{QStringLiteral("accounts@partner.example")});

        QCOMPARE(page.host.refusals, 5);
        QCOMPARE(page.host.saves, 0);
        QCOMPARE(page.host.backup_count(), 0);
    }

    // Starting from the Add rule button, twelve Tab steps must reach these object names in this
    // order. chipRemove is the remove button of F1's only phrase chip, between the phrase Add
    // button and the prefix box.
    void keyboardWalk()
    {
        Page page(base_config());
        // Key events go only to a focused widget in the active window, so the test waits for the
        // window to become active.
        page.window.window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(page.window.window()));
        page.find<QPushButton>("filterAddRule")->setFocus();
        // tab_walk returns the object name that holds focus after each of the twelve steps.
        const QStringList walk = pagetest::tab_walk(12);
        const QStringList expected = {
            QStringLiteral("filterRuleList"),     QStringLiteral("filterMoveUp"),
            QStringLiteral("filterMoveDown"),     QStringLiteral("filterEnabled"),
            QStringLiteral("filterName"),         QStringLiteral("filterPhrasesInput"),
            QStringLiteral("filterPhrasesAdd"),   QStringLiteral("chipRemove"),
            QStringLiteral("filterPrefix"),       QStringLiteral("filterCustomPrefix"),
            QStringLiteral("filterForwardInput"), QStringLiteral("filterForwardAdd"),
        };
        QCOMPARE(walk, expected);

        // Space flips the switch like a click.
        page.enabled()->setFocus();
        QTest::keyClick(page.enabled(), Qt::Key_Space);
        flush();
        QCOMPARE_JSON(page.rules()[1]["enabled"], Json(false));
        QCOMPARE(pagetest::focus_name(), QStringLiteral("filterEnabled"));

        // Tab out of a changed name saves it and lands in the next field.
        page.name()->setFocus();
        page.name()->selectAll();
        QTest::keyClicks(page.name(), QStringLiteral("Spam"));
        QTest::keyClick(page.name(), Qt::Key_Tab);
        flush();
        QCOMPARE_JSON(page.rules()[1]["name"], Json("Spam"));
        QCOMPARE(pagetest::focus_name(), QStringLiteral("filterPhrasesInput"));

        // Enter in the phrase field adds; a chip is removed with Tab and Space.
        QTest::keyClicks(page.phrases()->input(), QStringLiteral("opt out"));
        QTest::keyClick(page.phrases()->input(), Qt::Key_Return);
        flush();
        QCOMPARE_JSON(page.rules()[1]["phrases"], Json::parse(R"(["unsubscribe", "opt out"])"));
        QCOMPARE(pagetest::focus_name(), QStringLiteral("filterPhrasesInput"));
        QTest::keyClick(page.phrases()->input(), Qt::Key_Tab); // Add
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // first chip's remove button
        QCOMPARE(pagetest::focus_name(), QStringLiteral("chipRemove"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); // Enter never removes
        flush();
        QCOMPARE(page.rules()[1]["phrases"].size(), std::size_t(2));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        flush();
        QCOMPARE_JSON(page.rules()[1]["phrases"], Json::parse(R"(["opt out"])"));
        QCOMPARE(pagetest::focus_name(), QStringLiteral("chipRemove")); // the next chip's

        // Tab out of the custom prefix saves it and lands in the forwarding field.
        page.custom()->setFocus();
        page.custom()->selectAll();
        QTest::keyClicks(page.custom(), QStringLiteral("[SPAM]"));
        QTest::keyClick(page.custom(), Qt::Key_Tab);
        flush();
        QCOMPARE_JSON(page.rules()[1]["prefix"], Json("[SPAM]"));
        QCOMPARE(pagetest::focus_name(), QStringLiteral("filterForwardInput"));

        // The prefix list answers the arrow keys once focused.
        page.prefix()->setFocus();
        // Key_Up moves one entry up from Custom… and saves PREFIX_OPTIONS[5] in place of the
        // custom "[SPAM]" stored just before.
        QTest::keyClick(page.prefix(), Qt::Key_Up);
        flush();
        QCOMPARE(page.rules()[1]["prefix"].get<std::string>(), FilterView::PREFIX_OPTIONS[5].toStdString());

        // The list answers the arrow keys.
        page.list()->setFocus();
        // Down moves the selection from row 0 to row 1, and the heading follows it to F2.
        QTest::keyClick(page.list(), Qt::Key_Down);
        flush();
        QCOMPARE(page.heading(), QStringLiteral("F2"));
    }

    // The prefix box must ignore a wheel turn while unfocused: its index stays at Custom… and
    // nothing is saved.
    void wheelOverAnUnfocusedPrefixChangesNothing()
    {
        Page page(base_config());
        QVERIFY(!page.prefix()->hasFocus());
        // An angleDelta of -120 is one standard wheel notch downward.
        QWheelEvent wheel(QPointF(5, 5), page.prefix()->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(page.prefix(), &wheel);
        flush();
        QCOMPARE(page.prefix()->currentIndex(), FilterView::CUSTOM_PREFIX_INDEX);
        QCOMPARE(page.host.saves, 0);
    }

    // The long phrase, forward address and name are each elided, with the full text kept in the
    // tool tip. The page's width and minimum width must still fit the scroll area's viewport.
    void longTextsElideAndThePageKeepsItsWidth()
    {
        const QString long_phrase = QStringLiteral("please-remove-me-from-this-list-") + QString(200, QLatin1Char('x'));
        const QString long_name = QStringLiteral("A rule with a very long name ") + QString(120, QLatin1Char('n'));
        Json rule = Json::parse(R"({"type": "filter", "enabled": true, "prefix": ""})");
        rule["name"] = long_name.toStdString();
        rule["phrases"] = Json::array({long_phrase.toStdString(), "short"});
        rule["forward_to"] = Json::array({"a-very-long-mailbox-name-for-forwarding-" + std::string(80, 'q')
                                          + "@partner.example"});
        Page page(with_rule(base_config(), 1, rule));
        flush();

        const auto chips = page.phrases()->chips();
        QCOMPARE(chips.size(), 2);
        auto* first = qobject_cast<gui::ElidedChip*>(chips[0]);
        QVERIFY(first);
        QVERIFY(first->is_elided());
        QCOMPARE(first->toolTip(), long_phrase);
        QVERIFY(qobject_cast<gui::ElidedChip*>(page.forward()->chips()[0])->is_elided());

        auto* heading = page.find<gui::ElidedLabel>("filterHeading");
        QVERIFY(heading->shown_text() != long_name);
        QCOMPARE(heading->toolTip(), long_name);

        // Nothing asks for more than the column gives.
        const int column = page.window.scroll_area()->viewport()->width();
        QVERIFY2(page.view->minimumSizeHint().width() <= column,
                 qPrintable(QStringLiteral("%1 > %2").arg(page.view->minimumSizeHint().width()).arg(column)));
        QVERIFY(page.view->width() <= column);
    }

    // A thousand chips load, and one more can still be added and saved. The stored list and the
    // row then count 1001.
    void thousandPhrasesStayUsable()
    {
        Json rule = Json::parse(R"({"type": "filter", "name": "Big", "enabled": true})");
        rule["phrases"] = Json::array();
        for (int i = 0; i < 1000; ++i) {
            rule["phrases"].push_back("phrase number " + std::to_string(i));
        }
        Page page(with_rule(base_config(), 1, rule));
        QCOMPARE(page.phrases()->chips().size(), 1000);
        page.add_chip(page.phrases(), QStringLiteral("one more"));
        QCOMPARE(page.rules()[1]["phrases"].size(), std::size_t(1001));
        QCOMPARE(page.rows().first(), QStringLiteral("1. Big | On | 1001 phrases"));
    }

    // Runs only when the screenshot directory environment variable is set. It gives F2 more
    // phrases, a preset prefix and two addresses, and switches F1 off. It then captures the
    // enabled rule, the disabled rule, the open prefix list, the delete question and the empty
    // page.
    void screenshots()
    {
        if (qEnvironmentVariable("SORVANTA_SCREENSHOT_DIR").isEmpty()) {
            QSKIP("SORVANTA_SCREENSHOT_DIR is not set");
        }
        Json cfg = base_config();
        cfg["rules"][3]["prefix"] = ACCOUNTS.toStdString();
        cfg["rules"][3]["phrases"] =
            Json::array({"remittance", "bank transfer", "payment advice", "proof of payment", "BACS",
                         "invoice attached", "statement of account", "direct debit notice"});
        cfg["rules"][3]["forward_to"] = Json::array({"accounts@partner.example", "ledger@bookkeeping.example"});
        cfg["rules"][1]["enabled"] = false;
        Page page(cfg);
        page.window.window()->resize(980, 1040);
        page.list()->setCurrentRow(1);
        flush();
        page.window.capture(QStringLiteral("filter-rule"));

        page.list()->setCurrentRow(0);
        flush();
        page.window.capture(QStringLiteral("filter-disabled-rule"));

        page.list()->setCurrentRow(1);
        flush();
        page.prefix()->showPopup();
        flush();
        // A short wait lets the popup finish showing before it is captured together with the main
        // window.
        QTest::qWait(50);
        pagetest::capture_with_popups(page.window.window(), {page.prefix()->view()->window()},
                                      QStringLiteral("filter-prefix-list"));
        page.prefix()->hidePopup();
        flush();

        // shot_name is set just before the delete question appears, and the answer No leaves the
        // rule in place.
        page.prompts->shot_name = QStringLiteral("filter-delete-question");
        page.prompts->recorder.answers = {1};
        page.click("filterDelete");

        // The same erase order as in addFromTheEmptyEditor, which leaves no filters for the
        // empty-page capture.
        Json empty = base_config();
        empty["rules"].erase(3);
        empty["rules"].erase(1);
        Page none(empty);
        none.window.capture(QStringLiteral("filter-empty"));
    }
};

QTEST_MAIN(FilterViewTest)
#include "FilterViewTest.moc"
