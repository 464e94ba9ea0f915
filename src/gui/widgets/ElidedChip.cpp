/*
 * Builds a Chip with a width limit and puts the whole entry in its tool tip.
 */
#include "gui/widgets/ElidedChip.h"

namespace gui {

ElidedChip::ElidedChip(const QString& text, std::function<void()> on_remove, int max_text_width, QWidget* parent,
                       bool own_style)
    : Chip(text, std::move(on_remove), max_text_width, parent, own_style)
{
    // Set even when the text fits.
    setToolTip(text);
}

} // namespace gui
