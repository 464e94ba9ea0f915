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
#include <QVBoxLayout>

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

    chip_column_ = new QVBoxLayout();
    chip_column_->setContentsMargins(0, 0, 0, 0);
    chip_column_->setSpacing(8);
    column->addLayout(chip_column_);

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
    items_.append(text);
    input_->clear();
    if (on_change_) {
        on_change_(QStringList(items_));
    }
    render_chips();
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
    render_chips();
}

QList<QPushButton*> ListEditor::remove_buttons() const
{
    return remove_buttons_;
}

void ListEditor::render_chips()
{
    // When a remove button had the focus (a keyboard removal), hand it to the button now at
    // the same place, or to the entry field when the list got shorter than that.
    const int focused = remove_buttons_.indexOf(qobject_cast<QPushButton*>(QApplication::focusWidget()));

    if (focused >= 0) {
        input_->setFocus(Qt::OtherFocusReason); // before the focused button goes
    }
    setUpdatesEnabled(false);
    remove_buttons_.clear();
    clear_layout(chip_column_);
    // The chips are read before the entry field, as they stand: chain them in after
    // whatever precedes the field.
    QWidget* before = input_->previousInFocusChain();
    if (items_.isEmpty()) {
        chip_column_->addWidget(new SubtleLabel(tr("None"), this));
    } else {
        for (int i = 0; i < items_.size(); ++i) {
            auto* row = new QHBoxLayout();
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(0);
            auto* chip = new ElidedChip(items_[i], [this, i]() { remove_at(i); }, CHIP_TEXT_WIDTH, this, false);
            chip->set_removable_by_keyboard(true);
            remove_buttons_.append(chip->remove_button());
            QWidget::setTabOrder(before, chip->remove_button());
            before = chip->remove_button();
            row->addWidget(chip);
            row->addStretch();
            chip_column_->addLayout(row);
        }
    }
    if (before != input_->previousInFocusChain()) {
        QWidget::setTabOrder(before, input_);
        QWidget::setTabOrder(input_, add_button_);
    }
    setUpdatesEnabled(true);

    if (focused >= 0) {
        if (remove_buttons_.isEmpty()) {
            input_->setFocus(Qt::TabFocusReason);
        } else {
            remove_buttons_[std::min<int>(focused, int(remove_buttons_.size()) - 1)]->setFocus(Qt::TabFocusReason);
        }
    }
}

} // namespace gui
