/*
 * Tests the routing-state store. It covers loading a state file into defaults with repairs, the
 * two text forms the engine and the control panel write, atomic saves, the file chosen by run
 * mode, the size-capped rotate and direct-copy registries, and the merge that lets a panel reset
 * of the rotation fields survive an engine save based on an older load. Each test works in its own
 * temporary folder. The last test forks a child that acts as the engine while this process acts as
 * the panel, and checks that neither side's writes are lost.
 */
#include "core/RoutingState.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace {

using core::Json;
namespace fs = std::filesystem;

// Sorts the file names so checks for leftover temporary files compare against a fixed list
// whatever order the directory iterator yields.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RoutingStateTest, LoadGivesDefaultsAndRepairs)
{
    struct Row
    {
        const char* text; // nullptr: no file
        const char* expected;
    };
    // The default state as the compact dump prints it; every unreadable or wrongly shaped file
    // must load as exactly this.
    const char* fresh = R"({"schema_version":1,"sticky":{},"active":null,"ptr":0})";
    // Fields of the wrong type fall back to their defaults one by one. A whole-valued float ptr
    // such as 2.0 is kept as the integer 2, while 2.5 or 1e300 reset ptr to 0, and a list in
    // active is kept as given.
    const std::vector<Row> rows = {
        {nullptr, fresh},
        {"", fresh},
        {"{\"ptr\": 3", fresh},
        {"[1, 2]", fresh},
        {"null", fresh},
        {"\"\xff\"", fresh},
        {R"({"ptr": "7", "sticky": null})", fresh},
        {R"({"ptr": 2.0, "active": 5, "schema_version": "1", "sticky": []})", R"({"schema_version":1,"sticky":{},"active":null,"ptr":2})"},
        {R"({"ptr": 1e300})", fresh},
        {R"({"ptr": 2.5, "active": ["a"]})", R"({"schema_version":1,"sticky":{},"active":["a"],"ptr":0})"},
        // Stored keys overlay the defaults; unknown keys are kept in their order.
        {R"({"zz_new": {"b": 1}, "ptr": 4, "sticky": {"t:x": {"assignee": "ann", "ts": 1.5}}, "rr_next_general": "bo"})",
         R"({"schema_version":1,"sticky":{"t:x":{"assignee":"ann","ts":1.5}},"active":null,"ptr":4,"zz_new":{"b":1},"rr_next_general":"bo"})"},
    };
    for (const Row& row : rows) {
        support::TempDir dir;
        const fs::path path = dir / "state.json";
        // A null text means no file is created, which covers the missing-file path.
        if (row.text) {
            support::write_text(path, row.text);
        }
        // The streamed text names the input of the failing row.
        EXPECT_EQ(core::load_state_file(path).dump(), row.expected) << (row.text ? row.text : "(no file)");
    }
    // A path that names no existing file, here 100000 bracket characters long, also loads as the
    // defaults instead of failing.
    EXPECT_EQ(core::load_state_file(std::string(100000, '[')).dump(), fresh);
}

