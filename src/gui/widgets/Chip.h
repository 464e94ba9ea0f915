#pragma once

#include <QFrame>

#include <functional>

class QLabel;
class QPushButton;

namespace gui {

// A rounded label with a "×" button that runs the owner's remove action.
class Chip : public QFrame
{
    Q_OBJECT
public:
    // own_style false: the chip takes its look from an ancestor carrying STYLE (one style sheet
    // for a long list of chips instead of one per chip).
    Chip(const QString& text, std::function<void()> on_remove, QWidget* parent = nullptr, bool own_style = true);
    Q_DISABLE_COPY_MOVE(Chip)

    static const char* const STYLE;

    QString text() const;
    QPushButton* remove_button() const { return remove_button_; }

    // Lets Tab reach the "×" button, which Space or Delete then presses. It is never a default
    // button, so Enter in a neighbouring field never removes the chip.
    void set_removable_by_keyboard(bool on);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* label_ = nullptr;
    QPushButton* remove_button_ = nullptr;
    std::function<void()> on_remove_;
};

} // namespace gui
