// The engine's own load and save of the routing state (StateCache), as the loop drives it,
// with the control panel writing the file in between.

#include "core/DataDir.h"
#include "core/RoutingState.h"
#include "engine/BatchProcessor.h"
#include "engine/StateCache.h"
#include "FakeMailbox.h"
#include "support/FakeTransport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

using core::Json;
using support::FakeMailbox;
using support::MAILBOX;

constexpr double NOW = 1'800'000'000.0;

// A state in the engine's form with this many ownership records; above about 25,000 records
// the file is large enough for the engine to keep its records on disk.
Json state_with_records(int records)
{
    Json state = core::default_routing_state();
    state["ptr"] = 0;
    state["rr_next_general"] = "ana";
    auto& sticky = state["sticky"].get_ref<Json::object_t&>();
    for (int i = 0; i < records; ++i) {
        sticky.emplace_back("thread:conv-old" + std::to_string(100000 + i),
                            Json{{"assignee", i % 2 ? "ana" : "ben"}, {"ts", 1797410993.5 + i}});
    }
    return state;
}

// The panel's "Reset" or "Skip" as the activity panel writes it.
void panel_skip_to(const std::string& next, long long ptr)
{
    ASSERT_EQ(core::write_state_from_panel(core::state_path(false),
                                           [&](Json& s) {
                                               core::set_rotation_from_panel(s, ptr, next);
                                               return true;
                                           }),
              core::PanelWrite::Written);
}

class StateCacheTest : public testing::TestWithParam<int>
{
protected:
    support::TempDir dir;
    support::ScopedEnv data_dir{"SORVANTA_DATA_DIR", dir.path().string()};
};

// A panel write that lands right after the engine's save (once the lock is released) is not
// taken for the engine's own file: the next cycle loads it, and the save after that keeps it.
TEST_P(StateCacheTest, PanelWriteRightAfterTheEnginesSaveIsKept)
{
    ASSERT_TRUE(core::save_runtime_state(state_with_records(GetParam()), false));
    engine::StateCache cache;
    cache.load(false);
    cache.state()["ptr"] = 1;
    cache.state()["rr_next_general"] = "ben";
    cache.state()["sticky"]["thread:conv-new1"] = Json{{"assignee", "ben"}, {"ts", NOW}};
    cache.after_save = [] { panel_skip_to("cy", 2); };
    cache.save();
    cache.after_save = nullptr;

    // The next cycle.
    cache.load(false);
    EXPECT_EQ(cache.state()["ptr"], 2);
    EXPECT_EQ(cache.state()["rr_next_general"], "cy");
    cache.state()["sticky"]["thread:conv-new2"] = Json{{"assignee", "cy"}, {"ts", NOW}};
    cache.save();

    const Json saved = core::load_runtime_state(false);
    EXPECT_EQ(saved["ptr"], 2);
    EXPECT_EQ(saved["rr_next_general"], "cy");
    EXPECT_TRUE(saved["sticky"].contains("thread:conv-new1"));
    EXPECT_TRUE(saved["sticky"].contains("thread:conv-new2"));
    EXPECT_EQ(saved["sticky"].size(), static_cast<std::size_t>(GetParam()) + 2);
}

// A reset that writes exactly the values the engine loaded (pointer 0, the same next person)
// still wins over the steps the engine took meanwhile.
TEST_P(StateCacheTest, ResetToTheLoadedValuesWinsOverTheCyclesSteps)
{
    ASSERT_TRUE(core::save_runtime_state(state_with_records(GetParam()), false));
    engine::StateCache cache;
    cache.load(false);
    panel_skip_to("ana", 0); // "Reset" while the cycle runs
    cache.state()["ptr"] = 1;
    cache.state()["rr_next_general"] = "ben";
    cache.save();
    const Json saved = core::load_runtime_state(false);
    EXPECT_EQ(saved["ptr"], 0);
    EXPECT_EQ(saved["rr_next_general"], "ana");
    EXPECT_EQ(cache.state()["ptr"], 0);
}

