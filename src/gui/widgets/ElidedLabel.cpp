/*
 * Draws one line of text, elided at the right to the current contents width. The tool tip carries
 * the whole text only while it is cut; setText and resizes refresh it.
 */
#include "gui/widgets/ElidedLabel.h"

#include <QPainter>
#include <QResizeEvent>
#include <QStyleOption>

namespace gui {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent)
    : QWidget(parent)
    , text_(text)
{
    // A fixed height and a preferred width that may be squeezed down to minimumSizeHint.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(text);
}

void ElidedLabel::setText(const QString& text)
{
    // An unchanged text skips the layout, tool tip and repaint work.
    if (text == text_) {
        return;
    }
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update_tool_tip();
    update();
}

QString ElidedLabel::shown_text() const
{
    // Depends on the width, so a resize can change it.
    return fontMetrics().elidedText(text_, Qt::ElideRight, contentsRect().width());
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    const QMargins m = contentsMargins();
    return {fm.horizontalAdvance(text_) + m.left() + m.right() + 1, fm.height() + m.top() + m.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    const QMargins m = contentsMargins();
    // Room for three ellipsis characters.
    return {fm.horizontalAdvance(QStringLiteral("…")) * 3 + m.left() + m.right(), fm.height() + m.top() + m.bottom()};
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QStyleOption option;
    option.initFrom(this);
    // Draws the style-sheet background before the text.
    style()->drawPrimitive(QStyle::PE_Widget, &option, &p, this);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shown_text());
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    update_tool_tip();
}

void ElidedLabel::update_tool_tip()
{
    setToolTip(shown_text() == text_ ? QString() : text_);
}

} // namespace gui
