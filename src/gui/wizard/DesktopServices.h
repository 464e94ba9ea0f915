#pragma once

#include <QString>
#include <QUrl>

#include <memory>

namespace gui {

// Opens an address in the default web browser. Tests record the addresses instead.
class BrowserOpener
{
public:
    virtual ~BrowserOpener() = default;
    virtual bool open_url(const QUrl& url) = 0;
};

// Starts the control panel as a new, independent process once setup is complete.
class Launcher
{
public:
    virtual ~Launcher() = default;
    // Empty on success, else why the program could not be started.
    virtual QString launch_main_ui() = 0;
};

// The system's browser (QDesktopServices).
std::shared_ptr<BrowserOpener> system_browser_opener();

// This same executable, with this process's environment (SORVANTA_DATA_DIR and the service
// overrides carry over) and the program's root folder as working directory. Not waited for.
std::shared_ptr<Launcher> process_launcher();

} // namespace gui
