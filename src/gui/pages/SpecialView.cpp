/*
 * Implements the Special page. It keeps a copy of the configuration in cfg_ and sends every edit
 * through apply_change_, then calls _reload, which rereads the config file so cfg_ matches what
 * was saved. List row i stands for the i-th special rule, whose index in cfg["rules"] is
 * _special_positions(cfg)[i]. Each action reloads, recomputes those positions, saves through a
 * lambda and then calls _redraw with the row to select. A timer calls tick, which redraws only
 * when _display_signature differs from shown_signature_. suppress_selection_ keeps list rebuilds
 * from rendering the editor more than once.
 */
#include "gui/pages/SpecialView.h"

#include "core/Config.h"
#include "core/ConfigStore.h"
#include "core/DataDir.h"
#include "core/Text.h"
#include "gui/Prompts.h"
#include "gui/pages/PeopleLogic.h"
#include "gui/pages/SegmentedModeSwitch.h"
#include "gui/pages/SpecialLogic.h"
#include "gui/pages/SpecialMemberRow.h"
#include "gui/pages/SpecialViewParts.h"
#include "gui/widgets/Card.h"
#include "gui/widgets/ComboBox.h"
#include "gui/widgets/KeywordEditor.h"
#include "gui/widgets/SectionTitle.h"
#include "gui/widgets/SlidingToggleSwitch.h"
#include "gui/widgets/SubtleLabel.h"
#include "gui/whatif/WhatIfRunner.h"

#include "gui/Style.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace gui {

using namespace special_page;

