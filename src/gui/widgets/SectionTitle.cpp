/*
 * Styles a label as a view heading through its own fixed style sheet.
 */
#include "gui/widgets/SectionTitle.h"

namespace gui {

SectionTitle::SectionTitle(const QString& text, QWidget* parent)
    : QLabel(text, parent)
{
    setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 600; color: #211827;"));
}

} // namespace gui
