/*
 * Tests one batch of the shared-inbox poll. Each test adds messages to the fake mailbox, may set
 * failures or a stop, calls run() one or more times, and checks the requests made, the mail sent,
 * the message flags and subjects, the state and the activity log. Repeated run() calls stand in
 * for successive polls that share state. This lets the tests cover what must happen exactly once
 * across polls: sends, log entries and hand-backs, including after failures and a process cut
 * short. The last test calls two helpers directly.
 */
#include "core/ActivityLog.h"
#include "core/Clock.h"
#include "core/DataDir.h"
#include "core/RoutingEngine.h"
#include "engine/BatchProcessor.h"
#include "engine/EngineOutput.h"
#include "engine/HandBack.h"
#include "BatchFixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using core::Json;
using namespace engine;

class BatchProcessorTest : public support::BatchFixture
{
};

// With the pointer at 0, the round-robin rule picks ana. The requests come in a fixed order:
// listing, inbox and child-folder lookups for Allocated, attachments, the send, two patches of m1,
// then the move.
TEST_F(BatchProcessorTest, RoutedSendCarriesOutEveryActionInOrder)
{
    mailbox.add("m1", "ann@customer.example", "Broken widget");
    const auto result = run();
    EXPECT_FALSE(result.stopped);
    EXPECT_TRUE(result.state_changed);

    const std::string base = "/users/team@shop.example";
    EXPECT_EQ(request_trace(), (std::vector<std::string>{
                                   "GET " + base + "/mailFolders/inbox/messages",
                                   "GET " + base + "/mailFolders/inbox",
                                   "GET " + base + "/mailFolders/inbox-1/childFolders",
                                   "GET " + base + "/messages/m1/attachments",
                                   "POST " + base + "/sendMail",
                                   "PATCH " + base + "/messages/m1",
                                   "PATCH " + base + "/messages/m1",
                                   "POST " + base + "/messages/m1/move",
                               }));
    ASSERT_EQ(mailbox.sent.size(), 1U);
    const Json& mail = mailbox.sent[0];
    EXPECT_EQ(mail["toRecipients"][0]["emailAddress"]["address"], "ana@shop.example");
    EXPECT_EQ(mail["replyTo"][0]["emailAddress"]["address"], "ann@customer.example");
    EXPECT_EQ(mail["subject"], "Broken widget");
    // The marker token is computed from the internet message id, so the test derives the same
    // token and looks for it in the sent body.
    const std::string token = _rotate_token_for_routed_msg(Json{{"internet_message_id", "<m1@customer.example>"}});
    EXPECT_NE(mail["body"]["content"].get<std::string>().find("SV-ROTATE:" + token), std::string::npos);

    EXPECT_TRUE(mailbox.messages[0]["isRead"].get<bool>());
    EXPECT_EQ(mailbox.messages[0]["subject"], "[A Ana] Broken widget");
    EXPECT_TRUE(state["rotate_registry"].contains(token));
    EXPECT_FALSE(state.contains(HANDLED_KEY));
    EXPECT_EQ(checkpoints, 2); // before the send (the attempt) and after it (the routing)

    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0]["subject"], "[A Ana] Broken widget");
    EXPECT_EQ(entries[0]["matched_rule"], "RR");
    EXPECT_EQ(entries[0]["dry_run"], false);
    EXPECT_EQ(entries[0]["ptr_before"], 0);
    EXPECT_EQ(entries[0]["ptr_after"], 1);
    EXPECT_EQ(entries[0]["action_warnings"], Json::array());
    // Each printed line is matched with its exact wording, arrow and newline.
    EXPECT_NE(output.find("ROUTED SEND → ana@shop.example\n"), std::string::npos);
    EXPECT_NE(output.find("RETURN MARKER REGISTERED → " + token + "\n"), std::string::npos);
    EXPECT_NE(output.find("SUBJECT UPDATED → [A Ana] Broken widget\n"), std::string::npos);
    EXPECT_NE(output.find("MOVED → Allocated\n"), std::string::npos);
}

