#pragma once

#include "core/JsonIo.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace core {

// Removes personal data and secrets from the files of a diagnostics export: addresses,
// long identifiers, tokens and subjects. Everything here is a pure function of its input.

// Text redaction, line by line. First the shapes that carry text from outside lose it:
//  * a Graph error, "Graph {operation} error: {status} {answer}", keeps its status and
//    Graph's error code: "... error: 403 ErrorAccessDenied [response redacted]";
//  * an answer on a line of its own, "Response: {answer}", likewise;
//  * "Enter code: {device sign-in code}" becomes "Enter code: [redacted]";
//  * the subject quoted in a filter-forward warning ("Filter forward [to {address}] of
//    "{subject}" was under way ..." / "... given up after ...") becomes [redacted].
// Then, in this order: e-mail addresses (letters and digits of any script) become
// "[redacted-email]"; a whole word of 24 or more letters, digits, '_' or '-' becomes
// "[redacted-id]"; "Bearer <token>" becomes "Bearer [redacted-token]"; the value after a
// name containing "token" or "secret" ("refresh_token=...", "client_secret: ...") becomes
// "[redacted]".
std::string _redact_text(std::string_view value);

// JSON redaction. A value whose key is one of the known personal or secret fields, or whose
// key contains "token", "secret", "subject" or "conversation" (any letter case), becomes
// "[redacted]"; texts get the text redaction; other scalars are kept. Field names are kept,
// except the keys of maps keyed by customer data: a sticky record's key ("sticky") keeps
// only its form ("sender:", "thread:extracted:", "thread:") and a running number; the keys
// of the hand-back registry ("rotate_registry", keyed by token) and of the messages the
// engine is finishing ("_engine_handled", keyed by message id) become "[redacted-N]"; any
// other key that is an identifier (24 or more characters mixing upper case, lower case and
// digits) becomes "[redacted-id]", and an address inside a key "[redacted-email]" (numbered
// when the key would collide with another), so no entry is lost.
Json _redact_json(const Json& value);

// One line of an engine or log text file: "Subject: ..." and "SUBJECT UPDATED → ..." lose
// the subject, "Decision: {...}" has its JSON redacted as a document, every other line gets
// the text redaction.
std::string redact_log_line(std::string_view line);

// One line of a .jsonl file: a line that parses as JSON is redacted and written on one line
// with ", " between members and ": " after keys; any other line is a log line; a blank line
// stays blank.
std::string redact_jsonl_line(std::string_view line);

// Keeps well-formed UTF-8 and drops every byte that is not part of it.
std::string drop_invalid_utf8(std::string_view text);

// JSON on one line with ", " between members and ": " after each key, non-ASCII characters
// as themselves.
std::string dump_spaced_line(const Json& value);

// The redacted text of a file, read as UTF-8 with invalid bytes dropped: a .json document is
// redacted and written with 2-space indentation and a final line feed (text-redacted when it
// does not parse); a .jsonl file line by line; any other file line by line as log lines.
// Line-oriented output ends every line with a line feed. Throws std::runtime_error when the
// file cannot be read.
std::string _safe_file_text(const std::filesystem::path& path);

// _safe_file_text() handed out in pieces: a line-oriented file is read one line at a time,
// so memory does not grow with the size of the file.
class SafeFileReader final
{
public:
    // Throws std::runtime_error when the file cannot be opened.
    explicit SafeFileReader(const std::filesystem::path& path);
    ~SafeFileReader();
    SafeFileReader(const SafeFileReader&) = delete;
    SafeFileReader& operator=(const SafeFileReader&) = delete;

    // Replaces `out` with the next piece of redacted text; false at the end. Throws
    // std::runtime_error on a read error.
    bool next(std::string& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace core
