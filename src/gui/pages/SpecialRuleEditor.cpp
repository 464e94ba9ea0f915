// The Special page's editor of the selected rule: name, keywords, enabled, the single person or
// the round-robin group with its special-only members, Duplicate and Delete.

#include "gui/pages/SpecialView.h"

#include "core/Config.h"
#include "core/Text.h"
#include "gui/pages/PeopleLogic.h"
#include "gui/pages/SegmentedModeSwitch.h"
#include "gui/pages/SpecialLogic.h"
#include "gui/pages/SpecialMemberRow.h"
#include "gui/pages/SpecialViewParts.h"
#include "gui/widgets/ComboBox.h"
#include "gui/widgets/ElidedLabel.h"
#include "gui/widgets/KeywordEditor.h"
#include "gui/widgets/SlidingToggleSwitch.h"
#include "gui/widgets/SubtleLabel.h"
#include "gui/whatif/WhatIfRunner.h"

#include "gui/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace gui {

using namespace special_page;

namespace {

// "active" and "available" get their own text; any other state, including an empty one, reads as
// "Off now".
QString status_text(const std::string& state)
{
    if (state == "active") {
        return QStringLiteral("Active now");
    }
    if (state == "available") {
        return QStringLiteral("Available now");
    }
    return QStringLiteral("Off now");
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFixedHeight(1);
    return line;
}

QFrame* info_card(const QString& text, QWidget* parent)
{
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("infoCard"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 12, 14, 12);
    auto* l = label(text, "infoText", card);
    l->setWordWrap(true);
    column->addWidget(l);
    return card;
}

// The items are converted in the editor's order, with no trimming or de-duplication here.
core::Json json_list(const QStringList& items)
{
    core::Json out = core::Json::array();
    for (const QString& s : items) {
        out.push_back(s.toStdString());
    }
    return out;
}

} // namespace

