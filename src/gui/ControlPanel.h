#pragma once

namespace gui {

// The control-panel role: builds the QApplication and the main window or the setup wizard.
int run_control_panel(int argc, char** argv);

} // namespace gui
