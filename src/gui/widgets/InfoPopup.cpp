#include "gui/widgets/InfoPopup.h"

#include <QPainter>

#include <algorithm>

namespace gui {

InfoPopup::InfoPopup(const QString& text)
    : QLabel(text, nullptr, Qt::ToolTip)
{
    setWordWrap(true);
    setMargin(10);
    setAlignment(Qt::AlignTop | Qt::AlignLeft);
    setMaximumWidth(320);
    // Lets the rounded corners show instead of a square window behind them.
    setAttribute(Qt::WA_TranslucentBackground);
    // The bubble is painted here: a style sheet's background is not drawn on a translucent
    // window, which left white text on whatever lay behind it.
    setStyleSheet(QStringLiteral("QLabel { background: transparent; color: white; border: 1px solid transparent;"
                                 " padding: 6px; }"));
    fit_to_text();
}

void InfoPopup::fit_to_text()
{
    // A word-wrapped label picks a narrow width on its own; give it the width of its longest
    // line instead, up to the maximum, and the height that width needs.
    ensurePolished();
    const int frame = 2 * (margin() + 6 + 1);
    int natural = 0;
    for (const QString& line : text().split(QLatin1Char('\n'))) {
        natural = std::max(natural, fontMetrics().horizontalAdvance(line));
    }
    const int width = std::min(maximumWidth(), natural + frame + 2);
    setFixedWidth(width);
    setFixedHeight(heightForWidth(width));
}

void InfoPopup::paintEvent(QPaintEvent* event)
{
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x21, 0x18, 0x27));
        p.drawRoundedRect(QRectF(rect()), 10, 10);
    }
    QLabel::paintEvent(event);
}

} // namespace gui
