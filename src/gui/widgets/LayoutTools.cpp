/*
 * Empties a layout item by item, recursing into nested layouts.
 */
#include "gui/widgets/LayoutTools.h"

#include <QLayout>
#include <QWidget>

namespace gui {

void clear_layout(QLayout* layout)
{
    if (layout == nullptr) {
        return;
    }
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            // Detaches the widget from its parent before its deferred deletion.
            widget->setParent(nullptr);
            widget->deleteLater();
        } else if (QLayout* child = item->layout()) {
            clear_layout(child);
        }
        delete item;
    }
}

} // namespace gui
