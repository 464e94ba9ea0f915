/*
 * Draws the People page from a JSON configuration and writes every user edit back through the
 * host's save callback. The constructor builds the page once and starts a timer. Each tick rereads
 * the configuration file and redraws only when the display signature differs from the one stored
 * at the last build; the signature is a text built from everything the cards show. A build creates
 * a fresh body widget, swaps it in for the old one and records the new signature, while a redraw
 * wraps the build to carry keyboard focus and the scroll position across. Card controls call
 * handlers that pass a change lambda to apply_and_refresh, which saves, reloads the file and
 * redraws even when the save was refused.
 */
#include "gui/pages/PeopleView.h"

#include "core/Config.h"
#include "core/ConfigStore.h"
#include "core/DataDir.h"
#include "core/Text.h"
#include "gui/Prompts.h"
#include "gui/pages/AddPersonDialog.h"
#include "gui/pages/HoursDialog.h"
#include "gui/pages/PeopleIconPicker.h"
#include "gui/pages/PeopleLogic.h"
#include "gui/pages/PeopleStyle.h"
#include "gui/pages/PeopleWidgets.h"
#include "gui/widgets/SectionTitle.h"
#include "gui/widgets/SlidingToggleSwitch.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace gui {

namespace {

// Reads the whole file byte for byte; a file that cannot be opened gives an empty string, which
// tick treats as nothing to load.
std::string read_file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Returns a reference into cfg, or to a function-level static empty object when find_key finds no
// people value or it is not an object, so callers can iterate and look up without null checks.
const core::Json& people_of(const core::Json& cfg)
{
    static const core::Json empty = core::Json::object();
    const core::Json* people = core::find_key(cfg, "people");
    return people && people->is_object() ? *people : empty;
}

// The contains checks run first, so the non-const operator[] is reached only for keys that exist.
// Returns null unless cfg.people.pid is an object; change lambdas use it as a guard before
// writing.
const core::Json* person_in(core::Json& cfg, const std::string& pid)
{
    if (!cfg.is_object() || !cfg.contains("people") || !cfg["people"].is_object()) {
        return nullptr;
    }
    auto& people = cfg["people"];
    return people.contains(pid) && people[pid].is_object() ? &people[pid] : nullptr;
}

// True only for an object whose type member is the string "special"; any other shape, including a
// non-string type, is not special.
bool is_special(const core::Json& rule)
{
    return rule.is_object() && rule.contains("type") && rule["type"].is_string() &&
           rule["type"].get<std::string>() == "special";
}

// Removes every occurrence of id from rule's special_only_members (when it is an array).
void drop_special_only(core::Json& rule, const std::string& id)
{
    // A missing or non-array member is left as it is rather than created.
    if (!rule.contains("special_only_members") || !rule["special_only_members"].is_array()) {
        return;
    }
    // Builds a filtered copy; non-string members are always kept.
    core::Json kept = core::Json::array();
    for (const auto& member : rule["special_only_members"]) {
        if (!(member.is_string() && member.get<std::string>() == id)) {
            kept.push_back(member);
        }
    }
    // Writes back only when something was removed; e.g. ["a","b","a"] with id "a" becomes ["b"],
    // while with id "c" the array is not touched.
    if (kept.size() != rule["special_only_members"].size()) {
        rule["special_only_members"] = std::move(kept);
    }
}

// Page labels are plain text so that names taken from the configuration are never read as rich
// text; the object name identifies the label for styling and lookup.
QLabel* label(const QString& text, const char* object_name, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(object_name));
    l->setTextFormat(Qt::PlainText);
    return l;
}

// Its height is fixed to one pixel; only its object name tells it apart for styling.
QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFixedHeight(1);
    return line;
}

// Walks up from the widget's parent to the nearest enclosing QScrollArea; null when widget is null
// or no ancestor is one. _redraw uses it to keep the scroll position across a rebuild.
QScrollArea* scroll_area_around(QWidget* widget)
{
    for (QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(w)) {
            return area;
        }
    }
    return nullptr;
}

} // namespace

