/*
 * Lays out items left to right and wraps them. place serves both heightForWidth, as a dry run, and
 * setGeometry.
 */
#include "gui/widgets/FlowLayout.h"

#include <QWidget>

#include <algorithm>

namespace gui {

FlowLayout::FlowLayout(QWidget* parent, int margin, int hspacing, int vspacing)
    : QLayout(parent)
    , hspacing_(hspacing)
    , vspacing_(vspacing)
{
    setContentsMargins(margin, margin, margin, margin);
}

FlowLayout::~FlowLayout()
{
    // The layout owns the items it still holds; their widgets stay with their parent widget.
    while (QLayoutItem* item = takeAt(0)) {
        // Deletes the layout items only, not the widgets they hold.
        delete item;
    }
}

void FlowLayout::addItem(QLayoutItem* item)
{
    items_.append(item);
}

int FlowLayout::count() const
{
    return static_cast<int>(items_.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= items_.size()) {
        return nullptr;
    }
    QLayoutItem* item = items_.takeAt(index);
    // The remaining items shift, so the stored layout is marked stale.
    invalidate();
    return item;
}

Qt::Orientations FlowLayout::expandingDirections() const
{
    return {};
}

bool FlowLayout::hasHeightForWidth() const
{
    return true;
}

int FlowLayout::heightForWidth(int width) const
{
    return place(QRect(0, 0, width, 0), true);
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    place(rect, false);
}

QSize FlowLayout::sizeHint() const
{
    // The size hint is the widest item's minimum plus margins; wrapping supplies the height.
    return minimumSize();
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem* item : items_) {
        size = size.expandedTo(item->minimumSize());
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

int FlowLayout::place(const QRect& rect, bool dry_run) const
{
    const QMargins m = contentsMargins();
    const int left = rect.x() + m.left();
    const int right_limit = rect.right() - m.right();
    int x = left;
    int y = rect.y() + m.top();
    int line_height = 0;

    for (QLayoutItem* item : items_) {
        const QSize hint = item->sizeHint();
        const int right_edge = x + hint.width();
        // QRect::right() is the last pixel column, so an item ending exactly at the edge fits.
        if (line_height > 0 && right_edge - 1 > right_limit) {
            x = left;
            y += line_height + vspacing_;
            line_height = 0;
        }
        if (!dry_run) {
            item->setGeometry(QRect(QPoint(x, y), hint));
        }
        x += hint.width() + hspacing_;
        line_height = std::max(line_height, hint.height());
    }
    // With no items the height is just the top and bottom margins.
    return y + line_height - rect.y() + m.bottom();
}

} // namespace gui
