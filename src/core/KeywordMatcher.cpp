#include "core/KeywordMatcher.h"

#include "core/Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <deque>

namespace core {

namespace {

bool is_separator(UChar32 c)
{
    switch (c) {
    case '_': case '.': case ',': case ':': case ';': case '!': case '?': case '(': case ')': case '[': case ']':
    case '{': case '}': case '\'': case '"': case '\\': case '|': case '-':
        return true;
    default:
        return false;
    }
}

// Word characters in the sense of a regular-expression word boundary: letters, numbers
// and the underscore.
bool is_word_char(UChar32 c)
{
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    const int8_t type = u_charType(c);
    return u_isalpha(c) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Largest automaton table (in entries) before matching falls back to one search per keyword.
constexpr std::size_t MAX_TABLE_ENTRIES = std::size_t{8} << 20;

} // namespace

std::string normalise_for_keyword_match(std::string_view text)
{
    const std::string lower = to_lower(text);
    const auto* s = reinterpret_cast<const uint8_t*>(lower.data());
    const int32_t length = static_cast<int32_t>(lower.size());
    std::string out;
    out.reserve(lower.size());
    bool pending_space = false;
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && (is_separator(c) || u_isUWhiteSpace(c))) {
            pending_space = true;
            continue;
        }
        const bool joiner = c == '&' || c == '+' || c == '/';
        if ((pending_space || joiner) && !out.empty()) {
            out += ' ';
        }
        pending_space = false;
        if (joiner) {
            out += "and";
            pending_space = true;
            continue;
        }
        if (c < 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD for a broken sequence
        } else {
            out.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

std::string _normalise_for_keyword_match(const Json& value)
{
    if (!value.is_string()) {
        return {};
    }
    return normalise_for_keyword_match(value.get_ref<const std::string&>());
}

std::string strip_joiners(std::string_view normalised)
{
    const auto* s = reinterpret_cast<const uint8_t*>(normalised.data());
    const int32_t length = static_cast<int32_t>(normalised.size());
    std::string out;
    out.reserve(normalised.size());
    bool pending_space = false;
    bool prev_word = false;
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c == 'a' && !prev_word && normalised.compare(static_cast<std::size_t>(start), 3, "and") == 0) {
            const int32_t after = start + 3;
            bool next_word = false;
            if (after < length) {
                int32_t j = after;
                UChar32 n;
                U8_NEXT(s, j, length, n);
                next_word = n >= 0 && is_word_char(n);
            }
            if (!next_word) {
                pending_space = true;
                prev_word = false;
                i = after;
                continue;
            }
        }
        prev_word = c >= 0 && is_word_char(c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            pending_space = true;
            continue;
        }
        if (pending_space && !out.empty()) {
            out += ' ';
        }
        pending_space = false;
        out.append(normalised, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return out;
}

std::string _matched_keyword(const Json& text, const Json& keywords)
{
    if (!keywords.is_array() || keywords.empty()) {
        return {};
    }
    const std::string normal = _normalise_for_keyword_match(text);
    const std::string stripped = strip_joiners(normal);
    for (const auto& keyword : keywords) {
        if (!keyword.is_string()) {
            continue;
        }
        const std::string written = trim(keyword.get_ref<const std::string&>());
        const std::string kw = normalise_for_keyword_match(written);
        if (kw.empty()) {
            continue;
        }
        if (normal.find(kw) != std::string::npos) {
            return written;
        }
        const std::string kw_stripped = strip_joiners(kw);
        if (!kw_stripped.empty() && stripped.find(kw_stripped) != std::string::npos) {
            return written;
        }
    }
    return {};
}

int KeywordMatcher::_intern(const std::string& pattern)
{
    if (pattern.empty()) {
        return -1;
    }
    const auto [it, inserted] = ids_.emplace(pattern, static_cast<int>(patterns_.size()));
    if (inserted) {
        patterns_.push_back(pattern);
    }
    return it->second;
}

std::size_t KeywordMatcher::add_list(const Json& keywords)
{
    std::vector<Entry> entries;
    if (keywords.is_array()) {
        for (const auto& keyword : keywords) {
            if (!keyword.is_string()) {
                continue;
            }
            Entry entry;
            entry.keyword = trim(keyword.get_ref<const std::string&>());
            const std::string normal = normalise_for_keyword_match(entry.keyword);
            if (normal.empty()) {
                continue; // never matches
            }
            entry.normal_id = _intern(normal);
            entry.stripped_id = _intern(strip_joiners(normal));
            entries.push_back(std::move(entry));
        }
    }
    lists_.push_back(std::move(entries));
    built_ = false;
    return lists_.size() - 1;
}

void KeywordMatcher::build()
{
    built_ = true;
    sequential_ = false;
    // Byte classes: every byte used by some pattern gets its own class, all others share 0.
    for (auto& c : byte_class_) {
        c = 0;
    }
    classes_ = 1;
    std::size_t total = 1;
    for (const auto& p : patterns_) {
        total += p.size();
        for (const char ch : p) {
            auto& cls = byte_class_[static_cast<unsigned char>(ch)];
            if (cls == 0) {
                cls = static_cast<std::uint8_t>(classes_ < 255 ? classes_++ : 255);
            }
        }
    }
    if (classes_ >= 255 || total * static_cast<std::size_t>(classes_) > MAX_TABLE_ENTRIES) {
        sequential_ = true;
        next_.clear();
        output_.clear();
        dict_.clear();
        return;
    }
    const auto k = static_cast<std::size_t>(classes_);
    next_.assign(k, -1);
    output_.assign(1, -1);
    // Trie.
    for (std::size_t id = 0; id < patterns_.size(); ++id) {
        std::size_t node = 0;
        for (const char ch : patterns_[id]) {
            const std::size_t cls = byte_class_[static_cast<unsigned char>(ch)];
            if (next_[node * k + cls] < 0) {
                next_[node * k + cls] = static_cast<std::int32_t>(output_.size());
                output_.push_back(-1);
                next_.resize(next_.size() + k, -1);
            }
            node = static_cast<std::size_t>(next_[node * k + cls]);
        }
        output_[node] = static_cast<std::int32_t>(id);
    }
    // Failure links, folded into a complete transition table, and dictionary links.
    const std::size_t nodes = output_.size();
    std::vector<std::int32_t> fail(nodes, 0);
    dict_.assign(nodes, 0);
    std::deque<std::size_t> queue;
    for (std::size_t c = 0; c < k; ++c) {
        std::int32_t& t = next_[c];
        if (t < 0) {
            t = 0;
        } else {
            fail[static_cast<std::size_t>(t)] = 0;
            queue.push_back(static_cast<std::size_t>(t));
        }
    }
    while (!queue.empty()) {
        const std::size_t u = queue.front();
        queue.pop_front();
        const auto f = static_cast<std::size_t>(fail[u]);
        dict_[u] = output_[f] >= 0 ? static_cast<std::int32_t>(f) : dict_[f];
        for (std::size_t c = 0; c < k; ++c) {
            std::int32_t& t = next_[u * k + c];
            if (t < 0) {
                t = next_[f * k + c];
            } else {
                fail[static_cast<std::size_t>(t)] = next_[f * k + c];
                queue.push_back(static_cast<std::size_t>(t));
            }
        }
    }
}

void KeywordMatcher::_mark(std::string_view text, std::vector<std::uint8_t>& found) const
{
    found.assign(patterns_.size(), 0);
    if (patterns_.empty()) {
        return;
    }
    if (sequential_ || !built_) {
        for (std::size_t id = 0; id < patterns_.size(); ++id) {
            found[id] = text.find(patterns_[id]) != std::string_view::npos ? 1 : 0;
        }
        return;
    }
    const auto k = static_cast<std::size_t>(classes_);
    std::size_t state = 0;
    for (const char ch : text) {
        state = static_cast<std::size_t>(next_[state * k + byte_class_[static_cast<unsigned char>(ch)]]);
        // Report this node and its dictionary chain; a chain already reported is complete.
        auto node = static_cast<std::size_t>(output_[state] >= 0 ? state : static_cast<std::size_t>(dict_[state]));
        while (node != 0 && !found[static_cast<std::size_t>(output_[node])]) {
            found[static_cast<std::size_t>(output_[node])] = 1;
            node = static_cast<std::size_t>(dict_[node]);
        }
    }
}

KeywordMatcher::Hits KeywordMatcher::scan(std::string_view raw_text) const
{
    Hits hits;
    const std::string normal = normalise_for_keyword_match(raw_text);
    _mark(normal, hits.normal);
    _mark(strip_joiners(normal), hits.stripped);
    return hits;
}

std::string KeywordMatcher::first_match(std::size_t list, const Hits& hits) const
{
    for (const Entry& entry : lists_.at(list)) {
        if (entry.normal_id >= 0 && hits.normal.at(static_cast<std::size_t>(entry.normal_id))) {
            return entry.keyword;
        }
        if (entry.stripped_id >= 0 && hits.stripped.at(static_cast<std::size_t>(entry.stripped_id))) {
            return entry.keyword;
        }
    }
    return {};
}

} // namespace core