// Dry run twice. Only the two listings are requested, so nothing is fetched, sent or patched. The
// decision still advances the pointer and is logged once, flagged as a dry run, with the label it
// would have applied.
TEST_F(BatchProcessorTest, TestModeLogsOnceAndTouchesNothing)
{
    mailbox.add("m1", "ann@customer.example", "Question");
    run(true);
    run(true);
    EXPECT_EQ(transport.requests().size(), 2U) << "only the two listings";
    EXPECT_TRUE(mailbox.sent.empty());
    EXPECT_FALSE(mailbox.messages[0]["isRead"].get<bool>());
    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0]["dry_run"], true) << output;
    EXPECT_EQ(entries[0]["subject"], "[A Ana] Question");
    EXPECT_EQ(state["ptr"], 1);
    EXPECT_FALSE(state.contains("rotate_registry"));
    EXPECT_NE(output.find("TEST MODE"), std::string::npos);
}

// Both people off, so the message is held. The second run finds the same signature in held and
// writes no second entry.
TEST_F(BatchProcessorTest, HeldMessageIsLoggedOncePerSignature)
{
    config["people"]["ana"]["availability"] = "off";
    config["people"]["ben"]["availability"] = "off";
    mailbox.add("m1", "ann@customer.example", "Anyone there?");
    run();
    run();
    EXPECT_EQ(log_entries().size(), 1U);
    EXPECT_EQ(log_entries()[0]["assignee"], nullptr);
    EXPECT_FALSE(mailbox.messages[0]["isRead"].get<bool>());
    // The signature joins the reason with the list of active people, empty here after "active:".
    EXPECT_EQ(held.at("m1"), "NO_EFFECTIVE_ACTIVE_USERS|active:");

    // Someone becomes active: the message is routed, not held again.
    config["people"]["ben"]["availability"] = "active";
    // ben is now the only active person, so he is chosen.
    run();
    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[1]["assignee"], "Ben");
    EXPECT_EQ(mailbox.sent.size(), 1U);
}
// Failures of secondary actions do not stop a message; each becomes a warning in its log entry.
// The filtered message tries the subject prefix and the forward; the routed one tries attachments,
// subject and the Allocated folder.
TEST_F(BatchProcessorTest, ActionFailuresBecomeWarnings)
{
    config["rules"].push_back(Json{{"type", "filter"},
                                   {"name", "Spam"},
                                   {"phrases", Json::array({"free money"})},
                                   {"forward_to", Json::array({"a@out.example"})}});
    mailbox.add("m1", "spammer@bad.example", "Offer", "free money");
    mailbox.add("m2", "ann@customer.example", "Help");
    mailbox.fail = {"subject", "forward", "attachments", "folder"};
    run();
    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 2U);
    // Warnings appear in the order the actions were attempted for each message.
    EXPECT_EQ(entries[0]["action_warnings"],
              Json::array({"Subject prefix could not be applied", "Filtered email could not be forwarded"}));
    EXPECT_EQ(entries[1]["action_warnings"],
              Json::array({"Attachments could not be included", "Subject prefix could not be applied",
                           "Allocated folder could not be found"}));
    // The routed message still went out, and its log shows the label it should carry.
    EXPECT_EQ(mailbox.sent.size(), 1U);
    // The log keeps the intended label even though the subject patch failed.
    EXPECT_EQ(entries[1]["subject"], "[A Ana] Help");
    EXPECT_NE(output.find("⚠️ Could not resolve Allocated folder: "), std::string::npos);
}

// A failed send leaves the message unread and unlogged, with no registry entry, but the pointer
// keeps its step. The retry on the next run therefore goes to ben.
TEST_F(BatchProcessorTest, FailedSendLeavesMessageUnreadUnloggedWithPointerMoved)
{
    mailbox.add("m1", "ann@customer.example", "Help");
    mailbox.fail = {"send"};
    run();
    EXPECT_FALSE(mailbox.messages[0]["isRead"].get<bool>());
    EXPECT_TRUE(log_entries().empty());
    EXPECT_EQ(state["ptr"], 1);
    EXPECT_FALSE(state.contains("rotate_registry"));
    EXPECT_NE(output.find("⚠️ Routed send failed: Graph sendMail error: 500 send refused"), std::string::npos);

    mailbox.fail.clear();
    run();
    ASSERT_EQ(mailbox.sent.size(), 1U);
    EXPECT_EQ(mailbox.sent[0]["toRecipients"][0]["emailAddress"]["address"], "ben@shop.example");
}

