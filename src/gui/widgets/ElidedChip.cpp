#include "gui/widgets/ElidedChip.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

namespace gui {

ElidedChip::ElidedChip(const QString& text, std::function<void()> on_remove, int max_text_width, QWidget* parent)
    : Chip(text, std::move(on_remove), parent)
    , full_text_(text)
{
    if (auto* label = findChild<QLabel*>()) {
        // The chip's own style sheet sets the label's font; measure with that font.
        label->ensurePolished();
        const QString shown = label->fontMetrics().elidedText(text, Qt::ElideMiddle, max_text_width);
        if (shown != text) {
            elided_ = true;
            label->setText(shown);
        }
    }
    setToolTip(text);
    setAccessibleName(text);
    remove_button()->setFocusPolicy(Qt::TabFocus);
    remove_button()->setAccessibleName(tr("Remove %1").arg(text));
}

} // namespace gui
