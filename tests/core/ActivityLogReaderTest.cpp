/*
 * Tests ActivityLogReader and read_all_log_entries on JSON-lines files in a temporary directory.
 * poll returns only the lines added since the last call, and sets reset when the file appears,
 * shrinks, is replaced, is rewritten or is removed. A last line without its newline is held back.
 * The helpers append raw text, build one-entry lines, and collect message_id values, with "?"
 * marking an entry that has none so that a wrong entry shows in the comparison.
 */
#include "core/ActivityLogReader.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using core::Json;
namespace fs = std::filesystem;

void append(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

std::vector<std::string> ids(const std::vector<Json>& entries)
{
    std::vector<std::string> out;
    for (const Json& e : entries) {
        out.push_back(e.value("message_id", std::string("?")));
    }
    return out;
}

std::string line(const std::string& id)
{
    return R"({"ts": 1, "message_id": ")" + id + "\"}\n";
}

TEST(ActivityLogReaderTest, ReadsOnlyWhatWasAdded)
{
    support::TempDir dir;
    const fs::path path = dir / "log.jsonl";
    core::ActivityLogReader reader(path);

    // The first poll reports reset even with no file and the second does not, so reset marks a
    // change of state, not every empty read.
    auto update = reader.poll(); // no file yet
    EXPECT_TRUE(update.reset);
    EXPECT_TRUE(update.added.empty());
    EXPECT_FALSE(reader.poll().reset);

    append(path, line("a") + line("b"));
    // The file appearing counts as a reset, and both lines come back together.
    update = reader.poll();
    EXPECT_TRUE(update.reset);
    EXPECT_EQ(ids(update.added), (std::vector<std::string>{"a", "b"}));

    update = reader.poll();
    EXPECT_FALSE(update.reset);
    EXPECT_TRUE(update.added.empty());

    append(path, line("c"));
    update = reader.poll();
    EXPECT_FALSE(update.reset);
    EXPECT_EQ(ids(update.added), std::vector<std::string>{"c"});
}

TEST(ActivityLogReaderTest, HalfWrittenLastLineWaitsForItsEnd)
{
    support::TempDir dir;
    const fs::path path = dir / "log.jsonl";
    core::ActivityLogReader reader(path);
    const std::string full = line("d");
    // Only the first ten characters of d's line are written and there is no newline, so just a is
    // returned. The partial text stays pending until the rest is appended.
    append(path, line("a") + full.substr(0, 10));
    EXPECT_EQ(ids(reader.poll().added), std::vector<std::string>{"a"});
    EXPECT_TRUE(reader.poll().added.empty());
    append(path, full.substr(10));
    const auto update = reader.poll();
    EXPECT_FALSE(update.reset);
    EXPECT_EQ(ids(update.added), std::vector<std::string>{"d"});
}

TEST(ActivityLogReaderTest, TruncatedReplacedOrRewrittenFileStartsAgain)
{
    support::TempDir dir;
    const fs::path path = dir / "log.jsonl";
    core::ActivityLogReader reader(path);
    append(path, line("a") + line("b") + line("c"));
    reader.poll();

    // Truncated to something shorter.
    { std::ofstream(path, std::ios::trunc) << line("x"); }
    auto update = reader.poll();
    EXPECT_TRUE(update.reset);
    EXPECT_EQ(ids(update.added), std::vector<std::string>{"x"});

    // Replaced by another file (new inode) that is longer.
    const fs::path other = dir / "other.jsonl";
    append(other, line("p") + line("q") + line("r") + line("s"));
    fs::rename(other, path);
    update = reader.poll();
    EXPECT_TRUE(update.reset);
    EXPECT_EQ(ids(update.added), (std::vector<std::string>{"p", "q", "r", "s"}));

    // Rewritten in place with different text that grew past the old end.
    { std::ofstream(path, std::ios::trunc) << line("m") << line("n") << line("o") << line("w") << line("v"); }
    update = reader.poll();
    EXPECT_TRUE(update.reset);
    EXPECT_EQ(ids(update.added), (std::vector<std::string>{"m", "n", "o", "w", "v"}));

    // Removed.
    fs::remove(path);
    update = reader.poll();
    EXPECT_TRUE(update.reset);
    EXPECT_TRUE(update.added.empty());
}

TEST(ActivityLogReaderTest, SkipsWhatIsNotARoutingEntry)
{
    support::TempDir dir;
    const fs::path path = dir / "log.jsonl";
    // Blank, non-JSON, array and string lines are skipped, and so is the entry whose ui_action is
    // true. Entries with ui_action false or "yes" are kept. Line d ends in \r\n, and d and e carry
    // raw byte escapes in their subjects. The line of 5000 brackets is skipped without stopping
    // the read, so f still follows.
    append(path, line("a") + "\n   \n" + "not json\n" + "[1,2]\n" + "\"text\"\n"
                     + R"({"ui_action": true, "action": "reset_rotation"})" "\n"
                     + R"({"ui_action": false, "message_id": "b"})" "\n"
                     + R"({"ui_action": "yes", "message_id": "c"})" "\n"
                     + "{\"message_id\": \"d\", \"subject\": \"caf\xc3\xa9 \xff\xfe end\"}\r\n"
                     + "{\"message_id\": \"e\", \"subject\": \"cut \xe2\x82\"}\n"
                     + std::string(5000, '[') + "\n"
                     + line("f"));
    const std::vector<Json> entries = core::read_all_log_entries(path);
    EXPECT_EQ(ids(entries), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(entries[3]["subject"], "café  end");
    EXPECT_EQ(entries[4]["subject"], "cut ");
    // A missing file gives an empty list rather than an error.
    EXPECT_TRUE(core::read_all_log_entries(dir / "missing.jsonl").empty());
}

TEST(ActivityLogReaderTest, LargeFileReadInChunksKeepsEveryLine)
{
    support::TempDir dir;
    const fs::path path = dir / "log.jsonl";
    std::string text;
    const std::string pad(700, 'p');
    // 9000 lines of roughly 730 bytes each. The offset check confirms that the reader advanced
    // exactly to the end of the text.
    for (int i = 0; i < 9000; ++i) { // about 6 MB: more than one read chunk
        text += R"({"message_id": ")" + std::to_string(i) + R"(", "pad": ")" + pad + "\"}\n";
    }
    append(path, text);
    core::ActivityLogReader reader(path);
    const auto update = reader.poll();
    ASSERT_EQ(update.added.size(), 9000u);
    EXPECT_EQ(update.added[4567]["message_id"], "4567");
    EXPECT_EQ(reader.offset(), text.size());
}

} // namespace