// When marking read fails after the send, the id is recorded under HANDLED_KEY. Later polls that
// still list the unread message only retry marking it read, with no new decision. Once that
// succeeds, the entry is removed.
TEST_F(BatchProcessorTest, FailedMarkReadNeverSendsTwice)
{
    mailbox.add("m1", "ann@customer.example", "Help");
    mailbox.fail = {"read"};
    run();
    EXPECT_EQ(log_entries()[0]["action_warnings"], Json::array({"Email could not be marked as read"}));
    EXPECT_TRUE(state[std::string(HANDLED_KEY)].contains("m1"));

    run(); // still failing: no new decision, no new send
    mailbox.fail.clear();
    run();
    EXPECT_EQ(mailbox.sent.size(), 1U);
    EXPECT_EQ(log_entries().size(), 1U);
    EXPECT_EQ(state["ptr"], 1);
    EXPECT_TRUE(mailbox.messages[0]["isRead"].get<bool>());
    EXPECT_FALSE(state.contains(HANDLED_KEY));
    EXPECT_NE(output.find("ALREADY HANDLED"), std::string::npos);
}

// The process ends right after a routed send's checkpoint, once the message was marked read
// (so it is never listed again): the next run's first poll logs the routing, once.
TEST_F(BatchProcessorTest, RoutingCutShortIsLoggedByTheNextRunsFirstPoll)
{
    mailbox.add("m1", "ann@customer.example", "Help");
    run();
    ASSERT_EQ(mailbox.sent.size(), 1U);
    const Json logged = log_entries().at(0);
    state = at_checkpoint; // what a killed process left on disk
    std::filesystem::remove(core::activity_log_path());

    run(); // a later poll of the same run: nothing to route, the state is not needed
    EXPECT_TRUE(log_entries().empty());
    // first_cycle set: the first poll of a new run writes the routing entry that the saved state
    // shows was never logged. The second such poll finds it and writes nothing.
    run(false, true);
    run(false, true);
    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 1U);
    // The recovered entry matches the original on every key that carries the decision.
    for (const char* key : {"message_id", "assignee", "subject", "summary", "matched_rule", "ptr_before", "ptr_after"}) {
        EXPECT_EQ(entries[0].at(key), logged.at(key)) << key;
    }
    EXPECT_EQ(mailbox.sent.size(), 1U);

    // Had the ended process written the entry after all, it is not written again.
    state = at_checkpoint;
    run(false, true);
    EXPECT_EQ(log_entries().size(), 1U);
}

// A routed send that got no answer may have gone out: Sent Items decide, never a second send
// on a guess.
TEST_F(BatchProcessorTest, UnansweredSendIsLookedUpInSentItems)
{
    // The service sent it and the answer was lost: finished as sent, once.
    mailbox.add("m1", "ann@customer.example", "Help");
    // The send reaches the mailbox but its answer is lost. The copy found in Sent Items completes
    // the message as sent, with a registry entry for hand-back.
    mailbox.fail = {"send-answer-lost"};
    run();
    EXPECT_EQ(mailbox.sent.size(), 1U);
    EXPECT_TRUE(mailbox.messages[0]["isRead"].get<bool>());
    ASSERT_EQ(log_entries().size(), 1U);
    EXPECT_EQ(log_entries()[0]["assignee"], "Ana");
    EXPECT_EQ(state["rotate_registry"].size(), 1U) << "the routed e-mail can be handed back";

    // Not sent: the message waits while a copy could still show up, then is routed again.
    mailbox.add("m2", "bob@customer.example", "Other");
    mailbox.fail = {"send-unanswered"};
    run();
    mailbox.fail.clear();
    // After 30 seconds no copy has appeared but the wait is not over, so nothing is sent. After
    // 200 more seconds the message is routed again.
    clock.advance(30);
    run();
    EXPECT_EQ(mailbox.sent.size(), 1U);
    EXPECT_FALSE(mailbox.messages[1]["isRead"].get<bool>());
    clock.advance(200);
    run();
    EXPECT_EQ(mailbox.sent.size(), 2U);
    EXPECT_TRUE(mailbox.messages[1]["isRead"].get<bool>());
    EXPECT_EQ(log_entries().size(), 2U);

    // Sent Items cannot be read: nothing is sent until they can.
    mailbox.add("m3", "cat@customer.example", "Third");
    mailbox.fail = {"send-unanswered"};
    run();
    mailbox.fail = {"sentitems"};
    // Even 500 seconds later, an unreadable Sent Items keeps the message waiting; the send comes
    // only once the lookup works.
    clock.advance(500);
    run();
    EXPECT_EQ(mailbox.sent.size(), 2U);
    mailbox.fail.clear();
    run();
    EXPECT_EQ(mailbox.sent.size(), 3U);
    EXPECT_EQ(log_entries().size(), 3U);
}

