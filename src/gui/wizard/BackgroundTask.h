#pragma once

// Runs blocking work (Graph and sign-in requests, the device-flow wait) on the thread pool and
// hands its result back on the GUI thread. The work receives a stop flag it must pass to the
// transport and waits; once the flag is set the result is dropped. A result for an owner that
// is gone is dropped too: the watcher belongs to the owner and dies with it.

#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace gui {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

template <class R>
StopFlag run_in_background(QObject* owner, std::function<R(const std::atomic<bool>& stop)> work,
                           std::function<void(R)> done)
{
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto* watcher = new QFutureWatcher<R>(owner);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, stop, done = std::move(done)] {
        watcher->deleteLater();
        if (stop->load()) {
            return;
        }
        done(watcher->result());
    });
    watcher->setFuture(QtConcurrent::run([stop, work = std::move(work)] { return work(*stop); }));
    return stop;
}

} // namespace gui
