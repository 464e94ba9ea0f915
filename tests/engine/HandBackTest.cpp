/*
 * Tests how a routed customer e-mail that a team member sends back is recognised as a hand-back.
 * Registering a routing decision writes the customer's facts into a state object, either under a
 * 40-character hex marker token in rotate_registry or as a timestamped entry in the
 * direct_copy_registry array. A later e-mail from a configured member is matched by the marker
 * text in its body, or, for direct copies, by subject key, the customer address in its body and
 * the entry's age. Each test builds its own state, registers, then calls a validator and checks
 * the record it returns or that it is empty.
 */
#include "engine/HandBack.h"

#include <gtest/gtest.h>

namespace {

using core::Json;
using namespace engine;

// A fixed "now" in Unix seconds, passed to every register and validate call, so created timestamps
// and age windows are exact.
constexpr long long NOW = 1'800'000'000;

// Three active members. Ben's address has surrounding spaces and mixed case, so lookups must trim
// and fold case.
Json team_config()
{
    return Json{{"people",
                 {{"ana", {{"name", "Ana"}, {"email", "ana@shop.example"}, {"active", true}}},
                  {"ben", {{"name", "Ben B"}, {"email", " Ben@Shop.example "}, {"active", true}}},
                  {"cy", {{"name", "Cy"}, {"email", "cy@shop.example"}, {"active", true}}}}}};
}

// The message id is padded with spaces, and the subject has a double space, which registration
// keeps as given.
Json customer_message()
{
    return Json{{"graph_id", "AAMk1"},
                {"internet_message_id", " <m1@example.com> "},
                {"conversation_id", "conv-1"},
                {"subject", "Broken  widget"},
                {"from_email", "Ann@Customer.example"},
                {"to", Json::array({"team@shop.example"})},
                {"cc", Json::array({"cy@shop.example"})},
                {"body_text", "Please help"},
                {"body_html", ""}};
}

// The marker is placed in body_html after the "SV-ROTATE:" prefix, and body_text is left empty.
Json marker_handback(const std::string& from, const std::string& token)
{
    return Json{{"graph_id", "AAMk2"},
                {"from_email", from},
                {"subject", "Fw: [\xF0\x9F\x94\xB4 Ana] Broken widget"},
                {"body_html", "<div>fwd</div><div>SV-ROTATE:" + token + "</div>"},
                {"body_text", ""}};
}

TEST(HandBackTest, TokenIsSha1OfMessageIdElseGraphId)
{
    // The token comes from internet_message_id when present, otherwise from graph_id. With both
    // null it is empty.
    EXPECT_EQ(_rotate_token_for_routed_msg(customer_message()), "f15a436fa2fdd040893eaf5f7c2ae5bb1fec397b");
    Json no_mid = customer_message();
    no_mid["internet_message_id"] = nullptr;
    EXPECT_EQ(_rotate_token_for_routed_msg(no_mid), "3ef39377f88e91b522248292fc8046cb5280ea58");
    no_mid["graph_id"] = nullptr;
    EXPECT_EQ(_rotate_token_for_routed_msg(no_mid), "");
}

// body_html is searched before body_text, and within a body the last marker wins. The prefix and
// the hex are both matched case-insensitively, and the result is lowercased. "SV-ROTATE:123" has
// too few hex digits, so the search falls back to body_text.
TEST(HandBackTest, FindsLastMarkerOfFirstBodyThatHasOne)
{
    const std::string a(40, 'a');
    const std::string b = "0123456789ABCDEF0123456789abcdef01234567";
    Json msg{{"body_html", "SV-ROTATE:" + a + " quoted sv-rotate:" + b}, {"body_text", "SV-ROTATE:" + a}};
    EXPECT_EQ(_find_rotate_token(msg), "0123456789abcdef0123456789abcdef01234567");
    msg["body_html"] = "<p>no marker</p> SV-ROTATE:123";
    EXPECT_EQ(_find_rotate_token(msg), a);
    msg["body_text"] = "";
    EXPECT_EQ(_find_rotate_token(msg), "");
}

TEST(HandBackTest, SubjectKey)
{
    // Trims, collapses whitespace runs, lowercases and repeatedly strips leading reply/forward
    // prefixes such as "RE:" or "Fwd :". A bracket tag is removed only when it leads the subject,
    // so one after "FW:" survives, and "[]" is kept. No-break and em spaces count as whitespace,
    // and É folds to é.
    const std::pair<std::string, std::string> cases[] = {
        {"  [\xF0\x9F\x94\xB4 Ana]  RE: Fwd :  Broken   Widget ", "broken widget"},
        {"FW: [\xF0\x9F\x94\xB4 Ana] Broken widget", "[\xF0\x9F\x94\xB4 ana] broken widget"},
        {"re:re:fw:Hello", "hello"},
        {"Request for quote", "request for quote"},
        {"[] Hello", "[] hello"},
        {"Re:", ""},
        {"\u00A0Caf\u00C9\u2003Menu", "caf\u00E9 menu"},
    };
    for (const auto& [subject, key] : cases) {
        EXPECT_EQ(_normalise_return_subject(subject), key) << subject;
    }
}

TEST(HandBackTest, RegisteredMarkerIsRecognisedFromAnyMemberAndUpperCase)
{
    Json state = Json::object();
    const Json decision{{"assignee", "Ana"}, {"reason", "RR"}, {"forward_to", "ana@shop.example"}};
    // Registration stores the customer's sender, reply target, CC and forward target under the
    // lowercase token.
    const std::string token = _register_rotate_marker(state, customer_message(), decision, team_config(), NOW);
    ASSERT_EQ(token, "f15a436fa2fdd040893eaf5f7c2ae5bb1fec397b");
    const Json& entry = state["rotate_registry"][token];
    EXPECT_EQ(entry["original_sender"], "Ann@Customer.example");
    EXPECT_EQ(entry["original_reply_target"], "Ann@Customer.example");
    EXPECT_EQ(entry["original_cc"], Json::array({"cy@shop.example"}));
    EXPECT_EQ(entry["original_forward_to"], "ana@shop.example");

    std::string upper = token;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The uppercase token and the uppercase sender are both accepted. returned_by is the member's
    // config key, while returned_by_email keeps the address exactly as sent.
    const Json record = _validated_return_rotation(marker_handback("BEN@shop.example", upper), team_config(), state);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record["validated"], true);
    EXPECT_EQ(record["token"], token);
    EXPECT_FALSE(record.contains("return_source"));
    EXPECT_EQ(record["returned_by"], "ben");
    EXPECT_EQ(record["returned_by_email"], "BEN@shop.example");
    EXPECT_EQ(record["original_assignee"], "Ana");
    EXPECT_EQ(record["original_subject"], "Broken  widget");
    // The entry stays, so the same e-mail can be handed back again.
    EXPECT_FALSE(_validated_return_rotation(marker_handback("ana@shop.example", token), team_config(), state).empty());
}

