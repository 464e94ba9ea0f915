#include "core/RoutingEngine.h"

#include "RoutingFixtures.h"

#include <gtest/gtest.h>

namespace {

using core::Json;
using namespace routing_fixtures;

// Values of the wrong JSON type either take their default or fail with RoutingError.
struct BadCase
{
    const char* label;
    const char* where;    // "config", "state" or "message": the document the patch applies to
    const char* patch;    // JSON merge patch
    const char* expected; // expected reason, or "error"
};

const BadCase BAD_CASES[] = {
    {"people as a list", "config", R"({"people":["ann"]})", "NO_EFFECTIVE_ACTIVE_USERS"},
    {"null person", "config", R"({"people":{"ann":null}})", "RR"},
    {"person as text", "config", R"({"people":{"ann":"Ann"}})", "RR"},
    {"rules as text", "config", R"({"rules":"sticky"})", "RR"},
    {"rules that are not objects", "config", R"({"rules":[1,"x",null,[{"type":"filter"}]]})", "RR"},
    {"keywords as text", "config", R"({"rules":[{"type":"special","name":"S","keywords":"hello","target":"bo"}]})",
     "RR"},
    {"target as a number", "config", R"({"rules":[{"type":"special","name":"S","keywords":["hello"],"target":7}]})",
     "RR"},
    {"group as text", "config",
     R"({"rules":[{"type":"special","name":"S","keywords":["hello"],"route_mode":"round_robin","target_group":"bo"}]})",
     "RR"},
    {"type as a number", "config", R"({"rules":[{"type":5}]})", "RR"},
    {"options of odd types", "config",
     R"({"prefer_cc_over_sticky":"no","cc_off_behaviour":3,"colour_code_original":[],"sticky_ignore":"x"})", "RR"},
    {"extract_sticky as text", "config", R"({"extract_sticky":"on"})", "RR"},
    {"extraction lists as text", "config",
     R"({"extract_sticky":{"enabled":true,"only_if_sender_contains":"shop","regex":5}})", "RR"},
    {"ttl as an object", "config", R"({"rules":[{"type":"sticky_thread","ttl_hours":{"h":1}}]})", "RR"},
    {"schedule times as numbers", "config", R"({"master_control":{"enabled":true,"start":900,"end":1700}})",
     "MASTER_INVALID_HOURS"},
    {"schedule days as text", "config",
     R"({"master_control":{"enabled":true,"days":"mon","start":"00:00","end":"23:59"}})", "RR"},
    {"ptr as a float", "state", R"({"ptr":1.5})", "error"},
    {"ptr huge", "state", R"({"ptr":1e40})", "error"},
    {"ptr negative huge", "state", R"({"ptr":-9223372036854775808})", "RR"},
    {"ptr null", "state", R"({"ptr":null})", "RR"},
    {"sticky as a list", "state", R"({"sticky":[1,2]})", "RR"},
    {"sticky record as text", "state", R"({"sticky":{"thread:conv-1":"ann"}})", "RR"},
    {"sticky ts as text", "state", R"({"sticky":{"thread:conv-1":{"assignee":"ann","ts":"now"}}})", "RR"},
    {"sticky assignee as a number", "state", R"({"sticky":{"thread:conv-1":{"assignee":1,"ts":1e18}}})", "RR"},
    {"from as a number", "message", R"({"from":12})", "RR"},
    {"from address as a list", "message", R"({"from":{"emailAddress":{"address":["a"]}}})", "RR"},
    {"recipients as an object", "message", R"({"ccRecipients":{"emailAddress":{"address":"bo@team.test"}}})", "RR"},
    {"recipients as one string", "message", R"({"ccRecipients":"bo@team.test"})", "CC_DIRECT"},
    {"recipients of mixed shapes", "message",
     R"({"toRecipients":[{"emailAddress":"bo@team.test"},{"emailAddress":{"address":null}},true,["x"]]})", "RR"},
    {"body as a list", "message", R"({"body":["hello"]})", "RR"},
    {"body content as a number", "message", R"({"body":{"contentType":1,"content":2}})", "RR"},
    {"subject as a number", "message", R"({"subject":1,"conversationId":2})", "RR"},
    {"return_rotation as text", "message", R"({"return_rotation":"yes"})", "RR"},
    {"return fields of odd types", "message",
     R"({"return_rotation":{"validated":true,"returned_by":1,"original_cc":"x","token":[]}})", "RETURN_TO_ROTATION"},
};

class BadInput : public testing::TestWithParam<BadCase>
{
};

TEST_P(BadInput, TakesTheDefaultOrFails)
{
    const auto& c = GetParam();
    Json cfg = team_config();
    Json state = default_state();
    Json msg = message("hello");
    const Json patch = *core::parse_json(c.patch).value;
    const std::string where = c.where;
    (where == "config" ? cfg : where == "state" ? state : msg).merge_patch(patch);
    const auto clock = clock_at();
    core::RoutingEngine engine(cfg, clock);
    if (std::string(c.expected) == "error") {
        EXPECT_THROW(engine.process(msg, state), core::RoutingError) << c.label;
        return;
    }
    Json decision;
    ASSERT_NO_THROW(decision = engine.process(msg, state)) << c.label;
    EXPECT_EQ(decision["reason"], c.expected) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, testing::ValuesIn(BAD_CASES));

TEST(RoutingEngineBadInputTest, DocumentsThatAreNotObjects)
{
    const auto clock = clock_at();
    core::RoutingEngine engine(Json::array(), clock);
    Json state = default_state();
    EXPECT_EQ(engine.process(message("x"), state)["reason"], "MASTER_INVALID_HOURS");
    core::RoutingEngine team(team_config(), clock);
    EXPECT_THROW(team.process(Json::array(), state), core::RoutingError);
    Json text_state = "state";
    EXPECT_THROW(team.process(message("x"), text_state), core::RoutingError);
    Json null_state = nullptr;
    EXPECT_EQ(team.process(message("x"), null_state)["reason"], "RR");
    EXPECT_EQ(null_state["ptr"], 1);
}

} // namespace
