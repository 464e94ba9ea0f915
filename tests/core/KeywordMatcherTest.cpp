/*
 * Tests keyword matching. normalise_for_keyword_match lowercases, turns &, / and + into "and",
 * turns other punctuation into spaces and collapses blanks. strip_joiners removes whole-word
 * "and". _matched_keyword returns the first keyword in list order whose normal or joiner-free form
 * occurs as a substring of the text's matching form. KeywordMatcher takes lists through add_list,
 * which returns the list index, then build, then scan for the hits, which first_match reads per
 * list; it must agree with _matched_keyword.
 */
#include "core/KeywordMatcher.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using core::Json;

struct NormaliseCase
{
    const char* input;
    const char* normalised;
};

// "&&x" shows each ampersand becoming its own "and"; " - " normalises to nothing because the dash
// becomes a blank and blanks are trimmed.
const NormaliseCase NORMALISE_CASES[] = {
    {"  Hello,   World!  ", "hello world"},
    {"R&D", "r and d"},
    {"accounts/payroll", "accounts and payroll"},
    {"a+b & c", "a and b and c"},
    {"&&x", "and and x"},
    {"BANK-TRANSFER received", "bank transfer received"},
    {"(re): [tag] {x} 'q' \"d\" back\\slash | pipe_under.score;semi?", "re tag x q d back slash pipe under score semi"},
    {"RÜCKERSTATTUNG", "rückerstattung"},
    {"no\u00A0break\u2003em\tspace\nline", "no break em space line"},
    {"", ""},
    {" - ", ""},
};

TEST(KeywordMatcherTest, NormalisesLikeTheTable)
{
    for (const auto& c : NORMALISE_CASES) {
        EXPECT_EQ(core::normalise_for_keyword_match(c.input), c.normalised) << c.input;
    }
    // A value that is not a string normalises to an empty string.
    EXPECT_EQ(core::_normalise_for_keyword_match(Json(42)), "");
    EXPECT_EQ(core::_normalise_for_keyword_match(Json(nullptr)), "");
}

TEST(KeywordMatcherTest, StripsOnlyWholeWordJoiners)
{
    EXPECT_EQ(core::strip_joiners("accounts and payroll"), "accounts payroll");
    // band and andrew stay because only whole words are removed; the leading and trailing "and"
    // go, along with their spaces.
    EXPECT_EQ(core::strip_joiners("and band andrew and"), "band andrew");
    EXPECT_EQ(core::strip_joiners("and"), "");
    // é and 1 extend the word, so "andé" and "and1" stay; # is a word boundary, so the "and"
    // between the two #s is removed.
    EXPECT_EQ(core::strip_joiners("sand and\u00e9 and1 #and#"), "sand and\u00e9 and1 # #");
}

TEST(KeywordMatcherTest, MatchesByNormalisedSubstringInKeywordOrder)
{
    // The non-string 42 and the blank keyword never match. The result is the keyword as written,
    // and earlier entries win, so "Accounts & Payroll" beats "art".
    const Json keywords = Json::array({42, "   ", "zzz", " Accounts & Payroll ", "art"});
    for (const char* text : {"re accounts & payroll", "ACCOUNTS AND PAYROLL", "accounts/payroll please",
                             "accounts payroll"}) {
        EXPECT_EQ(core::_matched_keyword(Json(text), keywords), "Accounts & Payroll") << text;
    }
    // Matching is by substring, not whole word: "start" contains "art".
    EXPECT_EQ(core::_matched_keyword(Json("let us start"), keywords), "art");
    EXPECT_EQ(core::_matched_keyword(Json("nothing here"), keywords), "");
    EXPECT_EQ(core::_matched_keyword(Json("art"), Json::array()), "");
    // A keyword set that is not an array gives no match, even when its text would.
    EXPECT_EQ(core::_matched_keyword(Json("art"), Json("art")), "");
    EXPECT_EQ(core::_matched_keyword(Json(7), keywords), "");
    // A keyword made only of a joiner matches its normal form but has no joiner-free form.
    EXPECT_EQ(core::_matched_keyword(Json("x and y"), Json::array({"&"})), "&");
    EXPECT_EQ(core::_matched_keyword(Json("x y"), Json::array({"&"})), "");
}

