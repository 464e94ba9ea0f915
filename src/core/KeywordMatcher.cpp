#include "core/KeywordMatcher.h"

#include "core/Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <deque>
#include <string_view>

namespace core {

namespace {

enum class AsciiKind : std::uint8_t
{
    Other,
    Blank,     // Unicode White_Space within ASCII
    Separator, // punctuation that reads as a space
    Joiner,    // & + /, read as the word "and"
};

constexpr std::array<AsciiKind, 128> make_ascii_kinds()
{
    std::array<AsciiKind, 128> kinds{};
    for (const char c : {'\t', '\n', '\v', '\f', '\r', ' '}) {
        kinds[static_cast<std::size_t>(c)] = AsciiKind::Blank;
    }
    for (const char c : std::string_view("_.,:;!?()[]{}'\"\\|-")) {
        kinds[static_cast<std::size_t>(c)] = AsciiKind::Separator;
    }
    for (const char c : {'&', '+', '/'}) {
        kinds[static_cast<std::size_t>(c)] = AsciiKind::Joiner;
    }
    return kinds;
}

constexpr std::array<AsciiKind, 128> ASCII_KINDS = make_ascii_kinds();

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

bool word_char_before(std::string_view text, std::size_t pos)
{
    if (pos == 0) {
        return false;
    }
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    if (s[pos - 1] < 0x80) {
        return is_word_char(s[pos - 1]);
    }
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_PREV(s, 0, i, c);
    return c >= 0 && is_word_char(c);
}

bool word_char_at(std::string_view text, std::size_t pos)
{
    if (pos >= text.size()) {
        return false;
    }
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    if (s[pos] < 0x80) {
        return is_word_char(s[pos]);
    }
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
    return c >= 0 && is_word_char(c);
}

// Largest automaton table (in entries) before matching falls back to one search per keyword.
constexpr std::size_t MAX_TABLE_ENTRIES = std::size_t{8} << 20;

} // namespace

std::string normalise_for_keyword_match(std::string_view text)
{
    // ASCII text is lower-cased on the way; anything else goes through full Unicode case mapping first.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const std::string lowered = ascii ? std::string() : to_lower(text);
    const std::string_view lower = ascii ? text : std::string_view(lowered);
    const auto* s = reinterpret_cast<const uint8_t*>(lower.data());
    const int32_t length = static_cast<int32_t>(lower.size());
    // Each input byte gives at most four output bytes (" and" for a joiner).
    std::string out(lower.size() * 4, '\0');
    char* w = out.data();
    char* const begin = w;
    bool pending_space = false;
    int32_t i = 0;
    while (i < length) {
        if (s[i] < 0x80) {
            const uint8_t c = s[i++];
            const AsciiKind kind = ASCII_KINDS[c];
            if (kind == AsciiKind::Other) {
                if (pending_space && w != begin) {
                    *w++ = ' ';
                }
                pending_space = false;
                *w++ = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            } else if (kind == AsciiKind::Joiner) {
                if (w != begin) {
                    *w++ = ' ';
                }
                *w++ = 'a';
                *w++ = 'n';
                *w++ = 'd';
                pending_space = true;
            } else {
                pending_space = true;
            }
            continue;
        }
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            pending_space = true;
            continue;
        }
        if (pending_space && w != begin) {
            *w++ = ' ';
        }
        pending_space = false;
        if (c < 0) {
            // A broken sequence reads as U+FFFD.
            for (const char b : {'\xEF', '\xBF', '\xBD'}) {
                *w++ = b;
            }
        } else {
            for (int32_t k = start; k < i; ++k) {
                *w++ = static_cast<char>(s[k]);
            }
        }
    }
    out.resize(static_cast<std::size_t>(w - begin));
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
    // The text is normalised: words are separated by single spaces with none at the ends, so
    // removing a word only needs care for the spaces right around it.
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = normalised.find("and", pos)) != std::string_view::npos) {
        if (word_char_before(normalised, pos) || word_char_at(normalised, pos + 3)) {
            ++pos;
            continue;
        }
        if (out.capacity() == 0) {
            out.reserve(normalised.size());
        }
        out.append(normalised.data() + copied, pos - copied);
        if (!out.empty() && out.back() != ' ') {
            out += ' ';
        }
        pos += 3;
        if (pos < normalised.size() && normalised[pos] == ' ') {
            ++pos;
        }
        copied = pos;
    }
    if (copied == 0) {
        return std::string(normalised);
    }
    out.append(normalised.data() + copied, normalised.size() - copied);
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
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
        table_.clear();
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
    // Scanning table: rows of k transitions (as row offsets) plus one column naming the
    // first node of the row's output chain (as a node id), -1 when there is none.
    const std::size_t row = k + 1;
    table_.assign(nodes * row, -1);
    for (std::size_t u = 0; u < nodes; ++u) {
        for (std::size_t c = 0; c < k; ++c) {
            table_[u * row + c] = static_cast<std::int32_t>(static_cast<std::size_t>(next_[u * k + c]) * row);
        }
        const std::int32_t report = output_[u] >= 0 ? static_cast<std::int32_t>(u) : dict_[u];
        table_[u * row + k] = report > 0 ? report : -1;
    }
    next_.clear();
    next_.shrink_to_fit();
}

