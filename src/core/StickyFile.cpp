/*
 * Reads the engine's routing-state file as a stream, so large files are never loaded whole.
 * LineReader hands out lines, and scan_sticky_file runs them through a phase machine. It copies
 * every top-level line into `outer`, except the body of the sticky object, which it passes record
 * by record to the callback. member_key pulls out each key so that the scan can demand strictly
 * sorted keys. json_file_is_valid feeds the file's bytes, via FdStream and FdIterator, to the
 * library's SAX parser, with DepthCheck applying the nesting limit.
 */
#include "core/StickyFile.h"

#include "core/JsonIo.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

namespace core {

namespace {

// 1 MiB (1 << 20 = 1048576 bytes), the starting buffer size of both readers.
constexpr std::size_t READ_CHUNK = std::size_t{1} << 20;

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The key of a member line `"KEY": …` indented by `indent` spaces, unescaped; false when
// the line does not have that form.
bool member_key(std::string_view line, std::size_t indent, std::string& key)
{
    // indent + 1 skips the opening quote, which both callers have already matched with
    // starts_with.
    std::size_t i = indent + 1;
    bool escaped = false;
    while (i < line.size() && line[i] != '"') {
        // A backslash skips the character after it, so in `"a\"b": 1` the escaped quote does not
        // end the key.
        if (line[i] == '\\') {
            escaped = true;
            ++i;
        }
        ++i;
    }
    // The closing quote must be followed by `": "` and at least one more character; `"k":` or
    // `"k"` alone is rejected.
    if (i + 2 >= line.size() || line[i + 1] != ':' || line[i + 2] != ' ') {
        return false;
    }
    const std::string_view literal = line.substr(indent, i - indent + 1);
    // Plain keys are copied without their quotes. Only keys with escapes go through the JSON
    // parser to be unescaped.
    if (!escaped) {
        key.assign(literal.substr(1, literal.size() - 2));
        return true;
    }
    ParseResult parsed = parse_json(literal);
    if (!parsed.value || !parsed.value->is_string()) {
        return false;
    }
    key = parsed.value->get<std::string>();
    return true;
}

// A file read through a fixed buffer, as an input iterator for the JSON reader.
struct FdStream
{
    // Not owned: nothing here closes it.
    int fd = -1;
    std::vector<char> buffer = std::vector<char>(READ_CHUNK);
    std::size_t pos = 0;
    std::size_t length = 0;
    bool failed = false;

    // True when a character is available at pos.
    bool ensure()
    {
        // Refills until a byte is buffered. EINTR is retried, and 0 means end of file. Only a
        // negative read marks the stream failed, so a read error otherwise looks like the end of
        // input to the parser.
        while (pos >= length) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                failed = n < 0;
                return false;
            }
            pos = 0;
            length = static_cast<std::size_t>(n);
        }
        return true;
    }
};

class FdIterator
{
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    FdIterator() = default;
    // With no first byte, the iterator holds null and equals the default end iterator, so an empty
    // file parses as empty input.
    explicit FdIterator(FdStream* stream)
        : stream_(stream && stream->ensure() ? stream : nullptr)
    {
    }

    reference operator*() const { return stream_->buffer[stream_->pos]; }
    FdIterator& operator++()
    {
        ++stream_->pos;
        if (!stream_->ensure()) {
            // Equality compares only the stream pointer, so nulling it here makes this iterator
            // equal FdIterator(), the end the parser stops at.
            stream_ = nullptr;
        }
        return *this;
    }
    FdIterator operator++(int)
    {
        FdIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const FdIterator& other) const { return stream_ == other.stream_; }
    bool operator!=(const FdIterator& other) const { return stream_ != other.stream_; }

private:
    FdStream* stream_ = nullptr;
};

// Accepts every value and counts nesting, as parse_json() limits it.
class DepthCheck
{
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(number_integer_t) { return true; }
    bool number_unsigned(number_unsigned_t) { return true; }
    bool number_float(number_float_t, const string_t&) { return true; }
    bool string(string_t&) { return true; }
    bool binary(binary_t&) { return true; }
    // The top-level object or array counts as depth 1. Going past MAX_JSON_DEPTH returns false,
    // which ends the SAX parse with failure.
    bool start_object(std::size_t) { return ++depth_ <= MAX_JSON_DEPTH; }
    bool key(string_t&) { return true; }
    bool end_object()
    {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) { return ++depth_ <= MAX_JSON_DEPTH; }
    bool end_array()
    {
        --depth_;
        return true;
    }
    // Returning false makes sax_parse report failure by its result rather than by throwing.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    int depth_ = 0;
};

} // namespace

LineReader::LineReader(int fd)
    : fd_(fd)
    , buffer_(READ_CHUNK, '\0')
{
}

