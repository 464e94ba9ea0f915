#include "core/RoutingEngine.h"

#include "RoutingFixtures.h"

#include <gtest/gtest.h>

namespace {

using core::Json;
using namespace routing_fixtures;

struct AvailabilityCase
{
    const char* label;
    const char* person; // JSON
    const char* now;
    const char* expected;
};

// 2026-12-18 is a Friday, 2026-12-19 a Saturday, 2026-12-16 a Wednesday.
const AvailabilityCase AVAILABILITY_CASES[] = {
    {"busy with active true reads active", R"({"availability":"busy","active":true})", WEDNESDAY_10, "active"},
    {"busy with active false reads off", R"({"availability":"busy","active":false})", WEDNESDAY_10, "off"},
    {"no keys reads off", R"({})", WEDNESDAY_10, "off"},
    {"availability is trimmed and case-blind", R"({"availability":" Available "})", WEDNESDAY_10, "available"},
    {"overnight friday 23:00 inside",
     R"({"availability":"active","auto_hours_enabled":true,"work_hours":{"days":["fri"],"start":"22:00","end":"06:00"}})",
     "2026-12-18T23:00:00", "active"},
    {"overnight saturday 02:00 inside via yesterday",
     R"({"availability":"active","auto_hours_enabled":true,"work_hours":{"days":["fri"],"start":"22:00","end":"06:00"}})",
     "2026-12-19T02:00:00", "active"},
    {"overnight friday 02:00 outside",
     R"({"availability":"active","auto_hours_enabled":true,"work_hours":{"days":["fri"],"start":"22:00","end":"06:00"}})",
     "2026-12-18T02:00:00", "off"},
    {"overnight saturday 23:00 outside",
     R"({"availability":"active","auto_hours_enabled":true,"work_hours":{"days":["fri"],"start":"22:00","end":"06:00"}})",
     "2026-12-19T23:00:00", "off"},
    {"start equal to end is never inside",
     R"({"availability":"active","auto_hours_enabled":true,"work_hours":{"days":["wed"],"start":"10:00","end":"10:00"}})",
     WEDNESDAY_10, "off"},
    {"raw off inside the window becomes available",
     R"({"availability":"off","auto_hours_enabled":true,"work_hours":{"days":["wed"],"start":"09:00","end":"17:00"}})",
     WEDNESDAY_10, "available"},
    {"raw available inside stays available",
     R"({"availability":"available","auto_hours_enabled":true,"work_hours":{"days":["wed"],"start":"09:00","end":"17:00"}})",
     WEDNESDAY_10, "available"},
    {"raw off outside the window stays off",
     R"({"availability":"off","auto_hours_enabled":true,"work_hours":{"days":["wed"],"start":"11:00","end":"17:00"}})",
     WEDNESDAY_10, "off"},
    {"empty days is never inside",
     R"({"availability":"active","auto_hours_enabled":true,"work_hours":{"days":[],"start":"00:00","end":"23:59"}})",
     WEDNESDAY_10, "off"},
    {"seconds in a time fail",
     R"({"availability":"active","auto_hours_enabled":true,"work_hours":{"days":["wed"],"start":"09:00:00","end":"17:00"}})",
     WEDNESDAY_10, "off"},
    {"short and blank-padded times parse",
     R"({"availability":"active","auto_hours_enabled":true,"work_hours":{"days":["wed"],"start":" 9:5 ","end":"17:00"}})",
     WEDNESDAY_10, "active"},
    {"end is exclusive",
     R"({"availability":"active","auto_hours_enabled":true,"work_hours":{"days":["wed"],"start":"09:00","end":"10:00"}})",
     WEDNESDAY_10, "off"},
    {"day codes compare exactly",
     R"({"availability":"active","auto_hours_enabled":true,"work_hours":{"days":["Wed"],"start":"09:00","end":"17:00"}})",
     WEDNESDAY_10, "off"},
    {"auto hours off ignores the window",
     R"({"availability":"active","auto_hours_enabled":false,"work_hours":{"days":[],"start":"x","end":"y"}})",
     WEDNESDAY_10, "active"},
    {"work_hours of the wrong type is off",
     R"({"availability":"active","auto_hours_enabled":true,"work_hours":"always"})", WEDNESDAY_10, "off"},
    {"days of the wrong type is off",
     R"({"availability":"active","auto_hours_enabled":true,"work_hours":{"days":"wed","start":"09:00","end":"17:00"}})",
     WEDNESDAY_10, "off"},
    {"times of the wrong type are off",
     R"({"availability":"active","auto_hours_enabled":true,"work_hours":{"days":["wed"],"start":900,"end":1700}})",
     WEDNESDAY_10, "off"},
};

class EffectiveAvailability : public testing::TestWithParam<AvailabilityCase>
{
};

TEST_P(EffectiveAvailability, FollowsWorkingHours)
{
    const auto& c = GetParam();
    const auto clock = clock_at(c.now);
    const core::RoutingEngine engine(team_config(), clock);
    EXPECT_EQ(engine._effective_availability(*core::parse_json(c.person).value), c.expected) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Table, EffectiveAvailability, testing::ValuesIn(AVAILABILITY_CASES));

struct ScheduleCase
{
    const char* label;
    const char* master_control; // JSON, or nullptr for none
    const char* now;
    const char* expected_hold; // "" when routing goes on
};

const ScheduleCase SCHEDULE_CASES[] = {
    {"disabled never holds", R"({"enabled":false,"start":"bad","end":"09:00"})", WEDNESDAY_10, ""},
    {"absent holds as invalid", nullptr, WEDNESDAY_10, "MASTER_INVALID_HOURS"},
    {"not an object holds as invalid", R"("always")", WEDNESDAY_10, "MASTER_INVALID_HOURS"},
    {"seconds are invalid", R"({"start":"09:00:00","end":"17:00"})", WEDNESDAY_10, "MASTER_INVALID_HOURS"},
    {"start equal to end is off hours", R"({"start":"09:00","end":"09:00"})", WEDNESDAY_10, "MASTER_OFF_HOURS"},
    {"overnight monday 23:00 routes", R"({"days":["mon"],"start":"22:00","end":"06:00"})", "2026-12-14T23:00:00",
     ""},
    {"overnight tuesday 01:00 routes", R"({"days":["mon"],"start":"22:00","end":"06:00"})", "2026-12-15T01:00:00",
     ""},
    {"overnight monday 01:00 holds off hours", R"({"days":["mon"],"start":"22:00","end":"06:00"})",
     "2026-12-14T01:00:00", "MASTER_OFF_HOURS"},
    {"overnight closed by day is still off hours", R"({"days":["fri"],"start":"22:00","end":"06:00"})",
     "2026-12-16T23:00:00", "MASTER_OFF_HOURS"},
    {"empty days route every day", R"({"days":[],"start":"09:00","end":"17:30"})", "2026-12-19T17:29:00", ""},
    {"saturday outside weekdays is off day", R"({"days":["mon","tue","wed","thu","fri"],"start":"09:00","end":"17:30"})",
     "2026-12-19T10:00:00", "MASTER_OFF_DAY"},
    {"end is exclusive", R"({"days":[],"start":"09:00","end":"17:30"})", "2026-12-16T17:30:00", "MASTER_OFF_HOURS"},
    {"before the start", R"({"start":"09:00","end":"17:30"})", "2026-12-16T08:59:59", "MASTER_OFF_HOURS"},
    {"enabled by truthiness", R"({"enabled":0,"start":"x","end":"y"})", WEDNESDAY_10, ""},
};

class ScheduleGate : public testing::TestWithParam<ScheduleCase>
{
};

TEST_P(ScheduleGate, HoldsOutsideTheWindow)
{
    const auto& c = GetParam();
    Json cfg = team_config();
    cfg.erase("master_control");
    if (c.master_control) {
        cfg["master_control"] = *core::parse_json(c.master_control).value;
    }
    const auto clock = clock_at(c.now);
    core::RoutingEngine engine(cfg, clock);
    Json state = default_state();
    const Json decision = engine.process(message("hello"), state);
    if (std::string(c.expected_hold).empty()) {
        EXPECT_EQ(decision["reason"], "RR") << c.label;
    } else {
        EXPECT_EQ(decision["reason"], c.expected_hold) << c.label;
        EXPECT_TRUE(decision["assignee"].is_null());
        EXPECT_EQ(decision["prefix"], "");
        EXPECT_EQ(state["ptr"], 0) << "a hold must not move the rotation";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ScheduleGate, testing::ValuesIn(SCHEDULE_CASES));

TEST(RoutingEngineAvailabilityTest, ListsFollowStoredKeyOrderAndNullPeopleAreOff)
{
    Json cfg = team_config();
    Json people = Json::object();
    people["zed"] = person("Zed", "z@team.test");
    people["nul"] = nullptr;
    people["amy"] = person("Amy", "a@team.test");
    people["amy"]["availability"] = "available";
    people["bob"] = person("Bob", "b@team.test");
    cfg["people"] = people;
    const auto clock = clock_at();
    const core::RoutingEngine engine(cfg, clock);
    EXPECT_EQ(engine._get_active_people(), (std::vector<std::string>{"zed", "bob"}));
    EXPECT_EQ(engine._get_available_people(), (std::vector<std::string>{"amy"}));
}

TEST(RoutingEngineAvailabilityTest, FixedClockParsesStrictlyAndKeepsTheWallClock)
{
    for (const char* bad : {"2026-12-16 10:00:00", "2026-02-30T10:00:00", "2026-12-16T24:00:00", "2026-1-16T10:00:00",
                            "2026-12-16T10:00", "1969-12-31T23:59:59", "2026-12-16T10:00:00Z", ""}) {
        EXPECT_FALSE(core::FixedClock::parse(bad)) << bad;
    }
    const auto clock = core::FixedClock::parse("2028-02-29T23:59:58");
    ASSERT_TRUE(clock);
    const auto local = clock->now_local();
    EXPECT_EQ(local.year, 2028);
    EXPECT_EQ(local.minutes_of_day(), 23 * 60 + 59);
    EXPECT_EQ(local.weekday, 1); // a Tuesday
    EXPECT_EQ(core::local_time_of(clock->now_epoch()).day, 29);
}

} // namespace
