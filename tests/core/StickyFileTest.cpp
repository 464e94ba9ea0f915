// Large routing states whose sticky records stay on disk: the partial load, the record
// lookup and the partial save must give exactly what the whole-document path gives.

#include "core/RoutingState.h"
#include "core/StickyFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>

namespace {

using core::Json;
namespace fs = std::filesystem;

Json record(const char* assignee, double ts)
{
    return Json{{"ts", ts}, {"assignee", assignee}};
}

// Keys that sort around one another, with escapes and text outside ASCII, and records
// that are not the usual shape.
Json sample_state()
{
    Json state = core::default_routing_state();
    state["ptr"] = 4;
    state["rr_next_general"] = "ben";
    state["rotate_registry"] = Json{{"tok", Json{{"created_ts", 5.0}, {"assigned_to", "ana"}}}};
    state["zz_unknown"] = Json::array({1, Json{{"b", 2}, {"a", 1}}});
    Json& sticky = state["sticky"];
    sticky["thread:conv-2"] = record("ana", 1797000000.5);
    sticky["sender:b@customer.example"] = record("ben", 1797000001);
    sticky[""] = record("ana", 1);
    sticky["thread:with \"quote\" and \\ backslash"] = record("ben", 2);
    sticky["sender:müller@kunde.example"] = record("ana", 3);
    sticky["thread:nested"] = Json{{"assignee", "ana"}, {"ts", 4}, {"extra", Json{{"list", Json::array({1, 2})}}}};
    sticky["thread:odd"] = "not an object";
    return state;
}

std::string file_text(const fs::path& path)
{
    return support::read_text(path);
}

class StickyFileTest : public testing::Test
{
protected:
    support::TempDir dir;
    fs::path path = dir.path() / "state.json";
};

TEST_F(StickyFileTest, PartialLoadAndSaveMatchTheWholeDocument)
{
    const Json full = sample_state();
    ASSERT_TRUE(core::save_state(full, path));

    core::StateLoadToken token;
    auto partial = core::load_state_without_sticky(path, &token, true);
    ASSERT_TRUE(partial);
    Json expected_outer = core::load_state_file(path);
    expected_outer["sticky"] = Json::object();
    EXPECT_EQ(*partial, expected_outer);
    EXPECT_EQ(token.ptr, Json(4));

    const std::set<std::string> wanted = {"thread:with \"quote\" and \\ backslash", "sender:müller@kunde.example",
                                          "thread:nested", "thread:odd", "", "thread:missing"};
    const auto found = core::read_sticky_records(path, wanted);
    ASSERT_EQ(found.size(), 5U);
    const Json whole = core::load_state_file(path);
    for (const auto& [key, value] : found) {
        EXPECT_EQ(value, whole["sticky"][key]) << key;
        (*partial)["sticky"][key] = value;
    }

    // Changes: one record rewritten, new ones before the first, between two and after the last.
    Json expected = full;
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
             {"sender:müller@kunde.example", record("ben", 9)},
             {" first", record("ana", 10)},
             {"thread:conv-3", record("ben", 11)},
             {"zzz:last", record("ana", 12)}}) {
        (*partial)["sticky"][key] = value;
        expected["sticky"][key] = value;
    }
    (*partial)["ptr"] = 5;
    expected["ptr"] = 5;
    ASSERT_TRUE(core::save_state_merged_partial(*partial, token, path));
    EXPECT_EQ(file_text(path), core::state_file_text(expected));
}

TEST_F(StickyFileTest, EmptyAndMissingSticky)
{
    // No file yet: the records in memory are the store.
    Json state = core::default_routing_state();
    EXPECT_FALSE(core::load_state_without_sticky(path, nullptr, true));
    EXPECT_TRUE(core::read_sticky_records(path, {"thread:x"}).empty());
    core::StateLoadToken none;
    state["sticky"]["thread:x"] = record("ana", 1);
    ASSERT_TRUE(core::save_state_merged_partial(state, none, path));
    EXPECT_EQ(file_text(path), core::state_file_text(state));

    // An empty store is written and read back as one.
    Json empty = core::default_routing_state();
    ASSERT_TRUE(core::save_state(empty, path));
    core::StateLoadToken token;
    auto partial = core::load_state_without_sticky(path, &token, true);
    ASSERT_TRUE(partial);
    ASSERT_TRUE(core::save_state_merged_partial(*partial, token, path));
    EXPECT_EQ(file_text(path), core::state_file_text(empty));
}

