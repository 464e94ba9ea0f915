#pragma once

#include "core/JsonIo.h"

#include <filesystem>

namespace core {

// The engine's status document `runtime_status.json`: what the engine reports to the
// control panel (state and note, timestamps, last error, the sign-in code to type).

// The document at `path`; a missing, unreadable, invalid or non-object file gives an
// empty object. Never fails.
Json read_runtime_status(const std::filesystem::path& path);

// read_runtime_status() of the data directory's runtime_status.json.
Json load_runtime_status();

// Merges `updates` (an object; anything else is ignored) into the document at `path`:
// every given key is set, all others are kept in their order, new keys go last. The file
// is rewritten atomically (2-space indentation, \u escapes, final line feed). When
// `stamp_updated_ts` is true, `updated_ts` is set to the current time as well. Any
// failure is swallowed: a status write never fails its caller.
void merge_runtime_status(const std::filesystem::path& path, const Json& updates, bool stamp_updated_ts);

// The engine loop's writer: merges into the data directory's runtime_status.json.
void write_runtime_status(const Json& updates);

// The sign-in's writer: the same merge, and `updated_ts` set to now.
void write_runtime_status_signin(const Json& updates);

// The engine's stop, written the moment it is noticed (from any thread). From then on the
// writers above leave `engine_state` and `engine_note` alone unless they write "stopped",
// so a cycle that is still finishing cannot make the engine look "running" again; a write
// of "starting" (a new run) ends that. The writers of this process are serialised.
void write_runtime_status_stopping(const Json& updates);

// Current time as whole seconds since the Unix epoch.
long long unix_now();

} // namespace core