TEST(RoutingStateTest, DeepNestingLoadsAsDefault)
{
    support::TempDir dir;
    // The 100000 levels of nesting inside an otherwise valid object must be rejected, and the load
    // must give the defaults without crashing.
    support::write_text(dir / "state.json", "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_EQ(core::load_state_file(dir / "state.json"), core::default_routing_state());
}

TEST(RoutingStateTest, EngineAndPanelFileForms)
{
    Json state = core::default_routing_state();
    state["rr_next_general"] = "zoë";
    state["ptr"] = 2;
    state["sticky"]["s:b@x.com"] = Json{{"ts", 1.25}, {"assignee", "zoë"}};
    state["sticky"]["s:a@x.com"] = Json{{"ts", 1}, {"assignee", "🔴"}};
    state["direct_copy_registry"] = Json::array();

    // The engine form sorts keys at every level, writes non-ASCII text as raw UTF-8 and ends with
    // a line feed. A whole-number ts stays 1 while 1.25 keeps its fraction.
    EXPECT_EQ(core::state_file_text(state), "{\n"
                                            "  \"active\": null,\n"
                                            "  \"direct_copy_registry\": [],\n"
                                            "  \"ptr\": 2,\n"
                                            "  \"rr_next_general\": \"zoë\",\n"
                                            "  \"schema_version\": 1,\n"
                                            "  \"sticky\": {\n"
                                            "    \"s:a@x.com\": {\n"
                                            "      \"assignee\": \"🔴\",\n"
                                            "      \"ts\": 1\n"
                                            "    },\n"
                                            "    \"s:b@x.com\": {\n"
                                            "      \"assignee\": \"zoë\",\n"
                                            "      \"ts\": 1.25\n"
                                            "    }\n"
                                            "  }\n"
                                            "}\n");
    EXPECT_EQ(core::panel_state_file_text(state), "{\n"
                                                  "  \"schema_version\": 1,\n"
                                                  "  \"sticky\": {\n"
                                                  "    \"s:b@x.com\": {\n"
                                                  "      \"ts\": 1.25,\n"
                                                  "      \"assignee\": \"zo\\u00eb\"\n"
                                                  "    },\n"
                                                  "    \"s:a@x.com\": {\n"
                                                  "      \"ts\": 1,\n"
                                                  "      \"assignee\": \"\\ud83d\\udd34\"\n"
                                                  "    }\n"
                                                  "  },\n"
                                                  "  \"active\": null,\n"
                                                  "  \"ptr\": 2,\n"
                                                  "  \"rr_next_general\": \"zo\\u00eb\",\n"
                                                  "  \"direct_copy_registry\": []\n"
                                                  "}\n");
}

TEST(RoutingStateTest, SaveIsAtomicAndKeepsUnknownKeys)
{
    support::TempDir dir;
    const fs::path path = dir / "state.dry_run.json";
    // An unknown key holding a nested object must survive a load and a save.
    support::write_text(path, R"({"future_key": [1, {"z": 1, "a": 2}], "ptr": 1})");
    Json state = core::load_state_file(path);
    state["ptr"] = 2;
    std::string error;
    ASSERT_TRUE(core::save_state(state, path, &error)) << error;
    // Only the target remains, so the save left no temporary file behind.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.dry_run.json"});
    const Json again = core::load_state_file(path);
    // The nested object comes back with its keys sorted, as the engine form writes them.
    EXPECT_EQ(again["future_key"].dump(), R"([1,{"a":2,"z":1}])");
    EXPECT_EQ(again["ptr"], 2);

    // A save that cannot finish leaves the old file and no temporary file.
    const std::string before = support::read_text(path);
    // 20000 bytes of padding make the new text larger than the 4096-byte file-size limit set
    // below, so the write must fail partway.
    state["padding"] = std::string(20000, 'p');
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignoring it
    // turns the overflow into a failed write.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    // Only the soft limit is lowered, so the old value can be restored afterwards.
    limit.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool saved = core::save_state(state, path, &error);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(saved);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(support::read_text(path), before);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.dry_run.json"});

    // A missing parent folder makes the save fail; the folder is not created.
    EXPECT_FALSE(core::save_state(state, dir / "missing" / "state.json", &error));
}

TEST(RoutingStateTest, RuntimeStateUsesTheFileOfTheMode)
{
    support::TempDir dir;
    // Points the data directory at the temporary folder for this scope only.
    support::ScopedEnv env("SORVANTA_DATA_DIR", dir.path().string());
    Json live = core::default_routing_state();
    live["ptr"] = 5;
    // false selects state.json. true selects state.dry_run.json, which is never written and so
    // loads as defaults with ptr 0.
    ASSERT_TRUE(core::save_runtime_state(live, false));
    EXPECT_EQ(core::load_runtime_state(false)["ptr"], 5);
    EXPECT_EQ(core::load_runtime_state(true)["ptr"], 0);
    EXPECT_TRUE(fs::exists(dir / "state.json"));
    EXPECT_FALSE(fs::exists(dir / "state.dry_run.json"));
}

Json rotate_entry(long long ts)
{
    return Json{{"created_ts", ts}, {"original_assignee", "Ann"}};
}

TEST(RoutingStateTest, RotateRegistryKeepsTheNewest2000)
{
    Json state = core::default_routing_state();
    // A registry of the wrong type is replaced by the first add.
    state["rotate_registry"] = "broken";
    // Insert in an order unrelated to the times: ts = (i * 7919) % 2000 + 10.
    for (long long i = 0; i < 2000; ++i) {
        // 7919 shares no factor with 2000, so i * 7919 % 2000 takes each value 0..1999 exactly
        // once. This gives times 10..2009, each once, in scrambled order.
        core::add_rotate_registry_entry(state, "tok" + std::to_string(i), rotate_entry((i * 7919) % 2000 + 10));
    }
    ASSERT_EQ(state["rotate_registry"].size(), 2000u);
    // A 2001st entry evicts the oldest one, the single entry with ts 10.
    core::add_rotate_registry_entry(state, "newest", rotate_entry(5000));
    const Json& registry = state["rotate_registry"];
    ASSERT_EQ(registry.size(), 2000u);
    EXPECT_TRUE(registry.contains("newest"));
    for (auto it = registry.begin(); it != registry.end(); ++it) {
        EXPECT_NE(it.value()["created_ts"], 10) << it.key();
    }
    // An entry older than all of them is dropped at once; one without a time counts as oldest.
    core::add_rotate_registry_entry(state, "ancient", rotate_entry(1));
    EXPECT_FALSE(state["rotate_registry"].contains("ancient"));
    // An entry without created_ts ranks as oldest, so it is evicted as soon as it is added.
    core::add_rotate_registry_entry(state, "undated", Json{{"original_assignee", "x"}});
    EXPECT_FALSE(state["rotate_registry"].contains("undated"));
    EXPECT_EQ(state["rotate_registry"].size(), 2000u);
}

TEST(RoutingStateTest, DirectCopyRegistryDropsOldAndKeepsLast500)
{
    const double now = 1'800'000'000.0;
    Json state = core::default_routing_state();
    // 172801 seconds is one past two days (172800), so this entry is never stored, while an entry
    // exactly 172800 seconds old is kept.
    core::add_direct_copy_entry(state, Json{{"created_ts", now - 172801}, {"n", "old"}}, now);
    EXPECT_TRUE(state["direct_copy_registry"].empty());
    core::add_direct_copy_entry(state, Json{{"created_ts", now - 172800}, {"n", "edge"}}, now);
    // A non-numeric created_ts and an entry that is not an object are both rejected, leaving only
    // the edge entry.
    core::add_direct_copy_entry(state, Json{{"created_ts", "soon"}}, now);
    core::add_direct_copy_entry(state, Json("not an entry"), now);
    ASSERT_EQ(state["direct_copy_registry"].size(), 1u);
    EXPECT_EQ(state["direct_copy_registry"][0]["n"], "edge");
    // 600 adds on top of the edge entry trim the list to the last 500. The edge entry and n =
    // 0..99 are dropped, and the rest stay in insertion order from 100 to 599.
    for (int i = 0; i < 600; ++i) {
        core::add_direct_copy_entry(state, Json{{"created_ts", now}, {"n", i}}, now);
    }
    const Json& registry = state["direct_copy_registry"];
    ASSERT_EQ(registry.size(), 500u);
    EXPECT_EQ(registry[0]["n"], 100);
    EXPECT_EQ(registry[499]["n"], 599);
}

TEST(RoutingStateTest, PanelChangeDuringACycleWinsTheRotationFields)
{
    support::TempDir dir;
    const fs::path path = dir / "state.json";
    Json start = core::default_routing_state();
    start["ptr"] = 3;
    start["rr_next_general"] = "cy";
    ASSERT_TRUE(core::save_state(start, path));

    // The engine loads, the panel resets, the engine saves.
    core::StateLoadToken token;
    // The token records what this load saw, so save_state_merged can detect a panel write that
    // comes after it.
    Json engine = core::load_state_file(path, &token);
    ASSERT_TRUE(core::update_state_file_from_panel(path, [](Json& s) {
        s["ptr"] = 0;
        s["rr_next_general"] = "ann";
        return true;
    }));
    engine["ptr"] = 4;
    engine["rr_next_general"] = "ann";
    engine["sticky"]["c:1"] = Json{{"assignee", "cy"}, {"ts", 1}};
    // The file changed after the token was taken, so the panel's ptr and rr_next_general win while
    // the engine's new sticky record is still added. The merge also writes the winning ptr back
    // into engine.
    ASSERT_TRUE(core::save_state_merged(engine, token, path));
    Json saved = core::load_state_file(path);
    EXPECT_EQ(saved["ptr"], 0);
    EXPECT_EQ(saved["rr_next_general"], "ann");
    EXPECT_TRUE(saved["sticky"].contains("c:1"));
    EXPECT_EQ(engine["ptr"], 0);

    // Without a panel change the engine's own rotation is saved.
    engine = core::load_state_file(path, &token);
    engine["ptr"] = 1;
    engine["rr_next_general"] = "bo";
    ASSERT_TRUE(core::save_state_merged(engine, token, path));
    saved = core::load_state_file(path);
    EXPECT_EQ(saved["ptr"], 1);
    EXPECT_EQ(saved["rr_next_general"], "bo");
    // With no change in between, the saved file equals the engine's state exactly.
    EXPECT_EQ(saved.dump(), engine.dump());

    // A token taken from memory (no file identity) compares the values.
    engine = core::load_state_file(path);
    // The file's ptr still equals the ptr in this token, so no panel change is seen and the
    // engine's 2 is written.
    token = core::state_load_token(engine);
    engine["ptr"] = 2;
    ASSERT_TRUE(core::save_state_merged(engine, token, path));
    EXPECT_EQ(core::load_state_file(path)["ptr"], 2);
}

TEST(RoutingStateTest, PanelUpdateWritesThePanelFormAndCanCancel)
{
    support::TempDir dir;
    const fs::path path = dir / "state.json";
    support::write_text(path, R"({"zz": "ü", "ptr": 2})");
    // Returning false cancels the update. The call still reports success and leaves the file byte
    // for byte as it was.
    ASSERT_TRUE(core::update_state_file_from_panel(path, [](Json&) { return false; }));
    EXPECT_EQ(support::read_text(path), R"({"zz": "ü", "ptr": 2})");
    ASSERT_TRUE(core::update_state_file_from_panel(path, [](Json& s) {
        s["ptr"] = 0;
        return true;
    }));
    // After a change the file is rewritten in the panel form: default keys first in their order,
    // then the unknown key, with non-ASCII text escaped.
    EXPECT_EQ(support::read_text(path),
              "{\n  \"schema_version\": 1,\n  \"sticky\": {},\n  \"active\": null,\n  \"ptr\": 0,\n  \"zz\": \"\\u00fc\"\n}\n");
    std::string error;
    // An exception thrown by the callback is caught; its message becomes the error and the call
    // returns false.
    EXPECT_FALSE(core::update_state_file_from_panel(path, [](Json&) -> bool { throw std::runtime_error("boom"); },
                                                    &error));
    EXPECT_EQ(error, "boom");
}

// The engine (a child process) runs cycles of load, slow work and save while the panel
// (this process) resets the rotation to ever larger markers. Every reset must survive:
// once the panel has written k * 1000, no later version of the file goes below it, and
// every ownership record the engine wrote is still there at the end.
TEST(RoutingStateTest, ConcurrentEngineAndPanelLoseNothing)
{
    support::TempDir dir;
    const fs::path path = dir / "state.json";
    ASSERT_TRUE(core::save_state(core::default_routing_state(), path));
    constexpr int CYCLES = 120;
    constexpr int RESETS = 25;

    const pid_t engine = ::fork();
    ASSERT_GE(engine, 0);
    if (engine == 0) {
        for (int cycle = 0; cycle < CYCLES; ++cycle) {
            core::StateLoadToken token;
            Json state = core::load_state_file(path, &token);
            ::usleep(3000); // mailbox requests
            state["ptr"] = state["ptr"].get<long long>() + 1;
            state["sticky"]["cycle:" + std::to_string(cycle)] = Json{{"assignee", "ann"}, {"ts", cycle}};
            // _exit skips the exit handlers and stdio flushes copied from the parent by fork.
            // Status 2 marks a failed save.
            if (!core::save_state_merged(state, token, path)) {
                ::_exit(2);
            }
        }
        ::_exit(0);
    }

    bool lost = false;
    // The panel waits 7 ms between resets, more than two 3 ms engine cycles, so engine saves fall
    // between the resets.
    for (int k = 1; k <= RESETS && !lost; ++k) {
        ::usleep(7000);
        ASSERT_TRUE(core::update_state_file_from_panel(path, [k](Json& s) {
            s["ptr"] = k * 1000;
            s["rr_next_general"] = "reset-" + std::to_string(k);
            return true;
        }));
        // The engine only ever adds 1 to ptr, so any reading below k * 1000 after reset k means
        // that reset was overwritten.
        for (int look = 0; look < 4; ++look) {
            ::usleep(2000);
            const long long ptr = core::load_state_file(path)["ptr"].get<long long>();
            if (ptr < k * 1000) {
                ADD_FAILURE() << "reset " << k << " was overwritten: ptr " << ptr;
                lost = true;
                break;
            }
        }
    }
    int status = 0;
    ::waitpid(engine, &status, 0);
    // A non-zero status means an engine save failed or the child did not end normally.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const Json final_state = core::load_state_file(path);
    // The last reset wrote 25000 and the engine only increments, so the final ptr cannot be lower.
    EXPECT_GE(final_state["ptr"].get<long long>(), RESETS * 1000);
    // Every cycle's sticky record must have survived the panel rewrites.
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        EXPECT_TRUE(final_state["sticky"].contains("cycle:" + std::to_string(cycle))) << cycle;
    }
}

} // namespace
