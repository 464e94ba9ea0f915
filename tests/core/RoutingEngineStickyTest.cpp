/*
 * Exercises the sticky-ownership side of core::RoutingEngine. Each test builds a config and state
 * from the fixtures, runs process() against a fixed clock, then checks both the returned decision
 * and the changed state["sticky"] map. That map's keys start with "thread:" or "sender:", and each
 * record holds a lowercase person id and a timestamp. State is passed by reference and carries
 * over between calls, so later steps in a test rely on what earlier ones wrote. The free helpers
 * _extract_email_from_body, _sticky_ignore_matches and subject_root are checked directly against
 * tables.
 */
#include "core/RoutingEngine.h"

#include "RoutingFixtures.h"

#include <gtest/gtest.h>

namespace {

using core::Json;
using namespace routing_fixtures;

// Starting at ptr 2 sends the first message to Cy, index 2 of ann, bo, cy, and wraps the pointer
// to 0; the replies then probe the TTL edge against the stored ts.
TEST(RoutingEngineStickyTest, OwnerKeepsTheThreadUntilTheRecordExpires)
{
    const Json cfg = team_config();
    auto clock = clock_at();
    Json state = default_state();
    state["ptr"] = 2;
    core::RoutingEngine engine(cfg, clock);
    Json d = engine.process(message("Order"), state);
    ASSERT_EQ(d["assignee"], "Cy");
    // The record keeps the lowercase id "cy" while the decision shows the display name.
    const Json record = state["sticky"]["thread:conv-1"];
    EXPECT_EQ(record["assignee"], "cy");
    EXPECT_TRUE(record["ts"].is_number_float());

    clock.advance(47 * 3600);
    d = engine.process(message("Re: Order"), state);
    EXPECT_EQ(d["reason"], "STICKY_THREAD:48h");
    EXPECT_EQ(d["assignee"], "Cy");
    EXPECT_EQ(d["forward_to"], "cy@team.test");
    EXPECT_EQ(state["sticky"]["thread:conv-1"], record) << "a sticky hit does not renew the record";
    // A sticky hit leaves the rotation pointer where the first RR decision put it.
    EXPECT_EQ(state["ptr"], 0);

    clock.advance(3600); // exactly 48 h: still honoured
    EXPECT_EQ(engine.process(message("Re: Order"), state)["reason"], "STICKY_THREAD:48h");
    // One second past 48 h the record is stale, so rotation resumes at ptr 0 and picks Ann.
    clock.advance(1);
    d = engine.process(message("Re: Order"), state);
    EXPECT_EQ(d["reason"], "RR");
    EXPECT_EQ(d["assignee"], "Ann");
}

TEST(RoutingEngineStickyTest, SenderRecordAndNewestCandidateWin)
{
    Json cfg = team_config();
    // A padded numeric string is trimmed and read as 24 hours, which shows in the reason suffix.
    cfg["rules"][1]["ttl_hours"] = " 24 ";
    const auto clock = clock_at();
    Json state = default_state();
    state["sticky"]["thread:conv-1"] = Json{{"assignee", "ann"}, {"ts", clock.now_epoch() - 100}};
    // Both records are within the TTL; the sender record is newer (10 s old against 100 s), so it
    // wins.
    state["sticky"]["sender:customer@shop.test"] = Json{{"assignee", "bo"}, {"ts", clock.now_epoch() - 10}};
    core::RoutingEngine engine(cfg, clock);
    Json d = engine.process(message("x"), state);
    EXPECT_EQ(d["reason"], "STICKY_SENDER:24h");
    EXPECT_EQ(d["assignee"], "Bo");

    state["sticky"]["sender:customer@shop.test"]["ts"] = clock.now_epoch() - 100;
    EXPECT_EQ(engine.process(message("x"), state)["reason"], "STICKY_THREAD:24h") << "equal times: the thread wins";

    // Zero, text, a fraction and a negative value are each rejected and the 48 h default applies;
    // the 100 s old records stay valid under it.
    for (const Json& ttl : {Json(0), Json("soon"), Json(2.5), Json(-3)}) {
        cfg["rules"][1]["ttl_hours"] = ttl;
        core::RoutingEngine e(cfg, clock);
        EXPECT_EQ(e.process(message("x"), state)["reason"], "STICKY_THREAD:48h") << ttl.dump();
    }
}

TEST(RoutingEngineStickyTest, InactiveOwnerIsPassedOverAndFlagged)
{
    Json cfg = team_config();
    // An available owner counts as inactive for stickiness and is also outside the general
    // rotation, so ptr 0 lands on Bo.
    cfg["people"]["ann"]["availability"] = "available";
    const auto clock = clock_at();
    Json state = default_state();
    state["sticky"]["thread:conv-1"] = Json{{"assignee", "ann"}, {"ts", clock.now_epoch()}};
    core::RoutingEngine engine(cfg, clock);
    Json d = engine.process(message("x"), state);
    EXPECT_EQ(d["reason"], "RR");
    EXPECT_EQ(d["assignee"], "Bo");
    // The skip is reported on the decision while the transient state flag is reset, and the thread
    // record is rewritten to the new owner.
    EXPECT_EQ(d["sticky_skipped_inactive"], true);
    EXPECT_EQ(state["_sticky_skipped_inactive"], false);
    EXPECT_EQ(state["sticky"]["thread:conv-1"]["assignee"], "bo");

    // All inactive: the general-rotation hold carries the flag.
    cfg["people"]["bo"]["availability"] = "available";
    cfg["people"]["cy"]["availability"] = "off";
    state = default_state();
    state["sticky"]["thread:conv-1"] = Json{{"assignee", "ann"}, {"ts", clock.now_epoch()}};
    core::RoutingEngine held(cfg, clock);
    // With ann and bo available and cy off nobody can rotate, so the hold decision carries the
    // flag.
    d = held.process(message("x"), state);
    EXPECT_EQ(d["reason"], "NO_GENERAL_RR_USERS");
    EXPECT_EQ(d["sticky_skipped_inactive"], true);

    // An owner who left the team is passed over silently.
    state = default_state();
    // An id missing from people is not treated as inactive, so the decision gets no flag key at
    // all.
    state["sticky"]["thread:conv-1"] = Json{{"assignee", "gone"}, {"ts", clock.now_epoch()}};
    d = engine.process(message("x"), state);
    EXPECT_EQ(d["reason"], "RR");
    EXPECT_FALSE(d.contains("sticky_skipped_inactive"));
}

TEST(RoutingEngineStickyTest, DisabledRuleStillRecordsOwnership)
{
    Json cfg = team_config();
    // Disabling the sticky rule turns off lookup only: decisions still write thread records, which
    // a new engine with the rule enabled then honours.
    cfg["rules"][1]["enabled"] = false;
    cfg["rules"].push_back(special_rule("Tax", {"tax"}, "cy"));
    const auto clock = clock_at();
    Json state = default_state();
    core::RoutingEngine engine(cfg, clock);
    EXPECT_EQ(engine.process(message("tax"), state)["reason"], "SPECIAL:Tax");
    EXPECT_EQ(state["sticky"]["thread:conv-1"]["assignee"], "cy");
    EXPECT_EQ(engine.process(message("other"), state)["reason"], "RR");
    cfg["rules"][1]["enabled"] = true;
    core::RoutingEngine enabled(cfg, clock);
    EXPECT_EQ(enabled.process(message("other"), state)["reason"], "STICKY_THREAD:48h");
}

TEST(RoutingEngineStickyTest, KeysFromExtractionConversationAndSubject)
{
    Json cfg = team_config();
    // Sender patterns are trimmed and matched case-insensitively as substrings; ignore_domains
    // entries are trimmed and case-insensitive as well.
    cfg["extract_sticky"] = Json{{"enabled", true},
                                 {"only_if_sender_contains", {" Forms@Platform.test ", "@crm.test"}},
                                 {"only_if_subject_contains", {"New submission"}},
                                 {"ignore_domains", {" Team.test "}}};
    const auto clock = clock_at();
    core::RoutingEngine engine(cfg, clock);

    // A platform sender with the customer's address in the body.
    Json msg = message("Contact form", "From: staff@team.test, reply to Jane.Doe@Example.COM please", "forms@platform.test",
                       "form-conv");
    Json state = default_state();
    engine.process(msg, state);
    EXPECT_TRUE(state["sticky"].contains("thread:extracted:jane.doe@example.com"));
    EXPECT_TRUE(state["sticky"].contains("sender:jane.doe@example.com"));
    EXPECT_EQ(state["sticky"].size(), 2U);

    // Nothing to extract from a platform sender: the conversation key only.
    msg["body"]["content"] = "no address";
    // The preview is cleared too so no searched text holds an address; a platform sender then gets
    // no sender key, only the conversation key.
    msg["bodyPreview"] = "";
    state = default_state();
    engine.process(msg, state);
    EXPECT_EQ(state["sticky"].size(), 1U);
    EXPECT_TRUE(state["sticky"].contains("thread:form-conv"));

    // Subject rules compare the whole subject.
    for (const auto& [subject, extracted] :
         {std::pair{"  new SUBMISSION ", true}, std::pair{"New submission #12", false}}) {
        // This sender matches no sender pattern, so the subject rule alone enables extraction:
        // trimmed, case-insensitive equality passes, a longer subject does not.
        Json m = message(subject, "customer: bob@home.test", "web@other.test", "");
        state = default_state();
        engine.process(m, state);
        EXPECT_EQ(state["sticky"].contains("thread:extracted:bob@home.test"), extracted) << subject;
    }

    // No conversation id: the subject root and the sender.
    Json m = message("[Ticket 5] RE: Fwd:  SV:Order  42", "", "Person@Home.test", "");
    state = default_state();
    engine.process(m, state);
    // With an empty conversation id the thread key joins the subject root and the lowercase sender
    // with "|"; the tag and RE/Fwd/SV prefixes go, the inner double space stays.
    EXPECT_TRUE(state["sticky"].contains("thread:order  42|person@home.test")) << state["sticky"].dump();
}

TEST(RoutingEngineStickyTest, ExtractionSearchesInOrderAndSkipsUnwantedAddresses)
{
    const std::vector<std::string> platform = {"forms@platform.test"};
    // Arguments are texts, ignored domains, a custom pattern (empty for the default), sender and
    // platform addresses. The first three matches are skipped as ignored domain, platform address
    // and sender; the blank domain entry is ignored.
    EXPECT_EQ(core::_extract_email_from_body({"x@ignored.test FORMS@platform.test sender@x.test ok@fine.test"},
                                             {" IGNORED.test", "  "}, "", "sender@x.test", platform),
              "ok@fine.test");
    // Texts are searched in order until one yields an address.
    EXPECT_EQ(core::_extract_email_from_body({"none here", "second text: a@b.test"}, {}, ""), "a@b.test");
    // A custom pattern is trimmed before use and its match is lowercased.
    EXPECT_EQ(core::_extract_email_from_body({"ID: ABC-123 and abc-999"}, {}, "  abc-\\d+  "), "abc-123");
    // \w covers non-ASCII letters, and lowercasing folds them too.
    EXPECT_EQ(core::_extract_email_from_body({"kunde: \u00dcLLA@Beispiel.test"}, {}, "\\w+@\\w+\\.test"),
              "\u00fclla@beispiel.test");
    EXPECT_EQ(core::_extract_email_from_body({"aaa"}, {}, "x*"), "") << "empty matches are skipped";
    // Stray leading bytes do not stop the search.
    EXPECT_EQ(core::_extract_email_from_body({"\xff\xfe a@b.test"}, {}, ""), "a@b.test");
    // A pattern that does not compile raises RoutingError.
    EXPECT_THROW(core::_extract_email_from_body({"a@b.test"}, {}, "(unclosed"), core::RoutingError);
}

TEST(RoutingEngineStickyTest, InvalidCustomPatternFailsOnlyWhenExtractionRuns)
{
    Json cfg = team_config();
    cfg["extract_sticky"] = Json{{"enabled", true}, {"only_if_sender_contains", {"platform.test"}}, {"regex", "[a-"}};
    const auto clock = clock_at();
    core::RoutingEngine engine(cfg, clock);
    Json state = default_state();
    // The default sender does not contain platform.test, so extraction never runs and the broken
    // pattern is never compiled.
    EXPECT_EQ(engine.process(message("x", "body"), state)["reason"], "RR");
    EXPECT_THROW(engine.process(message("x", "body", "forms@platform.test"), state), core::RoutingError);
}

struct IgnoreCase
{
    const char* address;
    const char* pattern;
    bool matches;
};

// The rows pin the rules: a trailing @ needs the exact local part; a pattern without @ must equal
// the whole domain, so subdomains and a bare local-part word miss; @domain and full addresses need
// exact equality; an empty address or pattern never matches.
const IgnoreCase IGNORE_CASES[] = {
    {"noreply-7@shop.test", "noreply@", false}, {"noreply@shop.test", "noreply@", true},
    {"noreplyx@shop.test", "noreply", false},   {"a@shop.test", "shop.test", true},
    {"a@mail.shop.test", "shop.test", false},   {"a@mail.shop.test", "@shop.test", false},
    {"a@mail.shop.test", ".shop.test", false},  {"a@shop.test", "@shop.test", true},
    {"a@shop.test", "a@shop.test", true},       {"b@shop.test", "a@shop.test", false},
    {"", "shop.test", false},                   {"plain", "", false},
};

TEST(RoutingEngineStickyTest, StickyIgnorePatterns)
{
    for (const auto& c : IGNORE_CASES) {
        EXPECT_EQ(core::_sticky_ignore_matches(c.address, {c.pattern}), c.matches) << c.address << " " << c.pattern;
    }
    Json cfg = team_config();
    // Entries are trimmed and case-folded, and the non-string 5 is tolerated; an ignored sender
    // leaves no record at all, not even for the thread.
    cfg["sticky_ignore"] = {" NoReply@ ", 5};
    const auto clock = clock_at();
    core::RoutingEngine engine(cfg, clock);
    Json state = default_state();
    engine.process(message("x", "", "noreply@bank.test"), state);
    EXPECT_TRUE(state["sticky"].empty());
}

TEST(RoutingEngineStickyTest, SubjectRoot)
{
    // Bracketed tags and reply/forward prefixes in several languages are stripped in any mix and
    // case, and the rest is trimmed and lowercased; eight repeated Re: leave two, and an unclosed
    // bracket stays as text.
    const std::pair<const char*, const char*> cases[] = {
        {"  Re: Order 5 ", "order 5"},
        {"[EXT] RE: FW: re: Fwd: Antwort: WG: sv: Order", "order"},
        {"Re: Re: Re: Re: Re: Re: Re: Re: Order", "re: re: order"},
        {"[a] Re: [b] Order", "order"},
        {"[unclosed Re: x", "[unclosed re: x"},
        {"Résumé", "résumé"},
        {"", ""},
    };
    for (const auto& [subject, root] : cases) {
        EXPECT_EQ(core::subject_root(subject), root) << subject;
    }
}

} // namespace
