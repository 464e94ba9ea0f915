/*
 * Paints and drives the jumping switch. checked_ alone decides what is drawn, so every change is a
 * single repaint with no animation. Left release, Space and the accessible action all go through
 * flip_by_user(), the only place that emits toggled(); setChecked() only repaints and announces.
 */
#include "gui/widgets/ToggleSwitch.h"

#include "gui/widgets/SwitchAccessible.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace gui {

namespace {
constexpr int WIDTH = 44;
constexpr int HEIGHT = 24;
constexpr int KNOB_INSET = 3;
} // namespace

ToggleSwitch::ToggleSwitch(bool checked, const QColor& accent, QWidget* parent)
    : QWidget(parent)
    , checked_(checked)
    , accent_(accent)
{
    setFixedSize(WIDTH, HEIGHT);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Installs the accessibility factory once per process, since the static is initialised only on
    // the first construction.
    static const bool accessible = (QAccessible::installFactory(&ToggleSwitch::make_accessible), true);
    Q_UNUSED(accessible)
}

QAccessibleInterface* ToggleSwitch::make_accessible(const QString& class_name, QObject* object)
{
    auto* toggle = class_name == QLatin1String("gui::ToggleSwitch") ? qobject_cast<ToggleSwitch*>(object) : nullptr;
    if (!toggle) {
        return nullptr;
    }
    return new SwitchAccessible(
        toggle, [toggle] { return toggle->isChecked(); }, [toggle] { toggle->flip_by_user(); });
}

void ToggleSwitch::setChecked(bool on)
{
    // Returning early on an unchanged value means no repaint and no announcement.
    if (on == checked_) {
        return;
    }
    checked_ = on;
    update();
    announce_checked_change(this);
}

QSize ToggleSwitch::sizeHint() const
{
    return {WIDTH, HEIGHT};
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const qreal radius = height() / 2.0;
    // The track is inset by 1 so its 1-px border is not cut off by the widget's edge.
    const QRectF track(1, 1, width() - 2, height() - 2);
    if (checked_) {
        p.setPen(QPen(accent_.darker(110), 1));
        p.setBrush(accent_);
    } else {
        p.setPen(QPen(QColor(0xD8, 0xD2, 0xE0), 1));
        p.setBrush(QColor(0xE3, 0xE0, 0xE8));
    }
    p.drawRoundedRect(track, radius, radius);
    if (hasFocus()) {
        p.setPen(QPen(QColor(0x8B, 0x5C, 0xF6), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(1, 1, width() - 2, height() - 2), radius - 1, radius - 1);
    }

    // With the fixed 44 x 24 size the knob is 24 - 6 = 18 across, at x 3 when off and 44 - 18 - 3
    // = 23 when on.
    const int knob = height() - 2 * KNOB_INSET;
    const int x = checked_ ? width() - knob - KNOB_INSET : KNOB_INSET;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xFF, 0xFF, 0xFF));
    p.drawEllipse(QRectF(x, KNOB_INSET, knob, knob));
}

void ToggleSwitch::mouseReleaseEvent(QMouseEvent* event)
{
    // A disabled widget never receives mouse events, so a locked switch cannot flip here.
    if (event->button() == Qt::LeftButton) {
        flip_by_user();
    }
    QWidget::mouseReleaseEvent(event);
}

void ToggleSwitch::keyPressEvent(QKeyEvent* event)
{
    // Auto-repeat is ignored, so holding Space down flips the switch once.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        flip_by_user();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ToggleSwitch::focusInEvent(QFocusEvent* event)
{
    update();
    QWidget::focusInEvent(event);
}

void ToggleSwitch::focusOutEvent(QFocusEvent* event)
{
    update();
    QWidget::focusOutEvent(event);
}

void ToggleSwitch::flip_by_user()
{
    // State, repaint and announcement come before the signal, so a slot that reads isChecked()
    // sees the new value.
    checked_ = !checked_;
    update();
    announce_checked_change(this);
    emit toggled(checked_);
}

} // namespace gui
