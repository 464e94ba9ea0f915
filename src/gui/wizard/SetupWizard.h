#pragma once

class QApplication;

namespace gui {

// Shows the setup wizard with the real message boxes, browser and launcher, runs the event
// loop until the wizard closes, and returns the exit code. Requests still under way are
// stopped and waited for (about a second at most) before returning.
int run_setup_wizard(QApplication& app);

} // namespace gui
