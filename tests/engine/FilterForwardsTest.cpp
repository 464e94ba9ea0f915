#include "core/DataDir.h"
#include "engine/BatchProcessor.h"
#include "engine/HandBack.h"
#include "BatchFixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using core::Json;
using namespace engine;

using support::NOW;

using Forwards = std::vector<std::pair<std::string, std::string>>;

class FilterForwardsTest : public support::BatchFixture
{
protected:
    // A filter rule forwarding "free money" mail to the targets, and one such message, m1.
    void spam_to(const std::vector<std::string>& targets)
    {
        config["rules"].push_back(Json{{"type", "filter"},
                                       {"name", "Spam"},
                                       {"phrases", Json::array({"free money"})},
                                       {"prefix", "[SPAM] "},
                                       {"forward_to", Json(targets)}});
        mailbox.add("m1", "spammer@bad.example", "Offer", "free money");
    }

    Json* entry() { return state.contains(HANDLED_KEY) ? &state[std::string(HANDLED_KEY)]["m1"] : nullptr; }

    // Whether m1's handled entry still has forwards to make or to confirm.
    bool forwards_left()
    {
        const Json* e = entry();
        return e && ((e->contains("forward_pending") && !(*e)["forward_pending"].empty()) ||
                     (e->contains("forward_unconfirmed") && !(*e)["forward_unconfirmed"].empty()));
    }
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

// A forward whose answer was lost went out: its copy in Sent Items (found by the mark in its
// comment, its subject and its recipient) settles it at once, and it is never made again.
TEST_F(FilterForwardsTest, ForwardWhoseAnswerWasLostIsFoundInSentItems)
{
    spam_to({"a@out.example", "b@out.example"});
    mailbox.fail = {"forward-answer-lost"};
    run();
    EXPECT_EQ(mailbox.forwards, (Forwards{{"m1", "a@out.example"}, {"m1", "b@out.example"}}));
    const std::string mark = _rotate_token_for_routed_msg(Json{{"internet_message_id", "<m1@customer.example>"}});
    for (const auto& copy : mailbox.forward_copies) {
        EXPECT_EQ(copy["subject"], "FW: [SPAM] Offer");
        EXPECT_EQ(copy["body"]["content"], "Sorvanta | Filtered · FILTER:Spam · SV-FWD:" + mark.substr(0, 12));
    }
    EXPECT_NE(output.find("FILTER FORWARDED → b@out.example (found in Sent Items)"), std::string::npos) << output;
    EXPECT_FALSE(state.contains(HANDLED_KEY));
    EXPECT_EQ(forwards_due, 0);
    ASSERT_EQ(log_entries().size(), 1U);
    EXPECT_EQ(log_entries()[0]["action_warnings"], Json::array());

    mailbox.fail.clear();
    clock.advance(FORWARD_RETRY_SECONDS);
    run(false, true);
    EXPECT_EQ(mailbox.forwards.size(), 2U);
}

// A forward Graph never received: while its copy could still be on its way nothing is sent;
// after the grace it is forwarded again, to that target only and once.
TEST_F(FilterForwardsTest, ForwardNeverReceivedIsMadeAgainAfterTheGrace)
{
    spam_to({"a@out.example", "b@out.example"});
    graph::HttpResponse dropped; // the request went out, no answer came and Graph never saw it
    dropped.error = "Connection reset by peer";
    dropped.request_sent = true;
    transport.on("POST", "/forward", dropped, 1);
    run();
    EXPECT_EQ(mailbox.forwards, (Forwards{{"m1", "b@out.example"}}));
    ASSERT_NE(entry(), nullptr);
    EXPECT_TRUE((*entry())["forward_unconfirmed"].contains("a@out.example"));
    EXPECT_EQ(at_checkpoint, state) << "the unconfirmed forward is on disk";
    EXPECT_DOUBLE_EQ(forwards_due, NOW + SENT_COPY_GRACE_SECONDS);
    EXPECT_EQ(log_entries()[0]["action_warnings"], Json::array({"Filtered email could not be forwarded"}));

    clock.advance(SENT_COPY_GRACE_SECONDS - 1);
    run();
    EXPECT_EQ(mailbox.forwards.size(), 1U) << "not due yet";
    clock.advance(1);
    run();
    EXPECT_EQ(mailbox.forwards, (Forwards{{"m1", "b@out.example"}, {"m1", "a@out.example"}}));
    EXPECT_NE(output.find("Filter forward to a@out.example is not in Sent Items; it is forwarded again"),
              std::string::npos);
    EXPECT_FALSE(state.contains(HANDLED_KEY));
    for (int hour = 0; hour < 30; ++hour) {
        clock.advance(3600);
        run(false, hour == 0);
    }
    EXPECT_EQ(mailbox.forwards.size(), 2U);
    EXPECT_EQ(log_entries().size(), 1U);
}

// While Sent Items cannot be read, an unconfirmed forward is neither repeated nor dropped: it
// is settled once they can be read, or given up with a warning a day after the first attempt.
struct UnreadableFor
{
    const char* name;
    int hours;
    std::size_t forwards; // made once Sent Items can be read again
};

class UnreadableSentItemsTest : public FilterForwardsTest, public testing::WithParamInterface<UnreadableFor>
{
};

TEST_P(UnreadableSentItemsTest, KeepTheForwardUnconfirmed)
{
    spam_to({"a@out.example"});
    mailbox.fail = {"forward-unanswered", "sentitems"};
    run();
    mailbox.fail = {"sentitems"};
    for (int step = 0; step < GetParam().hours * 6; ++step) {
        clock.advance(600);
        run();
    }
    EXPECT_TRUE(mailbox.forwards.empty());
    EXPECT_NE(output.find("⚠️ Could not check an unconfirmed filter forward: Graph sent items error: 500 no"),
              std::string::npos);
    mailbox.fail.clear();
    clock.advance(FORWARD_RETRY_MAX_GAP_SECONDS);
    run();
    EXPECT_EQ(mailbox.forwards.size(), GetParam().forwards);
    EXPECT_FALSE(state.contains(HANDLED_KEY));
    EXPECT_EQ(output.find("given up after 24 hours") != std::string::npos, GetParam().forwards == 0) << output;
    EXPECT_EQ(log_entries().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Hours, UnreadableSentItemsTest,
                         testing::Values(UnreadableFor{"ReadableAgainAfterAnHour", 1, 1},
                                         UnreadableFor{"NeverReadableForADay", 26, 0}),
                         [](const testing::TestParamInfo<UnreadableFor>& info) { return std::string(info.param.name); });

// The process ends while a forward is under way: the next run looks for it in Sent Items and
// makes it again only when it is not there, once.
TEST_F(FilterForwardsTest, ForwardUnderWayWhenTheProcessEndedIsSettledAtTheNextStart)
{
    spam_to({"a@out.example", "b@out.example"});
    Json during_first; // on disk while the forward to a was under way
    mailbox.on_request = [&](const std::string& op) {
        if (op == "forward" && during_first.is_null()) {
            during_first = at_checkpoint;
        }
    };
    run();
    mailbox.on_request = nullptr;
    ASSERT_TRUE(during_first.is_object());
    struct Case
    {
        const char* name;
        bool went_out;
        Forwards forwards; // made by the next run
    };
    const Case cases[] = {
        {"it went out", true, {{"m1", "b@out.example"}}},
        {"it never reached Graph", false, {{"m1", "b@out.example"}, {"m1", "a@out.example"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = during_first;
        clock.set_epoch(NOW);
        mailbox.forwards.clear();
        if (!c.went_out) {
            mailbox.forward_copies.clear();
        }
        std::filesystem::remove(core::activity_log_path());
        run(false, true);
        clock.advance(SENT_COPY_GRACE_SECONDS);
        run();
        clock.advance(FORWARD_RETRY_SECONDS);
        run(false, true);
        EXPECT_EQ(mailbox.forwards, c.forwards);
        EXPECT_FALSE(forwards_left());
        EXPECT_EQ(log_entries().size(), 1U);
    }
}

} // namespace