bool LineReader::next(std::string_view& line)
{
    while (true) {
        const char* start = buffer_.data() + begin_;
        // Searches only the unread bytes [begin_, end_).
        if (const void* feed = std::memchr(start, '\n', end_ - begin_)) {
            const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
            line = std::string_view(start, length);
            // The +1 steps over the feed itself.
            begin_ += length + 1;
            return true;
        }
        if (eof_) {
            // A final line without a feed is still returned once.
            if (begin_ < end_) {
                line = std::string_view(start, end_ - begin_);
                begin_ = end_;
                return true;
            }
            return false;
        }
        // Moves the unfinished line to the front before reading more. The buffer doubles only when
        // one partial line fills it all, so its size follows the longest line: a 1.5 MiB line
        // grows it to 2 MiB.
        std::memmove(buffer_.data(), start, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        if (end_ == buffer_.size()) {
            buffer_.resize(buffer_.size() * 2);
        }
        const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failed_ = true;
            eof_ = true;
            // On a read error, buffered bytes are dropped and the reader acts as ended; failed()
            // tells this apart from a normal end.
            begin_ = end_ = 0;
            return false;
        }
        if (n == 0) {
            eof_ = true;
        } else {
            end_ += static_cast<std::size_t>(n);
        }
    }
}

StickyScan scan_sticky_file(int fd, std::string& outer,
                            const std::function<bool(const std::string& key, std::string_view text)>& on_record)
{
    static constexpr std::string_view STICKY_OPEN = "  \"sticky\": {";
    outer.clear();
    LineReader reader(fd);
    enum class Phase
    {
        Start,
        Head,
        Sticky,
        Tail,
    };
    Phase phase = Phase::Start;
    std::string record;
    std::string key;
    std::string previous;
    bool have_previous = false;
    bool have_record = false;
    // Records can span many lines, so each one is handed on only when the next key or the closing
    // brace shows it is complete. Its trailing comma is removed first. With nothing pending it
    // returns true.
    const auto flush = [&] {
        if (!have_record) {
            return true;
        }
        have_record = false;
        if (!record.empty() && record.back() == ',') {
            record.pop_back();
        }
        return on_record(key, record);
    };

    // Top-level members are sorted too; a file whose members are not (the control panel
    // writes them in document order) is not in the engine's form even if its lines look alike.
    std::string member;
    std::string previous_member;
    bool have_member = false;
    // Lines not starting with two spaces and a quote (closing braces, deeper lines) are not
    // checked. Keys must strictly increase, so a duplicate fails as well.
    const auto top_level_in_order = [&](std::string_view text) {
        if (!starts_with(text, "  \"")) {
            return true;
        }
        if (!member_key(text, 2, member) || (have_member && !(previous_member < member))) {
            return false;
        }
        previous_member = member;
        have_member = true;
        return true;
    };

    std::string_view line;
    while (reader.next(line)) {
        switch (phase) {
        case Phase::Start:
            if (line != "{") {
                return StickyScan::NotEngineForm;
            }
            outer += "{\n";
            phase = Phase::Head;
            break;
        case Phase::Head:
            if (!top_level_in_order(line)) {
                return StickyScan::NotEngineForm;
            }
            if (line == STICKY_OPEN) {
                // A placeholder for the records; its separator is added when the object closes.
                outer += "  \"sticky\": {}";
                phase = Phase::Sticky;
                break;
            }
            // Any other value on one line, such as `"sticky": []`, means NotEngineForm. An empty
            // `"sticky": {}` is copied as an ordinary line, and the phase stays Head.
            if (starts_with(line, "  \"sticky\": ") && line != "  \"sticky\": {}" && line != "  \"sticky\": {},") {
                return StickyScan::NotEngineForm; // not an object: the whole load repairs it
            }
            outer += line;
            outer += '\n';
            break;
        case Phase::Sticky:
            if (line == "  }" || line == "  },") {
                if (!flush()) {
                    return StickyScan::NotEngineForm;
                }
                // "  }," has 4 characters, so outer keeps the comma when more members follow the
                // sticky object.
                outer += line.size() == 4 ? ",\n" : "\n";
                phase = Phase::Tail;
                break;
            }
            if (starts_with(line, "    \"")) {
                // The pending record is flushed before the new key starts. Keys must strictly
                // increase, as at the top level.
                if (!flush() || !member_key(line, 4, key) || (have_previous && !(previous < key))) {
                    return StickyScan::NotEngineForm;
                }
                previous = key;
                have_previous = true;
                record.assign(line);
                have_record = true;
                break;
            }
            // A continuation line needs four spaces and some content after them. A blank or
            // shallower line is rejected.
            if (have_record && starts_with(line, "    ") && line.size() > 4) {
                record += '\n';
                record += line;
                break;
            }
            return StickyScan::NotEngineForm;
        case Phase::Tail:
            if (!top_level_in_order(line)) {
                return StickyScan::NotEngineForm;
            }
            outer += line;
            outer += '\n';
            break;
        }
    }
    // Checked after the loop because next() also returns false on a read error, so a read error
    // outranks any form verdict.
    if (reader.failed()) {
        return StickyScan::Unreadable;
    }
    // An empty file, or one ending inside the sticky object, is not in the engine's form. A file
    // with no sticky member ends in Head and counts as Done.
    if (phase == Phase::Start || phase == Phase::Sticky) {
        return StickyScan::NotEngineForm;
    }
    return StickyScan::Done;
}

bool json_file_is_valid(int fd)
{
    FdStream stream;
    stream.fd = fd;
    DepthCheck check;
    try {
        const bool ok = Json::sax_parse(FdIterator(&stream), FdIterator(), &check);
        // The stream's own flag catches a read error that the parser took for the end of input.
        return ok && !stream.failed;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace core