// A null prompts or clock is replaced by a default, so later code dereferences prompts_ and clock_
// without checks.
PeopleView::PeopleView(const core::Json& cfg, ApplyChange apply_change, std::shared_ptr<Prompts> prompts,
                       std::shared_ptr<const core::Clock> clock, QWidget* parent)
    : QWidget(parent)
    , cfg_(cfg)
    , apply_change_(std::move(apply_change))
    , prompts_(prompts ? std::move(prompts) : message_box_prompts())
    , clock_(clock ? std::move(clock) : std::make_shared<core::SystemClock>())
{
    setObjectName(QStringLiteral("peopleView"));
    setStyleSheet(QString::fromLatin1(people_style::PAGE));
    root_ = new QVBoxLayout(this);
    root_->setContentsMargins(0, 0, 0, 0);
    root_->setSpacing(0);
    // Built from the cfg passed in; last_text_ is still empty, so the first tick loads the file
    // whenever it holds any text.
    _build();

    // Parented to the view, so it is deleted with it; it runs from construction on, and hideEvent
    // stops it.
    timer_ = new QTimer(this);
    timer_->setInterval(people::CLOCK_REFRESH_MS);
    connect(timer_, &QTimer::timeout, this, [this]() { tick(); });
    timer_->start();
}

PeopleView::~PeopleView() = default;

// Restarts the timer that hideEvent stopped and ticks at once, so a page shown again is brought up
// to date without waiting a full interval.
void PeopleView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!timer_->isActive()) {
        timer_->start();
    }
    tick();
}

void PeopleView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    timer_->stop();
}

bool PeopleView::tick()
{
    // A nested call while a refresh is running does nothing and returns false.
    if (refreshing_) {
        return false;
    }
    refreshing_ = true;
    const auto path = core::config_path();
    const std::string text = read_file_text(path);
    // Parses only when the text differs from the one cfg_ was last loaded from; an empty or
    // unopenable file leaves cfg_ as it is.
    if (!text.empty() && text != last_text_) {
        try {
            cfg_ = core::load_config(path);
            // Set only after a successful load, so a file that failed to parse is tried again on
            // every tick.
            last_text_ = text;
        } catch (const std::exception&) {
            // Unreadable or invalid: keep what is shown; the next tick tries again.
        }
    }
    bool redrawn = false;
    // Compared even when nothing was loaded, because the signature depends on the clock: a
    // schedule can move a person to another section while the file is unchanged.
    if (_display_signature() != shown_signature_) {
        _redraw();
        redrawn = true;
    }
    refreshing_ = false;
    return redrawn;
}

bool PeopleView::apply_and_refresh(const ConfigChange& change)
{
    // An empty apply_change_ counts as a refusal.
    const bool saved = apply_change_ && apply_change_(change);
    if (saved) {
        try {
            const auto path = core::config_path();
            const std::string text = read_file_text(path);
            // Reloads unconditionally after a save and records the text read, so the next tick
            // does not parse the same text again.
            cfg_ = core::load_config(path);
            last_text_ = text;
        } catch (const std::exception&) {
            // Keep the configuration already shown; the next tick tries again.
        }
    }
    // Also after a refusal: a control the user flipped shows the stored value again.
    _redraw();
    return saved;
}

// Must include every value _build_card draws; a value missing here would not trigger a redraw on a
// tick when only it changes. Each person adds one line of '|'-separated fields after the routing
// count.
QString PeopleView::_display_signature() const
{
    const people::Availability availability(*clock_);
    const core::Json& people = people_of(cfg_);
    QString sig = QString::number(people::_count_routing_people(people, availability));
    for (const auto& [pid, person] : people.items()) {
        sig += QLatin1Char('\n');
        sig += QString::fromStdString(pid + "|" + people::_label_name(pid, person) + "|" + people::_dot_of(person) +
                                      "|" + people::_displayed_state(pid, cfg_, availability) + "|");
        sig += people::_routing_status_for_person(pid, cfg_, availability) + QLatin1Char('|');
        sig += QString::number(core::read_flag(person, "auto_hours_enabled", false) ? 1 : 0) + QLatin1Char('|');
        sig += people::_hours_summary_line(person) + QLatin1Char('|');
        sig += people::_auto_hours_status_line(person, availability);
    }
    return sig;
}

