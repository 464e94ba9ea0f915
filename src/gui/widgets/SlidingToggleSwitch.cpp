/*
 * Draws and drives the sliding switch. checked_ holds the state and offset_ holds the knob's
 * painted x; the animation writes offset_ frame by frame through set_offset, so the two differ
 * mid-slide. Mouse, Space and the accessible action all end in toggle(), while setChecked() moves
 * the knob to its end at once and calls no callback.
 */
#include "gui/widgets/SlidingToggleSwitch.h"

#include "gui/widgets/SwitchAccessible.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>

namespace gui {

SlidingToggleSwitch::SlidingToggleSwitch(bool checked, const QColor& color, QWidget* parent, int width, int height)
    : QWidget(parent)
    , checked_(checked)
    , color_(color)
    , width_(width)
    , height_(height)
{
    setFixedSize(width_, height_);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Places the knob at its end before the first paint; with the defaults (46 x 26, margin 2) the
    // knob is 22 across, off at 2 and on at 46 - 22 - 2 = 22.
    offset_ = checked_ ? on_position() : off_position();
    animation_ = new QPropertyAnimation(this, "offset", this);
    animation_->setDuration(ANIMATION_MS);
    // The function-local static installs the factory once per process, however many switches are
    // built; the comma expression only gives the static a value.
    static const bool accessible = (QAccessible::installFactory(&SlidingToggleSwitch::make_accessible), true);
    Q_UNUSED(accessible)
}

QAccessibleInterface* SlidingToggleSwitch::make_accessible(const QString& class_name, QObject* object)
{
    auto* toggle =
        class_name == QLatin1String("gui::SlidingToggleSwitch") ? qobject_cast<SlidingToggleSwitch*>(object) : nullptr;
    if (!toggle) {
        return nullptr;
    }
    return new SwitchAccessible(
        toggle, [toggle] { return toggle->isChecked(); }, [toggle] { toggle->toggle(); });
}

void SlidingToggleSwitch::setChecked(bool value)
{
    // Stopped first so a slide still running cannot move the knob away from the end set below.
    animation_->stop();
    const bool changed = value != checked_;
    checked_ = value;
    set_offset(checked_ ? on_position() : off_position());
    if (changed) {
        announce_checked_change(this);
    }
}

void SlidingToggleSwitch::toggle()
{
    checked_ = !checked_;
    animation_->stop();
    // Starting from the current offset lets a flip made during a slide reverse from wherever the
    // knob is.
    animation_->setStartValue(offset_);
    animation_->setEndValue(checked_ ? on_position() : off_position());
    animation_->start();
    update();
    announce_checked_change(this);
    // Copy first: the handler may replace the callback while it runs.
    const auto callback = toggled;
    if (callback) {
        callback(checked_);
    }
}

void SlidingToggleSwitch::set_offset(int value)
{
    offset_ = value;
    update();
}

void SlidingToggleSwitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(checked_ ? color_ : QColor(0xD8, 0xD2, 0xE0));
    const qreal radius = height() / 2.0;
    p.drawRoundedRect(rect(), radius, radius);
    p.setBrush(QColor(0xFF, 0xFF, 0xFF));
    const int knob = knob_diameter();
    p.drawEllipse(QRectF(offset_, MARGIN, knob, knob));
    if (hasFocus()) {
        // A ring inside the fixed size, so nothing is clipped.
        p.setPen(QPen(QColor(0x8B, 0x5C, 0xF6), 1.5));
        p.setBrush(Qt::NoBrush);
        // 0.75 is half the 1.5 pen width, so the outer edge of the stroke lies exactly on the
        // widget's edge.
        const QRectF ring = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
        p.drawRoundedRect(ring, ring.height() / 2.0, ring.height() / 2.0);
    }
}

void SlidingToggleSwitch::mousePressEvent(QMouseEvent* event)
{
    toggle();
    QWidget::mousePressEvent(event);
}

void SlidingToggleSwitch::keyPressEvent(QKeyEvent* event)
{
    // Auto-repeat is ignored, so holding Space down flips the switch once.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        toggle();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SlidingToggleSwitch::focusInEvent(QFocusEvent* event)
{
    update();
    QWidget::focusInEvent(event);
}

void SlidingToggleSwitch::focusOutEvent(QFocusEvent* event)
{
    update();
    QWidget::focusOutEvent(event);
}

} // namespace gui
