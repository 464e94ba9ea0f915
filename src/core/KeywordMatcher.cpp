#include "core/KeywordMatcher.h"

#include "core/Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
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

constexpr std::array<std::uint8_t, 128> make_ascii_lower()
{
    std::array<std::uint8_t, 128> lower{};
    for (std::size_t c = 0; c < lower.size(); ++c) {
        lower[c] = static_cast<std::uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return lower;
}

constexpr std::array<std::uint8_t, 128> ASCII_LOWER = make_ascii_lower();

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

// Whether every byte is below 0x80; eight bytes at a time.
bool is_ascii(std::string_view text)
{
    std::uint64_t bits = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, sizeof word);
        bits |= word;
    }
    for (; i < text.size(); ++i) {
        bits |= static_cast<unsigned char>(text[i]);
    }
    return (bits & 0x8080808080808080ULL) == 0;
}

// One text (or part of one) walked through the automaton, with where its hits go.
struct Lane
{
    const char* text = nullptr;
    std::size_t size = 0;
    std::vector<std::uint8_t>* found = nullptr;
};

// Walks lanes through the scanning table built by KeywordMatcher::build().
struct Walker
{
    const std::uint32_t* table;
    const std::uint8_t* byte_class;
    std::size_t classes;
    const std::int32_t* output;
    const std::int32_t* dict;

    void report(std::uint32_t node, std::vector<std::uint8_t>& found) const
    {
        // A chain already reported is complete beyond that point.
        while (node > 0 && !found[static_cast<std::size_t>(output[node])]) {
            found[static_cast<std::size_t>(output[node])] = 1;
            node = static_cast<std::uint32_t>(dict[node]);
        }
    }

    void step(std::uint32_t& offset, char ch, std::vector<std::uint8_t>& found) const
    {
        const std::uint32_t t = table[offset + byte_class[static_cast<unsigned char>(ch)]];
        offset = t >> 1;
        if (t & 1U) [[unlikely]] {
            report(table[offset + classes], found);
        }
    }

    template <std::size_t N>
    void walk(Lane* lanes) const
    {
        std::array<std::uint32_t, N> offsets{};
        std::array<const char*, N> texts{};
        std::size_t common = lanes[0].size;
        for (std::size_t l = 0; l < N; ++l) {
            texts[l] = lanes[l].text;
            common = std::min(common, lanes[l].size);
        }
        for (std::size_t i = 0; i < common; ++i) {
            // Unrolled, so that each lane's position stays in a register.
#pragma GCC unroll 4
            for (std::size_t l = 0; l < N; ++l) {
                step(offsets[l], texts[l][i], *lanes[l].found);
            }
        }
        for (std::size_t l = 0; l < N; ++l) {
            for (std::size_t i = common; i < lanes[l].size; ++i) {
                step(offsets[l], lanes[l].text[i], *lanes[l].found);
            }
        }
    }
};

// Largest automaton table (in entries) before matching falls back to one search per keyword.
constexpr std::size_t MAX_TABLE_ENTRIES = std::size_t{8} << 20;

} // namespace

