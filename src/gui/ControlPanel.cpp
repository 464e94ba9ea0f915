#include "gui/ControlPanel.h"

#include "gui/AppIcon.h"

#include <QApplication>
#include <QLabel>

namespace gui {

int run_control_panel(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(gui::app_icon());
    QLabel label(QStringLiteral("Sorvanta"));
    label.show();
    return app.exec();
}

} // namespace gui
