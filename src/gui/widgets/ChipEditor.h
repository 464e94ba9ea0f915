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
// entry of exactly its spelling.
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
    QList<Chip*> chips() const;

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
    void add_chip(const QString& entry);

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
