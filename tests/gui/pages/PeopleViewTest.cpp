/*
 * Tests for the people page and its helper functions and dialogs. The first group calls the pure
 * helpers (person ids, dot choice, routing status and schedule text) on hand-built JSON and a
 * fixed clock. The rest build a Fixture that puts a PeopleView on a page, backed by a test config
 * host, a recording prompt object and a fixed clock. Tests click card controls found by object
 * name and the "pid" property, answer prompts through the recorder, then check the stored config,
 * the host's save, backup and refusal counts, and each card's section and labels. Several tests
 * save the config behind the view and call tick() while a prompt is open, to check that the page
 * rebuilds cleanly under a handler that is still running.
 */
#include "ViewHarness.h"

#include "core/Clock.h"
#include "core/RoutingEngine.h"
#include "gui/pages/AddPersonDialog.h"
#include "gui/pages/HoursDialog.h"
#include "gui/pages/PeopleIconPicker.h"
#include "gui/pages/PeopleLogic.h"
#include "gui/pages/PeopleView.h"
#include "gui/widgets/SlidingToggleSwitch.h"
#include "gui/widgets/TimeInput.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <memory>

using core::Json;

// Json values compared with their text in the failure message.
#define QCOMPARE_JSON(actual, expected)                                                                  \
    do {                                                                                                 \
        const core::Json actual_ = (actual);                                                             \
        const core::Json expected_ = (expected);                                                         \
        QVERIFY2(actual_ == expected_, qPrintable(QString::fromStdString(actual_.dump() + " != " + expected_.dump()))); \
    } while (false)
using gui::people::Availability;

namespace {

// 2026-12-18 is a Friday.
std::shared_ptr<core::FixedClock> clock_at(const char* local)
{
    // The string must parse, because parsed is dereferenced below and Q_ASSERT does not stop a
    // release build.
    auto parsed = core::FixedClock::parse(local);
    Q_ASSERT(parsed);
    return std::make_shared<core::FixedClock>(*parsed);
}

Json person(const char* name, const char* dot, const char* availability = "active")
{
    // The "active" flag is true only for the "active" availability. Every person starts with the
    // schedule off and Mon to Fri 09:00 to 17:30 hours.
    return Json{{"name", name},
                {"email", std::string(name) + "@example.com"},
                {"active", std::string(availability) == "active"},
                {"availability", availability},
                {"dot", dot},
                {"auto_hours_enabled", false},
                {"work_hours", Json{{"days", Json::array({"mon", "tue", "wed", "thu", "fri"})},
                                    {"start", "09:00"},
                                    {"end", "17:30"}}}};
}

// Rule indexes matter to the tests: 0 is the direct override, 1 is S1, which routes to ann, 2 is
// S2, which is disabled and marks ann, and 3 is round robin.
Json team()
{
    Json cfg = Json::object();
    cfg["shared_inbox"] = "team@example.com";
    cfg["master_control"] = Json{{"enabled", false}};
    cfg["people"] = Json::object();
    cfg["people"]["ann"] = person("Ann", "\U0001F534");
    cfg["people"]["bo"] = person("Bo", "\U0001F535");
    cfg["people"]["cy"] = person("Cy", "\U0001F7E2", "off");
    cfg["rules"] = Json::array();
    cfg["rules"].push_back(Json{{"type", "direct_override"}});
    cfg["rules"].push_back(Json{{"type", "special"},
                                {"name", "S1"},
                                {"enabled", true},
                                {"keywords", Json::array({"invoice"})},
                                {"route_mode", "single"},
                                {"target", "ann"},
                                {"target_group", Json::array()},
                                {"special_only_members", Json::array()}});
    // A disabled rule that no longer routes to ann, but still marks her.
    cfg["rules"].push_back(Json{{"type", "special"},
                                {"name", "S2"},
                                {"enabled", false},
                                {"keywords", Json::array({"legal"})},
                                {"route_mode", "single"},
                                {"target", "bo"},
                                {"target_group", Json::array()},
                                {"special_only_members", Json::array({"ann"})}});
    cfg["rules"].push_back(Json{{"type", "round_robin"}});
    return cfg;
}

// Returns the first widget under root with this object name, this "pid" property and visible
// relative to root, or nullptr. Hidden controls are never returned.
template <typename T>
T* find_for(QWidget* root, const char* name, const std::string& pid)
{
    for (T* w : root->findChildren<T*>(QString::fromLatin1(name))) {
        if (w->property("pid").toString().toStdString() == pid && w->isVisibleTo(root)) {
            return w;
        }
    }
    return nullptr;
}

// The controls Tab visits from `start`, once round.
QList<QWidget*> tab_chain(QWidget* start)
{
    // The start widget goes first in the list; the walk stops when focus comes back to it, reaches
    // a widget seen before, or is lost.
    QList<QWidget*> seen;
    start->setFocus(Qt::TabFocusReason);
    QWidget* first = QApplication::focusWidget();
    // The 2000 cap stops the loop if Tab keeps finding new widgets without ever closing the ring.
    for (int i = 0; i < 2000 && QApplication::focusWidget(); ++i) {
        QWidget* now = QApplication::focusWidget();
        if (seen.contains(now)) {
            break;
        }
        seen.append(now);
        QTest::keyClick(now, Qt::Key_Tab);
        if (QApplication::focusWidget() == first) {
            break;
        }
    }
    return seen;
}

struct Fixture
{
    // The default time is a Wednesday at 10:00, inside the default Mon to Fri hours. Members are
    // built in declaration order, so host, prompts and clock are ready before the body makes the
    // view.
    explicit Fixture(const Json& cfg, const char* when = "2026-12-16T10:00:00")
        : host(cfg)
        , prompts(std::make_shared<harness::RecordingPrompts>())
        , clock(clock_at(when))
    {
        view = page.set_page(new gui::PeopleView(host.stored(), host.apply_change(), prompts, clock));
        page.show();
        // A window that is never exposed is not treated as a failure here; later checks fail
        // instead.
        [[maybe_unused]] const bool exposed = QTest::qWaitForWindowExposed(page.window());
    }
    // card_for finds the card by person id. section_of() below returns an empty string when it
    // finds none, for example after a delete.
    QWidget* card(const std::string& pid) const { return view->card_for(pid); }
    template <typename T = QPushButton>
    T* control(const char* name, const std::string& pid) const
    {
        return find_for<T>(view, name, pid);
    }
    // people() and rule() read the stored config again on each call, so they show the latest save.
    Json people() const { return host.stored()["people"]; }
    Json rule(std::size_t i) const { return host.stored()["rules"][i]; }
    QString section_of(const std::string& pid) const
    {
        QWidget* c = card(pid);
        return c ? c->property("section").toString() : QString();
    }

