#pragma once

#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace gui {

// An inline editor for a short list of strings, shown as removable chips one per line.
// Entries given by the owner are shown as given; new ones are trimmed and, unless
// repeats are allowed, not added twice (exact spelling). Entries are literal text. Long
// entries are cut with an ellipsis (whole text in the tool tip). A chip's remove button is
// reached with Tab and pressed with Space; Enter in the entry field only ever adds.
class ListEditor final : public QWidget
{
    Q_OBJECT
public:
    using ChangeHandler = std::function<void(const QStringList&)>;

    ListEditor(const QString& title, const QStringList& items, ChangeHandler on_change,
               const QString& placeholder = QStringLiteral("Add…"), bool prevent_dupes = true,
               const std::optional<QString>& info_text = std::nullopt, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(ListEditor)

    // Replaces the entries without notifying the owner.
    void set_items(const QStringList& items);
    QStringList items() const { return items_; }

    QLineEdit* input() const { return input_; }
    QPushButton* add_button() const { return add_button_; }
    // The remove buttons of the chips shown, in list order.
    QList<QPushButton*> remove_buttons() const;

public slots:
    void add_from_input();
    void remove_at(int index);

private:
    void render_chips();

    QStringList items_;
    ChangeHandler on_change_;
    bool prevent_dupes_ = true;
    QVBoxLayout* chip_column_ = nullptr;
    QList<QPushButton*> remove_buttons_;
    QLineEdit* input_ = nullptr;
    QPushButton* add_button_ = nullptr;
};

} // namespace gui
