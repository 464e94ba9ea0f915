/*
 * Builds routing test inputs: a three-person team config, message objects with sender, recipients,
 * body and preview, an empty default state and a FixedClock set to a fixed local time.
 */
#pragma once

// Small builders for routing tests: a three-person team, messages and a fixed clock.

#include "core/Clock.h"
#include "core/JsonIo.h"

#include <string>

namespace routing_fixtures {

using core::Json;

// Wednesday 2026-12-16 10:00 local time.
inline constexpr const char* WEDNESDAY_10 = "2026-12-16T10:00:00";

inline core::FixedClock clock_at(const char* when = WEDNESDAY_10)
{
    // Dereferences the parse result, so the time string must parse.
    return *core::FixedClock::parse(when);
}

inline Json person(const std::string& name, const std::string& email, const std::string& dot = "")
{
    // Each person starts active; the dot is an optional marker shown in prefixes.
    return Json{{"name", name}, {"email", email}, {"availability", "active"}, {"dot", dot}};
}

// ann, bo, cy, all active, the schedule switched off, a sticky rule of 48 h and the rotation.
inline Json team_config()
{
    Json cfg = Json::object();
    cfg["master_control"] = Json{{"enabled", false}};
    cfg["people"] = Json::object();
    cfg["people"]["ann"] = person("Ann", "ann@team.test", "🔴");
    cfg["people"]["bo"] = person("Bo", "bo@team.test", "🔵");
    cfg["people"]["cy"] = person("Cy", "cy@team.test");
    cfg["rules"] = Json::array({Json{{"type", "direct_override"}}, Json{{"type", "sticky_thread"}, {"ttl_hours", 48}},
                                Json{{"type", "round_robin"}}});
    return cfg;
}

inline Json message(const std::string& subject, const std::string& body = "", const std::string& from = "customer@shop.test",
                    const std::string& conversation = "conv-1")
{
    // Every message shares id m-1 and by default one sender and conversation, so repeated calls
    // hit the same sticky keys unless those change; the body fills both preview and content.
    Json m = Json::object();
    m["id"] = "m-1";
    m["conversationId"] = conversation;
    m["subject"] = subject;
    m["from"] = Json{{"emailAddress", Json{{"address", from}}}};
    m["toRecipients"] = Json::array({Json{{"emailAddress", Json{{"address", "inbox@team.test"}}}}});
    m["ccRecipients"] = Json::array();
    m["bodyPreview"] = body;
    m["body"] = Json{{"contentType", "text"}, {"content", body}};
    return m;
}

inline Json special_rule(const std::string& name, const Json& keywords, const std::string& target)
{
    // A keyword rule that sends matches to one target person.
    return Json{{"type", "special"}, {"name", name}, {"keywords", keywords}, {"route_mode", "single"}, {"target", target}};
}

inline Json default_state()
{
    // No sticky records and the rotation pointer at 0.
    return Json{{"schema_version", 1}, {"sticky", Json::object()}, {"active", nullptr}, {"ptr", 0}};
}

} // namespace routing_fixtures
