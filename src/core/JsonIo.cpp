/*
 * Reads, parses and writes JSON documents and text files. Parsing first refuses documents nested
 * too deeply, then streams parser events into OrderedTreeBuilder, which keeps key order and
 * settles repeated keys once per object. Output comes either from the library's dump, with ASCII
 * escaping or raw UTF-8, or from a hand-written serialiser that sorts object keys. Whole-file
 * writes go to a uniquely named temporary file in the target's folder, which is synced and then
 * renamed over the target, so a reader of the target sees either the old or the new content in
 * full.
 */
#include "core/JsonIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace core {

namespace {

// Depth of the deepest array/object nesting, ignoring brackets inside strings.
int max_nesting(std::string_view text)
{
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // A backslash skips the next character, so an escaped quote does not end the
                // string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
            }
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

std::string errno_text(int err)
{
    return std::strerror(err);
}

// Builds an ordered tree from parser events. nlohmann's own builder looks every key up
// in the object before inserting it, which makes loading an object with n keys take
// n^2/2 comparisons (minutes for the 150,000 ownership records of a busy routing state).
// This builder appends and settles repeated keys once per object, with the parser's own
// rule: the first position and the last value.
class OrderedTreeBuilder
{
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit OrderedTreeBuilder(Json& root)
        : root_(root)
    {
    }

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return add(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return add(Json(value)); }
    bool string(string_t& value) { return add(Json(std::move(value))); }
    bool binary(binary_t& value) { return add(Json::binary(std::move(value))); }

    bool start_object(std::size_t)
    {
        return open(Json::object());
    }
    bool key(string_t& value)
    {
        // The key waits here until the next value event; place() then moves it into the new
        // member.
        key_ = std::move(value);
        return true;
    }
    bool end_object()
    {
        // Repeated keys are settled only when the object closes, once all its members are known.
        settle_repeated_keys(*stack_.back());
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t)
    {
        return open(Json::array());
    }
    bool end_array()
    {
        stack_.pop_back();
        return true;
    }
    // Returning false stops the parse; the message is kept for parse_json to report.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        error_ = error.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    using Container = std::vector<std::pair<const std::string, Json>>;

    // Returns the stored value's address so open() can push it as the new parent. Pointers on the
    // stack stay valid because a container only grows while it is the innermost open one; by the
    // time a parent receives its next member, the child it holds has been closed and popped.
    Json* place(Json&& value)
    {
        if (stack_.empty()) {
            // A top-level scalar or the outermost container becomes the root itself.
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.get_ref<Json::array_t&>().push_back(std::move(value));
            return &parent.get_ref<Json::array_t&>().back();
        }
        // Object members live in an ordered vector of pairs, so appending keeps the input order
        // and skips any lookup.
        Container& members = parent.get_ref<Json::object_t&>();
        members.emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
    }
    bool add(Json&& value)
    {
        place(std::move(value));
        return true;
    }
    bool open(Json&& container)
    {
        stack_.push_back(place(std::move(container)));
        return true;
    }

    static void settle_repeated_keys(Json& object)
    {
        Container& members = object.get_ref<Json::object_t&>();
        if (members.size() < 2) {
            return;
        }
        // Up to 16 members, a pairwise scan (at most 120 comparisons) usually finds no repeat and
        // avoids building a hash map; larger objects go straight to the map.
        if (members.size() <= 16) {
            bool repeated = false;
            for (std::size_t i = 1; i < members.size() && !repeated; ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (members[i].first == members[j].first) {
                        repeated = true;
                        break;
                    }
                }
            }
            if (!repeated) {
                return;
            }
        }
        // The string_view keys point into members' keys, which stay in place until the final swap.
        std::unordered_map<std::string_view, std::size_t> first;
        first.reserve(members.size());
        bool repeated = false;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!first.emplace(members[i].first, i).second) {
                repeated = true;
            }
        }
        if (!repeated) {
            return;
        }
        // Example: a=1, b=2, a=3 gives first {a:0, b:1}, keep[0] and keep[1] set, last_value[0]=2,
        // so the result is a=3, b=2.
        std::vector<std::size_t> last_value(members.size());
        std::vector<bool> keep(members.size(), false);
        for (std::size_t i = 0; i < members.size(); ++i) {
            const std::size_t at = first.at(members[i].first);
            keep[at] = true;
            last_value[at] = i;
        }
        Container settled;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (keep[i]) {
                // The key is copied from the first occurrence and the value moved from the last;
                // the moved-from entries are dropped with the old container by the swap.
                settled.emplace_back(members[i].first, std::move(members[last_value[i]].second));
            }
        }
        members.swap(settled);
    }

    Json& root_;
    std::vector<Json*> stack_;
    std::string key_;
    std::string error_;
};

} // namespace

ParseResult parse_json(std::string_view text)
{
    ParseResult result;
    // The nesting is counted on the raw text, so a document that is too deep is refused before any
    // tree is built.
    if (max_nesting(text) > MAX_JSON_DEPTH) {
        result.error = "document nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
        return result;
    }
    try {
        Json root;
        OrderedTreeBuilder builder(root);
        if (Json::sax_parse(text.begin(), text.end(), &builder)) {
            result.value = std::move(root);
        } else {
            // A generic message covers a failed parse that never reached parse_error.
            result.error = builder.error().empty() ? std::string("parse error") : builder.error();
        }
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    return result;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) {
            *error = "cannot open " + path.string() + ": " + errno_text(errno);
        }
        return std::nullopt;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // Only bad() counts as a read failure; the flags set by reaching end of file are expected.
    if (in.bad()) {
        if (error) {
            *error = "cannot read " + path.string();
        }
        return std::nullopt;
    }
    return std::move(buffer).str();
}

