#pragma once

#include "core/JsonIo.h"

#include <atomic>

namespace engine {

// Poll interval when sleep_seconds is absent, unreadable or below 1.
inline constexpr int DEFAULT_POLL_SECONDS = 5;
// Longest single wait while pausing, so that a stop is noticed quickly.
inline constexpr double SLEEP_SLICE_SECONDS = 0.2;

// The engine role: guard, stop handlers, then the loop. Returns the exit status.
int run_engine();

// The polling loop; returns after a stop (0) or when the configuration cannot be read at a
// pause (1).
int live_forward_safe();

// Reads and parses config.json; throws EngineError when it is missing or malformed.
core::Json load_runtime_config();

// sleep_seconds as a whole number of seconds, DEFAULT_POLL_SECONDS when unusable.
int _poll_seconds_from_config(const core::Json& config);

// Waits max(1, seconds) in slices, returning early when a stop is requested.
void _sleep_until_next_poll(double seconds);

// The flag the stop handlers set; the loop and the batch check it.
std::atomic<bool>& stop_flag();

} // namespace engine
