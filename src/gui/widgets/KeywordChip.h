#pragma once

#include "gui/widgets/Chip.h"

namespace gui {

// The chip of a special rule's keyword list; looks and behaves as Chip.
class KeywordChip final : public Chip
{
    Q_OBJECT
public:
    KeywordChip(const QString& text, std::function<void()> on_remove, QWidget* parent = nullptr,
                bool own_style = true);
    Q_DISABLE_COPY_MOVE(KeywordChip)
};

} // namespace gui
