#pragma once

#include "lease/LeaseStore.h"

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace lease {

// "2026-12-16T09:41:07Z" for Unix milliseconds.
std::string iso_utc(std::int64_t unix_ms);

// The server's journal: one line per claim, refusal, release and expiry, and its own notices.
// A line names the inbox, the machine label and the first 16 hex digits of the holder's
// SHA-256; installation ids and tokens never appear. Texts from callers are written as JSON
// strings, so a label cannot forge a line.
class LeaseLog final
{
public:
    explicit LeaseLog(std::ostream& out)
        : out_(out)
    {
    }

    // "{time} {event} inbox=\"…\" machine=\"…\" holder=…{extra}"
    void event(std::string_view name, const LeaseRecord& lease, std::string_view extra = {});
    // "{time} {text}"
    void notice(std::string_view text);

    // A caller's text as a JSON string literal.
    static std::string quoted(std::string_view text);
    static std::string short_hash(std::string_view sha256);

private:
    void _write(const std::string& line);

    std::ostream& out_;
    std::mutex mutex_;
};

} // namespace lease
