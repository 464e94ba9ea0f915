/*
 * Waits until a steady-clock deadline in sleeps of at most one slice, reading the stop flag before
 * each sleep, so a stop is noticed within about one slice.
 */
#include "core/StopWait.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace core {

bool wait_unless_stopped(double seconds, const std::atomic<bool>* stop, double slice_seconds)
{
    using clock = std::chrono::steady_clock;
    const auto stopped = [stop] { return stop && stop->load(); };
    // NaN, infinite or negative waits become 0, so the call returns true at once unless a stop is
    // already set.
    if (!std::isfinite(seconds) || seconds < 0) {
        seconds = 0;
    }
    if (!std::isfinite(slice_seconds) || slice_seconds <= 0) {
        slice_seconds = 0.05;
    }
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    const auto slice = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(slice_seconds));
    while (!stopped()) {
        const auto left = deadline - clock::now();
        if (left <= clock::duration::zero()) {
            return true;
        }
        // The last sleep is cut to what is left: 0.12 s in 0.05 s slices sleeps 0.05, 0.05, then
        // 0.02.
        std::this_thread::sleep_for(std::min<clock::duration>(left, slice));
    }
    return false;
}

} // namespace core
