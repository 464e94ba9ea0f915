/*
 * Checks the decisions core::RoutingEngine::process returns and the state it leaves behind:
 * rotation pointer arithmetic, availability, copied members, filters, special rules, their
 * precedence over stickiness, and returns to the rotation. Most tests go through decide(), which
 * builds a fresh engine and clock per call. As a result, only the state object links consecutive
 * decisions. Two parameterised suites walk a precedence matrix and a table of filter rules.
 * Malformed pointer or group-counter values are expected to raise RoutingError rather than be
 * coerced.
 */
#include "core/RoutingEngine.h"

#include "RoutingFixtures.h"

#include <gtest/gtest.h>

namespace {

using core::Json;
using namespace routing_fixtures;

// A fresh engine per call means config edits between calls take effect at once, and only state
// carries over.
Json decide(const Json& cfg, const Json& msg, Json& state, const char* when = WEDNESDAY_10)
{
    const auto clock = clock_at(when);
    core::RoutingEngine engine(cfg, clock);
    return engine.process(msg, state);
}

TEST(RoutingEngineTest, RotationArithmetic)
{
    const Json cfg = team_config();
    Json state = default_state();
    // The rotation runs ann, bo, cy: ptr 1 picks Bo, moves ptr to 2 and names cy as next; a person
    // with a dot gets it in the prefix.
    state["ptr"] = 1;
    Json d = decide(cfg, message("a", "", "x@shop.test", "c1"), state);
    EXPECT_EQ(d["assignee"], "Bo");
    EXPECT_EQ(d["reason"], "RR");
    EXPECT_EQ(d["forward_to"], "bo@team.test");
    EXPECT_EQ(d["prefix"], "[🔵 Bo] ");
    EXPECT_EQ(d["move_to_allocated"], true);
    EXPECT_EQ(state["ptr"], 2);
    EXPECT_EQ(state["rr_next_general"], "cy");
    // A new sender and conversation keep the first call's sticky records from applying.
    d = decide(cfg, message("b", "", "y@shop.test", "c2"), state);
    EXPECT_EQ(d["assignee"], "Cy");
    EXPECT_EQ(d["prefix"], "[Cy] ");
    EXPECT_EQ(state["ptr"], 0);
    EXPECT_EQ(state["rr_next_general"], "ann");

    // Out-of-range pointers wrap modulo 3 to a non-negative index: 5, -1 and -4 all give 2 (Cy,
    // then 0), and 3000000000 gives 0 (Ann, then 1).
    for (const auto& [ptr, who, after] : {std::tuple{5LL, "Cy", 0}, std::tuple{-1LL, "Cy", 0},
                                         std::tuple{-4LL, "Cy", 0}, std::tuple{3000000000LL, "Ann", 1}}) {
        state = default_state();
        state["ptr"] = ptr;
        EXPECT_EQ(decide(cfg, message("c", "", "z@shop.test", "c3"), state)["assignee"], who) << ptr;
        EXPECT_EQ(state["ptr"], after) << ptr;
    }
    state["ptr"] = 4.0; // a whole float is a whole number
    // 4 mod 3 is 1, so Bo.
    EXPECT_EQ(decide(cfg, message("d", "", "w@shop.test", "c4"), state)["assignee"], "Bo");
}

TEST(RoutingEngineTest, UnreadablePointerFailsTheDecision)
{
    // Fractions, text, booleans, values beyond the signed 64-bit range and arrays each fail
    // instead of being coerced.
    for (const Json& bad : {Json(2.5), Json("1"), Json(true), Json(1e300), Json(18446744073709551615ULL),
                           Json::array()}) {
        Json state = default_state();
        state["ptr"] = bad;
        EXPECT_THROW(decide(team_config(), message("x"), state), core::RoutingError) << bad.dump();
    }
}

TEST(RoutingEngineTest, AvailableAndSpecialOnlyPeopleStayOutOfTheRotation)
{
    Json cfg = team_config();
    // Available people take no general rotation, so nobody is picked; the flag is present but
    // false and the next-name hint is empty.
    for (auto& [id, p] : cfg["people"].items()) {
        p["availability"] = "available";
    }
    Json state = default_state();
    Json d = decide(cfg, message("hello"), state);
    EXPECT_EQ(d["reason"], "NO_GENERAL_RR_USERS");
    EXPECT_EQ(d["sticky_skipped_inactive"], false);
    EXPECT_EQ(state["rr_next_general"], "");

    cfg = team_config();
    // special_only_members takes ann out of the general rotation (the unknown ghost is ignored),
    // so ptr 0 lands on Bo while the Tax keyword still reaches her.
    cfg["rules"].push_back(Json{{"type", "special"}, {"name", "Tax"}, {"keywords", {"tax"}}, {"target", "ann"},
                                {"special_only_members", {"ann", "ghost"}}});
    state = default_state();
    EXPECT_EQ(decide(cfg, message("hello"), state)["assignee"], "Bo");
    // A new sender and conversation avoid the sticky record the previous call wrote for Bo.
    EXPECT_EQ(decide(cfg, message("tax question", "", "other@shop.test", "conv-2"), state)["assignee"], "Ann");
    cfg["rules"].back()["enabled"] = false;
    state = default_state();
    // With the rule disabled its member list no longer applies and ann rotates again.
    EXPECT_EQ(decide(cfg, message("hello"), state)["assignee"], "Ann");

    cfg = team_config();
    for (auto& [id, p] : cfg["people"].items()) {
        p["availability"] = "off";
    }
    state = default_state();
    // Off people are excluded from everything, which gives a different reason from the
    // all-available case.
    EXPECT_EQ(decide(cfg, message("hello"), state)["reason"], "NO_EFFECTIVE_ACTIVE_USERS");
}

TEST(RoutingEngineTest, PersonWithoutEmailAndPrefixesSkipOffPeople)
{
    Json cfg = team_config();
    cfg["people"]["ann"].erase("email");
    cfg["people"]["ann"]["name"] = "";
    Json state = default_state();
    const Json d = decide(cfg, message("hello"), state);
    // Without a name the id is shown as the assignee, and without an email forward_to is null.
    EXPECT_EQ(d["assignee"], "ann");
    EXPECT_TRUE(d["forward_to"].is_null());

    const auto clock = clock_at();
    cfg = team_config();
    cfg["people"]["bo"]["availability"] = "off";
    const core::RoutingEngine engine(cfg, clock);
    // Off people and unknown ids are dropped; the rest are joined with " + ", each with its dot if
    // set; nobody left gives an empty prefix.
    EXPECT_EQ(engine._prefix_for_people({"ann", "bo", "cy", "ghost"}), "[🔴 Ann + Cy] ");
    EXPECT_EQ(engine._prefix_for_people({"bo"}), "");
}

// The precedence matrix: bo is copied, a special rule sends "refund" to cy, ann owns the thread.
struct PrecedenceCase
{
    bool prefer_cc;
    bool special_over_sticky;
    const char* reason;
    const char* assignee;
};

class Precedence : public testing::TestWithParam<PrecedenceCase>
{
};

TEST_P(Precedence, OptionsOrderTheSteps)
{
    const auto& c = GetParam();
    Json cfg = team_config();
    cfg["prefer_cc_over_sticky"] = c.prefer_cc;
    cfg["special_overrides_sticky"] = c.special_over_sticky;
    cfg["rules"].push_back(special_rule("Refunds", {"refund"}, "cy"));
    const auto clock = clock_at();
    Json state = default_state();
    // An hour-old record is well inside the 48 h TTL.
    state["sticky"]["thread:conv-1"] = Json{{"assignee", "ann"}, {"ts", clock.now_epoch() - 3600}};
    Json msg = message("Refund please");
    // The copied address still matches bo after trimming and case-folding.
    msg["ccRecipients"] = Json::array({"BO@team.test "});
    core::RoutingEngine engine(cfg, clock);
    const Json d = engine.process(msg, state);
    EXPECT_EQ(d["reason"], c.reason);
    EXPECT_EQ(d["assignee"], c.assignee);
}

// prefer_cc_over_sticky puts the copy first whatever the other flag says; without it,
// special_overrides_sticky decides between the owner and the special rule.
INSTANTIATE_TEST_SUITE_P(Matrix, Precedence,
                         testing::Values(PrecedenceCase{true, false, "CC_DIRECT", "Bo"},
                                         PrecedenceCase{true, true, "CC_DIRECT", "Bo"},
                                         PrecedenceCase{false, false, "STICKY_THREAD:48h", "Ann"},
                                         PrecedenceCase{false, true, "SPECIAL:Refunds", "Cy"}));

// A filter outranks a special rule, a copied member and a sticky owner, and yields only to a
// validated return.
TEST(RoutingEngineTest, FiltersComeAfterReturnsAndBeforeEverythingElse)
{
    Json cfg = team_config();
    cfg["rules"].push_back(special_rule("Banking", {"bank"}, "cy"));
    cfg["rules"].push_back(Json{{"type", "filter"}, {"name", " Spam "}, {"phrases", {"bank transfer"}},
                                {"prefix", "[SPAM] "}, {"forward_to", {" a@x.test ", "", 7, "b@x.test"}}});
    const auto clock = clock_at();
    Json state = default_state();
    state["sticky"]["thread:conv-1"] = Json{{"assignee", "ann"}, {"ts", clock.now_epoch()}};
    Json msg = message("BANK-TRANSFER received");
    msg["ccRecipients"] = "bo@team.test";
    core::RoutingEngine engine(cfg, clock);
    const Json d = engine.process(msg, state);
    // Name and prefix come back trimmed, forward_to keeps only trimmed non-empty strings, and the
    // phrase matches despite case and hyphen; a filtered message has no assignee and is not moved.
    EXPECT_EQ(d, Json::parse(R"({"assignee":null,"reason":"FILTER:Spam","forward_to":["a@x.test","b@x.test"],
                              "categories":[],"prefix":"[SPAM]","move_to_allocated":false})"));
    // Filtered messages leave the rotation pointer alone.
    EXPECT_EQ(state["ptr"], 0);

    msg["return_rotation"] = Json{{"validated", true}, {"returned_by", "ann"}};
    EXPECT_EQ(engine.process(msg, state)["reason"], "RETURN_TO_ROTATION");
}

struct FilterCase
{
    const char* label;
    const char* rule;   // JSON of the filter rule
    const char* text;   // subject
    bool colour_code;
    const char* expected; // JSON of {reason, forward_to, prefix}, or "" when it must not fire
};

// Unnamed filters report JUNK, and with colour coding on the prefix defaults to "[JUNK] ".
const FilterCase FILTER_CASES[] = {
    {"R&D reads as r and d", R"({"type":"filter","name":"Lab","phrases":["R&D"]})", "news from r and d", true,
     R"({"reason":"FILTER:Lab","forward_to":null,"prefix":"[JUNK] "})"},
    {"keywords used when phrases empty", R"({"type":"filter","phrases":[],"keywords":["invoice"]})",
     "Your INVOICE #3", true, R"({"reason":"FILTER:JUNK","forward_to":null,"prefix":"[JUNK] "})"},
    {"disabled never fires", R"({"type":"filter","enabled":false,"phrases":["invoice"]})", "invoice", true, ""},
    {"blank forward_to text is null", R"({"type":" FILTER ","name":"X","phrases":["invoice"],"forward_to":"   "})",
     "invoice", true, R"({"reason":"FILTER:X","forward_to":null,"prefix":"[JUNK] "})"},
    {"forward_to text becomes a list", R"({"type":"filter","name":"X","phrases":["invoice"],"forward_to":" f@x.test "})",
     "invoice", true, R"({"reason":"FILTER:X","forward_to":["f@x.test"],"prefix":"[JUNK] "})"},
    {"no prefix without colour coding", R"({"type":"filter","name":"X","phrases":["invoice"],"prefix":"[P]"})",
     "invoice", false, R"({"reason":"FILTER:X","forward_to":null,"prefix":""})"},
    {"phrases as text are not a list", R"({"type":"filter","phrases":"invoice"})", "invoice", true, ""},
    {"substring matching", R"({"type":"filter","name":"A","phrases":["art"]})", "let us start", true,
     R"({"reason":"FILTER:A","forward_to":null,"prefix":"[JUNK] "})"},
    {"unicode case folding", R"({"type":"filter","name":"R","phrases":["Rückerstattung"]})",
     "RÜCKERSTATTUNG BITTE", true, R"({"reason":"FILTER:R","forward_to":null,"prefix":"[JUNK] "})"},
};

class Filters : public testing::TestWithParam<FilterCase>
{
};

TEST_P(Filters, MatchAndBuild)
{
    const auto& c = GetParam();
    Json cfg = team_config();
    cfg["colour_code_original"] = c.colour_code;
    // The value of parse_json's result is dereferenced, so every rule text in the table must be
    // valid JSON.
    cfg["rules"].push_back(*core::parse_json(c.rule).value);
    Json state = default_state();
    const Json d = decide(cfg, message(c.text), state);
    // An empty expectation means the filter must not fire and plain rotation decides.
    if (std::string(c.expected).empty()) {
        EXPECT_EQ(d["reason"], "RR") << c.label;
        return;
    }
    const Json expected = *core::parse_json(c.expected).value;
    EXPECT_EQ(d["reason"], expected["reason"]) << c.label;
    EXPECT_EQ(d["forward_to"], expected["forward_to"]) << c.label;
    EXPECT_EQ(d["prefix"], expected["prefix"]) << c.label;
    EXPECT_TRUE(d["assignee"].is_null()) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Table, Filters, testing::ValuesIn(FILTER_CASES));

TEST(RoutingEngineTest, FilterTextHoldsRawHtmlButSpecialTextDoesNot)
{
    Json cfg = team_config();
    cfg["rules"].push_back(special_rule("Web", {"div"}, "cy"));
    Json msg = message("hello");
    msg["body"] = Json{{"contentType", "HTML"}, {"content", "<div>hi</div>"}};
    msg["bodyPreview"] = "hi";
    Json state = default_state();
    // The special keyword does not see the markup of an HTML body, while the filter added next
    // does.
    EXPECT_EQ(decide(cfg, msg, state)["reason"], "RR");
    cfg["rules"].push_back(Json{{"type", "filter"}, {"name", "Div"}, {"phrases", {"div"}}});
    EXPECT_EQ(decide(cfg, msg, state)["reason"], "FILTER:Div");
    // A body given as a plain string is searched as it is, so the special rule finds the tag word.
    msg["body"] = "<div>plain string body</div>";
    cfg["rules"].erase(cfg["rules"].size() - 1);
    state = default_state();
    EXPECT_EQ(decide(cfg, msg, state)["reason"], "SPECIAL:Web");
}

TEST(RoutingEngineTest, SpecialRulesSingleAndRoundRobin)
{
    Json cfg = team_config();
    cfg["people"]["cy"]["availability"] = "off";
    // cy is off, so First cannot be used and Team's rotation runs; the padded keyword is trimmed
    // before matching.
    cfg["rules"].push_back(special_rule("First", {"  Billing  "}, "cy"));
    cfg["rules"].push_back(Json{{"type", "special"}, {"name", "Team"}, {"keywords", {"x", "billing"}},
                                {"route_mode", " ROUND_ROBIN "}, {"target_group", {"ann", "ghost", "cy", "bo"}}});
    Json state = default_state();
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
        // Each message has its own sender and conversation so no sticky record interferes.
        const Json d = decide(cfg, message("billing question", "", "c" + std::to_string(i) + "@shop.test",
                                           "conv-" + std::to_string(i)),
                              state);
        EXPECT_EQ(d["reason"], "SPECIAL_RR:Team");
        EXPECT_EQ(d["special_rule"], "Team");
        // The reported keyword is the one from Team's list that matched.
        EXPECT_EQ(d["special_keyword"], "billing");
        got.push_back(d["assignee"]);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"Ann", "Bo", "Ann"}));
    EXPECT_EQ(state["rr_groups"]["Team"], 1);
    EXPECT_EQ(state["ptr"], 0) << "special rotation leaves the general pointer alone";

    // Counters are keyed by rule name, so the renamed rule starts again at 0.
    cfg["rules"].back()["name"] = "Team 2";
    EXPECT_EQ(decide(cfg, message("billing", "", "new@shop.test", "conv-9"), state)["assignee"], "Ann");

    // Available people can take special work, so First applies, reporting its keyword trimmed.
    cfg["people"]["cy"]["availability"] = "available";
    const Json d = decide(cfg, message("billing", "", "new2@shop.test", "conv-10"), state);
    EXPECT_EQ(d["reason"], "SPECIAL:First");
    EXPECT_EQ(d["special_keyword"], "Billing");

    state = default_state();
    // rr_groups must be an object and its counters whole numbers; anything else fails the
    // decision.
    state["rr_groups"] = "broken";
    cfg["people"]["cy"]["availability"] = "off";
    EXPECT_THROW(decide(cfg, message("billing"), state), core::RoutingError);
    state = default_state();
    state["rr_groups"] = Json{{"Team 2", 0.5}};
    EXPECT_THROW(decide(cfg, message("billing"), state), core::RoutingError);
}