// A routed e-mail that its assignee forwards back is recognised by its marker despite the change
// of case. It goes to the next person, with the customer as reply-to and in a From line, and it
// carries exactly one marker.
TEST_F(BatchProcessorTest, MarkerHandBackGoesToNextPersonWithCustomerFacts)
{
    mailbox.add("m1", "ann@customer.example", "Broken widget");
    run();
    ASSERT_EQ(mailbox.sent.size(), 1U);
    // Ana forwards the routed e-mail back; her mail client upper-cases the marker.
    std::string body = mailbox.sent[0]["body"]["content"];
    const auto at = body.find("SV-ROTATE:");
    // Upper-cases 50 characters from the marker: the 10-character "SV-ROTATE:" prefix and the
    // token after it.
    for (std::size_t i = at; i < at + 50; ++i) {
        body[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i])));
    }
    // Sender in mixed case, still matched to ana.
    mailbox.add("h1", "Ana@Shop.example", "FW: [A Ana] Broken widget", body);
    run();
    ASSERT_EQ(mailbox.sent.size(), 2U);
    const Json& second = mailbox.sent[1];
    EXPECT_EQ(second["toRecipients"][0]["emailAddress"]["address"], "ben@shop.example");
    EXPECT_EQ(second["replyTo"][0]["emailAddress"]["address"], "ann@customer.example");
    const std::string html = second["body"]["content"];
    EXPECT_NE(html.find("<div><b>From:</b> ann@customer.example</div>"), std::string::npos);
    // Searching again from one past the first marker must find nothing.
    EXPECT_EQ(html.find("SV-ROTATE:", html.find("SV-ROTATE:") + 1), std::string::npos) << "exactly one marker";
    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[1]["matched_rule"], "RETURN_TO_ROTATION");
    EXPECT_EQ(entries[1]["return_to_rotation"], true);
    EXPECT_EQ(entries[1]["returned_by"], "ana");
    EXPECT_NE(output.find("RETURN TO ROTATION DETECTED → ana (marker)"), std::string::npos);

    // Ben hands it back in turn: the customer's facts carry through.
    mailbox.add("h2", "ben@shop.example", "FW: Broken widget", second["body"]["content"]);
    run();
    ASSERT_EQ(mailbox.sent.size(), 3U);
    EXPECT_EQ(mailbox.sent[2]["toRecipients"][0]["emailAddress"]["address"], "ana@shop.example");
    EXPECT_EQ(mailbox.sent[2]["replyTo"][0]["emailAddress"]["address"], "ann@customer.example");
}

// A marker in mail from an address that belongs to no person is ignored, and the message is routed
// by round robin as usual.
TEST_F(BatchProcessorTest, MarkerFromNonMemberIsRoutedAsNewMessage)
{
    mailbox.add("m1", "ann@customer.example", "Broken widget");
    run();
    mailbox.add("x1", "stranger@else.example", "FW: Broken widget", mailbox.sent[0]["body"]["content"]);
    run();
    EXPECT_NE(output.find("RETURN MARKER IGNORED → sender is not a configured Sorvanta user"), std::string::npos);
    EXPECT_EQ(log_entries().back()["matched_rule"], "RR");
}

// A member in Cc gets the message directly. Nothing is sent, the entry is CC_DIRECT, and the copy
// is kept in the direct-copy registry. Forty-seven hours later, that member's forward, matched by
// its From line rather than a marker, returns to rotation.
TEST_F(BatchProcessorTest, CopiedMemberIsAssignedLocallyAndCanHandBackTheCopy)
{
    mailbox.add("m1", "ann@customer.example", "Quote please", "Hi", Json::array({"ben@shop.example"}));
    run();
    EXPECT_TRUE(mailbox.sent.empty());
    EXPECT_EQ(log_entries()[0]["matched_rule"], "CC_DIRECT");
    EXPECT_TRUE(mailbox.messages[0]["isRead"].get<bool>());
    ASSERT_TRUE(state["direct_copy_registry"].is_array());

    clock.advance(47 * 3600);
    mailbox.add("h1", "ben@shop.example", "Fwd: Quote please", "From: ann@customer.example<br>Hi");
    run();
    EXPECT_NE(output.find("RETURN TO ROTATION DETECTED → ben (direct_copy)"), std::string::npos);
    ASSERT_EQ(mailbox.sent.size(), 1U);
    EXPECT_EQ(mailbox.sent[0]["toRecipients"][0]["emailAddress"]["address"], "ana@shop.example");
}

