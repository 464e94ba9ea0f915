/*
 * Tests the runtime status file. A merge keeps earlier keys in the order they first appeared and
 * only replaces their values, a broken or missing file reads as an empty object, updated_ts is set
 * only on stamped writes, and an unwritable folder is ignored without throwing. The last test
 * reads and writes the file through the data directory.
 */
#include "core/RuntimeStatus.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using core::Json;

TEST(RuntimeStatusTest, MergeKeepsOtherKeysInFirstAppearanceOrder)
{
    support::TempDir dir;
    const auto path = dir / "runtime_status.json";
    // false: this write sets no updated_ts.
    core::merge_runtime_status(path, {{"engine_state", "starting"}, {"engine_note", "Starting engine"}, {"started_ts", 5}},
                               false);
    // The second merge changes engine_state where it stands, keeps the other keys and appends
    // last_error, which is written with non-ASCII escaped.
    core::merge_runtime_status(path, {{"last_error", "Gr\xC3\xBC\xC3\x9F"}, {"engine_state", "error"}}, false);

    EXPECT_EQ(support::read_text(path),
              "{\n  \"engine_state\": \"error\",\n  \"engine_note\": \"Starting engine\",\n  \"started_ts\": 5,\n"
              "  \"last_error\": \"Gr\\u00fc\\u00df\"\n}\n");
}

TEST(RuntimeStatusTest, BrokenFilesReadAsEmptyAndAreReplaced)
{
    support::TempDir dir;
    const auto path = dir / "runtime_status.json";
    // None of these texts is a JSON object: a list, a cut-off object, empty text and a string.
    for (const std::string text : {"[1, 2]", "{\"a\": ", "", "\"text\""}) {
        support::write_text(path, text);
        EXPECT_EQ(core::read_runtime_status(path), Json::object()) << text;
        // The merge replaces the broken content instead of failing.
        core::merge_runtime_status(path, {{"engine_state", "running"}}, false);
        EXPECT_EQ(core::read_runtime_status(path), Json({{"engine_state", "running"}})) << text;
    }
    EXPECT_EQ(core::read_runtime_status(dir / "missing.json"), Json::object());
}

TEST(RuntimeStatusTest, OnlyStampedWritesSetUpdatedTs)
{
    support::TempDir dir;
    const auto path = dir / "runtime_status.json";
    core::merge_runtime_status(path, {{"engine_state", "running"}}, false);
    EXPECT_FALSE(core::read_runtime_status(path).contains("updated_ts"));

    const long long before = core::unix_now();
    core::merge_runtime_status(path, {{"auth_required", true}}, true);
    const Json stamped = core::read_runtime_status(path);
    ASSERT_TRUE(stamped.contains("updated_ts"));
    EXPECT_GE(stamped["updated_ts"].get<long long>(), before);

    // An unstamped merge leaves an existing updated_ts untouched.
    support::write_text(path, "{\"updated_ts\": 1}");
    core::merge_runtime_status(path, {{"engine_note", ""}}, false);
    EXPECT_EQ(core::read_runtime_status(path)["updated_ts"], 1);
}

TEST(RuntimeStatusTest, UnwritableFolderIsIgnored)
{
    if (::geteuid() == 0) {
        // Root ignores the folder's permission bits, so the write would succeed.
        GTEST_SKIP() << "permissions do not apply to root";
    }
    support::TempDir dir;
    const auto folder = dir / "ro";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0500);
    EXPECT_NO_THROW(core::merge_runtime_status(folder / "runtime_status.json", {{"engine_state", "running"}}, true));
    EXPECT_FALSE(std::filesystem::exists(folder / "runtime_status.json"));
    ::chmod(folder.c_str(), 0700);
}

TEST(RuntimeStatusTest, LoadReadsTheDataDirectory)
{
    support::TempDir dir;
    support::ScopedEnv env("SORVANTA_DATA_DIR", dir.path().string());
    EXPECT_EQ(core::load_runtime_status(), Json::object());
    core::write_runtime_status({{"engine_state", "stopped"}});
    // Both writers merge into the same file, and at least one of them stamps updated_ts.
    core::write_runtime_status_signin({{"auth_required", false}});
    const Json status = core::load_runtime_status();
    EXPECT_EQ(status["engine_state"], "stopped");
    EXPECT_EQ(status["auth_required"], false);
    EXPECT_TRUE(status.contains("updated_ts"));
}

} // namespace
