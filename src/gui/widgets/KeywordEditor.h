#pragma once

#include "gui/widgets/ChipEditor.h"

namespace gui {

// The keyword list of a special rule: a ChipEditor without an input check, showing KeywordChips.
class KeywordEditor final : public ChipEditor
{
    Q_OBJECT
public:
    KeywordEditor(const QStringList& items, ChangeHandler on_change,
                  const QString& placeholder = QStringLiteral("Add keyword or phrase…"), QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(KeywordEditor)
};

} // namespace gui
