/*
 * Hands all arguments to Chip.
 */
#include "gui/widgets/KeywordChip.h"

namespace gui {

KeywordChip::KeywordChip(const QString& text, std::function<void()> on_remove, QWidget* parent, bool own_style)
    : Chip(text, std::move(on_remove), parent, own_style)
{
}

} // namespace gui
