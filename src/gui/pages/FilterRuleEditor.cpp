// The Filter page's editor of the selected rule: enabled, name, trigger phrases, prefix (see
// FilterPrefixPicker.cpp), forwarding addresses, Duplicate and Delete.

#include "gui/pages/FilterView.h"

#include "core/Config.h"
#include "gui/pages/FilterViewParts.h"
#include "gui/widgets/ChipEditor.h"
#include "gui/widgets/ComboBox.h"
#include "gui/widgets/ElidedChip.h"
#include "gui/widgets/ElidedLabel.h"
#include "gui/widgets/LayoutTools.h"
#include "gui/widgets/SlidingToggleSwitch.h"
#include "gui/widgets/SubtleLabel.h"
#include "gui/whatif/WhatIfRunner.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace gui {

using namespace filter_page;

namespace {

// Text width passed to every ElidedChip this page builds.
constexpr int CHIP_TEXT_WIDTH = 240;

// The chip editor of this page: long entries are cut in their chips, every chip's remove
// button is reached with Tab, and a removal from the keyboard leaves the focus in the
// entry field.
class FilterChipEditor final : public ChipEditor
{
public:
    // make_chip is handed to the base as the chip factory, so each chip of both editors is an
    // ElidedChip.
    FilterChipEditor(const QStringList& items, ChangeHandler on_change, const QString& placeholder,
                     Validator validator, QWidget* parent)
        : ChipEditor(items, std::move(on_change), placeholder, std::move(validator), &make_chip, parent)
    {
    }

private:
    static Chip* make_chip(const QString& text, std::function<void()> on_remove, QWidget* owner)
    {
        return new ElidedChip(text, std::move(on_remove), CHIP_TEXT_WIDTH, owner, false);
    }
};

} // namespace

QWidget* FilterView::_field_label(const QString& text)
{
    auto* label = new QLabel(text);
    label->setStyleSheet(FIELD_LABEL_STYLE);
    return label;
}

// A one-unit-high borderless frame styled as a rule line between sections.
QFrame* FilterView::_divider()
{
    auto* line = new QFrame();
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: #E3E0E8; border: none;"));
    return line;
}

