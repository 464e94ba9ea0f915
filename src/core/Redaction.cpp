#include "core/Redaction.h"

#include "core/Text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace core {

namespace {

// A fixed pattern compiled once per thread (match data is not shareable between threads).
class Pattern final
{
public:
    Pattern(const char* pattern, bool caseless)
    {
        int code_error = 0;
        PCRE2_SIZE offset = 0;
        std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
        if (caseless) {
            options |= PCRE2_CASELESS;
        }
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &code_error,
                              &offset, nullptr);
        if (!code_) {
            throw std::logic_error(std::string("bad redaction pattern: ") + pattern);
        }
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
        data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~Pattern()
    {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Replaces every match with replace(subject, group spans); group 0 is the whole match.
    std::string replace_all(std::string_view subject,
                            const std::function<std::string(std::string_view, const PCRE2_SIZE*)>& replace) const
    {
        std::string out;
        std::size_t offset = 0;
        std::size_t copied = 0;
        while (offset <= subject.size()) {
            const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0,
                                       data_, nullptr);
            if (rc <= 0) {
                break;
            }
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
            if (ov[1] == ov[0]) { // the patterns never match empty; guard anyway
                offset = ov[1] + 1;
                continue;
            }
            out.append(subject.substr(copied, ov[0] - copied));
            out += replace(subject, ov);
            copied = ov[1];
            offset = ov[1];
        }
        if (copied == 0) {
            return std::string(subject);
        }
        out.append(subject.substr(copied));
        return out;
    }