TEST(HandBackTest, MarkerRejections)
{
    Json state = Json::object();
    const std::string token =
        _register_rotate_marker(state, customer_message(), Json{{"reason", "RR"}}, team_config(), NOW);

    // The unknown sender and the unregistered token each print one line. A registry of the wrong
    // type yields an empty record without printing, so three calls give two lines.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(_validated_return_rotation(marker_handback("stranger@else.example", token), team_config(), state).empty());
    EXPECT_TRUE(_validated_return_rotation(marker_handback("ana@shop.example", std::string(40, 'b')), team_config(), state)
                    .empty());
    Json broken = state;
    broken["rotate_registry"] = Json::array();
    EXPECT_TRUE(_validated_return_rotation(marker_handback("ana@shop.example", token), team_config(), broken).empty());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "RETURN MARKER IGNORED → sender is not a configured Sorvanta user\n"
                   "RETURN MARKER IGNORED → marker is not registered\n");
}

TEST(HandBackTest, HandBackOfHandBackKeepsCustomerFacts)
{
    Json state = Json::object();
    const Json handback = marker_handback("ana@shop.example", std::string(40, 'c'));
    const Json decision{{"assignee", "Ben B"},
                        {"reason", "RETURN_TO_ROTATION"},
                        {"original_sender", "ann@customer.example"},
                        {"original_subject", "Broken widget"},
                        {"original_conversation_id", "conv-1"},
                        {"original_reply_target", "ann@customer.example"},
                        {"original_cc", Json::array()}};
    // The decision already carries original_* facts, and registration keeps them instead of the
    // hand-back e-mail's own sender and subject.
    const std::string token = _register_rotate_marker(state, handback, decision, team_config(), NOW);
    const Json& entry = state["rotate_registry"][token];
    EXPECT_EQ(entry["original_sender"], "ann@customer.example");
    EXPECT_EQ(entry["original_subject"], "Broken widget");
    EXPECT_EQ(entry["original_conversation_id"], "conv-1");
    EXPECT_EQ(entry["original_cc"], Json::array()); // the hand-back e-mail itself has no CC
}

TEST(HandBackTest, RotateRegistryKeepsNewest2000)
{
    Json state{{"rotate_registry", Json::object()}};
    for (int i = 0; i < 2000; ++i) {
        // Member t7 is the oldest (NOW - 5001, one second before t0). Registering a new marker
        // drops exactly that entry, so the registry stays at 2000 and includes the new token.
        state["rotate_registry"]["t" + std::to_string(i)] = Json{{"created_ts", NOW - 5000 + (i == 7 ? -1 : i)}};
    }
    _register_rotate_marker(state, customer_message(), Json::object(), team_config(), NOW);
    const Json& registry = state["rotate_registry"];
    EXPECT_EQ(registry.size(), 2000U);
    EXPECT_FALSE(registry.contains("t7"));
    EXPECT_TRUE(registry.contains("t0"));
    EXPECT_TRUE(registry.contains("f15a436fa2fdd040893eaf5f7c2ae5bb1fec397b"));
}

