/*
 * Tests the operating schedule. schedule_status reads enabled, days, start and end from
 * master_control together with a LocalTime, and returns Off, Inside, Outside or Invalid.
 * format_operating_schedule renders a one-line summary of the same settings. The helpers at and
 * schedule build those inputs, and the parameterised cases compare status names.
 */
#include "core/OperatingSchedule.h"

#include <gtest/gtest.h>

namespace {

using core::Json;
using core::ScheduleStatus;

// Weekdays count from Monday as 0 to Sunday as 6.
constexpr int MON = 0, FRI = 4, SAT = 5, SUN = 6;

core::LocalTime at(int weekday, int hour, int minute)
{
    core::LocalTime t;
    t.weekday = weekday;
    t.hour = hour;
    t.minute = minute;
    return t;
}

// enabled defaults to true; the settings are always wrapped under a master_control key.
Json schedule(Json days, Json start, Json end, Json enabled = true)
{
    Json mc = Json::object();
    mc["enabled"] = std::move(enabled);
    mc["days"] = std::move(days);
    mc["start"] = std::move(start);
    mc["end"] = std::move(end);
    return Json{{"master_control", mc}};
}

const Json WEEKDAYS = Json::array({"mon", "tue", "wed", "thu", "fri"});

struct WindowCase
{
    const char* name;
    Json config;
    core::LocalTime now;
    ScheduleStatus expected;
};

class ScheduleWindowTest : public testing::TestWithParam<WindowCase>
{
};

TEST_P(ScheduleWindowTest, StatusFollowsTheEngine)
{
    const WindowCase& c = GetParam();
    // Comparing the status names makes a mismatch print as readable text.
    EXPECT_EQ(core::schedule_status_name(core::schedule_status(c.config, c.now)),
              std::string(core::schedule_status_name(c.expected)))
        << c.name;
}

// The start is inclusive and the end exclusive. An overnight window belongs to the day it starts:
// Saturday 01:00 is inside because Friday is listed, and Monday 01:00 is outside because Sunday is
// not. An equal start and end make an empty window. An empty day list means every day. Times are
// trimmed and must lack seconds and be text, or the status is Invalid. A disabled schedule is Off
// even with empty times, while a missing master_control or a null enabled counts as on. The lambda
// names each instance caseN, since gtest parameter names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleWindowTest,
    testing::Values(
        WindowCase{"same day inside", schedule(WEEKDAYS, "09:00", "17:30"), at(MON, 9, 0), ScheduleStatus::Inside},
        WindowCase{"same day end is exclusive", schedule(WEEKDAYS, "09:00", "17:30"), at(MON, 17, 30),
                   ScheduleStatus::Outside},
        WindowCase{"same day before start", schedule(WEEKDAYS, "09:00", "17:30"), at(MON, 8, 59),
                   ScheduleStatus::Outside},
        WindowCase{"same day on a day off", schedule(WEEKDAYS, "09:00", "17:30"), at(SAT, 10, 0),
                   ScheduleStatus::Outside},
        WindowCase{"overnight Friday 23:00", schedule(WEEKDAYS, "22:00", "06:00"), at(FRI, 23, 0),
                   ScheduleStatus::Inside},
        WindowCase{"overnight Saturday 01:00 belongs to Friday", schedule(WEEKDAYS, "22:00", "06:00"),
                   at(SAT, 1, 0), ScheduleStatus::Inside},
        WindowCase{"overnight Saturday 23:00", schedule(WEEKDAYS, "22:00", "06:00"), at(SAT, 23, 0),
                   ScheduleStatus::Outside},
        WindowCase{"overnight Sunday 23:00", schedule(WEEKDAYS, "22:00", "06:00"), at(SUN, 23, 0),
                   ScheduleStatus::Outside},
        WindowCase{"overnight Monday 01:00 belongs to Sunday", schedule(WEEKDAYS, "22:00", "06:00"),
                   at(MON, 1, 0), ScheduleStatus::Outside},
        WindowCase{"overnight between end and start", schedule(WEEKDAYS, "22:00", "06:00"), at(MON, 12, 0),
                   ScheduleStatus::Outside},
        WindowCase{"start equal to end", schedule(Json::array(), "09:00", "09:00"), at(MON, 9, 0),
                   ScheduleStatus::Outside},
        WindowCase{"no days means every day", schedule(Json::array(), "09:00", "17:00"), at(SUN, 10, 0),
                   ScheduleStatus::Inside},
        WindowCase{"empty time", schedule(WEEKDAYS, "", "17:00"), at(MON, 10, 0), ScheduleStatus::Invalid},
        WindowCase{"seconds in a time", schedule(WEEKDAYS, "09:00:00", "17:00"), at(MON, 10, 0),
                   ScheduleStatus::Invalid},
        WindowCase{"time that is not text", schedule(WEEKDAYS, 9, "17:00"), at(MON, 10, 0),
                   ScheduleStatus::Invalid},
        WindowCase{"blanks around a time", schedule(WEEKDAYS, " 09:00 ", "17:00"), at(MON, 10, 0),
                   ScheduleStatus::Inside},
        WindowCase{"switched off", schedule(WEEKDAYS, "", "", false), at(MON, 10, 0), ScheduleStatus::Off},
        WindowCase{"no master_control counts as on and unreadable", Json::object(), at(MON, 10, 0),
                   ScheduleStatus::Invalid},
        WindowCase{"null enabled counts as on", schedule(WEEKDAYS, "09:00", "17:00", nullptr), at(MON, 10, 0),
                   ScheduleStatus::Inside}),
    [](const testing::TestParamInfo<WindowCase>& info) { return "case" + std::to_string(info.index); });

TEST(OperatingScheduleTest, Summary)
{
    struct Case
    {
        Json config;
        std::string expected;
    };
    // Consecutive days collapse into a range joined by an en dash, and a middle dot separates days
    // from times. The days are shown in week order whatever order they are listed in, and all
    // seven become "Every day". Times appear as written, so "9:00" stays unpadded.
    const std::vector<Case> cases = {
        {schedule(WEEKDAYS, "09:00", "17:30", false), "Schedule off"},
        {schedule(WEEKDAYS, "09:00", "17:30"), "Mon\u2013Fri \u00b7 09:00\u201317:30"},
        {schedule(Json::array({"fri", "thu", "wed", "tue", "mon"}), "9:00", "17:30"),
         "Mon\u2013Fri \u00b7 9:00\u201317:30"},
        {schedule(Json::array({"mon", "tue", "wed", "thu", "fri", "sat", "sun"}), "22:00", "06:00"),
         "Every day \u00b7 22:00\u201306:00"},
        {schedule(Json::array(), "09:00", "17:00"), "No days set \u00b7 09:00\u201317:00"},
        {schedule(Json::array({"fri", "mon", "wed", "Tue", "xyz"}), "09:00", "17:00"),
         "Mon, Wed, Fri \u00b7 09:00\u201317:00"},
        {schedule(WEEKDAYS, "", "17:00"), "Mon\u2013Fri"},
        {schedule(WEEKDAYS, "09:00", "  "), "Mon\u2013Fri"},
        {Json::object(), "No days set"},
        {Json{{"master_control", nullptr}}, "No days set"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::format_operating_schedule(c.config), c.expected) << c.config.dump();
    }
}

} // namespace