TEST_F(StickyFileTest, FilesNotInTheEngineFormAreReadWhole)
{
    struct Row
    {
        const char* name;
        std::string text;
        bool loads_partially;
        bool lookups_read_whole = true; // false: only a syntax check tells it apart
    };
    const Json full = sample_state();
    std::string truncated = core::state_file_text(full);
    truncated.resize(truncated.find("thread:nested") + 20);
    std::string bad_value = core::state_file_text(full);
    bad_value.replace(bad_value.find("\"not an object\""), 15, "not json");
    std::string unsorted = core::state_file_text(full);
    unsorted.replace(unsorted.find("\"thread:conv-2\""), 15, "\"a:conv-2\""); // keys no longer ascending
    const std::vector<Row> rows = {
        {"engine form", core::state_file_text(full), true},
        {"panel form", core::panel_state_file_text(full), false},
        {"one line", core::dump_utf8(full, -1), false},
        {"truncated", truncated, false},
        {"broken value", bad_value, false, false},
        {"unsorted", unsorted, false},
        {"sticky not an object", R"({
  "ptr": 1,
  "sticky": [
    1
  ]
})",
         false},
    };
    for (const auto& row : rows) {
        support::write_text(path, row.text);
        EXPECT_EQ(core::load_state_without_sticky(path, nullptr, true).has_value(), row.loads_partially) << row.name;
        if (!row.lookups_read_whole) {
            continue;
        }
        // Lookups give what the whole document holds.
        const Json whole = core::load_state_file(path);
        const auto found = core::read_sticky_records(path, {"thread:conv-2", "thread:missing"});
        if (whole["sticky"].contains("thread:conv-2")) {
            ASSERT_EQ(found.size(), 1U) << row.name;
            EXPECT_EQ(found[0].second, whole["sticky"]["thread:conv-2"]) << row.name;
        } else {
            EXPECT_TRUE(found.empty()) << row.name;
        }
    }
}

TEST_F(StickyFileTest, SaveOverAPanelWrittenFileKeepsItsRecordsAndItsRotation)
{
    const Json full = sample_state();
    ASSERT_TRUE(core::save_state(full, path));
    core::StateLoadToken token;
    auto partial = core::load_state_without_sticky(path, &token, false);
    ASSERT_TRUE(partial);
    (*partial)["ptr"] = 7; // the engine's own step
    (*partial)["sticky"]["thread:new"] = record("ana", 20);

    // Meanwhile the control panel resets the rotation and rewrites the file in its own form.
    ASSERT_TRUE(core::update_state_file_from_panel(path, [](Json& s) {
        s["ptr"] = 0;
        return true;
    }));
    ASSERT_TRUE(core::save_state_merged_partial(*partial, token, path));

    Json expected = full;
    expected["ptr"] = 0;
    expected["sticky"]["thread:new"] = record("ana", 20);
    EXPECT_EQ(file_text(path), core::state_file_text(expected));
}

// A file that turned invalid after the partial load is not replaced by the few records held
// in memory: the save fails and the file stays as it is.
TEST_F(StickyFileTest, SaveLeavesAFileItCannotReadAlone)
{
    ASSERT_TRUE(core::save_state(sample_state(), path));
    core::StateLoadToken token;
    auto partial = core::load_state_without_sticky(path, &token, true);
    ASSERT_TRUE(partial);
    (*partial)["sticky"]["thread:new"] = record("ana", 20);
    support::write_text(path, "{\"ptr\": 1, \"sticky\": {\"thread:a\": ");
    std::string error;
    EXPECT_FALSE(core::save_state_merged_partial(*partial, token, path, &error));
    EXPECT_NE(error.find("not valid JSON"), std::string::npos) << error;
    EXPECT_EQ(file_text(path), "{\"ptr\": 1, \"sticky\": {\"thread:a\": ");
}

TEST_F(StickyFileTest, LineReaderAndSyntaxCheck)
{
    struct Row
    {
        std::string text;
        bool valid;
    };
    const std::vector<Row> rows = {
        {"{}", true},
        {"  {\"a\": [1, 2, {\"b\": null}]}\n", true},
        {"{\"a\": 1} x", false},
        {"{\"a\": \"\xff\"}", false},
        {std::string(300, '[') + std::string(300, ']'), false},
        {std::string(200, '[') + std::string(200, ']'), true},
        {"", false},
    };
    for (const auto& row : rows) {
        support::write_text(path, row.text);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(core::json_file_is_valid(fd), row.valid) << row.text.substr(0, 40);
        ::close(fd);
    }

    // Lines longer than the reader's buffer, and a last line without a line feed.
    const std::string long_line(3 << 20, 'x');
    support::write_text(path, "a\n" + long_line + "\nlast");
    const int fd = ::open(path.c_str(), O_RDONLY);
    core::LineReader reader(fd);
    std::vector<std::size_t> sizes;
    std::string_view line;
    while (reader.next(line)) {
        sizes.push_back(line.size());
    }
    ::close(fd);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, long_line.size(), 4}));
}

} // namespace