void PeopleView::_redraw()
{
    // Keep the keyboard focus on the same control of the same person, and the scroll position.
    QString focus_name;
    QVariant focus_pid;
    // Only focus inside the current body is remembered; the control is found again by its object
    // name together with the pid property that _build_card sets on each control.
    if (QWidget* focused = QApplication::focusWidget(); focused && body_ && body_->isAncestorOf(focused)) {
        focus_name = focused->objectName();
        focus_pid = focused->property("pid");
    }
    QScrollArea* area = scroll_area_around(this);
    // Read before _build, since swapping in the new body can move the scroll bar.
    const int scroll = area ? area->verticalScrollBar()->value() : 0;

    _build();

    // Only an enabled widget with the same name and pid gets focus back; e.g. a focused Off button
    // whose person's schedule was just turned on is now disabled, so focus is not restored.
    if (!focus_name.isEmpty()) {
        for (QWidget* w : body_->findChildren<QWidget*>(focus_name)) {
            if (w->property("pid") == focus_pid && w->isEnabled()) {
                w->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    if (area) {
        area->verticalScrollBar()->setValue(scroll);
    }
}

// Searches the current body's descendants by object name and pid property; bodies awaiting
// deletion are children of the view, not of body_, so their cards are never returned.
QWidget* PeopleView::card_for(const std::string& pid) const
{
    if (!body_) {
        return nullptr;
    }
    const QString id = QString::fromStdString(pid);
    for (QFrame* card : body_->findChildren<QFrame*>(QStringLiteral("card"))) {
        if (card->property("pid").toString() == id) {
            return card;
        }
    }
    return nullptr;
}

// Builds a complete new body from cfg_ and swaps it for the old one instead of updating widgets in
// place; count_label_ and add_btn_ are reassigned each time, so pointers held from an earlier
// build go stale once the old body is deleted.
void PeopleView::_build()
{
    QWidget* old = body_;
    body_ = new QWidget(this);
    body_->setObjectName(QStringLiteral("peopleBody"));
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    const people::Availability availability(*clock_);
    const core::Json& people = people_of(cfg_);

    column->addWidget(new SectionTitle(tr("People"), body_));
    auto* top = new QHBoxLayout();
    count_label_ = label(tr("%1 routing people").arg(people::_count_routing_people(people, availability)),
                         "countLine", body_);
    top->addWidget(count_label_);
    top->addStretch(1);
    add_btn_ = new QPushButton(tr("Add person"), body_);
    add_btn_->setObjectName(QStringLiteral("addPersonButton"));
    add_btn_->setCursor(Qt::PointingHandCursor);
    add_btn_->setFixedHeight(34);
    connect(add_btn_, &QPushButton::clicked, this, &PeopleView::on_add_person);
    top->addWidget(add_btn_);
    column->addLayout(top);

    struct Entry
    {
        std::string pid;
        QString sort_name;
        QString sort_id;
        QString status;
    };
    // Three sections by displayed state: 0 for "active", 1 for "available", 2 for anything else,
    // including states the page does not know.
    std::vector<Entry> sections[3];
    for (const auto& [pid, person] : people.items()) {
        const std::string state = people::_displayed_state(pid, cfg_, availability);
        const int section = state == "active" ? 0 : state == "available" ? 1 : 2;
        // Sort keys are lower-cased here once; the routing status is also computed once and handed
        // to the card.
        sections[section].push_back({pid, QString::fromStdString(core::read_text(person, "name")).toLower(),
                                     QString::fromStdString(pid).toLower(),
                                     people::_routing_status_for_person(pid, cfg_, availability)});
    }
    const QString headings[3] = {tr("Active now"), tr("Available now"), tr("Off now")};
    for (int s = 0; s < 3; ++s) {
        auto& entries = sections[s];
        // Orders by lower-cased name, then lower-cased id; e.g. names "bob" and "Bob" with ids
        // "b2" and "b1" both sort as "bob", so b1 comes before b2.
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.sort_name != b.sort_name ? a.sort_name < b.sort_name : a.sort_id < b.sort_id;
        });
        // Dividers go only between sections, never before the first; each heading is drawn even
        // when its section is empty.
        if (s > 0) {
            column->addWidget(divider(body_));
        }
        column->addWidget(label(headings[s], "sectionHeading", body_));
        auto* grid = new QVBoxLayout();
        grid->setSpacing(10);
        // Two cards per row; an odd count leaves the last row with a single card.
        for (std::size_t i = 0; i < entries.size(); i += 2) {
            auto* row = new QHBoxLayout();
            row->setSpacing(14);
            row->addStretch(1);
            // The id comes from this object's own items, so the const lookup finds an existing
            // person.
            QWidget* left = _build_card(entries[i].pid, people[entries[i].pid], entries[i].status, availability);
            // Records on the card which section it was placed in.
            left->setProperty("section", headings[s]);
            row->addWidget(left);
            if (i + 1 < entries.size()) {
                QWidget* right = _build_card(entries[i + 1].pid, people[entries[i + 1].pid], entries[i + 1].status,
                                             availability);
                right->setProperty("section", headings[s]);
                row->addWidget(right);
            } else {
                // A spacer gets no layout spacing of its own: add the gap a second card would have.
                row->addSpacing(row->spacing() + people::CARD_W);
            }
            // Equal stretches on both sides centre each row, and a one-card row, padded to full
            // width, keeps its card under the left card of the rows above.
            row->addStretch(1);
            grid->addLayout(row);
        }
        column->addLayout(grid);
    }
    column->addStretch(1);

    // The new body is added and shown before the old one is removed and hidden, so the layout is
    // never left without a body.
    root_->addWidget(body_);
    // Shown now, not at the next turn of the event loop, so focus can return to it at once.
    body_->show();
    // deleteLater rather than delete: _build runs from handlers connected to widgets inside the
    // old body, such as a state button's click, which must not be destroyed while their signal is
    // still being delivered.
    if (old) {
        root_->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    ++rebuild_count_;
    // Stored after every build, not only those started by tick, so after a save the next tick sees
    // no difference and does not redraw again.
    shown_signature_ = _display_signature();
}

// Each control is tagged with the person's id as the pid property, which _redraw uses to restore
// focus and card_for to find the card.
QWidget* PeopleView::_build_card(const std::string& pid, const core::Json& person, const QString& routing_status,
                                 const people::Availability& availability)
{
    const QString id = QString::fromStdString(pid);
    const QString name = QString::fromStdString(people::_label_name(pid, person));
    const bool schedule_on = core::read_flag(person, "auto_hours_enabled", false);
    auto tag = [&](QWidget* w) {
        w->setProperty("pid", id);
        return w;
    };

    // A plain frame styled by the page's sheet: one sheet for every card instead of one each.
    auto* card = new QFrame(body_);
    card->setObjectName(QStringLiteral("card"));
    card->setProperty("personCard", true);
    tag(card);
    card->setFixedSize(people::CARD_W, people::CARD_H);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 9, 14, 9);
    column->setSpacing(7);

    auto* first = new QHBoxLayout();
    first->setSpacing(8);
    auto* dot = label(QString::fromStdString(people::_dot_of(person)), "personDot", card);
    dot->setFixedSize(24, 24);
    dot->setAlignment(Qt::AlignCenter);
    first->addWidget(tag(dot));
    // Cuts a long name with an ellipsis and shows the whole name in its tool tip; stretch 1 gives
    // it the row's spare width.
    auto* name_label = new NameLabel(name, card);
    name_label->setObjectName(QStringLiteral("personName"));
    first->addWidget(tag(name_label), 1);
    auto link = [&](const QString& text, const char* object_name) {
        auto* button = new QPushButton(text, card);
        button->setObjectName(QString::fromLatin1(object_name));
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        // The person's name is the accessible description because every card has links with the
        // same text.
        button->setAccessibleDescription(name);
        tag(button);
        return button;
    };
    auto* delete_link = link(tr("Delete"), "deleteLink");
    auto* icon_link = link(tr("Icon"), "iconLink");
    auto* hours_link = link(tr("Edit schedule"), "hoursLink");
    first->addSpacing(4);
    first->addWidget(delete_link);
    first->addWidget(icon_link);
    first->addWidget(hours_link);
    // Handlers capture pid by value, not the person JSON, so they act on the configuration current
    // when clicked.
    connect(delete_link, &QPushButton::clicked, this, [this, pid]() { on_delete_person(pid); });
    connect(icon_link, &QPushButton::clicked, this, [this, pid]() { on_choose_icon(pid); });
    connect(hours_link, &QPushButton::clicked, this, [this, pid]() { on_edit_hours(pid); });
    column->addLayout(first);

    auto* second = new QHBoxLayout();
    second->setSpacing(8);
    second->addWidget(tag(label(routing_status, "routingStatus", card)));
    second->addStretch(1);
    auto* use_label = label(tr("Use schedule"), "useScheduleLabel", card);
    second->addWidget(tag(use_label));
    auto* toggle = new SlidingToggleSwitch(schedule_on, QColor(0x5B, 0x2E, 0xA6), card, 30, 16);
    toggle->setObjectName(QStringLiteral("scheduleSwitch"));
    toggle->setAccessibleName(tr("Use schedule"));
    toggle->setAccessibleDescription(name);
    tag(toggle);
    // The callback holds a QPointer because a tick may delete this card while a message box opened
    // by the handler is showing.
    QPointer<SlidingToggleSwitch> guarded(toggle);
    toggle->toggled = [this, pid, guarded](bool on) { _toggle_auto_hours(pid, on, guarded); };
    second->addWidget(toggle);
    column->addLayout(second);

    auto* third = new QHBoxLayout();
    third->setSpacing(8);
    const std::string shown = people::_displayed_state(pid, cfg_, availability);
    struct StateButton
    {
        const char* state;
        QString text;
        const char* object_name;
        int width;
    };
    // One button is checked when the displayed state is one of these three; for any other state
    // none is.
    const StateButton buttons[] = {{"active", tr("Active"), "stateActive", 72},
                                   {"available", tr("Available"), "stateAvailable", 92},
                                   {"off", tr("Off"), "stateOff", 58}};
    for (const auto& b : buttons) {
        auto* button = new QPushButton(b.text, card);
        button->setObjectName(QString::fromLatin1(b.object_name));
        button->setCheckable(true);
        button->setChecked(shown == b.state);
        button->setFixedSize(b.width, 30);
        button->setCursor(Qt::PointingHandCursor);
        button->setAccessibleDescription(name);
        tag(button);
        const std::string state = b.state;
        // Matches the refusal in _set_availability, so Off cannot be set from the card while the
        // schedule is on.
        if (state == "off" && schedule_on) {
            button->setEnabled(false);
            button->setToolTip(tr("Off is controlled by this person's schedule"));
        }
        // Clicking an already checked button unchecks it for a moment; the redraw that follows
        // every save or refusal draws it checked again.
        connect(button, &QPushButton::clicked, this, [this, pid, state]() { _set_availability(pid, state); });
        third->addWidget(button);
    }
    third->addStretch(1);
    column->addLayout(third);

    // These two lines appear only while the schedule is on, though the signature includes their
    // text for every person.
    if (schedule_on) {
        auto* summary = label(people::_hours_summary_line(person), "hoursSummary", card);
        column->addWidget(tag(summary));
        auto* status = label(people::_auto_hours_status_line(person, availability), "scheduleStatus", card);
        column->addWidget(tag(status));
    }
    column->addStretch(1);
    return card;
}

void PeopleView::_set_availability(const std::string& pid, const std::string& desired_state)
{
    // Any other state is ignored, without a save or a redraw.
    if (desired_state != "off" && desired_state != "active" && desired_state != "available") {
        return;
    }
    const core::Json& people = people_of(cfg_);
    const core::Json* person = core::find_key(people, pid);
    // Off is refused while the schedule is on; the redraw puts the card back to what it showed.
    if (desired_state == "off" && person && core::read_flag(*person, "auto_hours_enabled", false)) {
        _redraw();
        return;
    }
    // The lambda captures pid and state by value and reads everything else from the cfg it is
    // given, not from cfg_.
    apply_and_refresh([pid, desired_state](core::Json& cfg) {
        if (!person_in(cfg, pid)) {
            return;
        }
        core::Json& p = cfg["people"][pid];
        p["availability"] = desired_state;
        // active mirrors the state as a boolean; e.g. "available" writes availability "available"
        // and active false.
        p["active"] = desired_state == "active";
        // Off leaves special rules untouched; the other two states walk the rules only when rules
        // is an array.
        if (desired_state == "off" || !cfg.contains("rules") || !cfg["rules"].is_array()) {
            return;
        }
        for (auto& rule : cfg["rules"]) {
            if (!is_special(rule)) {
                continue;
            }
            if (desired_state == "active") {
                // Back in the general rotation: no rule keeps them out of it, also one that no
                // longer routes to them.
                drop_special_only(rule, pid);
                continue;
            }
            // Defaults to single and is compared trimmed and lower-cased, so " Round_Robin "
            // matches round_robin.
            const std::string mode = core::to_lower(core::trim(core::read_text(rule, "route_mode", "single")));
            // A single rule includes the person when target equals pid, a round_robin rule when
            // pid is in target_group; other modes include no one.
            const bool includes = (mode == "single" && core::read_text(rule, "target") == pid) ||
                                  (mode == "round_robin" && [&]() {
                                      const auto group = core::read_string_list(rule, "target_group");
                                      return std::find(group.begin(), group.end(), pid) != group.end();
                                  }());
            if (!includes) {
                continue;
            }
            // Here a missing or non-array member is replaced by an empty array, unlike
            // drop_special_only, which leaves it alone.
            if (!rule.contains("special_only_members") || !rule["special_only_members"].is_array()) {
                rule["special_only_members"] = core::Json::array();
            }
            const auto members = core::read_string_list(rule, "special_only_members");
            // Added once only; e.g. ["a"] with pid "a" stays as it is, while pid "b" gives
            // ["a","b"].
            if (std::find(members.begin(), members.end(), pid) == members.end()) {
                rule["special_only_members"].push_back(pid);
            }
        }
    });
}

void PeopleView::_toggle_auto_hours(const std::string& pid, bool desired_state, QPointer<SlidingToggleSwitch> toggle)
{
    // A person missing from cfg_ counts as having the schedule off.
    const core::Json* person = core::find_key(people_of(cfg_), pid);
    const bool stored = person && core::read_flag(*person, "auto_hours_enabled", false);
    // A request equal to the stored flag does nothing and does not redraw.
    if (desired_state == stored) {
        return;
    }
    // Turning on needs work_hours to be an object whose start and end both pass _normalise_time;
    // turning off is not checked.
    if (desired_state) {
        const core::Json* wh = person ? core::find_key(*person, "work_hours") : nullptr;
        const bool valid = wh && wh->is_object() && people::_normalise_time(wh->value("start", core::Json())) &&
                           people::_normalise_time(wh->value("end", core::Json()));
        if (!valid) {
            prompts_->show_information(this, tr("Set work hours first"),
                                       tr("Please set valid working times before turning this person's schedule on."));
            // A tick may have replaced the card while the box was open; the new switch shows off.
            if (toggle) {
                toggle->setChecked(false);
            }
            // Nothing is saved on this path; the hours dialog opens so the user can set times
            // before trying again.
            on_edit_hours(pid);
            return;
        }
    }
    apply_and_refresh([pid, desired_state](core::Json& cfg) {
        if (!person_in(cfg, pid)) {
            return;
        }
        core::Json& p = cfg["people"][pid];
        // Runs for both directions against the cfg being saved: a person without a work_hours
        // object gets Monday to Friday with the default start and end.
        if (!p.contains("work_hours") || !p["work_hours"].is_object()) {
            p["work_hours"] = core::Json{{"days", core::Json::array({"mon", "tue", "wed", "thu", "fri"})},
                                         {"start", people::DEFAULT_START},
                                         {"end", people::DEFAULT_END}};
        }
        p["auto_hours_enabled"] = desired_state;
        // Turning the schedule off leaves the person off, writing availability "off" and active
        // false whatever state the schedule had shown.
        if (!desired_state) {
            p["availability"] = "off";
            p["active"] = false;
        }
    });
}

void PeopleView::on_add_person()
{
    auto* dialog = new AddPersonDialog(this, cfg_, [this](const ConfigChange& c) { return apply_and_refresh(c); },
                                       prompts_);
    // With WA_DeleteOnClose, the dialog opened by open() frees itself when closed; it saves
    // through apply_and_refresh, so each save redraws this page.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void PeopleView::on_edit_hours(const std::string& pid)
{
    const core::Json* person = core::find_key(people_of(cfg_), pid);
    // A person no longer in cfg_ opens nothing.
    if (!person) {
        return;
    }
    auto* dialog = new HoursDialog(this, pid, *person,
                                   [this](const ConfigChange& c) { return apply_and_refresh(c); }, prompts_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void PeopleView::on_choose_icon(const std::string& pid)
{
    const core::Json* person = core::find_key(people_of(cfg_), pid);
    if (!person) {
        return;
    }
    // Filled in after the picker is built, so the callback created before the picker exists can
    // reach it, and sees null once the picker is gone.
    auto self = std::make_shared<QPointer<PeopleIconPicker>>();
    auto on_pick = [this, pid, self](const std::string& dot) {
        // Confirmation boxes are parented to the picker while it is open, otherwise to the page.
        QWidget* parent = *self ? static_cast<QWidget*>(*self) : static_cast<QWidget*>(this);
        // When another person already uses the chosen dot the user must confirm; declining saves
        // nothing and leaves the picker open.
        if (const auto existing = people::_person_using_dot(cfg_, dot, pid)) {
            if (!confirm_dot_in_use(*prompts_, parent, *existing)) {
                return;
            }
        }
        // Closed before saving, so the redraw happens with the picker already gone.
        if (*self) {
            (*self)->accept();
        }
        apply_and_refresh([pid, dot](core::Json& cfg) {
            if (person_in(cfg, pid)) {
                cfg["people"][pid]["dot"] = dot;
            }
        });
    };
    auto* picker = new PeopleIconPicker(this, core::read_text(*person, "dot"), on_pick);
    *self = picker;
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->open();
}

void PeopleView::on_delete_person(const std::string& pid)
{
    PromptSpec spec;
    spec.icon = QMessageBox::Warning;
    spec.title = tr("Delete user");
    spec.text = tr("Are you sure you want to delete this user?");
    spec.buttons = {PromptButton::of(QMessageBox::Yes), PromptButton::of(QMessageBox::No)};
    spec.default_button = 0;
    spec.escape_button = 1;
    // Only the Yes answer, index 0, goes on; No, Escape (mapped to index 1) or any other answer
    // returns without saving.
    if (prompts_->ask(this, spec) != 0) {
        return;
    }
    apply_and_refresh([pid](core::Json& cfg) {
        // A configuration without a people object is left unchanged.
        if (!cfg.contains("people") || !cfg["people"].is_object()) {
            return;
        }
        cfg["people"].erase(pid);
        // A person added later under the same id must not start out special-only.
        if (cfg.contains("rules") && cfg["rules"].is_array()) {
            // Only rules of type special are cleaned, and only when rules is an array.
            for (auto& rule : cfg["rules"]) {
                if (is_special(rule)) {
                    drop_special_only(rule, pid);
                }
            }
        }
    });
}

} // namespace gui
