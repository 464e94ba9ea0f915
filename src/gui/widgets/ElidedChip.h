#pragma once

#include "gui/widgets/Chip.h"

namespace gui {

// A chip for editors whose entries may be long: text wider than max_text_width is cut with an
// ellipsis and the whole text is in the tool tip. text() stays the whole entry.
class ElidedChip final : public Chip
{
    Q_OBJECT
public:
    static constexpr int DEFAULT_MAX_TEXT_WIDTH = 260;

    ElidedChip(const QString& text, std::function<void()> on_remove, int max_text_width = DEFAULT_MAX_TEXT_WIDTH,
               QWidget* parent = nullptr, bool own_style = true);
    Q_DISABLE_COPY_MOVE(ElidedChip)

    QString full_text() const { return text(); }
    bool is_elided() const { return shown_text() != text(); }
};

} // namespace gui
