/*
 * Keeps the engine's status file up to date by reading it, merging new keys over it and rewriting
 * it whole. The three public writers go through write_latched, which holds one mutex for both the
 * stop flag and the read-modify-write, so writers in this process cannot interleave and lose each
 * other's keys. write_runtime_status_stopping raises the flag before its own write. Later state
 * writes then drop engine_state and engine_note, until a "starting" write clears the flag. Every
 * failure is swallowed.
 */
#include "core/RuntimeStatus.h"

#include "core/Config.h"
#include "core/DataDir.h"

#include <chrono>
#include <mutex>
#include <system_error>

namespace core {

namespace {

std::mutex g_status_mutex;
bool g_stopping = false; // guarded by g_status_mutex

// The writers' merge, serialised, with the engine's stop kept once it was written.
void write_latched(const Json& updates, bool stamp_updated_ts)
{
    const std::lock_guard<std::mutex> lock(g_status_mutex);
    const Json* state = updates.is_object() ? find_key(updates, "engine_state") : nullptr;
    // A missing or non-string engine_state gives an empty string, which matches none of the words
    // checked below.
    const std::string written = state && state->is_string() ? state->get<std::string>() : std::string();
    // Cleared before the check below, so the "starting" write itself goes through whole.
    if (written == "starting") {
        g_stopping = false;
    }
    // Applies only when the update carries engine_state. After a stop,
    // {"engine_state":"running","last_error":"x"} merges only last_error.
    if (g_stopping && state && written != "stopped" && written != "stopping") {
        Json kept = updates;
        kept.erase("engine_state");
        kept.erase("engine_note");
        // Nothing left to write and no stamp: the file is not rewritten at all.
        if (!kept.empty() || stamp_updated_ts) {
            merge_runtime_status(runtime_status_path(), kept, stamp_updated_ts);
        }
        return;
    }
    merge_runtime_status(runtime_status_path(), updates, stamp_updated_ts);
}

} // namespace

Json read_runtime_status(const std::filesystem::path& path)
{
    const auto text = read_file(path);
    if (!text) {
        return Json::object();
    }
    auto parsed = parse_json(*text);
    if (!parsed.value || !parsed.value->is_object()) {
        return Json::object();
    }
    return std::move(*parsed.value);
}

Json load_runtime_status()
{
    try {
        return read_runtime_status(runtime_status_path());
    } catch (...) {
        return Json::object();
    }
}

long long unix_now()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void merge_runtime_status(const std::filesystem::path& path, const Json& updates, bool stamp_updated_ts)
{
    try {
        Json doc = read_runtime_status(path);
        if (updates.is_object()) {
            for (const auto& [key, value] : updates.items()) {
                doc[key] = value;
            }
        }
        if (stamp_updated_ts) {
            doc["updated_ts"] = unix_now();
        }
        std::error_code ec;
        if (path.has_parent_path()) {
            // The error is ignored here; a missing directory shows up as a failing write, which
            // the catch below absorbs.
            std::filesystem::create_directories(path.parent_path(), ec);
        }
        AtomicWriteOptions options;
        // For "data/runtime_status.json" the prefix is ".runtime_status.json.".
        options.temp_prefix = "." + path.filename().string() + ".";
        write_file_atomic(path, dump_ascii(doc, 2) + "\n", nullptr, options);
    } catch (...) {
        // A status write never stops the engine.
    }
}

void write_runtime_status(const Json& updates)
{
    try {
        write_latched(updates, false);
    } catch (...) {
    }
}

void write_runtime_status_signin(const Json& updates)
{
    try {
        write_latched(updates, true);
    } catch (...) {
    }
}

void write_runtime_status_stopping(const Json& updates)
{
    try {
        {
            // Set in its own scope because write_latched takes the same non-recursive mutex again.
            const std::lock_guard<std::mutex> lock(g_status_mutex);
            g_stopping = true;
        }
        write_latched(updates, false);
    } catch (...) {
    }
}

} // namespace core