TEST(RoutingEngineTest, SpecialRuleWithoutModeIsSingleAndUnknownModeDoesNothing)
{
    Json cfg = team_config();
    cfg["rules"].push_back(Json{{"type", "special"}, {"name", "G"}, {"keywords", {"vat"}}, {"target", "cy"},
                                {"target_group", {"ann", "bo"}}});
    Json state = default_state();
    EXPECT_EQ(decide(cfg, message("vat"), state)["reason"], "SPECIAL:G");
    // An unrecognised mode keeps the rule from firing.
    cfg["rules"].back()["route_mode"] = "weighted";
    state = default_state();
    EXPECT_EQ(decide(cfg, message("vat"), state)["reason"], "RR");
    cfg["rules"].back()["route_mode"] = "single";
    // A blank name is reported as UNNAMED.
    cfg["rules"].back()["name"] = "  ";
    state = default_state();
    EXPECT_EQ(decide(cfg, message("vat"), state)["reason"], "SPECIAL:UNNAMED");
}

TEST(RoutingEngineTest, CopiedMembers)
{
    Json cfg = team_config();
    cfg["people"]["cy"]["availability"] = "off";
    Json state = default_state();
    Json msg = message("hi");
    // Recipients may be emailAddress.address objects or plain strings; other entries are skipped.
    msg["toRecipients"] = Json::array({Json{{"emailAddress", Json{{"address", "ann@team.test"}}}}, 42, nullptr});
    msg["ccRecipients"] = Json::array({"bo@team.test", "cy@team.test"});
    // The active copied people are ann and bo (cy is off), so the work is shared: names joined
    // with " & ", both dots in the prefix, nothing forwarded.
    Json d = decide(cfg, msg, state);
    EXPECT_EQ(d["reason"], "CC_SHARED");
    EXPECT_EQ(d["assignee"], "Ann & Bo");
    EXPECT_EQ(d["prefix"], "[🔴 Ann + 🔵 Bo] ");
    EXPECT_TRUE(d["forward_to"].is_null());
    EXPECT_TRUE(state["sticky"].empty()) << "a shared decision records no owner";

    msg["toRecipients"] = Json::array();
    // Only bo is then copied and active, so he gets it directly with an empty forward list and
    // becomes owner of both thread and sender.
    d = decide(cfg, msg, state);
    EXPECT_EQ(d["reason"], "CC_DIRECT");
    EXPECT_EQ(d["assignee"], "Bo");
    EXPECT_EQ(d["forward_to"], Json::array());
    EXPECT_EQ(state["sticky"]["thread:conv-1"]["assignee"], "bo");
    EXPECT_EQ(state["sticky"]["sender:customer@shop.test"]["assignee"], "bo");

    // ccRecipients may be a single string. With only an off person copied the copy is ignored by
    // default; " HOLD " is trimmed and case-folded into a hold, "block" is not.
    msg["ccRecipients"] = "cy@team.test";
    state = default_state();
    EXPECT_EQ(decide(cfg, msg, state)["reason"], "RR");
    cfg["cc_off_behaviour"] = " HOLD ";
    state = default_state();
    EXPECT_EQ(decide(cfg, msg, state)["reason"], "CC_OFF_HOLD");
    cfg["cc_off_behaviour"] = "block";
    state = default_state();
    EXPECT_EQ(decide(cfg, msg, state)["reason"], "RR");
}

