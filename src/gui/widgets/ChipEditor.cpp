/*
 * Keeps the entries in items_ and their chips in flow_, in the same order, with built_ counting
 * how many leading entries already have a chip. The constructor and set_items go through
 * render_chips, which builds the first FIRST_CHIPS chips at once; build_pending then reschedules
 * itself on a zero-delay timer until every entry has its chip, CHIP_BATCH at a time.
 * add_from_input and remove_entry edit items_, fix built_ and the chips, and call on_change with a
 * copy of the list last. add_chip appends each chip and links its remove button into the tab order
 * after the previous one.
 */
#include "gui/widgets/ChipEditor.h"

#include "gui/widgets/Chip.h"
#include "gui/widgets/FlowLayout.h"

#include "gui/Style.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace gui {

ChipEditor::ChipEditor(const QStringList& items, ChangeHandler on_change, const QString& placeholder,
                       Validator validator, QWidget* parent)
    : ChipEditor(items, std::move(on_change), placeholder, std::move(validator),
                 [](const QString& text, std::function<void()> on_remove, QWidget* owner) {
                     // The same Chip constructor KeywordChip uses, with false where KeywordChip
                     // forwards its own_style.
                     return new Chip(text, std::move(on_remove), owner, false);
                 },
                 parent)
{
}

ChipEditor::ChipEditor(const QStringList& items, ChangeHandler on_change, const QString& placeholder,
                       Validator validator, ChipFactory make_chip, QWidget* parent)
    : QWidget(parent)
    , items_(items)
    , on_change_(std::move(on_change))
    , validator_(std::move(validator))
    , make_chip_(std::move(make_chip))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* add_row = new QHBoxLayout();
    add_row->setSpacing(8);
    input_ = new QLineEdit(this);
    input_->setObjectName(QStringLiteral("chipEditorInput"));
    input_->setPlaceholderText(placeholder);
    input_->setStyleSheet(gui::style::EDITOR_FIELD_STYLE);
    input_->setMinimumHeight(38);
    add_row->addWidget(input_, 1);
    add_button_ = new QPushButton(tr("Add"), this);
    add_button_->setObjectName(QStringLiteral("chipEditorAdd"));
    add_button_->setMinimumHeight(38);
    add_button_->setStyleSheet(QStringLiteral("text-align: center;"));
    add_button_->setAutoDefault(false);
    add_row->addWidget(add_button_);
    column->addLayout(add_row);

    chip_host_ = new QWidget(this);
    chip_host_->setObjectName(QStringLiteral("chipHost"));
    // The chips take their look from the window's style sheet (gui::style), not from a sheet
    // here, so that moving the editor with its chips to another parent stays cheap.
    flow_ = new FlowLayout(chip_host_, 0, 8, 8);
    column->addWidget(chip_host_);

    connect(input_, &QLineEdit::returnPressed, this, &ChipEditor::add_from_input);
    connect(add_button_, &QPushButton::clicked, this, &ChipEditor::add_from_input);

    render_chips();
}

QString ChipEditor::normalise_entry(const QString& text)
{
    return text.simplified();
}

QList<Chip*> ChipEditor::chips() const
{
    if (pending_chips() > 0) {
        // Building the waiting chips changes state, hence the const_cast; afterwards built_chips
        // covers every entry.
        const_cast<ChipEditor*>(this)->build_pending(-1);
    }
    return built_chips();
}

QList<Chip*> ChipEditor::built_chips() const
{
    QList<Chip*> result;
    for (int i = 0; i < flow_->count(); ++i) {
        // Layout items that are not chips are skipped.
        if (auto* chip = qobject_cast<Chip*>(flow_->itemAt(i)->widget())) {
            result.append(chip);
        }
    }
    return result;
}

void ChipEditor::add_from_input()
{
    // For example "  red   wine " becomes "red wine".
    const QString text = normalise_entry(input_->text());
    if (text.isEmpty()) {
        return;
    }
    if (validator_ && !validator_(text)) {
        input_->selectAll();
        return;
    }
    input_->clear();
    // The field is cleared before this check, so a duplicate in any letter case just empties the
    // field, while a text the validator rejects stays selected for correcting.
    if (items_.contains(text, Qt::CaseInsensitive)) {
        return;
    }
    items_.append(text);
    // A count of one means every earlier entry already has its chip, so this one can be appended
    // now without breaking list order.
    if (pending_chips() == 1) {
        Chip* chip = add_chip(text);
        ++built_;
        if (chip_host_->isVisible()) {
            chip->show();
        }
        flow_->invalidate();
        chip_host_->updateGeometry();
        updateGeometry();
    } // otherwise its chip comes with the batches still waiting
    // Last: the owner may redraw the page around this editor.
    if (on_change_) {
        on_change_(QStringList(items_));
    }
}

