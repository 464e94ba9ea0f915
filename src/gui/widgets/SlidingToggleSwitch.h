#pragma once

#include <QColor>
#include <QWidget>

#include <functional>

class QAccessibleInterface;
class QPropertyAnimation;

namespace gui {

// An on/off switch whose knob slides (180 ms) between its ends. Any mouse button flips it, and
// so do Space while it has keyboard focus and the accessibility toggle action. Owners learn of
// the user's flips through the replaceable `toggled` callback; setChecked() never calls it.
// Screen readers see a check box with its state; owners give it an accessible name (the label
// it stands for).
class SlidingToggleSwitch final : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int offset READ get_offset WRITE set_offset)
public:
    static constexpr int MARGIN = 2;
    static constexpr int ANIMATION_MS = 180;

    explicit SlidingToggleSwitch(bool checked = false, const QColor& color = QColor(0x5B, 0x2E, 0xA6),
                                 QWidget* parent = nullptr, int width = 46, int height = 26);
    Q_DISABLE_COPY_MOVE(SlidingToggleSwitch)

    bool isChecked() const { return checked_; }
    // Stores the state and puts the knob at its end at once; does not notify.
    void setChecked(bool value);
    // The user's flip: slides the knob and notifies `toggled`.
    void toggle();

    int get_offset() const { return offset_; }
    void set_offset(int value);

    int knob_diameter() const { return height_ - 2 * MARGIN; }
    int off_position() const { return MARGIN; }
    int on_position() const { return width_ - knob_diameter() - MARGIN; }
    QPropertyAnimation* animation() const { return animation_; }

    QSize sizeHint() const override { return {width_, height_}; }

    // Called with the new state after every flip; does nothing until an owner sets it.
    std::function<void(bool)> toggled = [](bool) {};

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    static QAccessibleInterface* make_accessible(const QString& class_name, QObject* object);

    bool checked_ = false;
    QColor color_;
    int width_;
    int height_;
    int offset_ = MARGIN;
    QPropertyAnimation* animation_ = nullptr;
};

} // namespace gui