namespace {

// Applied to the whole page in the constructor. Its selectors match the object names set on child
// widgets, so renaming an objectName drops that widget's styling.
constexpr const char* PAGE_STYLE =
    "QLabel#rulesHeader { font-size: 14px; font-weight: 600; }"
    " QPushButton#addRuleButton, QPushButton#emptyAddRuleButton { background: #211827; color: #FFFFFF;"
    " border: none; border-radius: 10px; padding: 8px 14px; font-weight: 600; text-align: center; }"
    " QPushButton#addRuleButton:hover, QPushButton#addRuleButton:focus, QPushButton#emptyAddRuleButton:hover,"
    " QPushButton#emptyAddRuleButton:focus { background: #5B2EA6; }"
    " QListWidget#ruleList { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 12px; padding: 6px;"
    " outline: 0; }"
    " QListWidget#ruleList:focus { border: 1px solid #8B5CF6; }"
    " QListWidget#ruleList::item { border-radius: 10px; padding: 11px 12px; margin-bottom: 6px; color: #211827;"
    " border: 1px solid transparent; }"
    " QListWidget#ruleList::item:selected { background: #F5F4F7; border: 1px solid #5B2EA6; color: #24113A; }"
    " gui--ElidedLabel#ruleHeading { font-size: 20px; font-weight: 700; }"
    " QLabel#emptyHeading { font-size: 18px; font-weight: 700; }"
    " QLabel#fieldLabel { font-size: 14px; font-weight: 600; }"
    " QLabel#enabledLabel, QLabel#specialOnlyLabel { font-size: 13px; font-weight: 600; }"
    " QLabel#specialOnlyNote { font-size: 12px; color: #67636D; }"
    " QFrame#divider { background: #E3E0E8; border: none; min-height: 1px; max-height: 1px; }"
    " QFrame#infoCard { background: #F8F7FA; border: 1px solid #E3E0E8; border-radius: 10px; }"
    " QLabel#infoText { font-size: 13px; color: #67636D; background: transparent; border: none; }"
    " QPushButton#duplicateButton, QPushButton#deleteButton, QPushButton#moveUpButton,"
    " QPushButton#moveDownButton { text-align: center; }"
    " QPushButton#duplicateButton:focus, QPushButton#deleteButton:focus, QPushButton#moveUpButton:focus,"
    " QPushButton#moveDownButton:focus { border: 1px solid #8B5CF6; }"
    " QComboBox#personCombo { min-height: 40px; background: #FFFFFF; border: 1px solid #E3E0E8;"
    " border-radius: 10px; padding: 0px 12px; }"
    " QComboBox#personCombo:focus { border: 1px solid #8B5CF6; }";

// Returns the file's bytes, or an empty string when the file cannot be opened. _reload treats an
// empty result as nothing to load, so a missing file and an empty file behave alike.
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

// "Ann", "Ann and Bo", "Ann, Bo and Cy".
QString joined_names(const QStringList& names)
{
    // With no names this returns an empty QString, and with one name it returns that name. For
    // ["Ann","Bo","Cy"], mid(0, 2) joins to "Ann, Bo", which then gets " and Cy" appended.
    if (names.size() < 2) {
        return names.value(0);
    }
    return QStringList(names.mid(0, names.size() - 1)).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
           names.last();
}

// Returns one entry per id, in the same order. Ids with no matching person in people_of(cfg) fall
// back to the raw id.
QStringList names_of(const core::Json& cfg, const std::vector<std::string>& ids)
{
    QStringList out;
    for (const auto& id : ids) {
        const core::Json* person = core::find_key(people_of(cfg), id);
        out.append(QString::fromStdString(person ? people::_label_name(id, *person) : id));
    }
    return out;
}

// What happens to Special-only people whom only this rule reaches, once it stops routing.
QString no_email_warning(const QStringList& names, const QString& from_when)
{
    // The singular text uses %1 twice. from_when is a clause such as "While the rule is off" and
    // fills %2.
    if (names.size() == 1) {
        return QObject::tr("%1 is Special only in this rule and not in general round robin. %2, %1 will receive no "
                           "email except messages they are copied on.")
            .arg(names.first(), from_when);
    }
    return QObject::tr("%1 are Special only in this rule and not in general round robin. %2, they will receive no "
                       "email except messages they are copied on.")
        .arg(joined_names(names), from_when);
}

// Starts at the widget's parent, not the widget itself, and returns the nearest enclosing
// QScrollArea, or null. _redraw uses it to keep the scroll position across a rebuild.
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

// prompts defaults to message boxes and clock to the system clock. cfg is only the starting state:
// last_text_ starts empty, so the first _reload that finds a nonempty file replaces cfg_ with the
// file's contents.
SpecialView::SpecialView(const core::Json& cfg, ApplyChange apply_change, Toast toast, std::shared_ptr<Prompts> prompts,
                         std::shared_ptr<const core::Clock> clock, QWidget* parent)
    : QWidget(parent)
    , cfg_(cfg)
    , apply_change_(std::move(apply_change))
    , toast_(std::move(toast))
    , prompts_(prompts ? std::move(prompts) : message_box_prompts())
    , clock_(clock ? std::move(clock) : std::make_shared<core::SystemClock>())
{
    setObjectName(QStringLiteral("specialView"));
    setStyleSheet(QString::fromLatin1(PAGE_STYLE));
    what_if_ = new WhatIfRunner(cfg, this);
    // The runner pulls the not-yet-added keyword from _pending_edit each time it needs a draft.
    what_if_->set_draft([this]() { return _pending_edit(); });
    _build();
    // The timer starts at once with interval people::CLOCK_REFRESH_MS. hideEvent stops it and
    // showEvent restarts it.
    timer_ = new QTimer(this);
    timer_->setInterval(people::CLOCK_REFRESH_MS);
    connect(timer_, &QTimer::timeout, this, [this]() { tick(); });
    timer_->start();
}

SpecialView::~SpecialView() = default;

// Restarts polling that hideEvent stopped. It also ticks at once, so a page shown again catches up
// without waiting a full interval.
void SpecialView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!timer_->isActive()) {
        timer_->start();
    }
    tick();
}

void SpecialView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    timer_->stop();
}

// Returns -1 when the list does not exist yet or no row is selected.
int SpecialView::selected_row() const
{
    return list_ ? list_->currentRow() : -1;
}

// When no toast callback was given, messages are dropped.
void SpecialView::_say(const QString& message)
{
    if (toast_) {
        toast_(message);
    }
}

