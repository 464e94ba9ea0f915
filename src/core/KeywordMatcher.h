#pragma once

#include "core/JsonIo.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace core {

// Keyword normalisation: lower-cased; "&", "+" and "/" read as the word "and"; runs of
// punctuation ( _ . , : ; ! ? ( ) [ ] { } ' " \ | - ) and of white space become one space;
// trimmed. A value that is not a string gives "".
std::string _normalise_for_keyword_match(const Json& value);
std::string normalise_for_keyword_match(std::string_view text);

// Removes every whole word "and" from a normalised text (the output of
// normalise_for_keyword_match) and collapses the spaces.
std::string strip_joiners(std::string_view normalised);

// The sequential definition of keyword matching: the first keyword (trimmed, as written)
// whose normalised form, or whose form without joiners, occurs in the correspondingly
// prepared text; "" when none does. Non-string keywords are skipped.
std::string _matched_keyword(const Json& text, const Json& keywords);

// Matches many keyword lists against one text in a single pass per text form (an
// Aho-Corasick automaton over the normalised keywords and their joiner-free forms), and
// answers "first matching keyword of list L" exactly as _matched_keyword would.
class KeywordMatcher final
{
public:
    // Which patterns occur in one text; produced by scan().
    struct Hits
    {
        std::vector<std::uint8_t> normal;   // by pattern id, found in the normalised text
        std::vector<std::uint8_t> stripped; // by pattern id, found in the joiner-free text
    };

    // Adds a keyword list (a JSON array; anything else is an empty list) and returns its handle.
    std::size_t add_list(const Json& keywords);

    // Builds the automaton; call once after the last add_list.
    void build();

    // Scans a raw text (it is normalised here).
    Hits scan(std::string_view raw_text) const;

    // The first keyword of the list that occurs, trimmed as written; "" for none.
    std::string first_match(std::size_t list, const Hits& hits) const;

    bool list_is_empty(std::size_t list) const { return lists_.at(list).empty(); }

private:
    struct Entry
    {
        std::string keyword; // trimmed, as written
        int normal_id = -1;  // pattern id of the normalised keyword, -1 when it is empty
        int stripped_id = -1; // pattern id of the joiner-free keyword, -1 when empty
    };

    int _intern(const std::string& pattern);
    void _mark(std::string_view text, std::vector<std::uint8_t>& found) const;
    void _mark_two(std::string_view a, std::vector<std::uint8_t>& found_a, std::string_view b,
                   std::vector<std::uint8_t>* found_b) const;

    std::vector<std::vector<Entry>> lists_;
    std::vector<std::string> patterns_;
    std::unordered_map<std::string, int> ids_;
    // Automaton: dense transition table over byte classes.
    std::uint8_t byte_class_[256] = {};
    int classes_ = 1;
    std::vector<std::int32_t> next_;   // node * classes_ + class -> node (while building)
    std::vector<std::uint32_t> table_; // rows of classes_ + 1 entries, see build()
    std::vector<std::int32_t> output_; // pattern id ending at node, -1 for none
    std::vector<std::int32_t> dict_;   // nearest proper suffix node with an output, 0 for none
    std::size_t max_pattern_ = 1;      // longest pattern, in bytes
    bool sequential_ = false;          // the table would be too large: fall back to find()
    bool built_ = false;
};

} // namespace core
