#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace core {

// Reads a file line by line through a fixed buffer (it grows only for a longer line).
class LineReader final
{
public:
    explicit LineReader(int fd);

    // The next line without its line feed; false at the end of the file or on a read error.
    // The view is valid until the next call.
    bool next(std::string_view& line);
    bool failed() const { return failed_; }

private:
    int fd_;
    std::string buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    bool failed_ = false;
};

enum class StickyScan
{
    Done,          // the file is in the engine's form and was read to its end
    NotEngineForm, // it is not (or on_record asked to stop); what was reported is incomplete
    Unreadable,
};

// Walks a routing-state file written in the engine's form (keys sorted at every level,
// indent 2, one member per line) without holding its sticky records in memory.
// `outer` receives the document with the sticky object left empty ("sticky": {}), which
// is small and parses as the rest of the state. on_record(key, text) is called for each
// sticky record in file order; `text` is its lines, from the indented key to the end of
// its value, without the separating comma and final line feed. Keys must be strictly
// ascending; anything else means the file is not in the engine's form. on_record returns
// false to stop (reported as NotEngineForm).
StickyScan scan_sticky_file(int fd, std::string& outer,
                            const std::function<bool(const std::string& key, std::string_view text)>& on_record);

// True when the file holds one JSON value that parse_json() would accept (same nesting
// limit), read as a stream so that it is never held in memory whole.
bool json_file_is_valid(int fd);

} // namespace core