    // The groups of the first match (group 0 is the whole match; an unset group is empty),
    // or nothing when there is none. The views point into subject.
    std::vector<std::string_view> first_match(std::string_view subject) const
    {
        const int rc =
            pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data_, nullptr);
        if (rc <= 0) {
            return {};
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
        std::vector<std::string_view> groups;
        for (int i = 0; i < rc; ++i) {
            groups.push_back(ov[2 * i] == PCRE2_UNSET ? std::string_view()
                                                      : subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
        groups.resize(pcre2_get_ovector_count(data_));
        return groups;
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* data_ = nullptr;
};

const Pattern& email_pattern()
{
    thread_local const Pattern p(
        R"([\p{L}\p{M}\p{N}._%+-]+@[\p{L}\p{M}\p{N}.-]+\.[\p{L}\p{M}]{2,})", false);
    return p;
}

const Pattern& id_pattern()
{
    thread_local const Pattern p(R"(\b[A-Za-z0-9_-]{24,}\b)", false);
    return p;
}

const Pattern& bearer_pattern()
{
    thread_local const Pattern p(R"(bearer\s+[A-Za-z0-9._~+/=-]+)", true);
    return p;
}

// name=value, name: value, "name": "value" where the name holds "token" or "secret".
const Pattern& assignment_pattern()
{
    thread_local const Pattern p(
        R"(([A-Za-z0-9_-]*(?:token|secret)[A-Za-z0-9_-]*)("?[ \t]*[:=][ \t]*"?)([^\s"',;&)}]+))", true);
    return p;
}

std::string fixed(std::string_view, const PCRE2_SIZE*, const char* text)
{
    return text;
}

// A Graph error as the client words it: "Graph {operation} error: {status} {answer body}".
// The body (Graph's answer, which may echo anything) runs to the end of the line.
const Pattern& graph_error_pattern()
{
    thread_local const Pattern p(R"re(Graph (?:[A-Za-z-]+ )*error: ([1-5][0-9]{2})(?: (.*))?$)re", false);
    return p;
}

// The answer body on a line of its own, as in "...\n\nStatus: 403\nResponse: {body}".
const Pattern& response_line_pattern()
{
    thread_local const Pattern p(R"re(^([ \t]*Response:)(?: (.*))?$)re", false);
    return p;
}

// Graph's error code inside an answer body.
const Pattern& error_code_pattern()
{
    thread_local const Pattern p(R"re("code"\s*:\s*"([A-Za-z][A-Za-z0-9_.-]{0,79})")re", false);
    return p;
}

// The device sign-in code the user types at Microsoft.
const Pattern& sign_in_code_pattern()
{
    thread_local const Pattern p(R"re(Enter code:[ \t]*\S.*$)re", false);
    return p;
}

// Subjects quoted in the filter-forward warnings:
//   Filter forward to {address} of "{subject}" was under way when the engine stopped; ...
//   Filter forward of "{subject}" given up after 24 hours; ...
const Pattern& forward_subject_pattern()
{
    thread_local const Pattern p(R"re((Filter forward (?:to .*? )?of ")(.*)(" (?:was under way|given up after)))re", false);
    return p;
}

// What is kept of an answer body: Graph's error code when it names one, then a marker that
// the rest was dropped. Nothing at all for an empty body.
std::string kept_of_answer(std::string_view body)
{
    if (body.empty()) {
        return {};
    }
    const auto code = error_code_pattern().first_match(body);
    return (code.empty() ? std::string() : " " + std::string(code[1])) + " [response redacted]";
}

const std::array<std::string_view, 20> SENSITIVE_KEYS = {
    "cc", "to", "bcc", "from", "email", "token", "secret", "subject", "auth_url", "auth_code", "forward_to",
    "message_id", "access_token", "shared_inbox", "client_secret", "refresh_token", "conversationid",
    "conversation_id", "internetmessageid", "internet_message_id"};

bool is_sensitive_key(const std::string& key)
{
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(SENSITIVE_KEYS.begin(), SENSITIVE_KEYS.end(), lower) != SENSITIVE_KEYS.end()) {
        return true;
    }
    for (const char* part : {"token", "secret", "subject", "conversation"}) {
        if (lower.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The form of a sticky key: "thread:extracted:", "thread:", "sender:" or "" for anything else.
std::string sticky_form(const std::string& key)
{
    for (const char* form : {"thread:extracted:", "thread:", "sender:"}) {
        if (key.rfind(form, 0) == 0) {
            return form;
        }
    }
    return {};
}

enum class KeyKind
{
    Field,      // a field name: kept unless it carries personal data
    StickyKey,  // keys of the sticky records
    OpaqueKey,  // keys that are customer data as a whole: a hand-back token, a message id
};

// Maps of the routing state whose keys are customer data as a whole.
bool has_opaque_keys(const std::string& key)
{
    return key == "rotate_registry" || key == "_engine_handled";
}

// A key that is an identifier rather than a field name: 24 or more characters of the
// identifier alphabet (base64 included), mixing upper case, lower case and digits, as
// message and conversation ids do. Field names (original_conversation_id) are not.
bool is_identifier_key(const std::string& key)
{
    if (key.size() < 24) {
        return false;
    }
    bool upper = false;
    bool lower = false;
    bool digit = false;
    for (const unsigned char c : key) {
        if (std::isupper(c)) {
            upper = true;
        } else if (std::islower(c)) {
            lower = true;
        } else if (std::isdigit(c)) {
            digit = true;
        } else if (c != '_' && c != '-' && c != '+' && c != '/' && c != '=') {
            return false;
        }
    }
    return upper && lower && digit;
}

Json redact_value(const Json& value, KeyKind kind_of_keys);

Json redact_object(const Json& object, KeyKind kind)
{
    Json out = Json::object();
    std::unordered_set<std::string> used;
    int counter = 0;
    for (auto it = object.begin(); it != object.end(); ++it) {
        std::string key;
        switch (kind) {
        case KeyKind::StickyKey:
            key = sticky_form(it.key()) + "[redacted-" + std::to_string(++counter) + "]";
            break;
        case KeyKind::OpaqueKey:
            key = "[redacted-" + std::to_string(++counter) + "]";
            break;
        case KeyKind::Field:
            // Field names stay (long ones such as original_conversation_id included); an
            // address or an identifier used as a key is removed.
            key = is_identifier_key(it.key())
                      ? std::string("[redacted-id]")
                      : email_pattern().replace_all(it.key(), [](std::string_view text, const PCRE2_SIZE* ov) {
                            return fixed(text, ov, "[redacted-email]");
                        });
            if (key != it.key() || used.count(key) != 0) {
                // Keys made equal by the redaction are numbered, so no entry is lost.
                const std::string base = key;
                for (int n = 2; used.count(key) != 0 || object.contains(key); ++n) {
                    key = base + " #" + std::to_string(n);
                }
            }
            break;
        }
        used.insert(key);
        if (kind == KeyKind::Field && is_sensitive_key(it.key())) {
            out[key] = "[redacted]";
            continue;
        }
        KeyKind inner = KeyKind::Field;
        if (kind == KeyKind::Field && it.value().is_object()) {
            if (it.key() == "sticky") {
                inner = KeyKind::StickyKey;
            } else if (has_opaque_keys(it.key())) {
                inner = KeyKind::OpaqueKey;
            }
        }
        out[key] = redact_value(it.value(), inner);
    }
    return out;
}

Json redact_value(const Json& value, KeyKind kind_of_keys)
{
    if (value.is_object()) {
        return redact_object(value, kind_of_keys);
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) {
            out.push_back(redact_value(element, KeyKind::Field));
        }
        return out;
    }
    if (value.is_string()) {
        return _redact_text(value.get_ref<const std::string&>());
    }
    return value;
}

void append_spaced(std::string& out, const Json& value)
{
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) {
                out += ", ";
            }
            first = false;
            append_quoted_utf8(out, it.key());
            out += ": ";
            append_spaced(out, it.value());
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            append_spaced(out, element);
        }
        out += ']';
    } else {
        out += dump_utf8(value, -1);
    }
}

std::string_view trim_ascii_left(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    return text;
}

std::string extension_of(const std::filesystem::path& path)
{
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

} // namespace

namespace {

// Addresses, long identifiers and tokens wherever they stand in a text.
std::string redact_words(std::string_view value)
{
    std::string text = email_pattern().replace_all(
        value, [](std::string_view s, const PCRE2_SIZE* ov) { return fixed(s, ov, "[redacted-email]"); });
    text = id_pattern().replace_all(
        text, [](std::string_view s, const PCRE2_SIZE* ov) { return fixed(s, ov, "[redacted-id]"); });
    text = bearer_pattern().replace_all(
        text, [](std::string_view s, const PCRE2_SIZE* ov) { return fixed(s, ov, "Bearer [redacted-token]"); });
    text = assignment_pattern().replace_all(text, [](std::string_view s, const PCRE2_SIZE* ov) {
        return std::string(s.substr(ov[2], ov[3] - ov[2])) + std::string(s.substr(ov[4], ov[5] - ov[4])) +
               "[redacted]";
    });
    return text;
}

// One line of text: the shapes that carry free text from outside lose it, then the words.
std::string redact_text_line(std::string_view line)
{
    // Graph's answer: the status and error code stay, the rest of the line goes. The words
    // before it (the operation, an address) are redacted as usual.
    if (const auto m = graph_error_pattern().first_match(line); !m.empty()) {
        const std::size_t at = static_cast<std::size_t>(m[0].data() - line.data());
        const std::size_t status_end = static_cast<std::size_t>(m[1].data() - line.data()) + m[1].size();
        return redact_words(line.substr(0, at)) + std::string(line.substr(at, status_end - at)) +
               kept_of_answer(m[2]);
    }
    if (const auto m = response_line_pattern().first_match(line); !m.empty()) {
        return std::string(m[1]) + kept_of_answer(m[2]);
    }
    std::string text = sign_in_code_pattern().replace_all(
        line, [](std::string_view s, const PCRE2_SIZE* ov) { return fixed(s, ov, "Enter code: [redacted]"); });
    text = forward_subject_pattern().replace_all(text, [](std::string_view s, const PCRE2_SIZE* ov) {
        return std::string(s.substr(ov[2], ov[3] - ov[2])) + "[redacted]" +
               std::string(s.substr(ov[6], ov[7] - ov[6]));
    });
    return redact_words(text);
}

} // namespace

std::string _redact_text(std::string_view value)
{
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = value.find('\n', start);
        out += redact_text_line(value.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return out;
        }
        out += '\n';
        start = end + 1;
    }
}

Json _redact_json(const Json& value)
{
    return redact_value(value, KeyKind::Field);
}

std::string dump_spaced_line(const Json& value)
{
    std::string out;
    append_spaced(out, value);
    return out;
}

std::string redact_log_line(std::string_view line)
{
    const std::string_view body = trim_ascii_left(line);
    const std::string_view indent = line.substr(0, line.size() - body.size());
    if (body.rfind("Subject:", 0) == 0) {
        return std::string(indent) + "Subject: [redacted]";
    }
    static constexpr std::string_view UPDATED = "SUBJECT UPDATED \xE2\x86\x92";
    if (const auto at = line.find(UPDATED); at != std::string_view::npos) {
        return _redact_text(line.substr(0, at)) + std::string(UPDATED) + " [redacted]";
    }
    static constexpr std::string_view DECISION = "Decision:";
    if (body.rfind(DECISION, 0) == 0) {
        const auto parsed = parse_json(trim(body.substr(DECISION.size())));
        if (parsed.value) {
            return std::string(indent) + "Decision: " + dump_spaced_line(_redact_json(*parsed.value));
        }
    }
    return _redact_text(line);
}

std::string redact_jsonl_line(std::string_view line)
{
    if (is_blank(line)) {
        return {};
    }
    const auto parsed = parse_json(line);
    if (parsed.value) {
        return dump_spaced_line(_redact_json(*parsed.value));
    }
    return redact_log_line(line);
}

struct SafeFileReader::Impl
{
    std::filesystem::path path;
    std::ifstream in;
    bool whole_document = false;
    bool jsonl = false;
    bool done = false;
    std::string line;
};

SafeFileReader::SafeFileReader(const std::filesystem::path& path)
    : impl_(std::make_unique<Impl>())
{
    impl_->path = path;
    const std::string ext = extension_of(path);
    impl_->whole_document = ext == ".json";
    impl_->jsonl = ext == ".jsonl";
    impl_->in.open(path, std::ios::binary);
    if (!impl_->in) {
        throw std::runtime_error("could not read " + path.string());
    }
}

SafeFileReader::~SafeFileReader() = default;

bool SafeFileReader::next(std::string& out)
{
    Impl& d = *impl_;
    if (d.done) {
        return false;
    }
    if (d.whole_document) {
        d.done = true;
        std::string raw((std::istreambuf_iterator<char>(d.in)), std::istreambuf_iterator<char>());
        if (d.in.bad()) {
            throw std::runtime_error("could not read " + d.path.string());
        }
        const std::string text = drop_invalid_utf8(raw);
        const auto parsed = parse_json(text);
        out = parsed.value ? dump_utf8(_redact_json(*parsed.value), 2) + "\n" : _redact_text(text);
        return true;
    }
    if (!std::getline(d.in, d.line)) {
        if (d.in.bad()) {
            throw std::runtime_error("could not read " + d.path.string());
        }
        d.done = true;
        return false;
    }
    std::string text = drop_invalid_utf8(d.line);
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    out = (d.jsonl ? redact_jsonl_line(text) : redact_log_line(text)) + "\n";
    return true;
}

std::string _safe_file_text(const std::filesystem::path& path)
{
    SafeFileReader reader(path);
    std::string out;
    std::string piece;
    while (reader.next(piece)) {
        out += piece;
    }
    return out;
}

} // namespace core
