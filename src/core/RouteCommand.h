#pragma once

#include "core/Clock.h"
#include "core/JsonIo.h"

namespace core {

// `sorvanta route ...`: decides one message offline. argv[0] is "route".
// Prints {"decision", "state", "log_entry"} on standard output and returns 0, or prints
// one line on standard error and returns 1.
int run_route_command(int argc, char** argv);

// The work of the route command on documents already read: the decision for `message`,
// the state after it and the log entry the engine would append (not a test-mode entry,
// ts the clock's whole seconds). Throws RoutingError when a document is not an object
// or the decision fails.
Json route_one(const Json& config, Json state, const Json& message, const Clock& clock);

} // namespace core
