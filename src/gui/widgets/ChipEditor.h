#pragma once

#include <QStringList>
#include <QWidget>

#include <functional>

class QLineEdit;
class QPushButton;

namespace gui {

class Chip;
class FlowLayout;

// A text field with an "Add" button above a wrapping row of removable chips. New entries are
// trimmed with inner white space collapsed, checked by the optional validator and not added
// when an entry of the same text in any letter case exists. Removing a chip removes every
// entry of exactly its spelling. A long list gets its first chips at once and the rest a
// batch at a time in the following turns of the event loop, so a page with a thousand
// entries appears without a long wait; each chip's remove button follows the one before
// it in the tab order.
class ChipEditor : public QWidget
{
    Q_OBJECT
public:
    using ChangeHandler = std::function<void(const QStringList&)>;
    using Validator = std::function<bool(const QString&)>;

    ChipEditor(const QStringList& items, ChangeHandler on_change,
               const QString& placeholder = QStringLiteral("Add item…"), Validator validator = nullptr,
               QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(ChipEditor)

    QStringList items() const { return items_; }
    // Replaces the entries and draws every chip again; on_change is not called.
    void set_items(const QStringList& items);
    QLineEdit* input() const { return input_; }
    QPushButton* add_button() const { return add_button_; }
    FlowLayout* flow() const { return flow_; }
    // Every chip, in list order; chips still waiting for their batch are built first.
    QList<Chip*> chips() const;
    // The chips built so far, without building the rest.
    QList<Chip*> built_chips() const;
    // Entries whose chips are still waiting for their batch.
    int pending_chips() const { return static_cast<int>(items_.size()) - built_; }

    // Chips built at once (about a screenful); the rest follow in batches of CHIP_BATCH, each
    // short enough to keep the window answering.
    static constexpr int FIRST_CHIPS = 60;
    static constexpr int CHIP_BATCH = 200;

    // For an owner about to throw the editor away: deletes every chip now and builds no
    // more. Not to be called from a chip's own handler.
    void drop_chips();

    // Trims and collapses inner runs of white space to one blank.
    static QString normalise_entry(const QString& text);

public slots:
    void add_from_input();
    void remove_entry(const QString& text);

protected:
    using ChipFactory = std::function<Chip*(const QString&, std::function<void()>, QWidget*)>;
    ChipEditor(const QStringList& items, ChangeHandler on_change, const QString& placeholder, Validator validator,
               ChipFactory make_chip, QWidget* parent);

private:
    void render_chips();
    Chip* add_chip(const QString& entry);
    // Builds up to count of the chips still waiting; a negative count builds them all.
    void build_pending(int count);
    void schedule_pending();

    int built_ = 0; // items_[0, built_) have their chips
    bool batch_scheduled_ = false;

    QStringList items_;
    ChangeHandler on_change_;
    Validator validator_;
    ChipFactory make_chip_;
    QLineEdit* input_ = nullptr;
    QPushButton* add_button_ = nullptr;
    QWidget* chip_host_ = nullptr;
    FlowLayout* flow_ = nullptr;
};

} // namespace gui
