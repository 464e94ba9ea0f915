#include "core/JsonIo.h"
#include "TestPaths.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <string>

namespace {

using core::Json;
namespace fs = std::filesystem;

const fs::path DATA = fs::path(SORVANTA_TEST_DATA_DIR) / "routing";

struct RunResult
{
    int status = -1;
    std::string out;
    std::string err;
};

std::string quote(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Runs `sorvanta route` with the given arguments and an empty data directory of its own.
RunResult run_route(const support::TempDir& dir, const std::string& args)
{
    const fs::path data = dir / "data";
    fs::create_directories(data);
    const std::string command = "cd " + quote(dir.path().string()) + " && SORVANTA_DATA_DIR=" + quote(data.string())
        + " " + quote(SORVANTA_BIN) + " route " + args + " >out.txt 2>err.txt";
    const int raw = std::system(command.c_str());
    RunResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = support::read_text(dir / "out.txt");
    result.err = support::read_text(dir / "err.txt");
    EXPECT_TRUE(fs::is_empty(data)) << "the route command must not write to the data directory";
    return result;
}

std::string standard_args(const std::string& state = (DATA / "state.json").string(),
                          const std::string& now = "2026-12-16T10:00:00")
{
    return "--config " + quote((DATA / "config.json").string()) + " --state " + quote(state) + " --message "
        + quote((DATA / "message.json").string()) + " --now " + quote(now);
}

TEST(RouteCommandTest, PrintsDecisionStateAndLogEntry)
{
    support::TempDir dir;
    const RunResult r = run_route(dir, standard_args());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto parsed = core::parse_json(r.out);
    ASSERT_TRUE(parsed.value) << r.out;
    const Json& out = *parsed.value;
    EXPECT_EQ(out["decision"]["assignee"], "Bo");
    EXPECT_EQ(out["decision"]["reason"], "RR");
    EXPECT_EQ(out["state"]["ptr"], 0);
    EXPECT_EQ(out["state"]["rr_next_general"], "ann");
    EXPECT_EQ(out["state"]["custom_key"], "kept");
    EXPECT_EQ(out["state"]["_sticky_skipped_inactive"], false);

    const Json& entry = out["log_entry"];
    std::vector<std::string> keys;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "message_id", "conversationId", "from", "display_sender",
                                              "original_sender", "extracted_sender", "subject", "summary",
                                              "matched_rule", "special_rule", "special_keyword", "return_to_rotation",
                                              "returned_by", "returned_by_email", "original_assignee",
                                              "original_reason", "rotate_token", "assignee", "forward_to",
                                              "action_warnings", "dry_run", "ptr_before", "ptr_after"}));
    EXPECT_EQ(entry["dry_run"], false);
    EXPECT_EQ(entry["ptr_before"], 1);
    EXPECT_EQ(entry["ptr_after"], 0);
    EXPECT_EQ(entry["action_warnings"], Json::array());
    EXPECT_EQ(entry["matched_rule"], "RR");
    // ts and the ownership records use the given local time, not the machine's clock.
    const double ts = out["state"]["sticky"]["thread:conv-42"]["ts"].get<double>();
    EXPECT_EQ(entry["ts"].get<long long>(), static_cast<long long>(ts));
    const auto again = core::parse_json(run_route(dir, standard_args()).out);
    ASSERT_TRUE(again.value);
    EXPECT_EQ(*again.value, out) << "the same inputs give the same output";
}

TEST(RouteCommandTest, MissingStateIsAFreshRotationAndTheScheduleUsesNow)
{
    support::TempDir dir;
    RunResult r = run_route(dir, standard_args((dir / "absent.json").string()));
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = *core::parse_json(r.out).value;
    EXPECT_EQ(out["decision"]["assignee"], "Ann");
    EXPECT_EQ(out["log_entry"]["ptr_before"], 0);

    support::write_text(dir / "broken.json", "[1, 2");
    r = run_route(dir, standard_args((dir / "broken.json").string(), "2026-12-19T10:00:00"));
    ASSERT_EQ(r.status, 0) << r.err;
    out = *core::parse_json(r.out).value;
    EXPECT_EQ(out["decision"]["reason"], "MASTER_OFF_DAY");
    EXPECT_TRUE(out["decision"]["assignee"].is_null());
    EXPECT_EQ(out["log_entry"]["summary"], "Held because Sorvanta is outside scheduled days");
}

TEST(RouteCommandTest, FailuresPrintOneLineAndNothingElse)
{
    support::TempDir dir;
    support::write_text(dir / "bad.json", "{\"people\": ");
    support::write_text(dir / "array.json", "[]");
    Json cfg = *core::parse_json(support::read_text(DATA / "config.json")).value;
    cfg["extract_sticky"] = Json{{"enabled", true}, {"only_if_sender_contains", {"shop.test"}}, {"regex", "([a-z"}};
    support::write_text(dir / "bad_regex.json", cfg.dump());
    const std::string message = quote((DATA / "message.json").string());
    const std::string state = quote((DATA / "state.json").string());
    const std::string config = quote((DATA / "config.json").string());
    const std::string now = " --now 2026-12-16T10:00:00";
    const std::string cases[] = {
        "--config missing.json --state " + state + " --message " + message + now,
        "--config bad.json --state " + state + " --message " + message + now,
        "--config array.json --state " + state + " --message " + message + now,
        "--config " + config + " --state " + state + " --message array.json" + now,
        "--config bad_regex.json --state " + state + " --message " + message + now,
        "--config " + config + " --state " + state + " --message " + message + " --now 2026-12-16T10:00",
        "--config " + config + " --state " + state + " --message " + message + " --now '16/12/2026 10:00'",
        "--config " + config + " --state " + state + " --message " + message,
        "--config " + config + " --config " + config + " --state " + state + " --message " + message + now,
        "--config " + config + " --state " + state + " --message " + message + now + " --verbose",
    };
    for (const std::string& args : cases) {
        const RunResult r = run_route(dir, args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.out, "") << args;
        ASSERT_FALSE(r.err.empty()) << args;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "exactly one line: " << r.err;
    }
    EXPECT_NE(run_route(dir, cases[4]).err.find("regex"), std::string::npos);
}

TEST(RouteCommandTest, HelpExplainsTheCommand)
{
    support::TempDir dir;
    const RunResult r = run_route(dir, "--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--now"), std::string::npos);
    EXPECT_NE(r.out.find("log_entry"), std::string::npos);
}

} // namespace
