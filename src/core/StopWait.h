#pragma once

#include <atomic>

namespace core {

// Sleeps `seconds` in slices of at most `slice_seconds`, returning early once *stop is true.
// Returns false when a stop request cut the wait short (or came before it), true otherwise.
// A null stop waits the whole time.
bool wait_unless_stopped(double seconds, const std::atomic<bool>* stop, double slice_seconds = 0.05);

} // namespace core