// A stop raised during the second message's attachments ends the batch. The first message's send
// and pointer step stay; the second's decision is undone, leaving it unread and unlogged.
TEST_F(BatchProcessorTest, StopBeforeSendUndoesTheUnfinishedDecision)
{
    mailbox.add("m1", "ann@customer.example", "One");
    mailbox.add("m2", "bob@customer.example", "Two");
    int sends = 0;
    mailbox.on_request = [&](const std::string& op) {
        if (op == "send") {
            ++sends;
        }
        // sends == 1 means the first message's send has already happened.
        if (op == "attachments" && sends == 1) {
            stop = true; // arrives while the second message's attachments are fetched
        }
    };
    const auto result = run();
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(mailbox.sent.size(), 1U);
    EXPECT_EQ(state["ptr"], 1) << "the first message's step stays, the second's is undone";
    EXPECT_TRUE(mailbox.messages[0]["isRead"].get<bool>());
    EXPECT_FALSE(mailbox.messages[1]["isRead"].get<bool>());
    EXPECT_EQ(log_entries().size(), 1U);
}

// The broken regex throws RoutingError while deciding the second message. What the first message
// already did (pointer step, registry entry, send) stays in state.
TEST_F(BatchProcessorTest, FailingDecisionKeepsEarlierMessagesRecords)
{
    mailbox.add("m1", "ann@customer.example", "One");
    mailbox.add("m2", "forms@platform.example", "Two");
    config["extract_sticky"] = Json{{"enabled", true},
                                    {"only_if_sender_contains", Json::array({"platform.example"})},
                                    {"regex", "([broken"}};
    EXPECT_THROW(run(), core::RoutingError);
    EXPECT_EQ(state["ptr"], 1);
    EXPECT_EQ(state["rotate_registry"].size(), 1U);
    EXPECT_EQ(mailbox.sent.size(), 1U);
}

// A failed listing ends the batch with an EngineError carrying the status and Graph's text.
TEST_F(BatchProcessorTest, ListingFailureFailsTheBatch)
{
    mailbox.fail = {"list"};
    try {
        run();
        FAIL() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(std::string(e.what()), "Graph error: 500 listing down");
    }
}

TEST(BatchHelpersTest, ForwardTargetsAndEngineMessage)
{
    // Targets are trimmed. Blanks, non-strings and null give nothing, and duplicates are kept.
    EXPECT_EQ(_normalise_forward_targets(Json(" a@x ")), (std::vector<std::string>{"a@x"}));
    EXPECT_EQ(_normalise_forward_targets(Json("  ")), (std::vector<std::string>{}));
    EXPECT_EQ(_normalise_forward_targets(Json::array({" a ", 3, "", "a"})), (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(_normalise_forward_targets(Json()), (std::vector<std::string>{}));

    const Json routed{{"graph_id", "g"},     {"internet_message_id", "i"}, {"conversation_id", "c"},
                      {"subject", "S"},      {"from_email", "f@x"},        {"to", Json::array({"t@x"})},
                      {"cc", Json::array()}, {"body_text", "plain"},       {"body_html", ""}};
    // Maps a routed record into the message shape the rules read. The id comes from graph_id, and
    // from and to are wrapped in emailAddress. The preview and a text body come from body_text
    // when body_html is empty, and with an empty object as the second argument the extracted
    // sender is "".
    const Json m = _build_engine_message(routed, Json::object());
    EXPECT_EQ(m["id"], "g");
    EXPECT_EQ(m["from"], Json({{"emailAddress", {{"address", "f@x"}}}}));
    EXPECT_EQ(m["display_sender"], "f@x");
    EXPECT_EQ(m["extracted_sender"], "");
    EXPECT_EQ(m["toRecipients"][0]["emailAddress"]["address"], "t@x");
    EXPECT_EQ(m["bodyPreview"], "plain");
    EXPECT_EQ(m["body"], Json({{"contentType", "text"}, {"content", "plain"}}));
}

} // namespace
