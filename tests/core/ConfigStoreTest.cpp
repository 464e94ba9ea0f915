/*
 * Tests the configuration store. save_config validates, writes pretty-printed JSON with ASCII
 * escapes and backs up the previous text into a backups folder. load_config parses, validates
 * through a pluggable validator and can copy a template on first load. The tests pin the exact
 * file text and backup naming and order, and check that invalid or failed saves change nothing.
 * They also cover load error messages and how loose validator results are turned into a verdict.
 */
#include "core/ConfigStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

namespace {

using core::Json;
namespace fs = std::filesystem;

// Fixture with non-ASCII text, an empty person and an unknown nested key, used to test escaping,
// key order and round-tripping.
const char* VALID = R"({"zeta": 1, "people": {"zoe": {"name": "Zoë", "dot": "🔴"}, "adam": {}},
                        "rules": [{"type": "round_robin"}], "x_unknown": {"b": null, "a": [1.5, true]}})";

// Returns file names sorted. A missing folder gives an empty list, because the error_code overload
// reports the failure instead of throwing.
std::vector<fs::path> files_in(const fs::path& folder)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        out.push_back(entry.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ConfigStoreTest, SavedFileFormIsExact)
{
    support::TempDir dir;
    const fs::path path = dir / "config.json";
    core::save_config(Json::parse(VALID), path);
    EXPECT_EQ(support::read_text(path), "{\n"
                                        "  \"zeta\": 1,\n"
                                        "  \"people\": {\n"
                                        "    \"zoe\": {\n"
                                        "      \"name\": \"Zo\\u00eb\",\n"
                                        "      \"dot\": \"\\ud83d\\udd34\"\n"
                                        "    },\n"
                                        "    \"adam\": {}\n"
                                        "  },\n"
                                        "  \"rules\": [\n"
                                        "    {\n"
                                        "      \"type\": \"round_robin\"\n"
                                        "    }\n"
                                        "  ],\n"
                                        "  \"x_unknown\": {\n"
                                        "    \"b\": null,\n"
                                        "    \"a\": [\n"
                                        "      1.5,\n"
                                        "      true\n"
                                        "    ]\n"
                                        "  }\n"
                                        "}");
    // Unknown keys and key order survive a load and a second save unchanged.
    const Json loaded = core::load_config(path);
    // Comparing dumps checks key order as well as values.
    EXPECT_EQ(loaded.dump(), Json::parse(VALID).dump());
    const std::string first = support::read_text(path);
    // A second save of the loaded value must write the same bytes.
    core::save_config(loaded, path);
    EXPECT_EQ(support::read_text(path), first);
}

TEST(ConfigStoreTest, FirstSaveWritesNoBackupButReturnsItsPath)
{
    support::TempDir dir;
    const fs::path path = dir / "config.json";
    // The backup path is returned even when there was no earlier file to copy.
    const fs::path backup = core::save_config(Json::parse(VALID), path);
    EXPECT_EQ(backup.parent_path(), dir / "backups");
    EXPECT_EQ(backup.filename().string().rfind("config.json.bak.", 0), 0u);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(files_in(dir / "backups").empty());
    // No temporary file is left beside the configuration.
    EXPECT_EQ(files_in(dir.path()), (std::vector<fs::path>{"backups", "config.json"}));
}

// Starts from hand-written text. Backup 0 holds that text and backup i holds what save i-1 wrote,
// so backups[4] has zeta 3.
TEST(ConfigStoreTest, EverySaveBacksUpThePreviousTextWithUniqueSortedNames)
{
    support::TempDir dir;
    const fs::path path = dir / "config.json";
    support::write_text(path, "{ \"hand\": \"written\" }");
    Json cfg = Json::parse(VALID);
    std::vector<fs::path> backups;
    for (int i = 0; i < 5; ++i) {
        cfg["zeta"] = i;
        backups.push_back(core::save_config(cfg, path));
    }
    EXPECT_EQ(support::read_text(backups[0]), "{ \"hand\": \"written\" }");
    EXPECT_EQ(core::load_config(backups[4], {}).at("zeta"), 3);
    EXPECT_EQ(files_in(dir / "backups").size(), 5u);
    // Five quick saves still get strictly increasing names, so sorting by name orders backups by
    // save.
    for (std::size_t i = 1; i < backups.size(); ++i) {
        EXPECT_LT(backups[i - 1].filename().string(), backups[i].filename().string());
    }
}

