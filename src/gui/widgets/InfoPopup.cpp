#include "gui/widgets/InfoPopup.h"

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
    setStyleSheet(QStringLiteral("QLabel { background: #211827; color: white; border: 1px solid #211827;"
                                 " border-radius: 10px; padding: 6px; }"));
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

} // namespace gui
