/*
 * A ChipEditor with no validator whose factory makes KeywordChips, passing false for own_style so
 * the chips take their look from the window's style sheet.
 */
#include "gui/widgets/KeywordEditor.h"

#include "gui/widgets/KeywordChip.h"

namespace gui {

KeywordEditor::KeywordEditor(const QStringList& items, ChangeHandler on_change, const QString& placeholder,
                             QWidget* parent)
    : ChipEditor(items, std::move(on_change), placeholder, nullptr,
                 [](const QString& text, std::function<void()> on_remove, QWidget* owner) -> Chip* {
                     return new KeywordChip(text, std::move(on_remove), owner, false);
                 },
                 parent)
{
}

} // namespace gui