TEST(RoutingEngineTest, CopiedSpecialistOverride)
{
    Json cfg = team_config();
    // With this option a special rule can pick one copied member over a shared decision.
    cfg["special_overrides_cc"] = true;
    cfg["rules"].push_back(Json{{"type", "special"}, {"name", "Group "}, {"keywords", {"refund"}},
                                {"route_mode", "round_robin"}, {"target_group", {"ann", "bo"}}});
    cfg["rules"].push_back(special_rule("Solo", {"refund"}, "bo"));
    Json msg = message("refund");
    msg["ccRecipients"] = Json::array({"ann@team.test", "bo@team.test"});
    Json state = default_state();
    // Two of the group are copied: the group rule gives no specialist, the next rule does.
    Json d = decide(cfg, msg, state);
    EXPECT_EQ(d["reason"], "SPECIAL_CC_OVERRIDE:Solo");
    EXPECT_EQ(d["assignee"], "Bo");
    EXPECT_EQ(d["forward_to"], "bo@team.test");
    cfg["rules"].erase(cfg["rules"].size() - 1);
    // Without Solo no rule yields a single specialist, so the work is shared.
    EXPECT_EQ(decide(cfg, msg, state)["reason"], "CC_SHARED");
    msg["ccRecipients"] = Json::array({"ann@team.test", "cy@team.test"});
    d = decide(cfg, msg, state);
    // Only ann of the group is copied, so she is the specialist; the reason keeps the untrimmed
    // name.
    EXPECT_EQ(d["reason"], "SPECIAL_CC_OVERRIDE:Group ") << "the name as stored";
    EXPECT_EQ(d["assignee"], "Ann");
    cfg["special_overrides_cc"] = false;
    // With the option off the copy rule applies as usual.
    EXPECT_EQ(decide(cfg, msg, state)["reason"], "CC_SHARED");
}

