#include "gui/widgets/ComboBox.h"

#include <QWheelEvent>

namespace gui {

ComboBox::ComboBox(QWidget* parent)
    : QComboBox(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

void ComboBox::wheelEvent(QWheelEvent* event)
{
    if (!hasFocus()) {
        // Let the scroll area behind the page have it.
        event->ignore();
        return;
    }
    QComboBox::wheelEvent(event);
}

} // namespace gui
