#include "gui/wizard/SetupWizard.h"

#include "gui/wizard/WizardWindow.h"

#include <QApplication>
#include <QThreadPool>

namespace gui {

int run_setup_wizard(QApplication& app)
{
    int code = 0;
    {
        WizardWindow window({message_box_prompts(), system_browser_opener(), process_launcher()});
        window.show();
        code = app.exec();
    }
    // The window's close set every stop flag; transfers notice it within about a second.
    QThreadPool::globalInstance()->waitForDone(3000);
    return code;
}

} // namespace gui