// Lays out the title, the intro card, and a row holding the rules card (stretch 1) beside the
// editor card (stretch 2). The editor goes into editor_host_layout_. It ends with _redraw(0),
// which fills the list and selects the first rule.
void SpecialView::_build()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(22);
    root->addWidget(new SectionTitle(tr("Special"), this));

    auto* intro = new Card(this);
    auto* intro_column = new QVBoxLayout(intro);
    intro_column->setContentsMargins(28, 20, 28, 20);
    intro_column->setSpacing(8);
    auto* intro_text = label(tr("Special rules route emails based on keywords or phrases.\n\n"
                                "By default, Sticky ownership is checked before Special. If “Special rules override "
                                "Sticky” is enabled in Options, Special can take priority.\n\n"
                                "Rules are checked from top to bottom. The first match is used."),
                             "introText", intro);
    intro_text->setWordWrap(true);
    intro_column->addWidget(intro_text);
    root->addWidget(intro);

    auto* row = new QHBoxLayout();
    row->setSpacing(18);
    auto* left = new Card(this);
    auto* left_column = new QVBoxLayout(left);
    left_column->setContentsMargins(22, 18, 22, 18);
    left_column->setSpacing(14);
    auto* header = new QHBoxLayout();
    header->addWidget(label(tr("Rules"), "rulesHeader", left));
    header->addStretch(1);
    add_btn_ = button(tr("Add rule"), "addRuleButton", left);
    connect(add_btn_, &QPushButton::clicked, this, &SpecialView::_add_rule);
    header->addWidget(add_btn_);
    left_column->addLayout(header);
    auto* hint = new SubtleLabel(tr("Rules are checked from top to bottom. Click a rule to edit it."), left);
    hint->setWordWrap(true);
    left_column->addWidget(hint);
    list_ = new QListWidget(left);
    list_->setObjectName(QStringLiteral("ruleList"));
    list_->setAccessibleName(tr("Rules"));
    list_->setMinimumHeight(280);
    list_->setTextElideMode(Qt::ElideRight);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // currentRowChanged also fires during clear() and setCurrentRow. The flag stops those
    // programmatic changes from rendering here, because select_row renders once by itself.
    connect(list_, &QListWidget::currentRowChanged, this, [this](int r) {
        if (!suppress_selection_) {
            _render_details(r);
        }
    });
    left_column->addWidget(list_, 1);
    auto* moves = new QHBoxLayout();
    up_btn_ = button(tr("Move up"), "moveUpButton", left);
    down_btn_ = button(tr("Move down"), "moveDownButton", left);
    connect(up_btn_, &QPushButton::clicked, this, [this]() { _move(-1); });
    connect(down_btn_, &QPushButton::clicked, this, [this]() { _move(+1); });
    moves->addWidget(up_btn_);
    moves->addWidget(down_btn_);
    moves->addStretch(1);
    left_column->addLayout(moves);
    row->addWidget(left, 1);

    auto* right = new Card(this);
    editor_host_layout_ = new QVBoxLayout(right);
    editor_host_layout_->setContentsMargins(28, 22, 28, 22);
    editor_host_ = right;
    row->addWidget(right, 2);
    root->addLayout(row, 1);

    _redraw(0);
}

// Rebuilds the items from cfg_. Each summary gets the row index i, not the rule's index in
// cfg["rules"]. Selection signals are muted while the list is cleared and refilled.
void SpecialView::_refresh_rule_list()
{
    suppress_selection_ = true;
    list_->clear();
    const auto positions = special::_special_positions(cfg_);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const core::Json& rule = cfg_["rules"][positions[i]];
        auto* item = new QListWidgetItem(special::_summary_for_rule(rule, static_cast<int>(i)), list_);
        item->setToolTip(item->text());
    }
    suppress_selection_ = false;
}

// Changes the row without triggering the list handler, then renders the editor once. It renders
// even when the row is unchanged, in which case setCurrentRow emits nothing.
void SpecialView::select_row(int row)
{
    suppress_selection_ = true;
    list_->setCurrentRow(row);
    suppress_selection_ = false;
    _render_details(row);
}

