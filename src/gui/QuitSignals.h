#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace gui {

// Turns SIGTERM, SIGINT and SIGHUP into a call on the GUI thread (through a self-pipe), so the
// control panel can stop routing before it exits. The previous handlers come back when the
// watcher goes away. One watcher at a time.
class QuitSignals final : public QObject
{
    Q_OBJECT
public:
    explicit QuitSignals(std::function<void(int signal)> on_signal, QObject* parent = nullptr);
    ~QuitSignals() override;
    Q_DISABLE_COPY_MOVE(QuitSignals)

private:
    std::function<void(int)> on_signal_;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace gui