TEST(HandBackTest, DirectCopyRecognisedAt47HoursNotAt49)
{
    Json state = Json::object();
    const Json decision{{"assignee", "Cy"}, {"reason", "cc_direct"}, {"forward_to", Json::array()}};
    // The assignee display name resolves to the member key "cy", the reason is uppercased, the
    // sender is lowercased, and the subject key is normalised.
    ASSERT_EQ(_register_direct_copy_assignment(state, customer_message(), decision, team_config(), NOW), 1U);
    const Json& entry = state["direct_copy_registry"][0];
    EXPECT_EQ(entry["original_assignee"], "cy");
    EXPECT_EQ(entry["original_reason"], "CC_DIRECT");
    EXPECT_EQ(entry["original_sender"], "ann@customer.example");
    EXPECT_EQ(entry["subject_key"], "broken widget");

    const Json forward{{"from_email", "cy@shop.example"},
                       {"subject", "FW: Broken widget"},
                       {"body_html", "<p>From: Ann@Customer.example</p>"},
                       {"body_text", ""}};
    // 47 * 3600 = 169200 s falls inside the allowed age and 49 * 3600 = 176400 s does not, so the
    // limit lies between them. A direct-copy record carries an empty token and a null forward
    // target.
    const Json record = _validated_direct_copy_return(forward, team_config(), state, NOW + 47 * 3600);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record["return_source"], "direct_copy");
    EXPECT_EQ(record["token"], "");
    EXPECT_EQ(record["returned_by"], "cy");
    EXPECT_TRUE(record["original_forward_to"].is_null());
    EXPECT_TRUE(_validated_direct_copy_return(forward, team_config(), state, NOW + 49 * 3600).empty());

    // A return is refused when the customer's address is missing from the body, or when it comes
    // from a member other than the one registered.
    Json without_address = forward;
    without_address["body_html"] = "<p>see below</p>";
    EXPECT_TRUE(_validated_direct_copy_return(without_address, team_config(), state, NOW).empty());
    Json other_member = forward;
    other_member["from_email"] = "ana@shop.example";
    EXPECT_TRUE(_validated_direct_copy_return(other_member, team_config(), state, NOW).empty());
}

TEST(HandBackTest, DirectCopyPeopleFromAssigneeNameAndCc)
{
    Json msg = customer_message();
    msg["cc"] = Json::array({"ana@shop.example", "stranger@x.example", "BEN@shop.example"});
    Json state = Json::object();
    // The decision names its person by display name; CC adds the others, each once.
    const Json decision{{"assignee", "Ben B"}, {"reason", "CC_DIRECT"}};
    // Ben is found through the display name "Ben B", and Ana comes from the CC. The stranger and
    // the second Ben are skipped.
    EXPECT_EQ(_register_direct_copy_assignment(state, msg, decision, team_config(), NOW), 2U);
    EXPECT_EQ(state["direct_copy_registry"][0]["original_assignee"], "ben");
    EXPECT_EQ(state["direct_copy_registry"][1]["original_assignee"], "ana");

    // A routed decision registers only the copied members; nothing without any.
    Json no_cc = customer_message();
    no_cc["cc"] = Json::array();
    Json empty_state = Json::object();
    EXPECT_EQ(_register_direct_copy_assignment(empty_state, no_cc, Json{{"reason", "RR"}}, team_config(), NOW), 0U);
    // When nothing is registered, no registry key is created at all.
    EXPECT_FALSE(empty_state.contains("direct_copy_registry"));
}

TEST(HandBackTest, NewerDirectCopyWinsAndRegistryIsPruned)
{
    // The junk string and the entry 200000 s old are dropped during registration, leaving only the
    // two new entries. Of two matches, the newer registration (conv-2) wins.
    Json state{{"direct_copy_registry", Json::array({"junk", Json{{"created_ts", NOW - 200000}}})}};
    Json first = customer_message();
    _register_direct_copy_assignment(state, first, Json{{"reason", "RR"}}, team_config(), NOW - 100);
    Json second = customer_message();
    second["conversation_id"] = "conv-2";
    _register_direct_copy_assignment(state, second, Json{{"reason", "RR"}}, team_config(), NOW);
    ASSERT_EQ(state["direct_copy_registry"].size(), 2U);

    const Json forward{{"from_email", "cy@shop.example"}, {"subject", "Broken widget"}, {"body_text", "ann@customer.example"}};
    EXPECT_EQ(_validated_direct_copy_return(forward, team_config(), state, NOW)["original_conversation_id"], "conv-2");

    // After 600 more registrations the array is capped at 500 entries.
    for (int i = 0; i < 600; ++i) {
        _register_direct_copy_assignment(state, first, Json{{"reason", "RR"}}, team_config(), NOW);
    }
    EXPECT_EQ(state["direct_copy_registry"].size(), 500U);
}

TEST(HandBackTest, ConfiguredPersonLookup)
{
    // The lookup trims and folds case. An empty address, or people given as an array instead of an
    // object, yields an empty key.
    EXPECT_EQ(_configured_person_for_email(team_config(), " BEN@shop.EXAMPLE"), "ben");
    EXPECT_EQ(_configured_person_for_email(team_config(), ""), "");
    EXPECT_EQ(_configured_person_for_email(Json{{"people", Json::array()}}, "ana@shop.example"), "");
}

} // namespace