void KeywordMatcher::_mark(std::string_view text, std::vector<std::uint8_t>& found) const
{
    _mark_two(text, found, {}, nullptr);
}

void KeywordMatcher::_mark_two(std::string_view a, std::vector<std::uint8_t>& found_a, std::string_view b,
                               std::vector<std::uint8_t>* found_b) const
{
    found_a.assign(patterns_.size(), 0);
    if (found_b) {
        found_b->assign(patterns_.size(), 0);
    }
    if (patterns_.empty()) {
        return;
    }
    if (sequential_ || !built_) {
        for (std::size_t id = 0; id < patterns_.size(); ++id) {
            found_a[id] = a.find(patterns_[id]) != std::string_view::npos ? 1 : 0;
            if (found_b) {
                (*found_b)[id] = b.find(patterns_[id]) != std::string_view::npos ? 1 : 0;
            }
        }
        return;
    }
    const auto k = static_cast<std::size_t>(classes_);
    const std::int32_t* table = table_.data();
    const auto report = [&](std::int32_t node, std::vector<std::uint8_t>& found) {
        // Report the output chain; a chain already reported is complete beyond that point.
        while (node > 0 && !found[static_cast<std::size_t>(output_[static_cast<std::size_t>(node)])]) {
            found[static_cast<std::size_t>(output_[static_cast<std::size_t>(node)])] = 1;
            node = dict_[static_cast<std::size_t>(node)];
        }
    };
    std::size_t offset_a = 0;
    std::size_t offset_b = 0;
    std::size_t i = 0;
    // Two texts are walked in the same loop: the two chains of table lookups are independent,
    // so the processor overlaps them.
    if (found_b) {
        const std::size_t common = std::min(a.size(), b.size());
        for (; i < common; ++i) {
            offset_a = static_cast<std::size_t>(table[offset_a + byte_class_[static_cast<unsigned char>(a[i])]]);
            offset_b = static_cast<std::size_t>(table[offset_b + byte_class_[static_cast<unsigned char>(b[i])]]);
            if (const std::int32_t node = table[offset_a + k]; node > 0) {
                report(node, found_a);
            }
            if (const std::int32_t node = table[offset_b + k]; node > 0) {
                report(node, *found_b);
            }
        }
        for (std::size_t j = i; j < b.size(); ++j) {
            offset_b = static_cast<std::size_t>(table[offset_b + byte_class_[static_cast<unsigned char>(b[j])]]);
            if (const std::int32_t node = table[offset_b + k]; node > 0) {
                report(node, *found_b);
            }
        }
    }
    for (; i < a.size(); ++i) {
        offset_a = static_cast<std::size_t>(table[offset_a + byte_class_[static_cast<unsigned char>(a[i])]]);
        if (const std::int32_t node = table[offset_a + k]; node > 0) {
            report(node, found_a);
        }
    }
}

KeywordMatcher::Hits KeywordMatcher::scan(std::string_view raw_text) const
{
    Hits hits;
    const std::string normal = normalise_for_keyword_match(raw_text);
    const std::string stripped = strip_joiners(normal);
    if (stripped == normal) {
        _mark(normal, hits.normal);
        hits.stripped = hits.normal;
    } else {
        _mark_two(normal, hits.normal, stripped, &hits.stripped);
    }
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