INSTANTIATE_TEST_SUITE_P(SmallAndLarge, StateCacheTest, testing::Values(10, 40000),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param < 1000 ? std::string("InMemory") : std::string("RecordsOnDisk");
                         });

class StateCacheBatchTest : public testing::Test
{
protected:
    support::TempDir dir;
    support::ScopedEnv data_dir{"SORVANTA_DATA_DIR", dir.path().string()};
    support::FakeTransport transport;
    FakeMailbox mailbox;
    core::FixedClock clock{NOW};
    std::atomic<bool> stop{false};
    graph::GraphClient client{transport, graph::GraphClientOptions{"https://graph.test/v1.0", &stop,
                                                                  [](double) { return true; }, [](const std::string&) {}}};
    Json config = Json{{"shared_inbox", MAILBOX},
                       {"dry_run", false},
                       {"master_control", {{"enabled", false}}},
                       {"people",
                        {{"ana", {{"name", "Ana"}, {"email", "ana@shop.example"}, {"availability", "active"}}},
                         {"ben", {{"name", "Ben"}, {"email", "ben@shop.example"}, {"availability", "active"}}}}},
                       {"rules", Json::array({Json{{"type", "round_robin"}}})}};
    engine::StateCache cache;
    std::set<std::string> seen;
    std::map<std::string, std::string> held;

    // One cycle as the engine loop runs it.
    void cycle()
    {
        bool changed = false;
        engine::BatchEnvironment env;
        env.client = &client;
        env.clock = &clock;
        env.stop = &stop;
        env.state_changed = &changed;
        env.checkpoint = [this, &changed](Json&) {
            cache.save();
            changed = false;
        };
        env.need_state = [this] { cache.load(false); };
        env.need_sticky = [this](Json& state, const std::vector<std::string>& keys) { cache.need_sticky(state, keys); };
        testing::internal::CaptureStdout();
        engine::_process_batch("token", MAILBOX, config, cache.state(), false, seen, held, env);
        testing::internal::GetCapturedStdout();
        if (changed || cache.wants_save()) {
            cache.save();
        }
        cache.release_if_large();
    }
};

// Mail held at every poll (nobody is available) leaves the state file as it is, and a state
// whose records stay on disk is not read again.
TEST_F(StateCacheBatchTest, HeldMailRewritesNothing)
{
    for (auto& [id, person] : config["people"].items()) {
        (void)id;
        person["availability"] = "off";
    }
    ASSERT_TRUE(core::save_runtime_state(state_with_records(40000), false));
    mailbox.add("h1", "ann@customer.example", "Waiting");
    mailbox.add("h2", "bob@customer.example", "Waiting too");
    mailbox.install(transport);

    cycle();
    const core::FileIdentity after_first = core::file_identity(core::state_path(false));
    const int reads_after_first = cache.reads();
    for (int poll = 0; poll < 3; ++poll) {
        cycle();
    }
    EXPECT_EQ(core::file_identity(core::state_path(false)), after_first);
    EXPECT_EQ(cache.reads(), reads_after_first);
    EXPECT_EQ(held.size(), 2U);
}

// The ownership records of every new message of a batch are read from the file in one pass.
TEST_F(StateCacheBatchTest, RecordsOfABatchAreReadInOnePass)
{
    ASSERT_TRUE(core::save_runtime_state(state_with_records(40000), false));
    for (int i = 0; i < 5; ++i) {
        mailbox.add("n" + std::to_string(i), "c" + std::to_string(i) + "@customer.example", "New " + std::to_string(i));
    }
    mailbox.install(transport);
    cycle();
    EXPECT_EQ(cache.reads(), 2); // the state without its records, then the records of all five
    EXPECT_EQ(mailbox.sent.size(), 5U);
    EXPECT_GE(core::load_runtime_state(false)["sticky"].size(), 40000U);
}

} // namespace
