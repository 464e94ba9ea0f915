#include "gui/ControlPanel.h"

#include "core/DataDir.h"
#include "gui/AppIcon.h"
#include "gui/wizard/SetupWizard.h"

#include <QApplication>
#include <QLabel>

#include <filesystem>
#include <system_error>

namespace gui {

int run_control_panel(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(gui::app_icon());
    std::error_code ec;
    if (!std::filesystem::exists(core::config_path(), ec)) {
        return run_setup_wizard(app);
    }
    QLabel label(QStringLiteral("Sorvanta"));
    label.show();
    return app.exec();
}

} // namespace gui