// Rebuilds the whole card for current_row(): deletes the old controls, clears every pointer,
// builds either the empty state or the full editor, fills values through _fill_details, chains the
// tab order and returns focus. It runs on a row change, after a save that can't fill in place, and
// queued after chip edits.
void FilterView::_render_details()
{
    // Keep the keyboard where it was: the control of the same name gets the focus back.
    QWidget* details_card = details_card_;
    QString focus_name;
    // Focus is restored below by objectName, which works because each rebuilt control gets the
    // same object name as the one it replaces.
    if (QWidget* focused = QApplication::focusWidget(); focused && details_card->isAncestorOf(focused)) {
        focus_name = focused->objectName();
        // Leave no handler of the old controls to run while they go away.
        for (QObject* child : details_card->findChildren<QObject*>()) {
            // A focused line edit emits editingFinished when it loses focus; without blocking,
            // parking the focus below would run on_name_edited or on_custom_prefix_edited in the
            // middle of the rebuild.
            child->blockSignals(true);
        }
        // The focus is parked on the list before clear_layout deletes the control that holds it.
        list_->setFocus(Qt::OtherFocusReason);
    }

    // Painting stays off until the card is complete; both exits below turn it back on.
    details_card->setUpdatesEnabled(false);
    // Chips go at once: taken out of the window with their editor, a thousand of them would
    // each be restyled first. (Never called from a chip's own handler: chip changes redraw
    // from the event loop.)
    for (ChipEditor* editor : {phrases_, forward_}) {
        if (editor) {
            editor->drop_chips();
        }
    }
    clear_layout(details_);
    // Every pointer is reset because its widget is gone; handlers such as _fill_details,
    // _fill_prefix and on_name_edited test name_, prefix_ and status_ to tell whether an editor is
    // shown.
    heading_ = nullptr;
    position_ = status_ = nullptr;
    enabled_ = nullptr;
    name_ = custom_prefix_ = nullptr;
    phrases_ = forward_ = nullptr;
    prefix_ = nullptr;
    forward_problem_ = nullptr;
    duplicate_ = delete_ = nullptr;
    try_on_mail_ = nullptr;

    // _rule gives null for -1 or a row past the end, which selects the empty state and sets
    // details_row_ to -1, the value every handler checks first.
    const int row = current_row();
    const core::Json* rule = _rule(row);
    if (!rule) {
        details_row_ = -1;
        _render_empty_details();
        details_card->setUpdatesEnabled(true);
        _chain_tab_order();
        return;
    }
    details_row_ = row;

    heading_ = new ElidedLabel();
    heading_->setObjectName(QStringLiteral("filterHeading"));
    heading_->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700; color: #211827;"));
    details_->addWidget(heading_);

    position_ = new SubtleLabel({});
    position_->setObjectName(QStringLiteral("filterPosition"));
    position_->setWordWrap(true);
    details_->addWidget(position_);

    auto* status_row = new QHBoxLayout();
    status_ = new QLabel();
    status_->setObjectName(QStringLiteral("filterStatus"));
    status_row->addWidget(status_);
    status_row->addStretch();
    // toggled is an assigned callback, not a Qt signal, so the blockSignals step above doesn't
    // silence it; it fires once the user flips the switch.
    enabled_ = new SlidingToggleSwitch(core::rule_enabled(*rule), QColor(0x5B, 0x2E, 0xA6));
    enabled_->setObjectName(QStringLiteral("filterEnabled"));
    enabled_->setAccessibleName(tr("Rule enabled"));
    enabled_->toggled = [this](bool on) { on_enabled_toggled(on); };
    status_row->addWidget(enabled_);
    details_->addLayout(status_row);
    details_->addWidget(_divider());

    details_->addWidget(_field_label(tr("Rule name")));
    name_ = new QLineEdit();
    name_->setObjectName(QStringLiteral("filterName"));
    name_->setAccessibleName(tr("Rule name"));
    name_->setPlaceholderText(tr("e.g. Junk / Remittance / Accounts"));
    name_->setStyleSheet(FIELD_STYLE);
    name_->setMinimumHeight(38);
    connect(name_, &QLineEdit::editingFinished, this, [this]() { on_name_edited(); });
    details_->addWidget(name_);

    details_->addWidget(_field_label(tr("Trigger phrases")));
    details_->addWidget(new SubtleLabel(tr("Checked against subject and body.")));
    // Starts from _phrases_for_rule, so an older rule shows its "keywords" while "phrases" is
    // empty. No validator is given: any text is accepted, and cleaning happens in
    // on_phrases_changed.
    phrases_ = new FilterChipEditor(to_string_list(_phrases_for_rule(*rule)),
                                    [this](const QStringList& items) { on_phrases_changed(items); },
                                    tr("e.g. unsubscribe, remittance, bank transfer"), nullptr, details_card);
    phrases_->setObjectName(QStringLiteral("filterPhrases"));
    phrases_->input()->setObjectName(QStringLiteral("filterPhrasesInput"));
    phrases_->input()->setAccessibleName(tr("Trigger phrases"));
    phrases_->input()->setStyleSheet(FIELD_STYLE);
    phrases_->add_button()->setObjectName(QStringLiteral("filterPhrasesAdd"));
    phrases_->add_button()->setAccessibleDescription(tr("Trigger phrases"));
    details_->addWidget(phrases_);
    details_->addWidget(_divider());

    _build_prefix_row();
    details_->addWidget(_divider());

    details_->addWidget(_field_label(tr("Forward filtered email to")));
    auto* forward_hint = new SubtleLabel(tr("Optional. Add one or more addresses to receive filtered emails."));
    forward_hint->setWordWrap(true);
    details_->addWidget(forward_hint);
    // The validator sets and shows the problem label and returns true only when no problem was
    // found. Example: typing "bob" fails _is_valid_email, so the message shows and no chip is
    // added.
    forward_ = new FilterChipEditor(
        _forward_list_for_rule(*rule), [this](const QStringList& items) { on_forward_changed(items); },
        tr("e.g. accounts@example.com"),
        [this](const QString& text) {
            const QString why = _forward_address_problem(text, _shared_inbox());
            // The label is created further down, so this check covers a call made before it
            // exists.
            if (forward_problem_) {
                forward_problem_->setText(why);
                forward_problem_->setVisible(!why.isEmpty());
            }
            return why.isEmpty();
        },
        details_card);
    forward_->setObjectName(QStringLiteral("filterForward"));
    forward_->input()->setObjectName(QStringLiteral("filterForwardInput"));
    forward_->input()->setAccessibleName(tr("Forward filtered email to"));
    forward_->input()->setStyleSheet(FIELD_STYLE);
    forward_->add_button()->setObjectName(QStringLiteral("filterForwardAdd"));
    forward_->add_button()->setAccessibleDescription(tr("Forward filtered email to"));
    details_->addWidget(forward_);
    forward_problem_ = new QLabel();
    forward_problem_->setObjectName(QStringLiteral("filterForwardProblem"));
    forward_problem_->setTextFormat(Qt::PlainText);
    forward_problem_->setWordWrap(true);
    forward_problem_->setStyleSheet(QStringLiteral("font-size: 12px; color: #991B1B;"));
    forward_problem_->hide();
    // Any new keystroke in the entry hides the last message.
    connect(forward_->input(), &QLineEdit::textEdited, forward_problem_, &QWidget::hide);
    details_->addWidget(forward_problem_);
    details_->addWidget(_divider());

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    duplicate_ = new QPushButton(tr("Duplicate"));
    duplicate_->setObjectName(QStringLiteral("filterDuplicate"));
    delete_ = new QPushButton(tr("Delete"));
    delete_->setObjectName(QStringLiteral("filterDelete"));
    for (auto* button : {duplicate_, delete_}) {
        button->setAutoDefault(false);
        button->setStyleSheet(QStringLiteral("text-align: center;"));
        buttons->addWidget(button);
    }
    buttons->addStretch();
    // The button drives what_if_, whose draft comes from _pending_edit as set up in the
    // constructor.
    try_on_mail_ = new WhatIfButton(what_if_);
    try_on_mail_->setObjectName(QStringLiteral("filterTryOnMail"));
    try_on_mail_->setAutoDefault(false);
    buttons->addWidget(try_on_mail_);
    // Both handlers read details_row_ when clicked, not when built.
    connect(duplicate_, &QPushButton::clicked, this, [this]() { _duplicate_rule(details_row_); });
    connect(delete_, &QPushButton::clicked, this, [this]() { _delete_rule(details_row_); });
    details_->addLayout(buttons);
    details_->addStretch();

    // Chip lists got their items when constructed; _fill_details supplies the remaining values.
    _fill_details();
    details_card->setUpdatesEnabled(true);
    _chain_tab_order();

    // Only an enabled control takes the focus back: e.g. after a preset is picked the custom field
    // is disabled, so the focus stays on the list.
    if (!focus_name.isEmpty()) {
        if (auto* target = details_card->findChild<QWidget*>(focus_name); target && target->isEnabled()) {
            target->setFocus(Qt::OtherFocusReason);
        }
    }
}

