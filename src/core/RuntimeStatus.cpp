#include "core/RuntimeStatus.h"

#include "core/DataDir.h"

#include <chrono>
#include <system_error>

namespace core {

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
            std::filesystem::create_directories(path.parent_path(), ec);
        }
        AtomicWriteOptions options;
        options.temp_prefix = "." + path.filename().string() + ".";
        write_file_atomic(path, dump_ascii(doc, 2) + "\n", nullptr, options);
    } catch (...) {
        // A status write never stops the engine.
    }
}

void write_runtime_status(const Json& updates)
{
    try {
        merge_runtime_status(runtime_status_path(), updates, false);
    } catch (...) {
    }
}

void write_runtime_status_signin(const Json& updates)
{
    try {
        merge_runtime_status(runtime_status_path(), updates, true);
    } catch (...) {
    }
}

} // namespace core