TEST(ConfigStoreTest, BackupTimestampForm)
{
    // 2026-12-16 10:11:12.000042 local time.
    std::tm local {};
    // tm_year counts from 1900 and tm_mon from 0. tm_isdst -1 lets mktime work out daylight
    // saving.
    local.tm_year = 126;
    local.tm_mon = 11;
    local.tm_mday = 16;
    local.tm_hour = 10;
    local.tm_min = 11;
    local.tm_sec = 12;
    local.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::microseconds(42);
    // The form is date, time and a zero-padded six-digit microsecond field, joined by dashes; the
    // 42 microseconds become 000042.
    EXPECT_EQ(core::backup_timestamp(when), "20261216-101112-000042");
}

TEST(ConfigStoreTest, InvalidSaveChangesNothing)
{
    support::TempDir dir;
    const fs::path path = dir / "config.json";
    core::save_config(Json::parse(VALID), path);
    const std::string before = support::read_text(path);
    Json cfg = Json::parse(VALID);
    // Both people and rules are invalid, and the error lists each problem on its own line in that
    // order.
    cfg["people"] = Json::object();
    cfg["rules"] = "none";
    try {
        core::save_config(cfg, path);
        FAIL() << "save accepted an invalid configuration";
    } catch (const core::ConfigError& e) {
        EXPECT_STREQ(e.what(), "people must be a non-empty object\nrules must be a non-empty list");
    }
    EXPECT_EQ(support::read_text(path), before);
    // Validation fails before any backup is made, so the backups folder stays empty.
    EXPECT_TRUE(files_in(dir / "backups").empty());
}

TEST(ConfigStoreTest, FailedWriteKeepsOldFileAndLeavesNoBackup)
{
    support::TempDir dir;
    const fs::path path = dir / "config.json";
    const std::string before = R"({"people": {"a": {}}, "rules": [{"type": "x"}]})";
    support::write_text(path, before);
    Json big = Json::parse(VALID);
    // 8192 bytes of padding push the new text past the 4096-byte limit set below.
    big["padding"] = std::string(8192, 'p');

    // A file size limit lets the small backup through and makes the new file fail.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Ignoring SIGXFSZ turns an oversized write into a failed write instead of killing the
    // process.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The old file is small enough to back up, so the failure comes from writing the new text, and
    // save must throw filesystem_error.
    EXPECT_THROW(core::save_config(big, path), fs::filesystem_error);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    // Old text intact, the backup gone again and no temporary file left.
    EXPECT_EQ(support::read_text(path), before);
    EXPECT_TRUE(files_in(dir / "backups").empty());
    EXPECT_EQ(files_in(dir.path()), (std::vector<fs::path>{"backups", "config.json"}));
}

