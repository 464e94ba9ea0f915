/*
 * Styled through an object-name selector, so the look applies to this frame, not its children.
 */
#include "gui/widgets/Card.h"

namespace gui {

Card::Card(QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("card"));
    setStyleSheet(
        QStringLiteral("QFrame#card { background: #FFFFFF; border-radius: 14px; border: 1px solid #E3E0E8; }"));
}

} // namespace gui
