#include "core/DataDir.h"
#include "engine/BatchProcessor.h"
#include "BatchFixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using core::Json;
using namespace engine;

using support::NOW;

class FilterForwardsTest : public support::BatchFixture
{
};

TEST_F(FilterForwardsTest, FilterForwardsToEveryTargetAndIsNeverMoved)
{
    config["rules"].push_back(Json{{"type", "filter"},
                                   {"name", "Spam"},
                                   {"phrases", Json::array({"free money"})},
                                   {"prefix", "[SPAM] "},
                                   {"forward_to", Json::array({"a@out.example", "b@out.example"})}});
    mailbox.add("m1", "spammer@bad.example", "Offer", "Get free money now");
    run();
    EXPECT_EQ(mailbox.forwards, (std::vector<std::pair<std::string, std::string>>{{"m1", "a@out.example"},
                                                                                  {"m1", "b@out.example"}}));
    EXPECT_TRUE(mailbox.sent.empty());
    EXPECT_TRUE(mailbox.messages[0]["isRead"].get<bool>());
    EXPECT_FALSE(mailbox.messages[0].contains("moved"));
    EXPECT_EQ(mailbox.messages[0]["subject"], "[SPAM] Offer");
    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0]["summary"], "Matched filter rule: Spam");
    EXPECT_FALSE(state.contains("rotate_registry"));
}

// A filter forward that fails is retried at a later poll, to the target that failed only:
// each target receives the message once, and the message is logged once.
TEST_F(FilterForwardsTest, FailedFilterForwardIsRetriedOnlyToItsTarget)
{
    config["rules"].push_back(Json{{"type", "filter"},
                                   {"name", "Spam"},
                                   {"phrases", Json::array({"free money"})},
                                   {"forward_to", Json::array({"a@out.example", "b@out.example"})}});
    transport.on("POST", "/forward", support::text_response(500, "busy"), 1);
    mailbox.add("m1", "spammer@bad.example", "Offer", "free money");
    using Forwards = std::vector<std::pair<std::string, std::string>>;

    run();
    EXPECT_EQ(mailbox.forwards, (Forwards{{"m1", "b@out.example"}}));
    EXPECT_TRUE(mailbox.messages[0]["isRead"].get<bool>());
    ASSERT_EQ(log_entries().size(), 1U);
    EXPECT_EQ(log_entries()[0]["action_warnings"], Json::array({"Filtered email could not be forwarded"}));
    EXPECT_EQ(state[std::string(HANDLED_KEY)]["m1"]["forward_pending"], Json::array({"a@out.example"}));
    EXPECT_EQ(at_checkpoint, state) << "what is left to do is on disk";
    EXPECT_DOUBLE_EQ(forwards_due, NOW + FORWARD_RETRY_FIRST_SECONDS);

    clock.advance(FORWARD_RETRY_FIRST_SECONDS - 1);
    run(); // not due yet
    EXPECT_EQ(mailbox.forwards.size(), 1U);
    clock.advance(1);
    run();
    EXPECT_EQ(mailbox.forwards, (Forwards{{"m1", "b@out.example"}, {"m1", "a@out.example"}}));
    EXPECT_FALSE(state.contains(HANDLED_KEY));
    EXPECT_EQ(forwards_due, 0);
    clock.advance(FORWARD_RETRY_SECONDS);
    run(false, true);
    EXPECT_EQ(mailbox.forwards.size(), 2U);
    EXPECT_EQ(log_entries().size(), 1U);
}

// Retries are spaced out and end a day after the first attempt; the warning then stands.
TEST_F(FilterForwardsTest, FilterForwardRetriesEndAfterADay)
{
    config["rules"].push_back(Json{{"type", "filter"},
                                   {"name", "Spam"},
                                   {"phrases", Json::array({"free money"})},
                                   {"forward_to", Json::array({"a@out.example"})}});
    mailbox.add("m1", "spammer@bad.example", "Offer", "free money");
    mailbox.fail = {"forward"};
    int attempts = 0;
    mailbox.on_request = [&attempts](const std::string& op) { attempts += op == "forward" ? 1 : 0; };
    run();
    for (int minute = 0; minute < 26 * 60; ++minute) {
        clock.advance(60);
        run();
    }
    EXPECT_GE(attempts, 20);
    EXPECT_LE(attempts, 40) << "retries are spaced out, not made at every poll";
    EXPECT_FALSE(state.contains(HANDLED_KEY));
    EXPECT_EQ(forwards_due, 0);
    EXPECT_NE(output.find("given up after 24 hours"), std::string::npos);
    EXPECT_EQ(log_entries().size(), 1U);
}

// The process ends after the message was marked read: the next run forwards what was left,
// never twice to one target, and logs the message once.
TEST_F(FilterForwardsTest, FilterForwardsLeftByAnEndedProcessAreFinished)
{
    config["rules"].push_back(Json{{"type", "filter"},
                                   {"name", "Spam"},
                                   {"phrases", Json::array({"free money"})},
                                   {"forward_to", Json::array({"a@out.example", "b@out.example"})}});
    mailbox.add("m1", "spammer@bad.example", "Offer", "free money");
    Json before_read;       // on disk when the read mark was asked for
    Json during_first;      // on disk while the first forward was under way
    mailbox.on_request = [&](const std::string& op) {
        if (op == "read") {
            before_read = at_checkpoint;
        } else if (op == "forward" && during_first.is_null()) {
            during_first = at_checkpoint;
        }
    };
    run();
    mailbox.on_request = nullptr;
    using Forwards = std::vector<std::pair<std::string, std::string>>;
    struct Case
    {
        const char* name;
        Json saved;
        Forwards forwards;
    };
    const std::vector<Case> cases = {
        {"ended before any forward", before_read, {{"m1", "a@out.example"}, {"m1", "b@out.example"}}},
        {"ended while forwarding to a: it may have gone, so only b", during_first, {{"m1", "b@out.example"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.saved.is_object());
        state = c.saved;
        mailbox.forwards.clear();
        std::filesystem::remove(core::activity_log_path());
        run(false, true); // the next run's first poll; the message is no longer listed
        run(false, true);
        EXPECT_EQ(mailbox.forwards, c.forwards);
        ASSERT_EQ(log_entries().size(), 1U);
        EXPECT_NE(log_entries()[0]["subject"].get<std::string>().find("Offer"), std::string::npos);
    }
}

} // namespace
