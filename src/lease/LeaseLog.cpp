/*
 * Writes the lease server's journal: event and notice build a line's text, and _write prefixes the
 * UTC time and writes the line under a mutex, so lines from concurrent callers never interleave.
 */
#include "lease/LeaseLog.h"

#include "core/JsonIo.h"

#include <chrono>
#include <ctime>

namespace lease {

std::string iso_utc(std::int64_t unix_ms)
{
    // Milliseconds are truncated to whole seconds; for example, 1500 ms and 1999 ms both print the
    // same second.
    const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm tm {};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string LeaseLog::quoted(std::string_view text)
{
    std::string out;
    core::append_quoted_utf8(out, core::sanitise_utf8(text));
    return out;
}

// Keeps the first 16 characters; a shorter input comes back whole, since substr clamps the count.
std::string LeaseLog::short_hash(std::string_view sha256) { return std::string(sha256.substr(0, 16)); }

void LeaseLog::event(std::string_view name, const LeaseRecord& lease, std::string_view extra)
{
    std::string line(name);
    line += " inbox=" + quoted(lease.shared_inbox);
    line += " machine=" + quoted(lease.machine_label);
    line += " holder=" + short_hash(lease.holder_sha256);
    line += extra;
    _write(line);
}

void LeaseLog::notice(std::string_view text) { _write(std::string(text)); }

void LeaseLog::_write(const std::string& line)
{
    const auto now = std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> lock(mutex_);
    // std::endl flushes, so each line reaches the stream as soon as it is written.
    out_ << iso_utc(now) << ' ' << line << std::endl;
}

} // namespace lease