// The automaton must answer exactly what the sequential definition answers.
TEST(KeywordMatcherTest, AutomatonAgreesWithTheSequentialDefinition)
{
    // A fixed seed makes every round reproducible.
    std::mt19937 rng(12345);
    // The alphabet mixes pieces of "and", joiners, both cases of the umlaut and a no-break space,
    // so normalisation and joiner stripping are hit often.
    const std::vector<std::string> alphabet = {"a", "n", "d", " ", "&", "-", "b", "an", "and", "ü", "Ü", "/", ".",
                                               "x", "\u00A0"};
    auto random_text = [&](int max_parts) {
        std::string out;
        const int parts = std::uniform_int_distribution<int>(0, max_parts)(rng);
        for (int i = 0; i < parts; ++i) {
            out += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
        }
        return out;
    };
    for (int round = 0; round < 300; ++round) {
        core::KeywordMatcher matcher;
        std::vector<Json> lists;
        for (int l = 0; l < 4; ++l) {
            Json list = Json::array();
            const int n = std::uniform_int_distribution<int>(0, 5)(rng);
            for (int k = 0; k < n; ++k) {
                list.push_back(random_text(4));
            }
            lists.push_back(list);
            matcher.add_list(list);
        }
        matcher.build();
        for (int t = 0; t < 10; ++t) {
            // Some texts are long enough to be scanned in two halves.
            const std::string text = random_text(t % 3 == 0 ? 300 : 30);
            const auto hits = matcher.scan(text);
            for (std::size_t l = 0; l < lists.size(); ++l) {
                // ASSERT stops at the first disagreement, and the message prints the text and the
                // list that caused it.
                ASSERT_EQ(matcher.first_match(l, hits), core::_matched_keyword(Json(text), lists[l]))
                    << "text '" << text << "' list " << lists[l].dump();
            }
        }
    }
}

// Long texts are scanned in two overlapping halves; a keyword around the cut is still found,
// in the text as written and in its joiner-free form.
TEST(KeywordMatcherTest, FindsKeywordsAroundTheMiddleOfLongTexts)
{
    core::KeywordMatcher matcher;
    const auto list = matcher.add_list(Json::array({"Needle in & Haystack"}));
    const auto other = matcher.add_list(Json::array({"zz"}));
    matcher.build();
    // Three spellings of the same keyword: "and" spelled out, the joiner dropped, and punctuation
    // as separators.
    for (const std::string needle : {"needle in and haystack", "NEEDLE IN HAYSTACK", "needle-in/haystack"}) {
        // The text is 202 bytes plus the needle, so moving before from 60 to 140 slides the needle
        // across the middle where the halves meet.
        for (std::size_t before = 60; before <= 140; ++before) {
            const std::string text = std::string(before, 'q') + " " + needle + " " + std::string(200 - before, 'q');
            const auto hits = matcher.scan(text);
            EXPECT_EQ(matcher.first_match(list, hits), "Needle in & Haystack") << needle << " after " << before;
            // The hits serve every list, yet a list with no matching keyword still gets no match.
            EXPECT_EQ(matcher.first_match(other, hits), "") << needle << " after " << before;
        }
    }
}

TEST(KeywordMatcherTest, HandlesManyKeywordsAndOverlaps)
{
    core::KeywordMatcher matcher;
    Json many = Json::array();
    for (int i = 0; i < 2000; ++i) {
        many.push_back("keyword" + std::to_string(i) + " here");
    }
    many.push_back("he");
    const auto list = matcher.add_list(many);
    const auto overlap = matcher.add_list(Json::array({"abcd", "bc", "c"}));
    matcher.build();
    // Both keyword1999 and keyword7 appear in the text, but keyword7 comes earlier in the list, so
    // it wins despite appearing later in the text.
    EXPECT_EQ(matcher.first_match(list, matcher.scan("see KEYWORD1999 here and keyword7 here")), "keyword7 here");
    EXPECT_EQ(matcher.first_match(list, matcher.scan("nothing")), "");
    // "the" contains "he", the last keyword in the list.
    EXPECT_EQ(matcher.first_match(list, matcher.scan("the")), "he");
    // "xabcx" lacks abcd, and bc precedes c in the list, so bc wins even though both occur.
    EXPECT_EQ(matcher.first_match(overlap, matcher.scan("xabcx")), "bc");
    EXPECT_EQ(matcher.first_match(overlap, matcher.scan("abcd")), "abcd");
}

} // namespace