std::string dump_ascii(const Json& value, int indent)
{
    // ensure_ascii escapes every non-ASCII character, and invalid UTF-8 bytes are replaced rather
    // than throwing.
    return value.dump(indent, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string dump_utf8(const Json& value, int indent)
{
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

void write_quoted(std::string& out, const std::string& text)
{
    if (!is_valid_utf8(text)) {
        out += Json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// Object keys are written in bytewise std::string order whatever their stored order; arrays keep
// theirs. A negative indent gives compact output, and level is the current depth used for padding.
// Example: indent 2 on {"b":1,"a":[]} gives {, then "a": [] and "b": 1 each on a line padded by
// two spaces, then } on its own line.
void write_sorted(std::string& out, const Json& value, int indent, int level)
{
    const bool pretty = indent >= 0;
    const auto newline_pad = [&](int depth) {
        if (pretty) {
            out += '\n';
            out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
        }
    };
    switch (value.type()) {
    case Json::value_t::object: {
        if (value.empty()) {
            out += "{}";
            return;
        }
        // Sorting pointers avoids copying the members.
        std::vector<const std::pair<const std::string, Json>*> members;
        members.reserve(value.size());
        for (const auto& member : value.get_ref<const Json::object_t&>()) {
            members.push_back(&member);
        }
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            newline_pad(level + 1);
            write_quoted(out, members[i]->first);
            out += pretty ? ": " : ":";
            write_sorted(out, members[i]->second, indent, level + 1);
        }
        newline_pad(level);
        out += '}';
        return;
    }
    case Json::value_t::array: {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const Json& item : value) {
            if (!first) {
                out += ',';
            }
            first = false;
            newline_pad(level + 1);
            write_sorted(out, item, indent, level + 1);
        }
        newline_pad(level);
        out += ']';
        return;
    }
    case Json::value_t::string:
        write_quoted(out, value.get_ref<const std::string&>());
        return;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<long long>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<unsigned long long>());
        return;
    // Floats, booleans and null use the library's own text, so they match what dump produces.
    default:
        out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
}

} // namespace

void append_utf8_sorted(std::string& out, const Json& value, int indent, int level)
{
    write_sorted(out, value, indent, level);
}

void append_quoted_utf8(std::string& out, const std::string& text)
{
    write_quoted(out, text);
}

std::string dump_utf8_sorted(const Json& value, int indent)
{
    std::string out;
    write_sorted(out, value, indent, 0);
    return out;
}

std::string sanitise_utf8(std::string_view text)
{
    // Round trip through the serialiser's replacement handling, which follows the
    // same rules as the JSON reader; strip the surrounding quotes again.
    const std::string quoted = Json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return Json::parse(quoted).get<std::string>();
}

// Each draw from random_device supplies 32 bits, used four bits per digit for up to eight digits;
// a length of 12 takes two draws.
std::string random_hex(std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::random_device device;
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        unsigned value = device();
        for (int i = 0; i < 8 && out.size() < length; ++i, value >>= 4) {
            out.push_back(digits[value & 0xF]);
        }
    }
    return out;
}

bool write_file_atomic(const std::filesystem::path& target, std::string_view content, std::string* error,
                       const AtomicWriteOptions& options)
{
    // The whole content is passed as a producer that writes it in one piece.
    return write_file_atomic_streamed(
        target, [content](const std::function<bool(std::string_view)>& write) { return write(content); }, error,
        options);
}

bool write_file_atomic_streamed(const std::filesystem::path& target,
                                const std::function<bool(const std::function<bool(std::string_view)>& write)>& produce,
                                std::string* error, const AtomicWriteOptions& options)
{
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::filesystem::path temp;
    int fd = -1;
    // O_EXCL guarantees a fresh file. A name clash retries with a new random name up to 16 times;
    // any other error stops at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = folder / (options.temp_prefix + random_hex(12) + options.temp_suffix);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        if (error) {
            *error = "cannot create a temporary file in " + folder.string() + ": " + errno_text(errno);
        }
        return false;
    }
    // The umask may have narrowed the mode; a secret file must not end up wider either way.
    ::fchmod(fd, options.mode);

    bool ok = true;
    int err = 0;
    // After the first failed write the callback ignores further pieces and keeps returning false,
    // and err keeps that first failure's errno.
    const auto write = [&](std::string_view piece) {
        if (ok) {
            err = write_all(fd, piece);
            ok = err == 0;
        }
        return ok;
    };
    std::string produce_error;
    bool produced = false;
    try {
        produced = produce(write);
    } catch (const std::exception& e) {
        produce_error = e.what();
    }
    // A producer that returns false without a write failure discards the temporary file and
    // reports its exception message or a generic one; a write failure instead falls through to the
    // errno report below.
    if (ok && !produced) {
        ::close(fd);
        ::unlink(temp.c_str());
        if (error) {
            *error = produce_error.empty() ? "cannot write " + target.string() : produce_error;
        }
        return false;
    }
    // Syncing before the rename ensures the new content is on disk before the target name points
    // at it.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        if (error) {
            *error = "cannot write " + target.string() + ": " + errno_text(err);
        }
    }
    return ok;
}

// Loops over short writes and retries on EINTR. Returns 0 on success, errno on failure, or EIO
// when write reports zero bytes.
int write_all(int fd, std::string_view data)
{
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? errno : EIO;
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Creates the file exclusively, so an existing path gives EEXIST. Unlike write_file_atomic, the
// file is visible under its final name while being written, and it is unlinked if writing or
// syncing fails.
int write_new_file(const std::filesystem::path& path, std::string_view content, unsigned mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return errno;
    }
    int err = write_all(fd, content);
    if (err == 0 && ::fsync(fd) != 0) {
        err = errno;
    }
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(path.c_str());
    }
    return err;
}

} // namespace core