// Writes stored values into the existing controls without rebuilding them; each setter is skipped
// when the value already matches, so the cursor and selection survive. Chip lists are not
// refreshed here.
void FilterView::_fill_details()
{
    const core::Json* rule = _rule(details_row_);
    if (!rule || !name_) {
        return;
    }
    heading_->setText(rule_name(*rule));
    // Example: details_row_ 2 of five filter rules gives "Rule 3 of 5".
    position_->setText(tr("Rule %1 of %2. Checked in this order from top to bottom.")
                           .arg(details_row_ + 1)
                           .arg(_rule_count()));
    _fill_status(*rule);

    const bool on = core::rule_enabled(*rule);
    if (enabled_->isChecked() != on) {
        enabled_->setChecked(on);
    }
    const QString name = to_q(core::read_text(*rule, "name"));
    if (name_->text() != name) {
        name_->setText(name);
    }
    _fill_prefix();
}

void FilterView::_fill_status(const core::Json& rule)
{
    // The colour is chosen by comparing with the same tr() strings _status_for_rule returns;
    // anything else, such as "Needs trigger phrases", gets the warning colour.
    const QString status = _status_for_rule(rule);
    const char* colour = status == tr("Enabled") ? style::STATUS_GREEN
                         : status == tr("Disabled") ? style::TEXT_SECONDARY
                                                    : style::WARN_TEXT;
    status_->setText(status);
    status_->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: 600; color: %1;").arg(colour));
}

