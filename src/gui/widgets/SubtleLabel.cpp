/*
 * Styles a label as muted secondary text through its own style sheet.
 */
#include "gui/widgets/SubtleLabel.h"

namespace gui {

SubtleLabel::SubtleLabel(const QString& text, QWidget* parent)
    : QLabel(text, parent)
{
    setStyleSheet(QStringLiteral("font-size: 13px; color: #67636D;"));
}

} // namespace gui
