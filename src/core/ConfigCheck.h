#pragma once

namespace core {

// `sorvanta check-config`: the engine-side configuration check of the data directory.
// Writes its report on standard output and returns the exit status (0 or 1).
int run_check_config();

} // namespace core
