/*
 * Supplies the real implementations behind the wizard's BrowserOpener and Launcher interfaces. One
 * hands addresses to QDesktopServices, the other starts a detached copy of the running executable.
 * The factory functions return each as a shared pointer to its interface.
 */
#include "gui/wizard/DesktopServices.h"

#include "core/DataDir.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace gui {

namespace {

class SystemBrowserOpener final : public BrowserOpener
{
public:
    bool open_url(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

class ProcessLauncher final : public Launcher
{
public:
    QString launch_main_ui() override
    {
        const QString program = QCoreApplication::applicationFilePath();
        // The program's root folder: the source tree in a development tree, else the folder
        // that holds the program's own files.
        QString root = QString::fromStdString(core::program_app_dir().parent_path().string());
        // Fallback: when program_app_dir() has no parent path, or that path is not an existing
        // folder, the working folder becomes the executable's own folder.
        if (root.isEmpty() || !QFileInfo(root).isDir()) {
            root = QFileInfo(program).absolutePath();
        }
        QProcess process;
        process.setProgram(program);
        process.setArguments({});
        process.setWorkingDirectory(root);
        qint64 pid = 0;
        // A detached start leaves the child running independently of this process; on failure the
        // returned message names the program with native separators and Qt's error text.
        if (!process.startDetached(&pid)) {
            const QString reason = process.errorString();
            return QStringLiteral("Could not start %1: %2").arg(QDir::toNativeSeparators(program), reason);
        }
        return {};
    }
};

} // namespace

std::shared_ptr<BrowserOpener> system_browser_opener()
{
    return std::make_shared<SystemBrowserOpener>();
}

std::shared_ptr<Launcher> process_launcher()
{
    return std::make_shared<ProcessLauncher>();
}

} // namespace gui
