#pragma once

namespace engine {

// The engine role: polls the shared inbox until asked to stop. Returns the exit status.
int run_engine();

} // namespace engine
