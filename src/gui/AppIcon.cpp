/*
 * Draws the compiled-in SVG into transparent square pixmaps of seven sizes and collects them in
 * one QIcon, so each size is drawn from the vector image rather than scaled from one bitmap.
 */
#include "gui/AppIcon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

static void init_icon_resource()
{
    Q_INIT_RESOURCE(sorvanta); // the resource file is compiled into this static library
}

namespace gui {

QIcon app_icon()
{
    init_icon_resource();
    QSvgRenderer renderer(QStringLiteral(":/sorvanta.svg"));
    QIcon icon;
    // A resource that fails to load yields an empty QIcon rather than blank pixmaps.
    if (!renderer.isValid()) {
        return icon;
    }
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace gui