void ChipEditor::set_items(const QStringList& items)
{
    items_ = items;
    render_chips();
}

void ChipEditor::remove_entry(const QString& text)
{
    // Only copies among the first built_ entries had chips; removing their count keeps built_
    // pointing at the first waiting entry.
    built_ -= static_cast<int>(items_.mid(0, built_).count(text));
    items_.removeAll(text);
    // Only the chips of that spelling go; keyboard focus moves to the next chip, or the field.
    QWidget* focus_next = nullptr;
    bool had_focus = false;
    for (int i = 0; i < flow_->count();) {
        auto* chip = qobject_cast<Chip*>(flow_->itemAt(i)->widget());
        if (chip == nullptr || chip->text() != text) {
            if (had_focus && focus_next == nullptr && chip != nullptr) {
                focus_next = chip->remove_button();
            }
            ++i;
            continue;
        }
        had_focus = had_focus || chip->remove_button()->hasFocus();
        // Deletes only the layout item; i stays put because the next item shifts into this index.
        delete flow_->takeAt(i);
        chip->hide();
        chip->deleteLater();
    }
    flow_->invalidate();
    chip_host_->updateGeometry();
    updateGeometry();
    if (had_focus) {
        (focus_next ? focus_next : static_cast<QWidget*>(input_))->setFocus(Qt::TabFocusReason);
    }
    if (on_change_) {
        on_change_(QStringList(items_));
    }
}

Chip* ChipEditor::add_chip(const QString& entry)
{
    // The new button follows the last chip's remove button, or the Add button when there is none.
    QWidget* before = add_button_;
    if (flow_->count() > 0) {
        if (auto* last = qobject_cast<Chip*>(flow_->itemAt(flow_->count() - 1)->widget())) {
            before = last->remove_button();
        }
    }
    // The entry is captured by value, so the chip removes every entry of its spelling even after
    // the list has changed.
    Chip* chip = make_chip_(entry, [this, entry]() { remove_entry(entry); }, chip_host_);
    chip->set_removable_by_keyboard(true);
    QWidget::setTabOrder(before, chip->remove_button());
    flow_->addWidget(chip);
    return chip;
}

void ChipEditor::render_chips()
{
    // Old chips are hidden now and deleted only once control returns to the event loop.
    while (QLayoutItem* item = flow_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    built_ = 0;
    build_pending(FIRST_CHIPS);
}

void ChipEditor::drop_chips()
{
    // Here the chips are deleted at once rather than later.
    chip_host_->hide(); // one hide for all, not one per chip
    while (QLayoutItem* item = flow_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // With items_ empty and built_ zero, a batch already on the timer finds nothing to build and
    // schedules no other.
    items_.clear();
    built_ = 0;
}

void ChipEditor::build_pending(int count)
{
    // For example, with 250 entries and none built, count 60 gives end 60 and schedules the rest;
    // the next batch gives end min(250, 60 + 200) = 250.
    const int end = count < 0 ? static_cast<int>(items_.size())
                              : std::min(static_cast<int>(items_.size()), built_ + count);
    if (built_ < end) {
        add_chips_hidden(this, chip_host_, add_button_, [&] {
            for (; built_ < end; ++built_) {
                add_chip(items_[built_]);
            }
            flow_->invalidate();
        });
        chip_host_->updateGeometry();
        updateGeometry();
    }
    if (pending_chips() > 0) {
        schedule_pending();
    }
}

void ChipEditor::schedule_pending()
{
    if (batch_scheduled_) {
        return;
    }
    batch_scheduled_ = true;
    // Only one batch is ever waiting; the timer uses this as context, so it does not fire after
    // the editor is gone.
    QTimer::singleShot(0, this, [this]() {
        batch_scheduled_ = false;
        build_pending(CHIP_BATCH);
    });
}

} // namespace gui
