#include "gui/widgets/ListEditor.h"

#include "gui/widgets/ElidedChip.h"
#include "gui/widgets/InfoDot.h"
#include "gui/widgets/LayoutTools.h"
#include "gui/widgets/SubtleLabel.h"

#include "gui/Style.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

#include <algorithm>

namespace gui {

namespace {
// Entries are one per line; longer ones are cut so the editor never outgrows its column.
constexpr int CHIP_TEXT_WIDTH = 320;
} // namespace

ListEditor::ListEditor(const QString& title, const QStringList& items, ChangeHandler on_change,
                       const QString& placeholder, bool prevent_dupes, const std::optional<QString>& info_text,
                       QWidget* parent)
    : QWidget(parent)
    , items_(items)
    , on_change_(std::move(on_change))
    , prevent_dupes_(prevent_dupes)
{
    // The chips take their look from the window's style sheet (gui::style): a sheet of its
    // own here would make every move of the editor to another parent restyle each chip.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* title_row = new QHBoxLayout();
    title_row->setContentsMargins(0, 0, 0, 0);
    title_row->setSpacing(8);
    auto* title_label = new QLabel(title, this);
    title_label->setObjectName(QStringLiteral("listEditorTitle"));
    title_label->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600; color: #211827;"));
    title_row->addWidget(title_label);
    if (info_text) {
        auto* dot = new InfoDot(*info_text, this);
        // Reached with Tab and opened with Space; a click still leaves the focus where it is.
        dot->setFocusPolicy(Qt::TabFocus);
        dot->setAccessibleName(tr("About %1").arg(title));
        dot->setAccessibleDescription(*info_text);
        title_row->addWidget(dot);
    }
    title_row->addStretch();
    column->addLayout(title_row);

    chip_host_ = new QWidget(this);
    chip_host_->setObjectName(QStringLiteral("listEditorChips"));
    chip_column_ = new QVBoxLayout(chip_host_);
    chip_column_->setContentsMargins(0, 0, 0, 0);
    chip_column_->setSpacing(8);
    none_ = new SubtleLabel(tr("None"), chip_host_);
    chip_column_->addWidget(none_);
    column->addWidget(chip_host_);

    auto* add_row = new QHBoxLayout();
    add_row->setContentsMargins(0, 0, 0, 0);
    add_row->setSpacing(8);
    input_ = new QLineEdit(this);
    input_->setObjectName(QStringLiteral("listEditorInput"));
    input_->setPlaceholderText(placeholder);
    input_->setAccessibleName(title);
    input_->setStyleSheet(gui::style::EDITOR_FIELD_STYLE);
    input_->setMinimumHeight(38); // as tall as the "Add" button beside it
    add_row->addWidget(input_, 1);
    add_button_ = new QPushButton(tr("Add"), this);
    add_button_->setObjectName(QStringLiteral("listEditorAdd"));
    add_button_->setFixedWidth(90);
    add_button_->setStyleSheet(QStringLiteral("text-align: center;"));
    add_button_->setAutoDefault(false);
    add_button_->setAccessibleDescription(title);
    add_row->addWidget(add_button_);
    column->addLayout(add_row);

    connect(input_, &QLineEdit::returnPressed, this, &ListEditor::add_from_input);
    connect(add_button_, &QPushButton::clicked, this, &ListEditor::add_from_input);

    render_chips();
}

void ListEditor::set_items(const QStringList& items)
{
    items_ = items;
    render_chips();
}

void ListEditor::add_from_input()
{
    const QString text = input_->text().trimmed();
    if (text.isEmpty()) {
        return;
    }
    if (prevent_dupes_ && items_.contains(text, Qt::CaseSensitive)) {
        input_->clear();
        return;
    }
    const bool all_built = pending_chips() == 0;
    items_.append(text);
    input_->clear();
    if (on_change_) {
        on_change_(QStringList(items_));
    }
    if (all_built) {
        none_->hide();
        Chip* chip = add_chip(text);
        if (chip_host_->isVisible()) {
            chip->show();
        }
    } // otherwise its chip comes with the batches still waiting
}

void ListEditor::remove_at(int index)
{
    if (index < 0 || index >= items_.size()) {
        return;
    }
    items_.removeAt(index);
    if (on_change_) {
        on_change_(QStringList(items_));
    }
    if (index >= chips_.size()) {
        return; // its chip was still waiting
    }
    Chip* chip = chips_.takeAt(index);
    const bool had_focus = chip->remove_button()->hasFocus();
    if (had_focus) {
        input_->setFocus(Qt::OtherFocusReason); // before the focused button goes
    }
    if (QLayoutItem* row = chip_column_->takeAt(index + 1)) {
        clear_layout(row->layout()); // hides the chip and deletes it later: its own click got here
        delete row;
    }
    none_->setVisible(items_.isEmpty());
    // Keyboard removal: the button now at the same place, or the entry field.
    if (had_focus && !chips_.isEmpty()) {
        chips_[std::min<int>(index, int(chips_.size()) - 1)]->remove_button()->setFocus(Qt::TabFocusReason);
    } else if (had_focus) {
        input_->setFocus(Qt::TabFocusReason);
    }
}

QList<QPushButton*> ListEditor::remove_buttons() const
{
    if (pending_chips() > 0) {
        const_cast<ListEditor*>(this)->build_pending(-1);
    }
    QList<QPushButton*> buttons;
    for (const Chip* chip : chips_) {
        buttons.append(chip->remove_button());
    }
    return buttons;
}

Chip* ListEditor::add_chip(const QString& entry)
{
    // The chips are read before the entry field, as they stand: each one follows the one
    // before it (the first follows whatever precedes the field).
    QWidget* before = nullptr;
    if (!chips_.isEmpty()) {
        before = chips_.last()->remove_button();
    } else {
        before = input_->previousInFocusChain();
        while (before != input_ && before->focusPolicy() == Qt::NoFocus) {
            before = before->previousInFocusChain();
        }
    }
    auto holder = std::make_shared<Chip*>(nullptr);
    auto* chip = new ElidedChip(entry, [this, holder]() { remove_at(static_cast<int>(chips_.indexOf(*holder))); },
                                CHIP_TEXT_WIDTH, chip_host_, false);
    *holder = chip;
    chip->set_removable_by_keyboard(true);
    if (before != chip->remove_button()) {
        QWidget::setTabOrder(before, chip->remove_button());
    }
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(chip);
    row->addStretch();
    chip_column_->addLayout(row);
    chips_.append(chip);
    return chip;
}

void ListEditor::render_chips()
{
    // When a remove button had the focus (a keyboard removal), hand it to the button now at
    // the same place, or to the entry field when the list got shorter than that.
    int focused = -1;
    for (int i = 0; i < chips_.size(); ++i) {
        if (chips_[i]->remove_button()->hasFocus()) {
            focused = i;
        }
    }
    if (focused >= 0) {
        input_->setFocus(Qt::OtherFocusReason); // before the focused button goes
    }
    while (chip_column_->count() > 1) {
        QLayoutItem* row = chip_column_->takeAt(1);
        clear_layout(row->layout());
        delete row;
    }
    chips_.clear();
    none_->setVisible(items_.isEmpty());
    build_pending(FIRST_CHIPS);
    if (focused >= 0) {
        if (chips_.isEmpty()) {
            input_->setFocus(Qt::TabFocusReason);
        } else {
            chips_[std::min<int>(focused, int(chips_.size()) - 1)]->remove_button()->setFocus(Qt::TabFocusReason);
        }
    }
}

void ListEditor::build_pending(int count)
{
    const int start = static_cast<int>(chips_.size());
    const int end = count < 0 ? static_cast<int>(items_.size()) : std::min(static_cast<int>(items_.size()), start + count);
    if (start < end) {
        add_chips_hidden(this, chip_host_, add_button_, [&] {
            for (int i = start; i < end; ++i) {
                add_chip(items_[i]);
            }
        });
    }
    if (pending_chips() > 0) {
        schedule_pending();
    }
}

void ListEditor::schedule_pending()
{
    if (batch_scheduled_) {
        return;
    }
    batch_scheduled_ = true;
    QTimer::singleShot(0, this, [this]() {
        batch_scheduled_ = false;
        build_pending(CHIP_BATCH);
    });
}

} // namespace gui
