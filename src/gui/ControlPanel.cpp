/*
 * Runs the control panel: with no configuration file it hands over to the setup wizard, with one
 * that fails to load it prints the error, shows a critical box and returns 1, and otherwise it
 * shows the main window and runs the event loop. The engine is stopped when the application is
 * about to quit, and SIGTERM, SIGINT or SIGHUP shut the window down without asking.
 */
#include "gui/ControlPanel.h"

#include "core/ConfigStore.h"
#include "core/DataDir.h"
#include "engine/RouterLock.h"
#include "gui/AppIcon.h"
#include "gui/window/MainWindow.h"
#include "gui/Prompts.h"
#include "gui/QuitSignals.h"
#include "gui/wizard/SetupWizard.h"

#include <QApplication>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace gui {

int run_control_panel(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sorvanta"));
    QApplication::setApplicationVersion(QString::fromLatin1(engine::APP_VERSION));
    QApplication::setWindowIcon(gui::app_icon());

    // First start: no configuration yet, the setup wizard writes the first one.
    const std::filesystem::path config_file = core::config_path();
    std::error_code ec;
    // The error_code overload returns false when the check itself fails, so an unreadable location
    // also leads to the wizard.
    if (!std::filesystem::exists(config_file, ec)) {
        return run_setup_wizard(app);
    }

    core::Json cfg;
    try {
        cfg = core::load_config(config_file);
    } catch (const std::exception& e) {
        // The file is left exactly as it is; the user (or check-config) mends it.
        std::fprintf(stderr, "%s: %s\n", config_file.c_str(), e.what());
        PromptSpec spec;
        spec.icon = QMessageBox::Critical;
        spec.title = QStringLiteral("Configuration cannot be loaded");
        spec.text = QStringLiteral("Sorvanta could not load its configuration file:\n%1")
                        .arg(QString::fromStdString(config_file.string()));
        spec.informative_text = QString::fromStdString(e.what());
        spec.buttons = {PromptButton::of(QMessageBox::Ok)};
        message_box_prompts()->ask(nullptr, spec);
        return 1;
    }

    MainWindow window(std::move(cfg));
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, [&window] { window._stop_engine_for_quit(); });
    // Declared after the window, so it is destroyed first and puts back the previous signal
    // handlers while the window still exists.
    QuitSignals quit_signals([&window](int) { window.shut_down_without_asking(); });
    window.show();
    return QApplication::exec();
}

} // namespace gui
