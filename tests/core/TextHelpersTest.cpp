// The low-level text helpers every layer shares: UTF-8 checks, line splitting, ASCII case,
// pid files and the stop-aware wait.

#include "core/EngineLock.h"
#include "core/StopWait.h"
#include "core/Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

TEST(Utf8Test, WellFormedAndIllFormedSequences)
{
    struct Case
    {
        std::string text;
        bool valid;
        std::string kept; // drop_invalid_utf8
    };
    // Each case gives the check result and what drop_invalid_utf8 keeps: bad bytes are removed and
    // the valid text around them stays.
    const std::vector<Case> cases = {
        {"plain", true, "plain"},
        {"R\xC3\xBC" "ck 🔴", true, "R\xC3\xBC" "ck 🔴"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},       // U+10FFFF
        {"a\x80" "b", false, "ab"},                            // stray continuation byte
        {"\xC0\xAF", false, ""},                                // overlong "/"
        {"\xE0\x80\xAF", false, ""},                            // overlong, three bytes
        {"\xED\xA0\x80", false, ""},                            // a surrogate
        {"\xF4\x90\x80\x80", false, ""},                        // above U+10FFFF
        {"x\xE2\x82", false, "x"},                              // cut short
        {"\xF5\x80\x80\x80" "ok", false, "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
        EXPECT_EQ(core::drop_invalid_utf8(c.text), c.kept) << testing::PrintToString(c.text);
    }
    char32_t cp = 0;
    // decode_utf8_at returns the number of bytes consumed. A full sequence gives 3, while an
    // invalid one consumes one byte and yields U+FFFD.
    EXPECT_EQ(core::decode_utf8_at("\xE2\x82\xAC", 0, cp), 3U);
    EXPECT_EQ(cp, U'€');
    EXPECT_EQ(core::decode_utf8_at("\xED\xA0\x80", 0, cp), 1U);
    EXPECT_EQ(cp, U'\uFFFD');
}

TEST(SplitLinesTest, EveryLineBoundaryAndNoEmptyLastLine)
{
    using Lines = std::vector<std::string>;
    // Empty input gives no lines, and a trailing terminator adds no empty last line. A blank line
    // between two terminators is kept, and CR LF counts as one boundary.
    EXPECT_EQ(core::split_lines(""), Lines{});
    EXPECT_EQ(core::split_lines("a"), Lines{"a"});
    EXPECT_EQ(core::split_lines("a\n"), Lines{"a"});
    EXPECT_EQ(core::split_lines("a\n\n"), (Lines{"a", ""}));
    EXPECT_EQ(core::split_lines("\n"), Lines{""});
    EXPECT_EQ(core::split_lines("a\r\nb\rc\nd"), (Lines{"a", "b", "c", "d"}));
    // Control characters such as vertical tab, form feed and 0x1C to 0x1E also end a line.
    EXPECT_EQ(core::split_lines("a\x0b" "b\x0c" "c\x1c" "d\x1d" "e\x1e" "f"), (Lines{"a", "b", "c", "d", "e", "f"}));
    // Multi-byte UTF-8 boundaries split as well, while a neighbouring code point does not.
    EXPECT_EQ(core::split_lines("a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d"), (Lines{"a", "b", "c", "d"}));
    EXPECT_EQ(core::split_lines("\xE2\x80\xA7"), Lines{"\xE2\x80\xA7"}) << "U+2027 is not a boundary";
}

TEST(AsciiCaseTest, OnlyAsciiLettersChange)
{
    EXPECT_EQ(core::ascii_lower("SV-ROTATE:ABCdef"), "sv-rotate:abcdef");
    // Only A to Z change; bytes above 0x7F pass through unchanged.
    EXPECT_EQ(core::ascii_lower("ÄÖÜ"), "ÄÖÜ") << "UTF-8 bytes stay as they are";
    EXPECT_EQ(core::ascii_upper("post é"), "POST é");
    EXPECT_TRUE(core::starts_with_ascii_ci("FWD: Hello", "fwd:"));
    EXPECT_TRUE(core::starts_with_ascii_ci("re: x", "RE:"));
    // A text shorter than the prefix never matches.
    EXPECT_FALSE(core::starts_with_ascii_ci("fw", "fwd:"));
}

TEST(PidFileTest, DigitsOnlyWithinTheRangeOfProcessIds)
{
    struct Case
    {
        const char* text;
        std::optional<pid_t> pid;
    };
    // Only decimal digits, with optional whitespace around them, parse within 1..2147483647. Zero,
    // a sign, trailing letters, inner spaces, empty text and overflow all give nullopt.
    const std::vector<Case> cases = {
        {"123", 123},        {" 123\n", 123},   {"2147483647", 2147483647},
        {"0", std::nullopt}, {"-5", std::nullopt}, {"+5", std::nullopt},
        {"12a", std::nullopt}, {"", std::nullopt}, {"2147483648", std::nullopt},
        {"1 2", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::EngineLock::parse_pid(c.text), c.pid) << c.text;
    }
}

TEST(StopWaitTest, AStopRequestEndsTheWait)
{
    std::atomic<bool> stop{true};
    // A stop already requested makes even a 60-second wait return false at once.
    EXPECT_FALSE(core::wait_unless_stopped(60, &stop)) << "returns at once";
    stop = false;
    // A wait that ends by time, one with a null flag, and one with a negative duration all return
    // true.
    EXPECT_TRUE(core::wait_unless_stopped(0.01, &stop));
    EXPECT_TRUE(core::wait_unless_stopped(0.01, nullptr));
    EXPECT_TRUE(core::wait_unless_stopped(-1, &stop));
}

} // namespace