// Rebuilds the editor for special index idx. Every widget pointer is nulled first, so a handler of
// the old editor that still fires finds null or a different widget and does nothing.
void SpecialView::_render_details(int idx)
{
    if (editor_) {
        // The old editor is detached and hidden now but deleted later, because this can run from
        // one of its own signals, such as a mode or switch callback that leads to a redraw.
        editor_host_layout_->removeWidget(editor_);
        editor_->hide();
        editor_->deleteLater();
    }
    heading_ = nullptr;
    name_field_ = nullptr;
    keywords_ = nullptr;
    enabled_switch_ = nullptr;
    mode_switch_ = nullptr;
    person_combo_ = nullptr;
    special_only_switch_ = nullptr;
    member_rows_.clear();
    duplicate_btn_ = nullptr;
    delete_btn_ = nullptr;
    try_on_mail_ = nullptr;

    editor_ = new QWidget(editor_host_);
    editor_->setObjectName(QStringLiteral("ruleEditor"));
    auto* column = new QVBoxLayout(editor_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    editor_host_layout_->addWidget(editor_);

    // Null for an index outside the special rules, such as -1 when nothing is selected; the empty
    // state then offers Add rule.
    const core::Json* found = special::_special_rule(cfg_, idx);
    if (!found) {
        column->addWidget(label(tr("No rule selected"), "emptyHeading", editor_));
        auto* line = new SubtleLabel(tr("Add a Special rule to start building keyword-based allocation."), editor_);
        line->setWordWrap(true);
        column->addWidget(line);
        auto* add = button(tr("Add rule"), "emptyAddRuleButton", editor_);
        add->setMaximumWidth(140);
        connect(add, &QPushButton::clicked, this, &SpecialView::_add_rule);
        column->addWidget(add);
        column->addStretch(1);
        editor_->show();
        return;
    }
    // Copied so the rest of the build reads one fixed rule even if cfg_ is reloaded or patched
    // meanwhile.
    const core::Json rule = *found;
    const int count = static_cast<int>(special::_special_positions(cfg_).size());

    // One line whatever the name: a rename saved as the field loses the focus to a click below
    // must not move the editor while the mouse button is still down, or the click is lost.
    heading_ = new ElidedLabel(special::_rule_title(rule), editor_);
    heading_->setObjectName(QStringLiteral("ruleHeading"));
    column->addWidget(heading_);
    column->addWidget(
        new SubtleLabel(tr("Rule %1 of %2. Checked in this order from top to bottom.").arg(idx + 1).arg(count), editor_));

    // A rule without an enabled key counts as on, the same default the list summary uses.
    const bool enabled = core::read_flag(rule, "enabled", true);
    auto* enabled_row = new QHBoxLayout();
    enabled_row->setSpacing(10);
    auto* enabled_label = label(enabled ? tr("Enabled") : tr("Disabled"), "enabledLabel", editor_);
    enabled_row->addWidget(enabled_label);
    enabled_switch_ = new SlidingToggleSwitch(enabled, QColor(0x5B, 0x2E, 0xA6), editor_);
    enabled_switch_->setObjectName(QStringLiteral("enabledSwitch"));
    enabled_switch_->setAccessibleName(tr("Enabled"));
    enabled_switch_->toggled = [this, idx](bool on) {
        // Only switching off asks for confirmation. If it is refused, the redraw puts the switch
        // back on without saving; switching on is saved at once.
        if (!on && !_confirm_switch_off(idx)) {
            _redraw(selected_row());
            return;
        }
        _apply_and_refresh(idx, core::Json{{"enabled", on}}, idx);
    };
    enabled_row->addWidget(enabled_switch_);
    enabled_row->addStretch(1);
    column->addLayout(enabled_row);
    column->addWidget(divider(editor_));

    auto* name_label = label(tr("Rule name"), "fieldLabel", editor_);
    column->addWidget(name_label);
    name_field_ = new QLineEdit(QString::fromStdString(core::read_text(rule, "name")), editor_);
    name_field_->setObjectName(QStringLiteral("ruleNameField"));
    name_field_->setStyleSheet(QString::fromLatin1(style::EDITOR_FIELD_STYLE));
    name_field_->setMinimumHeight(38);
    name_field_->setPlaceholderText(tr("e.g. Large Format"));
    name_field_->setAccessibleName(tr("Rule name"));
    name_label->setBuddy(name_field_);
    // QPointer turns null if this field is destroyed. Together with the comparison against
    // name_field_, this ignores editingFinished from a field that is gone or was replaced.
    QPointer<QLineEdit> field(name_field_);
    connect(name_field_, &QLineEdit::editingFinished, this, [this, idx, field]() {
        if (!field || field != name_field_) {
            return; // a field of an editor already replaced
        }
        // editingFinished also fires on plain focus loss, so an unchanged trimmed name, or a rule
        // that no longer exists, saves nothing.
        const QString text = field->text().trimmed();
        // Read before the save changes the config, because it decides below whether
        // shown_signature_ may move forward.
        const bool behind = _shown_is_behind();
        const core::Json* current = special::_special_rule(cfg_, idx);
        if (!current || QString::fromStdString(core::read_text(*current, "name")) == text) {
            return;
        }
        // The rename goes through _patch_special_index, so a rule with an unreadable or absent
        // route_mode may also get one written.
        const bool saved = _apply([idx, text](core::Json& cfg) {
            special::_patch_special_index(cfg, idx, core::Json{{"name", text.toStdString()}});
        });
        // Looked up again after the save rather than reusing current, since saving can change
        // cfg_.
        const core::Json* now = special::_special_rule(cfg_, idx);
        if (!now) {
            return;
        }
        // On success, the heading and the list row are updated in place rather than redrawing the
        // editor. On failure, the field is reset to the stored name.
        if (saved) {
            if (heading_) {
                heading_->setText(special::_rule_title(*now));
            }
            // Guards against a list with fewer rows than there are special rules.
            if (idx < list_->count()) {
                list_->item(idx)->setText(special::_summary_for_rule(*now, idx));
                list_->item(idx)->setToolTip(list_->item(idx)->text());
            }
            if (!behind) {
                shown_signature_ = _display_signature(); // else the next refresh draws what changed elsewhere
            }
        } else if (field) {
            field->setText(QString::fromStdString(core::read_text(*now, "name")));
        }
    });
    column->addWidget(name_field_);

    column->addWidget(label(tr("Trigger phrases"), "fieldLabel", editor_));
    column->addWidget(new SubtleLabel(tr("Add the words or phrases that should trigger this rule."), editor_));
    QStringList keywords;
    for (const auto& k : core::read_string_list(rule, "keywords")) {
        keywords.append(QString::fromStdString(k));
    }
    // Each change sends the whole keyword list, in order, as the new value of keywords for this
    // rule.
    keywords_ = new KeywordEditor(
        keywords, [this, idx](const QStringList& items) { _apply_without_rebuild(idx, {{"keywords", json_list(items)}}); },
        tr("e.g. invoice, refund, complaint, legal"), editor_);
    keywords_->setObjectName(QStringLiteral("keywordEditor"));
    keywords_->input()->setAccessibleName(tr("Trigger phrases"));
    column->addWidget(keywords_);
    column->addWidget(divider(editor_));

    column->addWidget(label(tr("Route mode"), "fieldLabel", editor_));
    // The shown mode, with its fallback for a missing or unknown route_mode, picks both the
    // segment and the block drawn below.
    const std::string mode = special::_route_mode_for_rule(rule);
    mode_switch_ = new SegmentedModeSwitch(mode, [this, idx](const std::string& m) { _on_mode_changed(idx, m); },
                                           editor_);
    column->addWidget(mode_switch_);
    if (mode == "single") {
        _render_single_block(column, idx, rule);
    } else {
        _render_round_robin_block(column, idx, rule);
    }
    column->addWidget(divider(editor_));

    auto* actions = new QHBoxLayout();
    duplicate_btn_ = button(tr("Duplicate"), "duplicateButton", editor_);
    delete_btn_ = button(tr("Delete"), "deleteButton", editor_);
    connect(duplicate_btn_, &QPushButton::clicked, this, [this, idx]() { _duplicate_rule(idx); });
    connect(delete_btn_, &QPushButton::clicked, this, [this, idx]() { _delete_rule(idx); });
    actions->addWidget(duplicate_btn_);
    actions->addWidget(delete_btn_);
    actions->addStretch(1);
    try_on_mail_ = new WhatIfButton(what_if_, editor_);
    try_on_mail_->setObjectName(QStringLiteral("specialTryOnMail"));
    try_on_mail_->setAutoDefault(false);
    actions->addWidget(try_on_mail_);
    column->addLayout(actions);
    column->addStretch(1);
    // Shown now, not at the next turn of the event loop, so focus can return to it at once.
    editor_->show();
}

void SpecialView::_render_single_block(QVBoxLayout* column, int idx, const core::Json& rule)
{
    auto* line = new SubtleLabel(tr("Choose who should receive emails that match this Special rule."), editor_);
    line->setWordWrap(true);
    column->addWidget(line);
    auto* person_label = label(tr("Person"), "fieldLabel", editor_);
    column->addWidget(person_label);

    const core::Json& people = people_of(cfg_);
    const people::Availability availability(*clock_);
    person_combo_ = new ComboBox(editor_);
    person_combo_->setObjectName(QStringLiteral("personCombo"));
    person_combo_->setAccessibleName(tr("Person"));
    person_combo_->setMinimumHeight(40);
    person_label->setBuddy(person_combo_);
    // The first entry carries an empty id, so picking it saves an empty target.
    person_combo_->addItem(tr("No one selected"), QString());
    const std::string target = core::trim(core::read_text(rule, "target"));
    int selected = 0;
    // Combo order follows the iteration order of people. The entry selected is the exact match of
    // the trimmed target; a target that is no longer a person shows "No one selected".
    for (const auto& [pid, person] : people.items()) {
        const QString text = QStringLiteral("%1 %2 — %3")
                                 .arg(QString::fromStdString(people::_dot_of(person)),
                                      QString::fromStdString(people::_label_name(pid, person)),
                                      status_text(availability.effective(person)));
        person_combo_->addItem(text, QString::fromStdString(pid));
        if (pid == target) {
            selected = person_combo_->count() - 1;
        }
    }
    person_combo_->setCurrentIndex(selected);
    column->addWidget(person_combo_);

    auto* only_row = new QHBoxLayout();
    only_row->setSpacing(10);
    auto* only_label = label(tr("Special only"), "specialOnlyLabel", editor_);
    only_label->setToolTip(
        tr("Exclude this person from general round robin while still allowing them to receive this Special traffic."));
    only_row->addWidget(only_label);
    const auto members = special::_id_list(rule, "special_only_members");
    // On only for a non-empty target that is listed as special-only.
    const bool only_on = !target.empty() && std::find(members.begin(), members.end(), target) != members.end();
    special_only_switch_ = new SlidingToggleSwitch(only_on, QColor(0x5B, 0x2E, 0xA6), editor_);
    special_only_switch_->setObjectName(QStringLiteral("specialOnlySwitch"));
    special_only_switch_->setAccessibleName(tr("Special only"));
    special_only_switch_->setToolTip(only_label->toolTip());
    only_row->addWidget(special_only_switch_);
    auto* note = label(tr("Special emails only. Not included in general round robin."), "specialOnlyNote", editor_);
    note->setWordWrap(true);
    only_row->addWidget(note, 1);
    column->addLayout(only_row);

    // Every single-mode change writes the target, empties the group and sets special-only to at
    // most the chosen id. Example: id "b" with the switch on gives {"target": "b", "target_group":
    // [], "special_only_members": ["b"]}. An empty id clears special-only even if the switch is
    // on.
    auto single_patch = [](const std::string& id, bool only) {
        return core::Json{{"target", id},
                          {"target_group", core::Json::array()},
                          {"special_only_members", only && !id.empty() ? core::Json::array({id}) : core::Json::array()}};
    };
    // activated fires only on a user's choice, so the setCurrentIndex above saves nothing.
    connect(person_combo_, &QComboBox::activated, this, [this, idx, single_patch](int index) {
        // Both pointers are null once the editor has been rebuilt, so a late signal from the old
        // combo does nothing.
        if (!person_combo_ || !special_only_switch_) {
            return;
        }
        const std::string id = person_combo_->itemData(index).toString().toStdString();
        _apply_and_refresh(idx, single_patch(id, special_only_switch_->isChecked()), idx);
    });
    special_only_switch_->toggled = [this, idx, single_patch](bool on) {
        const std::string id = person_combo_ ? person_combo_->currentData().toString().toStdString() : std::string();
        // The announcement is spoken only when the save succeeded.
        if (_apply_and_refresh(idx, single_patch(id, on), idx)) {
            _say(on ? tr("Special only on. Person will be Available when their schedule allows.")
                    : tr("Special only off. Availability was not changed."));
        }
    };

    // Shown only when the people object has no entries at all.
    if (people.empty()) {
        column->addWidget(info_card(tr("No active or available people are currently eligible for this rule."), editor_));
    }
}

void SpecialView::_render_round_robin_block(QVBoxLayout* column, int idx, const core::Json& rule)
{
    auto* line = new SubtleLabel(tr("Choose who should be included in this Special round robin."), editor_);
    line->setWordWrap(true);
    column->addWidget(line);
    const core::Json& people = people_of(cfg_);
    const people::Availability availability(*clock_);
    const auto group = special::_id_list(rule, "target_group");
    const auto only = special::_id_list(rule, "special_only_members");
    auto* rows = new QVBoxLayout();
    rows->setSpacing(8);
    // One row per entry in people, in iteration order, with its switches taken from target_group
    // and special_only_members. The rows are kept in member_rows_ so a change can read all of
    // them.
    for (const auto& [pid, person] : people.items()) {
        const bool included = std::find(group.begin(), group.end(), pid) != group.end();
        const bool special_only = std::find(only.begin(), only.end(), pid) != only.end();
        auto* member = new SpecialMemberRow(
            pid, QString::fromStdString(people::_label_name(pid, person)),
            QString::fromStdString(people::_dot_of(person)), status_text(availability.effective(person)), included,
            special_only, [this, idx](SpecialMemberRow*) { _on_member_row_changed(idx); }, editor_);
        rows->addWidget(member);
        member_rows_.append(member);
    }
    column->addLayout(rows);
    column->addWidget(info_card(tr("Special only means that person can receive this Special traffic, but will be "
                                   "excluded from general round robin. If no general round robin users remain, "
                                   "non-matching emails will stay in the inbox."),
                                editor_));
    if (people.empty()) {
        column->addWidget(info_card(tr("No active or available people are currently eligible for this rule."), editor_));
    }
}

void SpecialView::_on_mode_changed(int idx, const std::string& mode)
{
    // Reloaded first, so the mode patch is built from the rule as stored now rather than the one
    // this editor was drawn from. If that rule is gone, the page is only redrawn.
    _reload();
    const core::Json* rule = special::_special_rule(cfg_, idx);
    if (!rule) {
        _redraw(selected_row());
        return;
    }
    const core::Json& people = people_of(cfg_);
    // Example: a single rule with target "b" listed as special-only, switched to round robin,
    // gives group ["b"], only ["b"] and an empty target.
    const core::Json patch =
        mode == "single" ? special::_patch_to_single(*rule, people) : special::_patch_to_round_robin(*rule, people);
    _apply_and_refresh(idx, patch, idx);
}

void SpecialView::_on_member_row_changed(int idx)
{
    // Both lists are rebuilt from every row in row order, and special-only counts only for
    // included rows. Example: a included, b included and special-only, c excluded give group [a,
    // b], only [b]; the target is cleared.
    core::Json group = core::Json::array();
    core::Json only = core::Json::array();
    for (SpecialMemberRow* row : member_rows_) {
        const auto v = row->value();
        if (v.included) {
            group.push_back(v.person_id);
            if (v.special_only) {
                only.push_back(v.person_id);
            }
        }
    }
    _apply_and_refresh(idx, core::Json{{"target", ""}, {"target_group", group}, {"special_only_members", only}}, idx);
}

} // namespace gui
