#include "gui/widgets/ComboBox.h"

#include <QPainter>
#include <QStyleOptionComboBox>
#include <QWheelEvent>

namespace gui {

ComboBox::ComboBox(QWidget* parent)
    : QComboBox(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

void ComboBox::wheelEvent(QWheelEvent* event)
{
    if (!hasFocus()) {
        // Let the scroll area behind the page have it.
        event->ignore();
        return;
    }
    QComboBox::wheelEvent(event);
}

void ComboBox::paintEvent(QPaintEvent* event)
{
    QComboBox::paintEvent(event);
    // A style sheet that frees the arrow area of its native frame also drops the native arrow.
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect arrow = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, this);
    if (arrow.isEmpty()) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = isEnabled() ? QColor(0x67, 0x63, 0x6D) : QColor(0x9C, 0xA3, 0xAF);
    p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c(arrow.center().x() - 2.0, arrow.center().y() + 1.0);
    p.drawPolyline(QPolygonF({c + QPointF(-4, -2.5), c + QPointF(0, 1.5), c + QPointF(4, -2.5)}));
}

} // namespace gui
