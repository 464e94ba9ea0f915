#pragma once

#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace gui {

class Chip;

// An inline editor for a short list of strings, shown as removable chips one per line.
// Entries given by the owner are shown as given; new ones are trimmed and, unless
// repeats are allowed, not added twice (exact spelling). Entries are literal text. Long
// entries are cut with an ellipsis (whole text in the tool tip). A chip's remove button is
// reached with Tab and pressed with Space; Enter in the entry field only ever adds. A long
// list gets its first chips at once and the rest a batch at a time in the following turns of
// the event loop; adding or removing one entry changes only that entry's chip.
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
    // The remove buttons of the chips, in list order (chips still waiting are built first).
    QList<QPushButton*> remove_buttons() const;
    // Entries whose chips are still waiting for their batch.
    int pending_chips() const { return static_cast<int>(items_.size() - chips_.size()); }

    // Chips built at once (about a screenful); the rest follow in batches of CHIP_BATCH.
    static constexpr int FIRST_CHIPS = 40;
    static constexpr int CHIP_BATCH = 200;

public slots:
    void add_from_input();
    void remove_at(int index);

private:
    void render_chips();
    Chip* add_chip(const QString& entry);
    // Builds up to count of the chips still waiting; a negative count builds them all.
    void build_pending(int count);
    void schedule_pending();

    QStringList items_;
    ChangeHandler on_change_;
    bool prevent_dupes_ = true;
    QWidget* chip_host_ = nullptr;
    QVBoxLayout* chip_column_ = nullptr; // the "None" line, then one row per chip
    QWidget* none_ = nullptr;
    QList<Chip*> chips_; // the chips of items_[0, chips_.size())
    bool batch_scheduled_ = false;
    QLineEdit* input_ = nullptr;
    QPushButton* add_button_ = nullptr;
};

} // namespace gui
