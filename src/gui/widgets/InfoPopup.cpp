#include "gui/widgets/InfoPopup.h"

namespace gui {

InfoPopup::InfoPopup(const QString& text)
    : QLabel(text, nullptr, Qt::ToolTip)
{
    setWordWrap(true);
    setMargin(10);
    setAlignment(Qt::AlignTop | Qt::AlignLeft);
    setMaximumWidth(320);
    setStyleSheet(QStringLiteral("QLabel { background: #211827; color: white; border: 1px solid #211827;"
                                 " border-radius: 10px; padding: 6px; }"));
    adjustSize();
}

} // namespace gui
