/*
 * Runs the built binary's check-config command in a shell against temporary data folders. It
 * checks the exit status, the printed messages and how the lock file is handled. run_check sets
 * the data-folder variable, reads stdout through popen and decodes the exit status; each row
 * compares either the full output or a prefix. Every case also checks that the lock file is gone
 * afterwards and config.json is byte-for-byte unchanged.
 */
#include "support/TempDir.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

namespace fs = std::filesystem;

// status stays -1 when the shell cannot start or the child did not exit normally.
struct RunResult
{
    int status = -1;
    std::string output;
};

RunResult run_check(const fs::path& data_dir)
{
    // Paths are single-quoted so spaces survive the shell. The binary path macro is a string
    // literal joined to the neighbouring literals at compile time.
    const std::string command = "SORVANTA_DATA_DIR='" + data_dir.string() + "' '" SORVANTA_BIN "' check-config";
    RunResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    // Reads to EOF so the whole output is captured before pclose waits for the child.
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int raw = ::pclose(pipe);
    // A child killed by a signal maps to -1 rather than to some exit code.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

const char* GOOD_PEOPLE = R"("people": {"ann": {"name": "Ann"}, "bo": {"name": "Bo"}}, "rules": [{"type": "round_robin"}])";

// Adds keys after the valid people and rules. An empty string adds nothing, which gives a minimal
// valid config.
std::string config_with(const std::string& keys)
{
    return std::string("{\"shared_inbox\": \"team@example.com\", ") + GOOD_PEOPLE + (keys.empty() ? "" : ", ")
        + keys + "}";
}

// A process id that no longer exists.
pid_t dead_pid()
{
    // The child exits at once and is reaped by waitpid, so the returned pid names neither a live
    // process nor a zombie.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(ConfigCheckTest, ReportsEachProblemWithItsLine)
{
    struct Row
    {
        std::string config; // "" = no file
        int status;
        std::string output; // whole output, or its start when it ends with "…"
    };
    // A successful run prints the load line and then a start line carrying its pid, so only this
    // prefix can be compared.
    const std::string ok = "✅ loaded config OK\nSorvanta start | pid=";
    // Rows cover unparsable or empty files, a non-object root, a missing or blank shared_inbox,
    // and the type checks on passes, sleep_seconds and dry_run. A digit string such as "2" is
    // accepted, but 0.5 and "two" are not. A null dry_run and a numeric master_control still pass.
    const std::vector<Row> rows = {
        {"{not json", 1, "❌ Config invalid JSON: …"},
        {"", 1, "❌ Config invalid JSON: …"},
        {"[1, 2]", 1, "❌ Config missing required key: shared_inbox\n"},
        {std::string("{") + GOOD_PEOPLE + "}", 1, "❌ Config missing required key: shared_inbox\n"},
        {std::string("{\"shared_inbox\": \"  \", ") + GOOD_PEOPLE + "}", 1,
         "❌ Config missing required key: shared_inbox\n"},
        {config_with("\"passes\": 0"), 1, "❌ Config key \"passes\" must be an integer >= 1\n"},
        {config_with("\"passes\": \"two\""), 1, "❌ Config key \"passes\" must be an integer >= 1\n"},
        {config_with("\"passes\": \"2\""), 0, ok + "…"},
        {config_with("\"sleep_seconds\": -1"), 1, "❌ Config key \"sleep_seconds\" must be an integer >= 0\n"},
        {config_with("\"sleep_seconds\": 0.5"), 1, "❌ Config key \"sleep_seconds\" must be an integer >= 0\n"},
        {config_with("\"sleep_seconds\": 0"), 0, ok + "…"},
        {config_with("\"dry_run\": \"yes\""), 1, "❌ Config key \"dry_run\" must be true or false\n"},
        {config_with("\"dry_run\": null, \"master_control\": 3"), 0, ok + "…"},
        // The type reads as "category" once cleaned; the panel's validator would accept it.
        {config_with("\"rules\": [{\"type\": \"Category \"}, {\"type\": \"special\", \"name\": \"B\", "
                     "\"keywords\": [\"x\"], \"target\": \"cy\"}]"),
         1,
         "❌ Config validation failed:\n"
         " - rules[0].type 'category' is not supported (allowed: ['direct_override', 'filter', 'round_robin', "
         "'special', 'sticky_thread'])\n"
         " - rules[1].target 'cy' not found in people\n"},
        // Normalisation runs before validation: a legacy group rule without a mode passes.
        {config_with("\"rules\": [{\"type\": \"special\", \"name\": \"B\", \"keywords\": [\"x\"], "
                     "\"target_group\": [\" ann \", \"bo\", \"ann\"], \"exclude_from_main_rr\": true}]"),
         0, ok + "…"},
    };
    for (const Row& row : rows) {
        support::TempDir dir;
        support::write_text(dir / "config.json", row.config);
        const RunResult result = run_check(dir.path());
        EXPECT_EQ(result.status, row.status) << row.config;
        // The ellipsis is three bytes in UTF-8, so a row ending in it asks for a prefix match
        // only.
        if (row.output.size() >= 3 && row.output.compare(row.output.size() - 3, 3, "…") == 0) {
            const std::string start = row.output.substr(0, row.output.size() - 3);
            EXPECT_EQ(result.output.substr(0, start.size()), start) << row.config;
        } else {
            EXPECT_EQ(result.output, row.output) << row.config;
        }
        // The lock is always gone afterwards, and the configuration is never rewritten.
        EXPECT_FALSE(fs::exists(dir / ".sorvanta.lock")) << row.config;
        // The file must still hold exactly what was written, including the invalid-JSON cases.
        EXPECT_EQ(support::read_text(dir / "config.json"), row.config);
    }
}

TEST(ConfigCheckTest, MissingConfig)
{
    support::TempDir dir;
    const RunResult result = run_check(dir.path());
    EXPECT_EQ(result.status, 1);
    // The message names the full path that was looked for.
    EXPECT_EQ(result.output, "❌ Config missing: " + (dir / "config.json").string() + "\n");
    EXPECT_FALSE(fs::exists(dir / ".sorvanta.lock"));
}

// The success line prints the checker's own pid while it holds the lock. The tail must be only
// digits and end in a newline.
TEST(ConfigCheckTest, SuccessNamesItsOwnPidWhileHoldingTheLock)
{
    support::TempDir dir;
    support::write_text(dir / "config.json", config_with(""));
    const RunResult result = run_check(dir.path());
    ASSERT_EQ(result.status, 0);
    const std::string prefix = "✅ loaded config OK\nSorvanta start | pid=";
    ASSERT_EQ(result.output.substr(0, prefix.size()), prefix);
    const std::string pid = result.output.substr(prefix.size());
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of("0123456789\n"), std::string::npos);
    EXPECT_EQ(pid.back(), '\n');
}

// Seeds the lock file with different contents. The test process's own pid is live, so the run is
// refused. Dead, non-numeric, empty or negative contents count as stale: the run succeeds and
// removes the lock.
TEST(ConfigCheckTest, LockFileCases)
{
    struct Row
    {
        std::string lock_content;
        bool refused;
    };
    const std::vector<Row> rows = {
        {std::to_string(::getpid()), true},      // a live process holds it
        {std::to_string(::getpid()) + "\n", true},
        {std::to_string(dead_pid()), false},     // stale: the process is gone
        {"not a pid", false},                    // unreadable content counts as stale
        {"", false},
        {"-5", false},
    };
    for (const Row& row : rows) {
        support::TempDir dir;
        support::write_text(dir / "config.json", config_with(""));
        support::write_text(dir / ".sorvanta.lock", row.lock_content);
        const RunResult result = run_check(dir.path());
        if (row.refused) {
            EXPECT_EQ(result.status, 1) << row.lock_content;
            EXPECT_EQ(result.output, "❌ Sorvanta already running.\n") << row.lock_content;
            // Someone else's lock is left alone.
            EXPECT_EQ(support::read_text(dir / ".sorvanta.lock"), row.lock_content);
        } else {
            EXPECT_EQ(result.status, 0) << row.lock_content;
            EXPECT_FALSE(fs::exists(dir / ".sorvanta.lock")) << row.lock_content;
        }
    }
}

} // namespace
