#pragma once

#include "core/DataDir.h"
#include "core/JsonIo.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// True for a routing entry: a JSON object whose `ui_action` is not true.
bool is_routing_entry(const Json& value);

// Parses one log line (bytes that are not valid UTF-8 are dropped). Returns a discarded
// value for blank lines, lines that are not JSON and values that are not objects.
Json parse_log_line(std::string_view line);

// All routing entries of a log file in file order; a missing file gives none.
std::vector<Json> read_all_log_entries(const std::filesystem::path& path = activity_log_path());

// Incremental reader of the activity log for the control panel.
//
// The first poll() reads the whole file; each later poll() reads only the bytes added
// since the last one. The reader remembers the device, inode and size it stopped at and
// a few bytes just before that point: a file that shrank, was replaced by another file
// or was rewritten in place starts again from the beginning, and the result says so
// (`reset`) so that the caller drops what it had. A last line without its line feed is
// not consumed; it is read again once it is complete. Lines that are blank, not JSON,
// not objects or `ui_action` entries are skipped. Nothing here throws.
class ActivityLogReader final
{
public:
    struct Update
    {
        bool reset = false;       // the caller must forget every entry it got before
        std::vector<Json> added;  // routing entries added since the last poll, oldest first
    };

    explicit ActivityLogReader(std::filesystem::path path = activity_log_path());

    Update poll();

    // poll() for readers that keep little per entry: each routing entry added since the last
    // poll is handed to on_entry (which may take it) with where its line starts in the file
    // and how long it is, and is not kept here. Returns `reset` as poll() does: when true,
    // the caller drops what it had before the entries of this poll.
    using EntryHandler = std::function<void(Json& entry, std::uint64_t offset, std::uint32_t length)>;
    bool poll(const EntryHandler& on_entry);

    // The routing entry of the line at offset (as poll() reported it), read from the file
    // again; a discarded value when it cannot be read or is no longer a routing entry there.
    Json read_entry_at(std::uint64_t offset, std::uint32_t length) const;

    // Forgets the position: the next poll() reads the whole file again (with reset set).
    void rewind();

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t offset() const { return offset_; }

private:
    std::filesystem::path path_;
    bool started_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::uint64_t offset_ = 0;
    std::string tail_; // the bytes just before offset_, to notice a rewritten file
};

} // namespace core