TEST(RoutingEngineTest, ReturnsToTheRotation)
{
    Json cfg = team_config();
    Json state = default_state();
    Json msg = message("Re: order");
    msg["return_rotation"] = Json{{"validated", true},
                                  {"returned_by", " ann "},
                                  {"returned_by_email", "ann@team.test"},
                                  {"token", "abc"},
                                  {"original_assignee", "Ann"},
                                  {"original_reason", "RR"},
                                  {"original_sender", " Customer@Shop.test "},
                                  {"original_conversation_id", "orig-conv"},
                                  {"original_subject", "order"},
                                  {"original_reply_target", "customer@shop.test"},
                                  {"original_cc", {"x@y.test"}}};
    cfg["sticky_ignore"] = {"shop.test"};
    // The returner is left out of the rotation: with ann gone the list is bo, cy, so ptr 0 picks
    // Bo and becomes 1.
    Json d = decide(cfg, msg, state);
    EXPECT_EQ(d["reason"], "RETURN_TO_ROTATION");
    EXPECT_EQ(d["assignee"], "Bo");
    EXPECT_EQ(d["returned_by"], "ann");
    EXPECT_EQ(d["rotate_token"], "abc");
    // The original sender is lowercased but not trimmed.
    EXPECT_EQ(d["original_sender"], " customer@shop.test ");
    EXPECT_EQ(d["original_cc"], Json::array({"x@y.test"}));
    EXPECT_EQ(state["ptr"], 1);
    // Ownership goes to the original conversation and the trimmed sender even though sticky_ignore
    // covers shop.test; the current conversation gets no record.
    EXPECT_EQ(state["sticky"]["thread:orig-conv"]["assignee"], "bo");
    EXPECT_EQ(state["sticky"]["sender:customer@shop.test"]["assignee"], "bo") << "written despite sticky_ignore";
    EXPECT_FALSE(state["sticky"].contains("thread:conv-1"));

    cfg["people"]["bo"]["availability"] = "available";
    cfg["people"]["cy"]["availability"] = "off";
    state = default_state();
    state["ptr"] = 2;
    d = decide(cfg, msg, state);
    // With bo available, cy off and ann excluded as returner, nobody can take it: no assignee,
    // original_reason not copied, ptr and hint untouched.
    EXPECT_EQ(d["reason"], "RETURN_TO_ROTATION_NO_USERS");
    EXPECT_TRUE(d["assignee"].is_null());
    EXPECT_EQ(d["returned_by"], "ann");
    EXPECT_FALSE(d.contains("original_reason"));
    EXPECT_EQ(state["ptr"], 2);
    EXPECT_EQ(state["rr_next_general"], "");

    msg["return_rotation"]["validated"] = false;
    // An unvalidated return is routed like any other message.
    EXPECT_EQ(decide(cfg, msg, state)["reason"], "RR");
}

} // namespace
