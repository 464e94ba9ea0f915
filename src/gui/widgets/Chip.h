#pragma once

#include <QFrame>

#include <functional>

class QPushButton;

namespace gui {

// A rounded label with a "×" button that runs the owner's remove action. The chip draws its
// text itself (no label widget): editors show a thousand chips, and every widget inside a
// styled window costs style work when it is built, moved and shown.
class Chip : public QFrame
{
    Q_OBJECT
public:
    // own_style false: the chip takes its look from an ancestor carrying STYLE (the window's
    // sheet, gui::style) instead of a sheet of its own.
    Chip(const QString& text, std::function<void()> on_remove, QWidget* parent = nullptr, bool own_style = true);
    Q_DISABLE_COPY_MOVE(Chip)

    static const char* const STYLE;

    QString text() const { return text_; }
    QPushButton* remove_button() const { return remove_button_; }

    // Lets Tab reach the "×" button, which Space or Delete then presses. It is never a default
    // button, so Enter in a neighbouring field never removes the chip.
    void set_removable_by_keyboard(bool on);

    // The text as drawn at the chip's current width (cut with an ellipsis when it is narrower
    // than the text).
    QString shown_text() const;

protected:
    // max_text_width above 0: text wider than that is cut with an ellipsis; the chip may then
    // also shrink its text down to a few letters when its row is narrow.
    Chip(const QString& text, std::function<void()> on_remove, int max_text_width, QWidget* parent, bool own_style);

    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    class TextSlot;

    QString text_;
    TextSlot* slot_ = nullptr;
    QPushButton* remove_button_ = nullptr;
    std::function<void()> on_remove_;
};

// Adds a batch of chips to host, a child of editor: while host is shown it is hidden for the
// batch (showing chips one by one in a shown window lays the page out once per chip), and a
// chip that had the keyboard is parked on parking meanwhile and gets it back afterwards.
void add_chips_hidden(QWidget* editor, QWidget* host, QWidget* parking, const std::function<void()>& add);

} // namespace gui
