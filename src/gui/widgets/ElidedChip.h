#pragma once

#include "gui/widgets/Chip.h"

namespace gui {

// A chip for editors whose entries may be long: text wider than max_text_width is cut in
// the middle with an ellipsis, the whole text is in the tool tip, and the remove button
// takes keyboard focus (Tab) and is pressed with Space. Enter never presses it.
class ElidedChip final : public Chip
{
    Q_OBJECT
public:
    static constexpr int DEFAULT_MAX_TEXT_WIDTH = 260;

    ElidedChip(const QString& text, std::function<void()> on_remove, int max_text_width = DEFAULT_MAX_TEXT_WIDTH,
               QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(ElidedChip)

    QString full_text() const { return full_text_; }
    bool is_elided() const { return elided_; }

private:
    QString full_text_;
    bool elided_ = false;
};

} // namespace gui
