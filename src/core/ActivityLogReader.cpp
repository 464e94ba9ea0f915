/*
 * Reads the activity log as a stream of routing entries, either all at once through
 * read_all_log_entries or incrementally through ActivityLogReader. Between polls the reader keeps
 * the file's device, inode, consumed byte offset and the last bytes it consumed. Each poll reopens
 * the file, decides whether to restart from zero, then reads from offset_ in chunks and hands
 * every complete line's entry to a handler with its file offset and length. Those pairs let
 * read_entry_at fetch one entry again later without it being kept in memory. parse_log_line and
 * is_routing_entry form the filter both paths share.
 */
#include "core/ActivityLogReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace core {

namespace {

// TAIL_BYTES is how many consumed bytes are kept to spot a rewritten file. CHUNK_BYTES caps each
// read at 4 MiB, so memory stays bounded on a large log.
constexpr std::size_t TAIL_BYTES = 64;
constexpr std::size_t CHUNK_BYTES = 4 * 1024 * 1024;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view text)
{
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// pread reads at an absolute offset without moving the descriptor's position. It retries on EINTR.
// Reaching end of file before length bytes counts as failure.
bool read_exact(int fd, char* buffer, std::size_t length, std::uint64_t offset)
{
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, buffer + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool is_routing_entry(const Json& value)
{
    if (!value.is_object()) {
        return false;
    }
    const auto ui = value.find("ui_action");
    // Only a boolean true excludes an entry; a missing ui_action or a value such as "yes" still
    // counts as routing.
    return ui == value.end() || !(ui->is_boolean() && ui->get<bool>());
}

Json parse_log_line(std::string_view line)
{
    line = trim_ascii(line);
    if (line.empty()) {
        return Json(Json::value_t::discarded);
    }
    ParseResult parsed = parse_json(line);
    // A second attempt is made only when parsing failed and the line holds invalid UTF-8;
    // otherwise a parse error stands.
    if (!parsed.value && !is_valid_utf8(line)) {
        parsed = parse_json(drop_invalid_utf8(line));
    }
    if (!parsed.value || !parsed.value->is_object()) {
        return Json(Json::value_t::discarded);
    }
    return std::move(*parsed.value);
}

std::vector<Json> read_all_log_entries(const std::filesystem::path& path)
{
    ActivityLogReader reader(path);
    return reader.poll().added;
}

ActivityLogReader::ActivityLogReader(std::filesystem::path path)
    : path_(std::move(path))
{
}

void ActivityLogReader::rewind()
{
    started_ = false;
    // Clearing started_ makes the next poll report reset, even when the file turns out identical.
    device_ = 0;
    inode_ = 0;
    offset_ = 0;
    tail_.clear();
}

ActivityLogReader::Update ActivityLogReader::poll()
{
    Update update;
    update.reset = poll([&update](Json& entry, std::uint64_t, std::uint32_t) { update.added.push_back(std::move(entry)); });
    return update;
}

Json ActivityLogReader::read_entry_at(std::uint64_t offset, std::uint32_t length) const
{
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Json(Json::value_t::discarded);
    }
    std::string line(length, '\0');
    const bool read = read_exact(fd, line.data(), line.size(), offset);
    ::close(fd);
    if (!read) {
        return Json(Json::value_t::discarded);
    }
    Json value = parse_log_line(line);
    return is_routing_entry(value) ? value : Json(Json::value_t::discarded);
}

bool ActivityLogReader::poll(const EntryHandler& on_entry)
{
    bool reset = false;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        // No file (or not a readable one): no entries. A file that was there before is gone.
        reset = !started_ || offset_ > 0 || inode_ != 0;
        rewind();
        started_ = true;
        return reset;
    }

    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A smaller size means the file was truncated. The tail comparison below catches a file
    // rewritten in place to the same or a larger size. offset_ - tail_.size() cannot underflow
    // because tail_ only holds bytes before offset_.
    bool from_start = !started_ || st.st_dev != device_ || st.st_ino != inode_ || size < offset_;
    if (!from_start && !tail_.empty()) {
        std::string check(tail_.size(), '\0');
        if (!read_exact(fd, check.data(), check.size(), offset_ - tail_.size()) || check != tail_) {
            from_start = true;
        }
    }
    if (from_start) {
        reset = true;
        offset_ = 0;
        tail_.clear();
    }
    started_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;

    std::string pending; // an unfinished line carried from one chunk to the next
    // pending always begins at file offset offset_, so offset_ + start below is where a line
    // starts in the file.
    std::uint64_t position = offset_;
    std::string chunk;
    while (position < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_BYTES, size - position));
        chunk.resize(want);
        if (!read_exact(fd, chunk.data(), want, position)) {
            // A failed read ends the poll; offset_ still points after the last complete line, so
            // the next poll retries from there.
            break;
        }
        position += want;
        pending.append(chunk);
        std::size_t start = 0;
        for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            const std::string_view line = std::string_view(pending).substr(start, nl - start);
            Json value = parse_log_line(line);
            if (is_routing_entry(value)) {
                on_entry(value, offset_ + start, static_cast<std::uint32_t>(std::min<std::size_t>(line.size(), UINT32_MAX)));
            }
            start = nl + 1;
        }
        // Everything up to the last line feed is consumed.
        const std::string_view consumed = std::string_view(pending).substr(0, start);
        if (!consumed.empty()) {
            offset_ += consumed.size();
            // Example: consuming 200 bytes keeps their last 64. Consuming 10 bytes onto a 60-byte
            // tail gives 70, trimmed to the last 64.
            if (consumed.size() >= TAIL_BYTES) {
                tail_.assign(consumed.substr(consumed.size() - TAIL_BYTES));
            } else {
                tail_.append(consumed);
                if (tail_.size() > TAIL_BYTES) {
                    tail_.erase(0, tail_.size() - TAIL_BYTES);
                }
            }
        }
        // What remains is an unfinished last line. It is dropped when the poll ends and read again
        // next time, because offset_ stops at its start.
        pending.erase(0, start);
    }
    ::close(fd);
    return reset;
}

} // namespace core
