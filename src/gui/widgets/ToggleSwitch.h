#pragma once

#include <QColor>
#include <QWidget>

class QAccessibleInterface;

namespace gui {

// A painted on/off pill (44 x 24) that jumps between its two states. Only the user's left click,
// Space (it takes keyboard focus) or the accessibility toggle action emits toggled();
// setChecked() is silent so owners can load a state without saving it back. Screen readers see
// a check box with its state; owners give it an accessible name (the label it stands for).
class ToggleSwitch final : public QWidget
{
    Q_OBJECT
public:
    explicit ToggleSwitch(bool checked = false, const QColor& accent = QColor(0x5B, 0x2E, 0xA6),
                          QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(ToggleSwitch)

    bool isChecked() const { return checked_; }
    void setChecked(bool on);

    QColor accent() const { return accent_; }
    QSize sizeHint() const override;

signals:
    void toggled(bool checked);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void flip_by_user();
    static QAccessibleInterface* make_accessible(const QString& class_name, QObject* object);

    bool checked_ = false;
    QColor accent_;
};

} // namespace gui