std::string normalise_for_keyword_match(std::string_view text)
{
    // ASCII text is lower-cased on the way; anything else goes through full Unicode case mapping first.
    const bool ascii = is_ascii(text);
    const std::string lowered = ascii ? std::string() : to_lower(text);
    const std::string_view lower = ascii ? text : std::string_view(lowered);
    const auto* s = reinterpret_cast<const uint8_t*>(lower.data());
    const int32_t length = static_cast<int32_t>(lower.size());
    // Each input byte gives at most four output bytes (" and" for a joiner); the loop below
    // also stores one byte past its output, which this bound leaves room for.
    std::string out(lower.size() * 4 + 1, '\0');
    char* w = out.data();
    char* const begin = w;
    int32_t i = 0;
    // Leading white space and punctuation give nothing.
    while (i < length) {
        if (s[i] < 0x80) {
            const AsciiKind kind = ASCII_KINDS[s[i]];
            if (kind != AsciiKind::Blank && kind != AsciiKind::Separator) {
                break;
            }
            ++i;
            continue;
        }
        int32_t next = i;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        i = next;
    }
    // From here on the first byte is part of a word, so a space owed after it is written
    // only before a later word character: the result is trimmed at both ends.
    std::size_t pending = 0;
    while (i < length) {
        if (s[i] < 0x80) {
            const uint8_t c = s[i++];
            const AsciiKind kind = ASCII_KINDS[c];
            if (kind == AsciiKind::Joiner) [[unlikely]] {
                if (w != begin) {
                    *w++ = ' ';
                }
                *w++ = 'a';
                *w++ = 'n';
                *w++ = 'd';
                pending = 1;
                continue;
            }
            // Without branches (word boundaries are too irregular to predict), and without a
            // dependency on the output position other than the position itself.
            const std::size_t other = kind == AsciiKind::Other ? 1 : 0;
            *w = ' ';
            w += pending & other;
            *w = static_cast<char>(ASCII_LOWER[c]);
            w += other;
            pending = 1 - other;
            continue;
        }
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            pending = 1;
            continue;
        }
        if (pending) {
            *w++ = ' ';
        }
        pending = 0;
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
    max_pattern_ = 1;
    for (const auto& p : patterns_) {
        total += p.size();
        max_pattern_ = std::max(max_pattern_, p.size());
        for (const char ch : p) {
            auto& cls = byte_class_[static_cast<unsigned char>(ch)];
            if (cls == 0) {
                cls = static_cast<std::uint8_t>(classes_ < 255 ? classes_++ : 255);
            }
        }
    }
    if (classes_ >= 255 || total * static_cast<std::size_t>(classes_ + 1) > MAX_TABLE_ENTRIES) {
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
    // Scanning table: rows of k transitions plus one column naming the first node of the
    // row's output chain (0 for none). A transition holds the target row's offset shifted
    // left by one, with the low bit set when the target has an output chain, so the scan
    // needs one load per byte and reads the last column only on a hit.
    const std::size_t row = k + 1;
    table_.assign(nodes * row, 0);
    const auto chain = [&](std::size_t u) {
        const std::int32_t report = output_[u] >= 0 ? static_cast<std::int32_t>(u) : dict_[u];
        return report > 0 ? static_cast<std::uint32_t>(report) : 0U;
    };
    for (std::size_t u = 0; u < nodes; ++u) {
        for (std::size_t c = 0; c < k; ++c) {
            const auto target = static_cast<std::size_t>(next_[u * k + c]);
            table_[u * row + c] = static_cast<std::uint32_t>(target * row) << 1 | (chain(target) ? 1U : 0U);
        }
        table_[u * row + k] = chain(u);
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
    // Each text is one lane, or two when it is long: the second half starts early enough
    // that every occurrence ending in it is seen whole. All lanes are walked in the same
    // loop: their chains of table lookups are independent, so the processor overlaps them.
    std::array<Lane, 4> lanes{};
    std::size_t count = 0;
    const auto add = [&](std::string_view text, std::vector<std::uint8_t>& found) {
        const std::size_t overlap = max_pattern_ - 1;
        if (text.size() >= 4 * max_pattern_ + 64) {
            const std::size_t mid = text.size() / 2;
            lanes[count++] = Lane{text.data(), mid, &found};
            lanes[count++] = Lane{text.data() + (mid - overlap), text.size() - (mid - overlap), &found};
        } else {
            lanes[count++] = Lane{text.data(), text.size(), &found};
        }
    };
    add(a, found_a);
    if (found_b) {
        add(b, *found_b);
    }
    const Walker walker{table_.data(), byte_class_, static_cast<std::size_t>(classes_), output_.data(), dict_.data()};
    switch (count) {
    case 1: walker.walk<1>(lanes.data()); break;
    case 2: walker.walk<2>(lanes.data()); break;
    case 3: walker.walk<3>(lanes.data()); break;
    default: walker.walk<4>(lanes.data()); break;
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