// Tab runs through the list card's controls, then either the empty state's add button or the
// editor in visual order, with the prefix row placed before the forward editor and each editor's
// chip remove buttons after its add button; setTabOrder links consecutive pairs.
void FilterView::_chain_tab_order()
{
    QList<QWidget*> order = {add_button_, list_, move_up_, move_down_};
    if (details_row_ < 0) {
        if (auto* add = details_card_->findChild<QPushButton*>(QStringLiteral("filterEmptyAdd"))) {
            order.append(add);
        }
    } else {
        order.append({enabled_, name_});
        for (ChipEditor* editor : {phrases_, forward_}) {
            if (editor == forward_) {
                order.append({prefix_, custom_prefix_});
            }
            // Both editors exist whenever details_row_ is 0 or more, since _render_details builds
            // them together.
            order.append({editor->input(), editor->add_button()});
            // Chips of a long list still to come chain themselves in after the last one.
            for (Chip* chip : editor->built_chips()) {
                order.append(chip->remove_button());
            }
        }
        order.append({duplicate_, delete_, try_on_mail_});
    }
    for (int i = 1; i < order.size(); ++i) {
        QWidget::setTabOrder(order[i - 1], order[i]);
    }
}

void FilterView::on_enabled_toggled(bool on)
{
    if (details_row_ < 0) {
        return;
    }
    // The switch saves at once; _apply_and_refresh then redisplays the stored state.
    _apply_and_refresh(details_row_, core::Json{{"enabled", on}});
}

void FilterView::on_name_edited()
{
    const core::Json* rule = _rule(details_row_);
    if (!rule || !name_) {
        return;
    }
    const QString name = name_->text().trimmed();
    if (to_q(core::read_text(*rule, "name")) == name && core::find_key(*rule, "name")) {
        return; // nothing changed: leaving the field writes nothing
    }
    // The trimmed name is saved, and _apply_and_refresh puts the stored text back into the field.
    _apply_and_refresh(details_row_, core::Json{{"name", to_std(name)}});
}

void FilterView::on_phrases_changed(const QStringList& items)
{
    if (details_row_ < 0) {
        return;
    }
    // Cleaning collapses inner whitespace and drops blanks and case-insensitive repeats: ["Bank
    // transfer", "bank transfer", " "] becomes ["Bank transfer"]. The null "keywords" value below
    // makes _patch_filter_index erase that key.
    const core::Json cleaned = _clean_phrases(to_json_list(items));
    // The editor shows an older rule's `keywords` when its `phrases` are empty; from the first
    // edit on, the list lives in `phrases` alone, so emptying the editor leaves nothing for
    // routing to fall back on.
    const bool saved =
        _apply_without_rebuild(details_row_, core::Json{{"phrases", cleaned}, {"keywords", core::Json()}});
    // _apply_without_rebuild leaves the details untouched, so the status line is refreshed here by
    // hand.
    if (const core::Json* rule = _rule(details_row_); saved && rule && status_) {
        _fill_status(*rule); // "Needs trigger phrases" once the last one is gone
    }
    // Redraws when the save failed, since the editor would otherwise show an unsaved list, or when
    // cleaning changed it, e.g. a repeat in another case was dropped; otherwise only the tab order
    // is redone.
    _after_chip_change(!saved || to_string_list(cleaned) != items);
}

void FilterView::on_forward_changed(const QStringList& items)
{
    if (details_row_ < 0) {
        return;
    }
    // Addresses are trimmed, and blanks and case-insensitive repeats dropped, before saving.
    const core::Json cleaned = _clean_emails(to_json_list(items));
    const bool saved = _apply_without_rebuild(details_row_, core::Json{{"forward_to", cleaned}});
    _after_chip_change(!saved || to_string_list(cleaned) != items);
}

// Queued so it runs after the chip editor's own handler has returned; redrawing inside that
// handler would delete the chip still running it. QPointer covers the view being destroyed
// meanwhile, and a changed details_row_ means another rule is shown and must not be redrawn.
void FilterView::_after_chip_change(bool redraw)
{
    // The chip editor draws its chips after it has reported the change; look at them then.
    QPointer<FilterView> self = this;
    const int row = details_row_;
    QMetaObject::invokeMethod(
        this,
        [self, row, redraw]() {
            if (!self || self->details_row_ != row) {
                return;
            }
            if (redraw) {
                self->_render_details(); // show what is stored
            } else {
                self->_chain_tab_order();
            }
        },
        Qt::QueuedConnection);
}

} // namespace gui
