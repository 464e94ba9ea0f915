/*
 * Holds core JSON to nlohmann::json's exact behaviour. dump_utf8_sorted must produce the library's
 * sorted-key dump byte for byte, replacing invalid UTF-8. parse_json must settle repeated keys and
 * word its errors as Json::parse does. It must also stay fast on very large objects.
 */
#include "core/JsonIo.h"

#include <gtest/gtest.h>

namespace {

using core::Json;

// The sorted writer must give exactly what nlohmann's sorted-map document gives.
TEST(JsonOrderTest, SortedDumpMatchesTheLibrary)
{
    // The document covers escaping edge cases: control characters, DEL, raw non-ASCII, an
    // unescaped solidus, an empty key, nested key order and numbers from tiny to beyond 64-bit
    // range.
    Json doc = Json::parse(R"({"zeta": {"b": [], "a": {}, "c": [1, -2, 3.5, 1e300, 0.1, 1e-7, 12345678901234567890]},
        "Alpha": "tab\there \"q\" back\\slash \u0001 \u001f \u007f ü 🔴 / ",
        "ä": null, "a": [true, false, {"y": 1, "x": [{"k": "v"}]}], "": ""})");
    // The invalid and truncated UTF-8 is assigned after parsing, since the parser would reject it.
    doc["bad"] = std::string("in\xff" "valid \xe2\x82");
    doc["neg"] = -9223372036854775807LL - 1;
    doc["float_whole"] = 2.0;
    // Indent -1 is compact output; 0 breaks lines without indenting.
    for (const int indent : {2, 0, 4, -1}) {
        // Converting to nlohmann::json gives objects with keys sorted by the library, which is the
        // reference order.
        const nlohmann::json reference(doc);
        EXPECT_EQ(core::dump_utf8_sorted(doc, indent),
                  reference.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace))
            << indent;
    }
}

TEST(JsonOrderTest, ParseKeepsOrderAndSettlesRepeatedKeysLikeTheLibrary)
{
    std::string big = "{";
    for (int i = 0; i < 40; ++i) {
        big += "\"k" + std::to_string(i % 25) + "\": " + std::to_string(i) + ",";
    }
    big += "\"z\": {\"b\": 1, \"a\": 2, \"b\": 3}}";
    // The big text writes 40 entries over 25 keys, so 15 keys repeat; comparing dumps shows each
    // repeat resolved as the library resolves it.
    for (const std::string& text : {std::string(R"({"b": 1, "a": 2, "b": 3, "c": [{"x": 1, "x": null}]})"), big}) {
        const auto parsed = core::parse_json(text);
        ASSERT_TRUE(parsed.value) << parsed.error;
        EXPECT_EQ(parsed.value->dump(), Json::parse(text).dump()) << text;
    }
}

TEST(JsonOrderTest, ParseErrorsAreTheLibrarysMessages)
{
    // Each text must fail, and the error must equal the what() text of the exception the library
    // throws on the same input.
    for (const char* text : {"{\"a\": ", "[1, 2", "", "nul", "{\"a\" 1}", "1e400", "\"\xff\""}) {
        const auto parsed = core::parse_json(text);
        EXPECT_FALSE(parsed.value) << text;
        std::string expected;
        try {
            const Json ignored = Json::parse(text);
            (void)ignored;
        } catch (const std::exception& e) {
            expected = e.what();
        }
        EXPECT_EQ(parsed.error, expected) << text;
    }
}

TEST(JsonOrderTest, LargeObjectLoadsQuickly)
{
    // 200,000 keys: quadratic insertion would take minutes.
    std::string text = "{";
    for (int i = 0; i < 200000; ++i) {
        text += "\"key" + std::to_string(i) + "\":{\"assignee\":\"ann\",\"ts\":" + std::to_string(i) + "},";
    }
    // Swaps the trailing comma for the closing brace.
    text.back() = '}';
    const auto parsed = core::parse_json(text);
    ASSERT_TRUE(parsed.value);
    EXPECT_EQ(parsed.value->size(), 200000u);
    EXPECT_EQ(parsed.value->begin().key(), "key0");
}

} // namespace
