#pragma once

#include "core/Text.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Every document of the data directory is held as an insertion-ordered JSON tree.
using Json = nlohmann::ordered_json;

// Deepest nesting accepted by parse_json; deeper documents are rejected before
// parsing so that neither parsing nor writing can exhaust the stack.
inline constexpr int MAX_JSON_DEPTH = 256;

struct ParseResult
{
    std::optional<Json> value;
    std::string error; // the parser's message when value is empty
};

// Parses JSON text without throwing. Invalid UTF-8 inside strings is an error
// of the parser, as is nesting beyond MAX_JSON_DEPTH.
ParseResult parse_json(std::string_view text);

// Reads a whole file. Returns nullopt (and the reason in *error) when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error = nullptr);

// Serialises with characters outside ASCII as \u escapes (surrogate pairs beyond
// the basic plane). Invalid UTF-8 is replaced, never thrown. indent < 0 means one line.
std::string dump_ascii(const Json& value, int indent = 2);

// Serialises with characters outside ASCII written as themselves (UTF-8).
std::string dump_utf8(const Json& value, int indent = 2);

// Like dump_utf8() with object keys in sorted (byte, hence code point) order at every
// level. indent < 0 means one line.
std::string dump_utf8_sorted(const Json& value, int indent = 2);

// Appends dump_utf8_sorted(value, indent) as it reads when nested `level` levels deep
// (its inner lines are indented for that depth; the first line is not).
void append_utf8_sorted(std::string& out, const Json& value, int indent, int level);

// Appends text as a JSON string literal in the form dump_utf8 writes it.
void append_quoted_utf8(std::string& out, const std::string& text);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitise_utf8(std::string_view text);

struct AtomicWriteOptions
{
    std::string temp_prefix = ".tmp_"; // the temporary file is "{prefix}{random}{suffix}" beside the target
    std::string temp_suffix = ".tmp";
    unsigned mode = 0644;              // permission bits of the new file
};

// Writes content to a temporary file in the target's folder, flushes it to disk and
// renames it over the target. The temporary file is removed on every failure, so a
// failed write leaves the previous file intact. Returns false with the reason in *error.
bool write_file_atomic(const std::filesystem::path& target, std::string_view content, std::string* error = nullptr,
                       const AtomicWriteOptions& options = {});

// write_file_atomic() for content produced piece by piece: produce(write) calls
// write(piece) for each piece in order and returns false (with the reason in *error) to
// abandon the file; write() returns false once writing failed. Nothing is replaced unless
// every piece was written and flushed.
bool write_file_atomic_streamed(const std::filesystem::path& target,
                                const std::function<bool(const std::function<bool(std::string_view)>& write)>& produce,
                                std::string* error = nullptr, const AtomicWriteOptions& options = {});

// Writes all of data to the open file fd, continuing after interrupted and short writes.
// Returns 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

// Creates path exclusively with the given mode, writes content and flushes it to disk.
// Returns 0; EEXIST when the name is taken (nothing is touched then); otherwise the errno of
// the step that failed, the partly written file being removed.
int write_new_file(const std::filesystem::path& path, std::string_view content, unsigned mode = 0644);

// Random lower-case hexadecimal text of the given length (from the OS random source).
std::string random_hex(std::size_t length);

} // namespace core