TEST(ConfigStoreTest, LoadErrors)
{
    support::TempDir dir;
    const fs::path path = dir / "config.json";
    const core::ConfigLoadOptions no_template;
    const auto message_of = [&](const core::ConfigLoadOptions& options) -> std::string {
        try {
            core::load_config(path, options);
        } catch (const core::ConfigError& e) {
            return e.what();
        }
        return "(loaded)";
    };
    // Without a template, a missing file is an error naming the path.
    EXPECT_EQ(message_of(no_template), "Config not found: " + path.string());

    support::write_text(path, "{\"people\": ");
    EXPECT_NE(message_of(no_template).find("parse error"), std::string::npos);
    support::write_text(path, "");
    EXPECT_NE(message_of(no_template).find("parse error"), std::string::npos);
    // 5000 levels of nesting trip the parser's depth limit, and the message mentions nesting.
    support::write_text(path, std::string(5000, '[') + std::string(5000, ']'));
    EXPECT_NE(message_of(no_template).find("nested"), std::string::npos);

    support::write_text(path, R"({"people": {"a": {}}, "rules": [{"type": "nope"}, 4]})");
    // The default validator allows category and reports each bad rule on its own line.
    EXPECT_EQ(message_of(no_template),
              "rules[0].type 'nope' is not supported (allowed: ['category', 'direct_override', 'filter', "
              "'round_robin', 'special', 'sticky_thread'])\nrules[1] must be an object");

    // A validator that reports by its result instead of failing.
    core::ConfigLoadOptions reporting;
    // [false, null] carries no problem texts, so the message falls back to "Config invalid".
    reporting.validator = [](const Json&) { return Json::array({false, nullptr}); };
    EXPECT_EQ(message_of(reporting), "Config invalid");
    // Errors from an object result are joined with newlines.
    reporting.validator = [](const Json&) { return Json{{"ok", false}, {"errors", {"one", "two"}}}; };
    EXPECT_EQ(message_of(reporting), "one\ntwo");
    reporting.validator = [](const Json&) { return Json(true); };
    EXPECT_EQ(message_of(reporting), "(loaded)");
}

// A two-item list whose first item is a boolean reads as [ok, problems]: one string becomes one
// problem and non-strings are stringified. Any other list counts as problems and fails when
// non-empty. An object's ok is judged by truthiness, so 0 fails, and errors alone do not fail it.
// null, false and true act as expected, and other scalars pass.
TEST(ConfigStoreTest, CoercesValidatorResults)
{
    struct Case
    {
        const char* result;
        bool ok;
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {"null", true, {}},
        {"[true, []]", true, {}},
        {"[false, \"bad\"]", false, {"bad"}},
        {"[false, [\"a\", 2]]", false, {"a", "2"}},
        {"[0, 1]", false, {"0", "1"}},
        {"[]", true, {}},
        {"[\"x\", \"y\"]", false, {"x", "y"}},
        {"{}", true, {}},
        {"{\"ok\": false}", false, {}},
        {"{\"ok\": 0, \"errors\": \"e\"}", false, {"e"}},
        {"{\"errors\": [\"e\"]}", true, {"e"}},
        {"false", false, {}},
        {"true", true, {}},
        {"42", true, {}},
        {"\"text\"", true, {}},
    };
    for (const Case& c : cases) {
        const core::ValidationVerdict verdict = core::_coerce_validation_result(Json::parse(c.result));
        EXPECT_EQ(verdict.ok, c.ok) << c.result;
        EXPECT_EQ(verdict.problems, c.problems) << c.result;
    }
}

TEST(ConfigStoreTest, CopiesTemplateOnFirstLoadOfAnInstalledApplication)
{
    support::TempDir dir;
    const fs::path templ = dir / "app" / "config.template.json";
    support::write_text(templ, R"({"people": {"a": {}}, "rules": [{"type": "round_robin"}]})");
    // The second timespec is the modification time; the copy is later checked for keeping it.
    const struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, templ.c_str(), times, 0), 0);

    core::ConfigLoadOptions options;
    options.copy_template = true;
    options.template_file = templ;
    // The target sits under two missing folders, so the copy must create the parent folders.
    const fs::path path = dir / "data" / "nested" / "config.json";
    const Json cfg = core::load_config(path, options);
    EXPECT_EQ(cfg.dump(), R"({"people":{"a":{}},"rules":[{"type":"round_robin"}]})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The copy keeps the template's modification time.
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);

    // A development tree, or a missing template, never copies.
    options.copy_template = false;
    // With copying off, a missing file is an error.
    EXPECT_THROW(core::load_config(dir / "other" / "config.json", options), core::ConfigError);
    options.copy_template = true;
    options.template_file = dir / "missing.json";
    EXPECT_THROW(core::load_config(dir / "other" / "config.json", options), core::ConfigError);
    // Neither failed load created the other folder.
    EXPECT_FALSE(fs::exists(dir / "other"));
}

} // namespace
