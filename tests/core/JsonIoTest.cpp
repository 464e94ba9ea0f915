/*
 * Exercises the core JSON and text helpers. parse_json returns a result whose value is empty on
 * failure. dump_ascii and dump_utf8 write objects in insertion order, and write_file_atomic
 * replaces a file with a chosen mode. The text functions understand Unicode blanks and case.
 * ConfigView reads a config document leniently, skipping entries of the wrong shape.
 */
#include "core/Config.h"
#include "core/JsonIo.h"
#include "core/Text.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using core::Json;

TEST(JsonIoTest, KeepsKeyOrderAndEscapesOutsideAscii)
{
    const auto parsed = core::parse_json(R"({"zeta":1,"alpha":"Rü🔴"})");
    ASSERT_TRUE(parsed.value);
    // dump_ascii escapes every non-ASCII character; the emoji lies outside the Basic Multilingual
    // Plane, so it becomes a UTF-16 surrogate pair of two escapes. Indent -1 gives compact output.
    EXPECT_EQ(core::dump_ascii(*parsed.value, -1), R"({"zeta":1,"alpha":"R\u00fc\ud83d\udd34"})");
    EXPECT_EQ(core::dump_utf8(*parsed.value, -1), R"({"zeta":1,"alpha":"Rü🔴"})");
}

TEST(JsonIoTest, RejectsDeepNestingAndBrokenText)
{
    // 100000 unclosed brackets must be refused by nesting depth. The last case shows that brackets
    // inside a string do not count toward depth.
    EXPECT_FALSE(core::parse_json(std::string(100000, '[')).value);
    EXPECT_FALSE(core::parse_json("{\"a\":").value);
    EXPECT_FALSE(core::parse_json("").value);
    // A lone 0xff byte is not valid UTF-8, so a string holding it fails to parse.
    EXPECT_FALSE(core::parse_json("\"\xff\"").value);
    EXPECT_TRUE(core::parse_json(R"({"a":"[[[["})").value);
}

TEST(JsonIoTest, DumpNeverThrowsOnInvalidUtf8)
{
    const Json value = std::string("a\xff" "b");
    // Dumping replaces the invalid byte with U+FFFD (bytes EF BF BD) instead of throwing.
    EXPECT_EQ(core::dump_utf8(value, -1), "\"a\xef\xbf\xbd" "b\"");
}

TEST(JsonIoTest, AtomicWriteReplacesAndLeavesNoTemporaryFile)
{
    support::TempDir dir;
    const auto target = dir / "doc.json";
    support::write_text(target, "old");
    std::string error;
    // The braced options give the temporary file's prefix, suffix and permission mode; the checks
    // below confirm mode 0600 on the result.
    ASSERT_TRUE(core::write_file_atomic(target, "new", &error, {".doc_", ".json", 0600})) << error;
    EXPECT_EQ(support::read_text(target), "new");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++files;
    }
    // Exactly one entry in the folder means no temporary file was left behind after the replace.
    EXPECT_EQ(files, 1);
}

TEST(JsonIoTest, AtomicWriteIntoMissingFolderFailsCleanly)
{
    support::TempDir dir;
    std::string error;
    // The parent folder does not exist, so the call returns false and fills the error text.
    EXPECT_FALSE(core::write_file_atomic(dir / "missing/doc.json", "x", &error));
    EXPECT_FALSE(error.empty());
}

TEST(TextTest, UnicodeTrimAndLower)
{
    // trim strips Unicode blanks such as the no-break space and em space, not only ASCII
    // whitespace, and to_lower folds Ü to ü.
    EXPECT_EQ(core::trim("\u00a0 Hallo\u2003\n"), "Hallo");
    EXPECT_EQ(core::to_lower("RÜCKERSTATTUNG"), "rückerstattung");
    EXPECT_EQ(core::clean_key("  Round_Robin "), "round_robin");
    EXPECT_TRUE(core::is_blank("\u00a0\t"));
    // Invalid UTF-8 passes through trim unchanged rather than being dropped or replaced.
    EXPECT_EQ(core::trim("\xff"), "\xff");
}

TEST(ConfigViewTest, TruthinessAndDefaults)
{
    const struct
    {
        const char* json;
        bool expected;
    } rows[] = {
        {"false", false}, {"null", false}, {"0", false}, {"0.0", false}, {"\"\"", false}, {"[]", false},
        {"{}", false},    {"true", true},  {"1", true},  {"\"no\"", true}, {"[0]", true},
    };
    // Only emptiness and zero count as false, so the string "no" and the array [0] are truthy.
    for (const auto& row : rows) {
        EXPECT_EQ(core::truthy(Json::parse(row.json)), row.expected) << row.json;
    }

    const Json cfg = Json::parse(R"({"prefer_cc_over_sticky": null, "cc_off_behaviour": " HOLD ",
        "people": {"zed": {"name": ""}, "amy": {"name": "Amy", "email": " Amy@X.com "}, "bad": 3},
        "rules": [{"type": " Filter "}, "junk", {"type": "special", "enabled": 0}]})");
    const core::ConfigView view(cfg);
    // A null prefer_cc_over_sticky still reads as true, and " HOLD " counts as hold after trimming
    // and lowercasing.
    EXPECT_TRUE(view.prefer_cc_over_sticky());
    EXPECT_TRUE(view.cc_off_hold());
    const auto people = view.people();
    // "bad" is not an object and is dropped; the people keep document order, so zed comes before
    // amy.
    ASSERT_EQ(people.size(), 2u);
    EXPECT_EQ(people[0].first, "zed");
    // zed's empty name falls back to the key; amy's email is trimmed and lowercased.
    EXPECT_EQ(core::person_name(people[0].first, *people[0].second), "zed");
    EXPECT_EQ(core::person_email(*people[1].second), "amy@x.com");
    const auto rules = view.rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(core::rule_type(*rules[0].second), "filter");
    // The "junk" rule is skipped, but indices keep their original array positions, so the special
    // rule stays at 2; an enabled value of 0 reads as disabled.
    EXPECT_EQ(rules[1].first, 2u);
    EXPECT_FALSE(core::rule_enabled(*rules[1].second));
    EXPECT_FALSE(core::ConfigView(Json::parse("[1]")).shared_inbox().size());
}

} // namespace
