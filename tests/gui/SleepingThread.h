#pragma once

// What the machine itself costs a thread while a test measures the stalls of its event loop:
// a thread that only sleeps 10 ms at a time, and the longest gap it saw between two wake-ups
// (a loaded machine or one whose processors are taken away shows gaps here too).

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace harness {

class SleepingThread
{
public:
    SleepingThread()
        : thread_([this] {
            QElapsedTimer watch;
            watch.start();
            qint64 before = 0;
            while (running_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const qint64 now = watch.elapsed();
                longest_ = std::max(longest_.load(), now - before);
                before = now;
            }
        })
    {
    }
    ~SleepingThread() { stop(); }
    SleepingThread(const SleepingThread&) = delete;
    SleepingThread& operator=(const SleepingThread&) = delete;

    // Ends the thread; the longest gap in milliseconds.
    qint64 stop()
    {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
        return longest_.load();
    }

private:
    std::atomic<bool> running_{true};
    std::atomic<qint64> longest_{0};
    std::thread thread_;
};

} // namespace harness