    harness::ConfigHost host;
    std::shared_ptr<harness::RecordingPrompts> prompts;
    std::shared_ptr<core::FixedClock> clock;
    harness::PageHost page;
    gui::PeopleView* view = nullptr;
};

} // namespace

class PeopleViewTest final : public QObject
{
    Q_OBJECT
private slots:
    // --- pure functions ------------------------------------------------------------------------

    void makePersonId_data()
    {
        // Ids are lowercased, runs of blanks become one underscore, and symbols and non-ASCII
        // letters are dropped. A name with nothing left becomes "person". Repeats get _2 and _3.
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("repeats") << QStringList{"  Mary   Ann ", "  Mary   Ann ", "  Mary   Ann "}
                                 << QStringList{"mary_ann", "mary_ann_2", "mary_ann_3"};
        QTest::newRow("punctuation") << QStringList{"!!!"} << QStringList{"person"};
        QTest::newRow("accent") << QStringList{"José"} << QStringList{"jos"};
        QTest::newRow("digits") << QStringList{"Team 2 (night)"} << QStringList{"team_2_night"};
    }
    void makePersonId()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, ids);
        Json people = Json::object();
        for (int i = 0; i < names.size(); ++i) {
            // Each id is added to people before the next name, so the uniqueness check sees the
            // ones made earlier.
            const auto id = gui::people::_unique_person_id(gui::people::_make_person_id(names[i].toStdString()), people);
            QCOMPARE(QString::fromStdString(id), ids[i]);
            people[id] = Json::object();
        }
    }

    void nextDot_data()
    {
        QTest::addColumn<QStringList>("used");
        QTest::addColumn<int>("expected");
        // An empty dot counts as unused. The last two rows pin the result once every entry of DOTS
        // is taken: eight dots give index 0, and nine, with one repeated, give index 1.
        QTest::newRow("none") << QStringList{} << 0;
        QTest::newRow("some") << QStringList{"\U0001F534", "", "\U0001F7E2"} << 1;
        QStringList all;
        for (const auto& d : gui::people::DOTS) {
            all.append(QString::fromStdString(d));
        }
        QTest::newRow("all eight") << all << 0;
        QTest::newRow("nine dots") << (QStringList(all) << QString::fromStdString(gui::people::DOTS[3])) << 1;
    }
    void nextDot()
    {
        QFETCH(QStringList, used);
        QFETCH(int, expected);
        Json people = Json::object();
        for (int i = 0; i < used.size(); ++i) {
            people["p" + std::to_string(i)] = Json{{"dot", used[i].toStdString()}};
        }
        QCOMPARE(gui::people::_next_dot(people), gui::people::DOTS[static_cast<std::size_t>(expected)]);
    }

    void routingStatus_data()
    {
        QTest::addColumn<QString>("availability");
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("expected");
        // Marked special-only gives "Special only" even when off. An enabled target or group gives
        // "Special" on top of the availability. A rule with enabled false gives plain "General".
        QTest::newRow("special only") << "active" << "only" << "Special only";
        QTest::newRow("special only while off") << "off" << "only" << "Special only";
        QTest::newRow("general + special") << "active" << "target" << "General + Special";
        QTest::newRow("general") << "active" << "none" << "General";
        QTest::newRow("special") << "available" << "group" << "Special";
        QTest::newRow("available") << "available" << "none" << "Available";
        QTest::newRow("off") << "off" << "target" << "Off";
        QTest::newRow("disabled rule") << "active" << "disabled" << "General";
    }
    void routingStatus()
    {
        QFETCH(QString, availability);
        QFETCH(QString, rule);
        QFETCH(QString, expected);
        Json cfg = Json::object();
        cfg["people"] = Json{{"ann", person("Ann", "", availability.toLatin1().constData())}};
        Json r = Json{{"type", "special"}, {"route_mode", "single"}, {"target", "bo"}};
        // The base rule is single-target to bo, so with "none" ann is not linked to it at all.
        if (rule == "only" || rule == "disabled") {
            r["special_only_members"] = Json::array({"ann"});
            r["target"] = "ann";
        } else if (rule == "target") {
            r["target"] = "ann";
        } else if (rule == "group") {
            r["route_mode"] = "round_robin";
            r["target_group"] = Json::array({"bo", "ann"});
        }
        if (rule == "disabled") {
            r["enabled"] = false;
        }
        cfg["rules"] = Json::array({r});
        const auto clock = clock_at("2026-12-16T10:00:00");
        QCOMPARE(gui::people::_routing_status_for_person("ann", cfg, Availability(*clock)), expected);
    }

    void overnightStatusLines_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<QString>("expected");
        // An overnight Friday 22:00 to 06:00 shift: inside it the line gives the end time; before
        // it on Friday it gives the start; on Saturday morning after it ends the next start is a
        // week on, so the day is named; the day before says "tomorrow".
        QTest::newRow("Fri 23:00") << "2026-12-18T23:00:00" << "Active until 06:00";
        QTest::newRow("Sat 02:00") << "2026-12-19T02:00:00" << "Active until 06:00";
        QTest::newRow("Fri 05:00") << "2026-12-18T05:00:00" << "Starts 22:00 → Active";
        QTest::newRow("Sat 07:00") << "2026-12-19T07:00:00" << "Starts Fri 22:00 → Active";
        QTest::newRow("Thu 12:00") << "2026-12-17T12:00:00" << "Starts tomorrow 22:00 → Active";
    }
    void overnightStatusLines()
    {
        QFETCH(QString, when);
        QFETCH(QString, expected);
        Json p = person("Ann", "");
        p["auto_hours_enabled"] = true;
        p["work_hours"] = Json{{"days", Json::array({"fri"})}, {"start", "22:00"}, {"end", "06:00"}};
        const auto clock = clock_at(when.toLatin1().constData());
        QCOMPARE(gui::people::_auto_hours_status_line(p, Availability(*clock)), expected);
        // The summary is text from the stored hours and does not depend on the clock.
        QCOMPARE(gui::people::_hours_summary_line(p), QStringLiteral("Schedule • Fri • 22:00–06:00"));
    }

    // Day codes routing never matches: the page shows what routing does, and the hours dialog
    // ticks the day, so saving it repairs the schedule.
    void stateShownMatchesRouting_data()
    {
        QTest::addColumn<QString>("day");
        QTest::newRow("Mon") << "Mon";
        QTest::newRow(" mon ") << " mon ";
    }
    // The fixture time is a Monday inside the hours, but the routing engine does not match a "Mon"
    // or " mon " code, so ann counts as off.
    void stateShownMatchesRouting()
    {
        QFETCH(QString, day);
        Json cfg = team();
        auto& ann = cfg["people"]["ann"];
        ann["auto_hours_enabled"] = true;
        ann["work_hours"] = Json{{"days", Json::array({day.toStdString()})}, {"start", "09:00"}, {"end", "17:30"}};
        Fixture f(cfg, "2026-12-14T10:00:00"); // a Monday, inside the hours

        const core::RoutingEngine engine(f.host.stored(), *f.clock);
        // The card's section and status agree with the engine's effective availability, not with
        // the day that was meant.
        QCOMPARE(QString::fromStdString(engine._effective_availability(f.people()["ann"])), QStringLiteral("off"));
        QCOMPARE(f.section_of("ann"), QStringLiteral("Off now"));
        QCOMPARE(f.control<QLabel>("routingStatus", "ann")->text(), QStringLiteral("Off"));
        QCOMPARE(f.control<QLabel>("scheduleStatus", "ann")->text(), QStringLiteral("Schedule on"));

        f.control("hoursLink", "ann")->click();
        auto* dialog = f.view->findChild<gui::HoursDialog*>();
        QVERIFY(dialog);
        // The dialog reads the day leniently and ticks Monday, so saving it stores the code "mon"
        // and ann becomes active.
        QVERIFY(dialog->day_buttons()[0]->isChecked());
        dialog->save_button()->click();
        QCOMPARE_JSON(f.people()["ann"]["work_hours"]["days"], Json::array({"mon"}));
        QCOMPARE(f.section_of("ann"), QStringLiteral("Active now"));
    }

    // --- availability ---------------------------------------------------------------------------

    void availabilityButtons()
    {
        Fixture f(team());
        // Available: special-only in every rule that routes to ann (S1), listed as available.
        f.control("stateAvailable", "ann")->click();
        // Available marks ann special-only in S1, which routes to her. S2 already marks her and
        // keeps one entry, not a duplicate.
        Json stored = f.host.stored();
        QCOMPARE_JSON(stored["people"]["ann"]["availability"], "available");
        QCOMPARE_JSON(stored["people"]["ann"]["active"], false);
        QCOMPARE_JSON(stored["rules"][1]["special_only_members"], Json::array({"ann"}));
        QCOMPARE_JSON(stored["rules"][2]["special_only_members"], Json::array({"ann"}));
        QCOMPARE(f.host.backup_count(), 1);
        QCOMPARE(f.section_of("ann"), QStringLiteral("Available now"));
        QCOMPARE(f.control<QLabel>("routingStatus", "ann")->text(), QStringLiteral("Special only"));
        QVERIFY(f.control("stateAvailable", "ann")->isChecked());

        // Active: every mark goes, also in the disabled rule that no longer routes to ann.
        f.control("stateActive", "ann")->click();
        stored = f.host.stored();
        QCOMPARE_JSON(stored["people"]["ann"]["availability"], "active");
        QCOMPARE_JSON(stored["people"]["ann"]["active"], true);
        // Active removes ann from special_only_members in every rule, including S2, which is
        // disabled and routes to bo.
        QCOMPARE_JSON(stored["rules"][1]["special_only_members"], Json::array());
        QCOMPARE_JSON(stored["rules"][2]["special_only_members"], Json::array());
        QCOMPARE(f.section_of("ann"), QStringLiteral("Active now"));
        QCOMPARE(f.control<QLabel>("routingStatus", "ann")->text(), QStringLiteral("General + Special"));

        // Off leaves the rules alone.
        f.control("stateAvailable", "ann")->click();
        f.control("stateOff", "ann")->click();
        stored = f.host.stored();
        QCOMPARE_JSON(stored["people"]["ann"]["availability"], "off");
        QCOMPARE_JSON(stored["people"]["ann"]["active"], false);
        QCOMPARE_JSON(stored["rules"][1]["special_only_members"], Json::array({"ann"}));
        // Four clicks, four saves, one backup each. Off keeps the special-only marks made by the
        // Available click before it.
        QCOMPARE(f.host.backup_count(), 4);
        // Off but still marked: shown as "Special only".
        QCOMPARE(f.section_of("ann"), QStringLiteral("Off now"));
        QCOMPARE(f.control<QLabel>("routingStatus", "ann")->text(), QStringLiteral("Special only"));
        // With ann and cy off, only bo routes, so the count is 1.
        QCOMPARE(f.view->count_label()->text(), QStringLiteral("1 routing people"));
    }

    void refusedSaveShowsStoredState()
    {
        Fixture f(team());
        const std::string before = f.host.config_text();
        f.host.refuse_next = true;
        f.control("stateOff", "ann")->click();
        // The refused change leaves the stored text byte for byte the same, and the buttons go
        // back to the stored Active state.
        QCOMPARE(f.host.config_text(), before);
        QVERIFY(f.control("stateActive", "ann")->isChecked());
        QVERIFY(!f.control("stateOff", "ann")->isChecked());

        f.host.refuse_next = true;
        // A refused schedule switch is also put back to off.
        f.control<gui::SlidingToggleSwitch>("scheduleSwitch", "ann")->toggle();
        QCOMPARE(f.host.config_text(), before);
        QVERIFY(!f.control<gui::SlidingToggleSwitch>("scheduleSwitch", "ann")->isChecked());
        QCOMPARE(f.host.backup_count(), 0);
    }

    // --- schedule switch ------------------------------------------------------------------------

    void scheduleSwitchOnAndOff()
    {
        Fixture f(team(), "2026-12-19T10:00:00"); // Saturday: outside Mon-Fri
        // On a Saturday the default schedule makes bo off, so the Off button is checked and
        // disabled, and the status gives the next start on Monday.
        f.control<gui::SlidingToggleSwitch>("scheduleSwitch", "bo")->toggle();
        Json stored = f.host.stored();
        QCOMPARE_JSON(stored["people"]["bo"]["auto_hours_enabled"], true);
        QCOMPARE_JSON(stored["people"]["bo"]["work_hours"]["days"], Json::array({"mon", "tue", "wed", "thu", "fri"}));
        QCOMPARE(f.section_of("bo"), QStringLiteral("Off now"));
        QVERIFY(!f.control("stateOff", "bo")->isEnabled());
        QVERIFY(f.control("stateOff", "bo")->isChecked());
        QCOMPARE(f.control("stateOff", "bo")->toolTip(), QStringLiteral("Off is controlled by this person's schedule"));
        QCOMPARE(f.control<QLabel>("scheduleStatus", "bo")->text(), QStringLiteral("Starts Mon 09:00 → Active"));
        QCOMPARE(f.control<QLabel>("hoursSummary", "bo")->text(), QStringLiteral("Schedule • Mon–Fri • 09:00–17:30"));

        f.control<gui::SlidingToggleSwitch>("scheduleSwitch", "bo")->toggle();
        stored = f.host.stored();
        QCOMPARE_JSON(stored["people"]["bo"]["auto_hours_enabled"], false);
        // Turning the schedule off stores the state it had shown, off, as bo's availability.
        QCOMPARE_JSON(stored["people"]["bo"]["availability"], "off");
        QCOMPARE_JSON(stored["people"]["bo"]["active"], false);
    }

    void scheduleSwitchWithInvalidTimes()
    {
        Json cfg = team();
        // "9am" is not a valid start, so the schedule cannot be turned on.
        cfg["people"]["bo"]["work_hours"]["start"] = "9am";
        Fixture f(cfg);
        const std::string before = f.host.config_text();
        // A tick while the box is open replaces the card; the handler must not touch it.
        f.prompts->on_show = [&](const auto&) {
            Json changed = f.host.stored();
            changed["people"]["cy"]["name"] = "Cyrus";
            core::save_config(changed, f.host.config_path());
            QVERIFY(f.view->tick());
        };
        // The switch is read again after the call, because the tick inside the prompt replaced the
        // card.
        auto* toggle = f.control<gui::SlidingToggleSwitch>("scheduleSwitch", "bo");
        toggle->toggle();
        f.prompts->on_show = nullptr;
        // Exactly one prompt is shown, and then the hours dialog opens for bo so the times can be
        // set. Nothing is saved.
        QCOMPARE(f.prompts->titles(), QStringList{"Set work hours first"});
        QCOMPARE(f.prompts->shown[0].text,
                 QStringLiteral("Please set valid working times before turning this person's schedule on."));
        QVERIFY(!f.control<gui::SlidingToggleSwitch>("scheduleSwitch", "bo")->isChecked());
        auto* dialog = f.view->findChild<gui::HoursDialog*>();
        QVERIFY(dialog);
        QCOMPARE(dialog->pid(), std::string("bo"));
        QCOMPARE_JSON(f.host.stored()["people"]["bo"]["auto_hours_enabled"], false);
        QCOMPARE(f.host.saves, 0);
        Q_UNUSED(before);
    }

    // --- hours dialog ---------------------------------------------------------------------------

    void hoursDialog_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("tick_days");
        QTest::addColumn<QString>("saved_start");
        QTest::addColumn<QString>("saved_end");
        // Bare hours gain ":00", "9.5" is read as 09:50, and four digits are read as HHMM. "25:00"
        // is refused. An empty day list still saves.
        QTest::newRow("bare hour") << "9" << "17" << true << "09:00" << "17:00";
        QTest::newRow("9.5") << "9.5" << "1730" << true << "09:50" << "17:30";
        QTest::newRow("25:00") << "25:00" << "17:30" << true << "" << "";
        QTest::newRow("no day ticked") << "08:00" << "16:00" << false << "08:00" << "16:00";
    }
    void hoursDialog()
    {
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(bool, tick_days);
        QFETCH(QString, saved_start);
        QFETCH(QString, saved_end);
        Fixture f(team());
        f.control("hoursLink", "bo")->click();
        auto* dialog = f.view->findChild<gui::HoursDialog*>();
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        (tick_days ? dialog->every_day_button() : dialog->clear_button())->click();
        // Every day or Clear sets the days before the times are typed, so the saved list has 7 or
        // 0 entries.
        dialog->start_input()->setText(start);
        dialog->end_input()->setText(end);
        // Enter saves.
        QTest::keyClick(dialog->end_input(), Qt::Key_Return);
        // An invalid time shows one prompt and keeps the dialog open with the typed text, and
        // nothing is saved.
        if (saved_start.isEmpty()) {
            QCOMPARE(f.prompts->titles(), QStringList{"Invalid time"});
            QCOMPARE(f.prompts->shown[0].text, QStringLiteral("Please enter times in HH:MM format."));
            QVERIFY(dialog->isVisible());
            QCOMPARE(f.host.backup_count(), 0);
            QCOMPARE(dialog->start_input()->text(), start);
            return;
        }
        // A good save closes and deletes the dialog, so the lookup eventually finds none.
        QTRY_VERIFY(!f.view->findChild<gui::HoursDialog*>());
        const Json wh = f.people()["bo"]["work_hours"];
        QCOMPARE(QString::fromStdString(wh["start"].get<std::string>()), saved_start);
        QCOMPARE(QString::fromStdString(wh["end"].get<std::string>()), saved_end);
        QCOMPARE(static_cast<int>(wh["days"].size()), tick_days ? 7 : 0);
        QCOMPARE(f.host.backup_count(), 1);
    }

    void hoursDialogEscapeCancels()
    {
        Fixture f(team());
        f.control("hoursLink", "bo")->click();
        auto* dialog = f.view->findChild<gui::HoursDialog*>();
        QTRY_VERIFY(dialog->isVisible());
        dialog->clear_button()->click();
        // Escape closes the dialog without saving, even though Clear had changed the days.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(!f.view->findChild<gui::HoursDialog*>());
        QCOMPARE(f.host.backup_count(), 0);
    }

    // --- adding people --------------------------------------------------------------------------

    void addPerson()
    {
        Fixture f(team());
        f.view->add_person_button()->click();
        auto* dialog = f.view->findChild<gui::AddPersonDialog*>();
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        // Ann, Bo and Cy have red, blue and green.
        QCOMPARE(dialog->selected_dot(), gui::people::DOTS[3]);

        // Missing details.
        dialog->name_field()->setText(QStringLiteral("   "));
        // A name of blanks counts as missing.
        dialog->save_button()->click();
        QCOMPARE(f.prompts->titles().last(), QStringLiteral("Missing details"));
        QCOMPARE(f.prompts->shown.last().text, QStringLiteral("Please enter a name and email."));

        // The shared inbox itself is refused.
        dialog->name_field()->setText(QStringLiteral("  Mary   Ann "));
        dialog->email_field()->setText(QStringLiteral(" TEAM@Example.com "));
        // The shared inbox address is refused after trimming, whatever its case.
        dialog->save_button()->click();
        QCOMPARE(f.prompts->titles().last(), QStringLiteral("Shared inbox"));
        QCOMPARE(f.host.backup_count(), 0);

        // An icon in use, answered No: nothing saved, the dialog stays.
        dialog->email_field()->setText(QStringLiteral(" mary@example.com "));
        dialog->dot_buttons()[0]->click();
        // Answer index 1 is No and 0 is Yes. The box's default button is index 0, Yes.
        f.prompts->answers = {1};
        dialog->save_button()->click();
        QCOMPARE(f.prompts->titles().last(), QStringLiteral("Icon already in use"));
        QCOMPARE(f.prompts->shown.last().text,
                 QStringLiteral("Ann is already using this icon.\n\nDo you want to use it anyway?"));
        QCOMPARE(f.prompts->shown.last().default_button, 0);
        QVERIFY(dialog->isVisible());
        QCOMPARE(f.host.backup_count(), 0);

        // Yes: saved as an active person under mary_ann, with one blank between the words.
        f.prompts->answers = {0};
        // Enter in the name field saves, like the Save button.
        QTest::keyClick(dialog->name_field(), Qt::Key_Return);
        QTRY_VERIFY(!f.view->findChild<gui::AddPersonDialog*>());
        const Json mary = f.people()["mary_ann"];
        // Name blanks are collapsed, the email is trimmed, and the record matches person() with an
        // active state and the chosen dot.
        QCOMPARE_JSON(mary, (Json{{"name", "Mary Ann"},
                             {"email", "mary@example.com"},
                             {"active", true},
                             {"availability", "active"},
                             {"dot", gui::people::DOTS[0]},
                             {"auto_hours_enabled", false},
                             {"work_hours", Json{{"days", Json::array({"mon", "tue", "wed", "thu", "fri"})},
                                                 {"start", "09:00"},
                                                 {"end", "17:30"}}}}));
        QCOMPARE(f.host.backup_count(), 1);
        QCOMPARE(f.section_of("mary_ann"), QStringLiteral("Active now"));
    }

    void refusedAddKeepsDialogOpen()
    {
        Fixture f(team());
        f.view->add_person_button()->click();
        auto* dialog = f.view->findChild<gui::AddPersonDialog*>();
        dialog->name_field()->setText(QStringLiteral("Dee"));
        dialog->email_field()->setText(QStringLiteral("dee@example.com"));
        f.host.refuse_next = true;
        dialog->save_button()->click();
        // After a refused save the dialog stays open with what was typed, and no person is added.
        QVERIFY(f.view->findChild<gui::AddPersonDialog*>());
        QCOMPARE(dialog->name_field()->text(), QStringLiteral("Dee"));
        QVERIFY(!f.people().contains("dee"));
    }

    // --- icon picker ----------------------------------------------------------------------------

    void iconPicker()
    {
        Fixture f(team());
        f.control("iconLink", "bo")->click();
        auto* picker = f.view->findChild<gui::PeopleIconPicker*>();
        QVERIFY(picker);
        // The picker marks bo's current dot with the "current" property.
        QCOMPARE(picker->dot_buttons()[1]->property("current").toBool(), true);
        // Ann's red, answered No: the picker stays.
        f.prompts->answers = {1};
        picker->dot_buttons()[0]->click();
        QCOMPARE(f.prompts->titles(), QStringList{"Icon already in use"});
        QVERIFY(picker->isVisible());
        QCOMPARE(f.host.backup_count(), 0);
        // A free one: saved, the picker closes.
        picker->dot_buttons()[5]->click();
        QTRY_VERIFY(!f.view->findChild<gui::PeopleIconPicker*>());
        QCOMPARE_JSON(f.people()["bo"]["dot"], gui::people::DOTS[5]);
        QCOMPARE(f.control<QLabel>("personDot", "bo")->text(), QString::fromStdString(gui::people::DOTS[5]));
    }

    // --- deleting -------------------------------------------------------------------------------

    void deletePersonClearsSpecialOnlyMarks()
    {
        Fixture f(team());
        // Available first, so ann is marked in both S1 and S2 before she is deleted.
        f.control("stateAvailable", "ann")->click();
        f.prompts->answers = {0};
        f.control("deleteLink", "ann")->click();
        QCOMPARE(f.prompts->shown.last().title, QStringLiteral("Delete user"));
        QCOMPARE(f.prompts->shown.last().text, QStringLiteral("Are you sure you want to delete this user?"));
        const Json stored = f.host.stored();
        QVERIFY(!stored["people"].contains("ann"));
        // Delete removes the id from every special-only list but leaves rule targets as they are.
        QCOMPARE_JSON(stored["rules"][1]["special_only_members"], Json::array());
        QCOMPARE_JSON(stored["rules"][2]["special_only_members"], Json::array());
        // Targets keep the id.
        QCOMPARE_JSON(stored["rules"][1]["target"], "ann");
        QVERIFY(!f.card("ann"));
    }

    void deletingTheLastPersonIsRefused()
    {
        Json cfg = team();
        cfg["people"].erase("bo");
        cfg["people"].erase("cy");
        Fixture f(cfg);
        f.prompts->answers = {0};
        f.control("deleteLink", "ann")->click();
        // The host refuses a config with no people left; the view makes no backup and keeps the
        // card.
        QCOMPARE(f.host.refusals, 1);
        QCOMPARE(f.host.backup_count(), 0);
        QVERIFY(f.card("ann"));
    }

    void deleteAnsweredNoKeepsEverything()
    {
        Fixture f(team());
        const std::string before = f.host.config_text();
        // Answering No stores nothing.
        f.prompts->answers = {1};
        f.control("deleteLink", "bo")->click();
        QCOMPARE(f.host.config_text(), before);
        QCOMPARE(f.host.backup_count(), 0);
    }

    // --- ticks ----------------------------------------------------------------------------------

    void idleTickRedrawsNothing()
    {
        Json cfg = team();
        cfg["people"]["bo"]["auto_hours_enabled"] = true;
        Fixture f(cfg, "2026-12-16T17:29:00");
        // At 17:29 with nothing changed, tick() returns false and does not rebuild.
        const int before = f.view->rebuild_count();
        QVERIFY(!f.view->tick());
        QCOMPARE(f.view->rebuild_count(), before);
        // A change made elsewhere shows up.
        Json changed = f.host.stored();
        changed["people"]["cy"]["name"] = "Cyrus";
        core::save_config(changed, f.host.config_path());
        // A config saved behind the view makes tick() rebuild once; the next tick sees no change.
        QVERIFY(f.view->tick());
        QVERIFY(!f.view->tick());
        // The end of Bo's hours shows up.
        QCOMPARE(f.section_of("bo"), QStringLiteral("Active now"));
        // One minute later it is 17:30, the end of the hours, so bo's card moves to Off now.
        f.clock->advance(60);
        QVERIFY(f.view->tick());
        QCOMPARE(f.section_of("bo"), QStringLiteral("Off now"));
    }

    void ticksWhileBoxesAreOpen()
    {
        Fixture f(team());
        int ticks = 0;
        // Each prompt saves a new name for cy and ticks, so the page rebuilds while the prompt is
        // still open.
        f.prompts->on_show = [&](const auto&) {
            Json changed = f.host.stored();
            changed["people"]["cy"]["name"] = "Cy " + std::to_string(++ticks);
            core::save_config(changed, f.host.config_path());
            QVERIFY(f.view->tick());
        };
        // Delete box, answered Yes.
        f.prompts->answers = {0};
        f.control("deleteLink", "bo")->click();
        QVERIFY(!f.people().contains("bo"));
        // Missing details and icon-in-use boxes of the add dialog.
        f.view->add_person_button()->click();
        auto* dialog = f.view->findChild<gui::AddPersonDialog*>();
        dialog->save_button()->click();
        dialog->name_field()->setText(QStringLiteral("Dee"));
        dialog->email_field()->setText(QStringLiteral("dee@example.com"));
        dialog->dot_buttons()[0]->click();
        f.prompts->answers = {0};
        dialog->save_button()->click();
        QTRY_VERIFY(!f.view->findChild<gui::AddPersonDialog*>());
        QVERIFY(f.people().contains("dee"));
        // Invalid time box of the hours dialog.
        f.control("hoursLink", "ann")->click();
        auto* hours = f.view->findChild<gui::HoursDialog*>();
        hours->start_input()->setText(QStringLiteral("99"));
        hours->save_button()->click();
        QVERIFY(hours->isVisible());
        hours->reject();
        // Four prompts were shown: the delete confirm, missing details, icon in use and invalid
        // time. ann's card is still found afterwards.
        QCOMPARE(ticks, 4);
        QVERIFY(f.card("ann"));
    }

    // --- keyboard -------------------------------------------------------------------------------

    void tabReachesEveryControl()
    {
        Json cfg = team();
        cfg["people"]["bo"]["auto_hours_enabled"] = true;
        Fixture f(cfg);
        // bo's schedule is on, so his state buttons are disabled; disabled controls are skipped,
        // as Tab does not reach them.
        const auto chain = tab_chain(f.view->add_person_button());
        for (const char* name : {"deleteLink", "iconLink", "hoursLink", "scheduleSwitch", "stateActive",
                                 "stateAvailable", "stateOff"}) {
            for (const char* pid : {"ann", "bo", "cy"}) {
                QWidget* w = find_for<QWidget>(f.view, name, pid);
                QVERIFY(w);
                if (!w->isEnabled()) {
                    continue;
                }
                QVERIFY2(chain.contains(w), qPrintable(QStringLiteral("%1 of %2 not reached").arg(name, pid)));
                // Each control Tab reaches must have an accessible name or, for a button, visible
                // text.
                QVERIFY2(!w->accessibleName().isEmpty() || !qobject_cast<QPushButton*>(w)->text().isEmpty(), name);
            }
        }
    }

    void spaceFlipsTheScheduleSwitchAndFocusStays()
    {
        Fixture f(team(), "2026-12-16T10:00:00");
        auto* toggle = f.control<gui::SlidingToggleSwitch>("scheduleSwitch", "bo");
        toggle->setFocus();
        QTest::keyClick(toggle, Qt::Key_Space);
        QCOMPARE_JSON(f.host.stored()["people"]["bo"]["auto_hours_enabled"], true);
        auto* now = f.control<gui::SlidingToggleSwitch>("scheduleSwitch", "bo");
        // The save rebuilds the card, so the switch found now is a new widget, and focus has moved
        // to it.
        QVERIFY(now != toggle);
        QVERIFY(now->isChecked());
        QCOMPARE(QApplication::focusWidget(), now);

        auto* available = f.control("stateAvailable", "cy");
        available->setFocus();
        QTest::keyClick(available, Qt::Key_Space);
        QCOMPARE_JSON(f.people()["cy"]["availability"], "available");
        // A state button keeps focus across the rebuild too.
        QCOMPARE(QApplication::focusWidget(), f.control("stateAvailable", "cy"));
    }

    // --- screenshots ----------------------------------------------------------------------------

    void screenshots()
    {
        // Runs only when the screenshot directory variable is set.
        if (qEnvironmentVariableIsEmpty("SORVANTA_SCREENSHOT_DIR")) {
            QSKIP("SORVANTA_SCREENSHOT_DIR not set");
        }
        Json cfg = team();
        // A long name for ann, an overnight schedule for dee and an available eve give the capture
        // one card of each kind.
        cfg["people"]["ann"]["name"] = "Annabelle Fitzgerald-Montgomery of the Night Desk";
        cfg["rules"][1]["special_only_members"] = Json::array({"ann"});
        cfg["people"]["dee"] = person("Dee", "\U0001F7E3");
        cfg["people"]["dee"]["auto_hours_enabled"] = true;
        cfg["people"]["dee"]["work_hours"] =
            Json{{"days", Json::array({"fri"})}, {"start", "22:00"}, {"end", "06:00"}};
        cfg["people"]["eve"] = person("Eve", "\U0001F7E0", "available");
        Fixture f(cfg, "2026-12-16T10:00:00");
        f.page.window()->resize(1080, 900);
        f.page.capture(QStringLiteral("people"));

        f.control("hoursLink", "dee")->click();
        auto* hours = f.view->findChild<gui::HoursDialog*>();
        QTRY_VERIFY(hours->isVisible());
        harness::PageHost::capture(hours, QStringLiteral("people-hours-dialog"));
        hours->reject();

        f.control("iconLink", "bo")->click();
        auto* picker = f.view->findChild<gui::PeopleIconPicker*>();
        QTRY_VERIFY(picker->isVisible());
        harness::PageHost::capture(picker, QStringLiteral("people-icon-picker"));
        picker->reject();

        f.view->add_person_button()->click();
        auto* add = f.view->findChild<gui::AddPersonDialog*>();
        QTRY_VERIFY(add->isVisible());
        add->name_field()->setText(QStringLiteral("Mary Ann"));
        add->email_field()->setText(QStringLiteral("mary@example.com"));
        add->select_dot(gui::people::DOTS[0]);
        harness::PageHost::capture(add, QStringLiteral("people-add-person"));
        // The real box, shown beside the dialog.
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Icon already in use"),
                        QStringLiteral("Annabelle Fitzgerald-Montgomery of the Night Desk is already using this "
                                       "icon.\n\nDo you want to use it anyway?"),
                        QMessageBox::Yes | QMessageBox::No, add);
        box.setDefaultButton(QMessageBox::Yes);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        harness::PageHost::capture(&box, QStringLiteral("people-add-person-icon-in-use"));
        box.close();
        add->reject();
    }
};

// QTEST_MAIN builds the application and runs every private slot; the moc include supplies the
// meta-object code for Q_OBJECT in this file.
QTEST_MAIN(PeopleViewTest)
#include "PeopleViewTest.moc"