// Records the focused widget by object name and "pid" property, and the scroll offset, because the
// rebuild replaces the editor's widgets.
void SpecialView::_redraw(int row)
{
    QString focus_name;
    QVariant focus_pid;
    if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
        focus_name = focused->objectName();
        focus_pid = focused->property("pid");
    }
    QScrollArea* area = scroll_area_around(this);
    const int scroll = area ? area->verticalScrollBar()->value() : 0;

    _refresh_rule_list();
    const int count = list_->count();
    // The row is clamped: asking for row 5 with 3 rules selects row 2, and an empty list selects
    // -1. shown_signature_ records what is now on screen, so tick can compare against it.
    select_row(count == 0 ? -1 : std::clamp(row, 0, count - 1));
    ++rebuild_count_;
    shown_signature_ = _display_signature();

    if (!focus_name.isEmpty()) {
        // Focus goes back to the first visible, enabled widget with the same object name and pid.
        // Nothing gets focus when no such widget exists.
        for (QWidget* w : findChildren<QWidget*>(focus_name)) {
            if (w->property("pid") == focus_pid && w->isVisible() && w->isEnabled()) {
                w->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    if (area) {
        area->verticalScrollBar()->setValue(scroll);
    }
}

// Joins the JSON dump of each special rule with, for each person, the id, dot, label name and
// availability at clock_'s time. Because availability depends on the time, the signature can
// change while the file stays the same. That is why tick compares signatures and not only file
// text. Non-object rules and rules of other types are left out.
QString SpecialView::_display_signature() const
{
    std::string sig;
    const core::Json* rules = core::find_key(cfg_, "rules");
    if (rules && rules->is_array()) {
        for (const auto& rule : *rules) {
            if (rule.is_object() && rule.contains("type") && rule["type"] == "special") {
                sig += rule.dump();
                sig += '\n';
            }
        }
    }
    const people::Availability availability(*clock_);
    for (const auto& [pid, person] : people_of(cfg_).items()) {
        sig += pid + "|" + people::_dot_of(person) + "|" + people::_label_name(pid, person) + "|" +
               availability.effective(person) + "\n";
    }
    return QString::fromStdString(sig);
}

// Returns true only when the file text differs from last_text_ and parses. When parsing throws,
// cfg_ and last_text_ stay as they were, so the same text is tried again on the next call.
bool SpecialView::_reload()
{
    const auto path = core::config_path();
    const std::string text = read_file_text(path);
    if (text.empty() || text == last_text_) {
        return false;
    }
    try {
        cfg_ = core::load_config(path);
        last_text_ = text;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// refreshing_ keeps a tick from starting inside another tick. A line edit in the page with focus
// means the user may be typing, so nothing reloads or redraws.
bool SpecialView::tick()
{
    if (refreshing_) {
        return false;
    }
    // Never under the user's typing.
    if (QWidget* focused = QApplication::focusWidget();
        focused && isAncestorOf(focused) && qobject_cast<QLineEdit*>(focused)) {
        return false;
    }
    refreshing_ = true;
    // The result is ignored: even with an unchanged file, the signature can differ because of the
    // clock.
    _reload();
    bool redrawn = false;
    if (_display_signature() != shown_signature_) {
        _redraw(selected_row());
        redrawn = true;
    }
    refreshing_ = false;
    return redrawn;
}

// Returns false when no apply callback exists or the callback declines. On success, cfg_ is
// reloaded from the file.
bool SpecialView::_apply(const ConfigChange& change)
{
    if (!apply_change_ || !apply_change_(change)) {
        return false;
    }
    _reload();
    return true;
}

// Whether the rule ends up on comes from the patch's "enabled" when present, otherwise from the
// stored flag, which defaults to true. The patch is refused only when the rule would be off and
// the patch newly makes someone Special only. Returning true means the caller must not save. A
// missing rule is never refused.
bool SpecialView::_refused_while_off(int idx, const core::Json& patch)
{
    _reload();
    const core::Json* rule = special::_special_rule(cfg_, idx);
    if (!rule) {
        return false;
    }
    const core::Json* enabled = core::find_key(patch, "enabled");
    if (enabled ? core::truthy(*enabled) : core::read_flag(*rule, "enabled", true)) {
        return false;
    }
    const auto added = special::_newly_special_only(cfg_, *rule, patch);
    if (added.empty()) {
        return false;
    }
    // Special only makes a person Available: out of general round robin, reached only by
    // special rules. A rule that is off would leave them nothing.
    PromptSpec spec;
    spec.icon = QMessageBox::Warning;
    spec.title = tr("Switch the rule on first");
    spec.text = tr("This rule is switched off, so it routes no email. With Special only on, %1 would be left out "
                   "of general round robin and receive no email.")
                    .arg(joined_names(names_of(cfg_, added)));
    spec.informative_text = tr("Switch the rule on first, then turn on Special only.");
    spec.buttons = {PromptButton::of(QMessageBox::Ok)};
    spec.default_button = 0;
    spec.escape_button = 0;
    prompts_->ask(this, spec);
    return true;
}

// Returns true with no prompt when nobody would be stranded. Otherwise it returns true only for
// button 0, "Switch off". Keep on is both the default and the escape button.
bool SpecialView::_confirm_switch_off(int idx)
{
    _reload();
    const auto stranded = special::_stranded_without_rule(cfg_, idx);
    if (stranded.empty()) {
        return true;
    }
    PromptSpec spec;
    spec.icon = QMessageBox::Warning;
    spec.title = tr("Switch rule off");
    spec.text = no_email_warning(names_of(cfg_, stranded), tr("While the rule is off"));
    spec.informative_text = tr("To keep them receiving email, set them to Active on the People page.");
    spec.buttons = {PromptButton::custom(tr("Switch off"), QMessageBox::AcceptRole),
                    PromptButton::custom(tr("Keep on"), QMessageBox::RejectRole)};
    spec.default_button = 1;
    spec.escape_button = 1;
    return prompts_->ask(this, spec) == 0;
}

// A refusal still redraws, so the changed control shows the stored value again. keep_index is the
// row the caller wants selected after a successful save.
bool SpecialView::_apply_and_refresh(int idx, const core::Json& patch, int keep_index)
{
    if (_refused_while_off(idx, patch)) {
        _redraw(selected_row()); // the control the user changed shows the stored value again
        return false;
    }
    const bool saved = _apply([idx, patch](core::Json& cfg) { special::_patch_special_index(cfg, idx, patch); });
    // Also after a refusal: the control the user changed shows the stored value again.
    _redraw(saved ? keep_index : selected_row());
    return saved;
}

bool SpecialView::_shown_is_behind()
{
    _reload();
    return _display_signature() != shown_signature_;
}

// Saves without rebuilding the editor, so the field the user is typing in survives. behind is
// measured before saving. When the screen was already behind the file, shown_signature_ is left
// stale so that a later tick redraws the other changes.
bool SpecialView::_apply_without_rebuild(int idx, const core::Json& patch)
{
    const bool behind = _shown_is_behind();
    const bool saved = _apply([idx, patch](core::Json& cfg) { special::_patch_special_index(cfg, idx, patch); });
    // Read after _apply, which has reloaded cfg_ when the save succeeded.
    const core::Json* rule = special::_special_rule(cfg_, idx);
    if (saved) {
        if (rule && idx < list_->count()) {
            list_->item(idx)->setText(special::_summary_for_rule(*rule, idx));
            list_->item(idx)->setToolTip(list_->item(idx)->text());
        }
        if (!behind) {
            shown_signature_ = _display_signature(); // else the next refresh draws what changed elsewhere
        }
    } else if (keywords_ && rule) {
        QStringList stored;
        for (const auto& k : core::read_string_list(*rule, "keywords")) {
            stored.append(QString::fromStdString(k));
        }
        keywords_->set_items(stored);
    }
    return saved;
}

// The new rule goes just before the first "sticky_thread" rule, or at the end when there is none.
// The rules array is created when it is missing or is not an array. When the special count grew,
// the last row is selected; otherwise row 0 is selected.
void SpecialView::_add_rule()
{
    _reload();
    const std::size_t before = special::_special_positions(cfg_).size();
    const core::Json rule = special::_new_special_rule(cfg_);
    const bool saved = _apply([rule](core::Json& cfg) {
        if (!cfg.contains("rules") || !cfg["rules"].is_array()) {
            cfg["rules"] = core::Json::array();
        }
        core::Json& rules = cfg["rules"];
        auto at = rules.end();
        for (auto it = rules.begin(); it != rules.end(); ++it) {
            if (it->is_object() && it->contains("type") && (*it)["type"] == "sticky_thread") {
                at = it;
                break;
            }
        }
        rules.insert(at, rule);
    });
    if (!saved) {
        return;
    }
    const std::size_t after = special::_special_positions(cfg_).size();
    _redraw(after > before ? static_cast<int>(after) - 1 : 0);
    _say(after > before ? tr("Special rule added.") : tr("Rule add attempted, but list did not change."));
}

// The copy goes right after the original in cfg["rules"], so it becomes list row idx+1. An idx
// outside the positions appends the copy instead.
void SpecialView::_duplicate_rule(int idx)
{
    _reload();
    const core::Json* rule = special::_special_rule(cfg_, idx);
    if (!rule) {
        return;
    }
    const core::Json copy = special::_duplicate_rule_of(*rule, people_of(cfg_));
    const bool saved = _apply([idx, copy](core::Json& cfg) {
        const auto positions = special::_special_positions(cfg);
        if (!cfg.contains("rules") || !cfg["rules"].is_array()) {
            cfg["rules"] = core::Json::array();
        }
        core::Json& rules = cfg["rules"];
        if (idx >= 0 && static_cast<std::size_t>(idx) < positions.size()) {
            rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(positions[static_cast<std::size_t>(idx)] + 1),
                         copy);
        } else {
            rules.push_back(copy);
        }
    });
    if (!saved) {
        return;
    }
    _redraw(idx + 1);
    _say(tr("Special rule duplicated."));
}

// The stranding warning is added only when the rule is enabled. Yes is button 0 and No is both
// default and escape, so only Yes deletes. The lambda rechecks idx against the config being
// changed and deletes nothing when it is out of range.
void SpecialView::_delete_rule(int idx)
{
    _reload();
    const core::Json* rule = special::_special_rule(cfg_, idx);
    if (!rule) {
        return;
    }
    const QString name = QString::fromStdString(core::read_text(*rule, "name"));
    PromptSpec spec;
    spec.icon = QMessageBox::Question;
    spec.title = tr("Delete rule");
    spec.text = tr("Are you sure you want to delete %1?")
                    .arg(QStringLiteral("\"%1\"").arg(name.isEmpty() ? tr("this rule") : name));
    if (core::read_flag(*rule, "enabled", true)) {
        if (const auto stranded = special::_stranded_without_rule(cfg_, idx); !stranded.empty()) {
            spec.informative_text = no_email_warning(names_of(cfg_, stranded), tr("Once it is deleted"));
        }
    }
    spec.buttons = {PromptButton::of(QMessageBox::Yes), PromptButton::of(QMessageBox::No)};
    spec.default_button = 1;
    spec.escape_button = 1;
    if (prompts_->ask(this, spec) != 0) {
        return;
    }
    const bool saved = _apply([idx](core::Json& cfg) {
        const auto positions = special::_special_positions(cfg);
        if (idx < 0 || static_cast<std::size_t>(idx) >= positions.size()) {
            return;
        }
        core::Json& rules = cfg["rules"];
        rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(positions[static_cast<std::size_t>(idx)]));
    });
    if (!saved) {
        return;
    }
    _redraw(0);
    _say(tr("Special rule deleted."));
}

// Swaps two special rules' slots in cfg["rules"] and leaves rules of other types in place. For
// example, with positions [1, 4], current row 0 and direction +1, rules[1] and rules[4] trade
// places and row 1 is selected. The lambda checks the bounds again against the config it changes.
void SpecialView::_move(int direction)
{
    _reload();
    const auto positions = special::_special_positions(cfg_);
    const int current = selected_row();
    const int target = current + direction;
    if (positions.empty() || current < 0 || target < 0 || target >= static_cast<int>(positions.size()) ||
        current >= static_cast<int>(positions.size())) {
        return;
    }
    const bool saved = _apply([current, target](core::Json& cfg) {
        const auto at = special::_special_positions(cfg);
        if (current >= static_cast<int>(at.size()) || target >= static_cast<int>(at.size())) {
            return;
        }
        std::swap(cfg["rules"][at[static_cast<std::size_t>(current)]], cfg["rules"][at[static_cast<std::size_t>(target)]]);
    });
    if (!saved) {
        return;
    }
    _redraw(target);
    _say(tr("Special rule moved."));
}

} // namespace gui
