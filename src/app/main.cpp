// Entry of the one executable: the command-line tools, the engine role or the control panel.
// The role is chosen before any Qt application object exists.

#include "core/ConfigCheck.h"
#include "core/DataDir.h"
#include "core/RouteCommand.h"
#include "engine/DiagnosticsExport.h"
#include "engine/EngineLoop.h"
#include "engine/WhatIfCommand.h"
#ifdef SORVANTA_WITH_GUI
#include "gui/ControlPanel.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv)
{
    const std::string_view command = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    if (command == "route") {
        return core::run_route_command(argc - 1, argv + 1);
    }
    if (command == "what-if") {
        return engine::run_what_if_command(argc - 1, argv + 1);
    }
    if (command == "check-config") {
        return core::run_check_config();
    }
    if (command == "export-diagnostics") {
        return engine::run_export_diagnostics_command();
    }
    if (command == "paths") {
        // Where this copy keeps its files and finds its configuration template (for support).
        std::printf("data_dir=%s\ntemplate=%s\n", core::data_dir().c_str(), core::template_path().c_str());
        return 0;
    }
    if (command == "--version") {
        std::printf("sorvanta %s\n", SORVANTA_VERSION);
        return 0;
    }
    if (const char* role = std::getenv("SORVANTA_RUN_ENGINE"); role && std::string_view(role) == "1") {
        return engine::run_engine();
    }
#ifdef SORVANTA_WITH_GUI
    return gui::run_control_panel(argc, argv);
#else
    std::fprintf(stderr, "This build has no control panel; set SORVANTA_RUN_ENGINE=1 to run the engine.\n");
    return 1;
#endif
}
