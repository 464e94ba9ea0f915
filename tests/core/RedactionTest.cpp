#include "core/Redaction.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::Json;

TEST(RedactionTest, TextTable)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"from jane.doe+x@example.co.uk today", "from [redacted-email] today"},
        {"jürgen.müller@exämple.de", "[redacted-email]"},
        {"写信给 用户@例子.公司 吧", "写信给 [redacted-email] 吧"},
        {"ΑΝΝΑ@ΠΑΡΑΔΕΙΓΜΑ.ΕΛ", "[redacted-email]"},
        {"not@an-address", "not@an-address"},
        {"id 0123456789abcdef0123456789abcdef01234567 end", "id [redacted-id] end"},
        {"AAMkAGI2TG93AAA-_xyz12345678", "[redacted-id]"},
        {"short 12345678901234567890123 kept", "short 12345678901234567890123 kept"},
        {"Authorization: Bearer eyJ0eXAi.eyJzdWIi.c2lnbmF0dXJl", "Authorization: Bearer [redacted-token]"},
        {"bearer   abc/DEF+ghi=", "Bearer [redacted-token]"},
        {"refresh_token=0.AXkAc2VjcmV0.LXRva2Vu&x=1", "refresh_token=[redacted]&x=1"},
        {"\"client_secret\": \"Zx8~Q.short\"", "\"client_secret\": \"[redacted]\""},
        {"access token expired", "access token expired"},
        {"plain text stays", "plain text stays"},
        // Line by line, so a multi-line error (a status document's last_error) loses the answer too.
        {"Could not access Inbox for team@example.com.\n\nStatus: 403\nResponse: {\"error\":{\"code\":\"Denied\","
         "\"message\":\"Jane Roe\"}}",
         "Could not access Inbox for [redacted-email].\n\nStatus: 403\nResponse: Denied [response redacted]"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(core::_redact_text(in), out);
    }
}

TEST(RedactionTest, JsonValuesByKey)
{
    const Json in = Json::parse(R"({
        "shared_inbox": "team@example.com",
        "Subject": "Invoice",
        "original_subject": "Refund please",
        "subject_key": "refund please",
        "original_conversation_id": "AAQk",
        "conversationId": "AAQk2",
        "myTokenValue": {"nested": 1},
        "client_id": "short-client-id",
        "tenant_id": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
        "long_id": "abcdefghijklmnopqrstuvwxyz",
        "note": "ask bob@example.com",
        "count": 3,
        "flag": true,
        "list": ["x@example.com", 5, null, {"to": ["a@b.example"]}],
        "people": {"alice": {"name": "Alice", "email": "alice@example.com", "dot": "🔴"}}
    })");
    const Json out = core::_redact_json(in);
    const Json expected = Json::parse(R"({
        "shared_inbox": "[redacted]",
        "Subject": "[redacted]",
        "original_subject": "[redacted]",
        "subject_key": "[redacted]",
        "original_conversation_id": "[redacted]",
        "conversationId": "[redacted]",
        "myTokenValue": "[redacted]",
        "client_id": "short-client-id",
        "tenant_id": "[redacted-id]",
        "long_id": "[redacted-id]",
        "note": "ask [redacted-email]",
        "count": 3,
        "flag": true,
        "list": ["[redacted-email]", 5, null, {"to": "[redacted]"}],
        "people": {"alice": {"name": "Alice", "email": "[redacted]", "dot": "🔴"}}
    })");
    EXPECT_EQ(out, expected) << out.dump(2);
}

TEST(RedactionTest, KeysOfCustomerMapsLoseTheirData)
{
    const Json state = Json::parse(R"({
        "schema_version": 1,
        "sticky": {
            "sender:jane@example.com": {"assignee": "alice", "ts": 1.5},
            "thread:extracted:bob@example.org": {"assignee": "bob", "ts": 2.5},
            "thread:AAQkADQ5ZjY3NmFhLTAwMGUtNDk4": {"assignee": "alice", "ts": 3.5},
            "thread:refund please|jane@example.com": {"assignee": "carol", "ts": 4.5}
        },
        "rotate_registry": {
            "0123456789abcdef0123456789abcdef01234567": {"created_ts": 1, "original_sender": "x@example.com",
                                                        "original_subject": "Hi", "original_assignee": "Alice"}
        },
        "_engine_handled": {
            "AAMkADSbxQ2hpZ2gtZW50cm9weS1pZA+sl/AAA=": {"subject": "Hi", "forward_pending": ["f@example.com"]}
        },
        "held": {"AAQkADSbxC9Gd3xQ+aR/2kLm7NpQw1E=": 1},
        "rr_groups": {"VIP": 2},
        "user@example.com": 1,
        "user2@example.com": 2
    })");
    const Json out = core::_redact_json(state);
    std::vector<std::string> sticky_keys;
    for (auto it = out["sticky"].begin(); it != out["sticky"].end(); ++it) {
        sticky_keys.push_back(it.key());
    }
    EXPECT_EQ(sticky_keys, (std::vector<std::string>{"sender:[redacted-1]", "thread:extracted:[redacted-2]",
                                                      "thread:[redacted-3]", "thread:[redacted-4]"}));
    EXPECT_EQ(out["sticky"]["thread:[redacted-4]"], Json::parse(R"({"assignee": "carol", "ts": 4.5})"));
    ASSERT_TRUE(out["rotate_registry"].contains("[redacted-1]"));
    EXPECT_EQ(out["rotate_registry"]["[redacted-1]"],
              Json::parse(R"({"created_ts": 1, "original_sender": "[redacted-email]", "original_subject": "[redacted]",
                              "original_assignee": "Alice"})"));
    EXPECT_EQ(out["_engine_handled"],
              Json::parse(R"({"[redacted-1]": {"subject": "[redacted]", "forward_pending": ["[redacted-email]"]}})"));
    EXPECT_EQ(out["held"], Json::parse(R"({"[redacted-id]": 1})"));
    EXPECT_EQ(out["rr_groups"], Json::parse(R"({"VIP": 2})"));
    // Two keys made equal by the redaction are both kept.
    EXPECT_EQ(out["[redacted-email]"], 1);
    EXPECT_EQ(out["[redacted-email] #2"], 2);
    EXPECT_EQ(out.size(), state.size());
    EXPECT_EQ(out.dump().find("example"), std::string::npos);
}

TEST(RedactionTest, EngineLines)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Subject: Refund for order 5521", "Subject: [redacted]"},
        {"  Subject: x", "  Subject: [redacted]"},
        {"SUBJECT UPDATED → 🔴 [Alice] Refund for order", "SUBJECT UPDATED → [redacted]"},
        {"From: jane@example.com", "From: [redacted-email]"},
        {R"(Decision: {"assignee":"Alice","forward_to":"a@example.com","subject":"Hi","reason":"RR"})",
         R"(Decision: {"assignee": "Alice", "forward_to": "[redacted]", "subject": "[redacted]", "reason": "RR"})"},
        {"Decision: not json bob@example.com", "Decision: not json [redacted-email]"},
        {"⚠️ Engine issue: HTTP 401", "⚠️ Engine issue: HTTP 401"},
        // Subjects quoted in the filter-forward warnings.
        {R"(⚠️ Filter forward to a@example.com of "Re: "quoted" plan" was under way when the engine stopped; it may )"
         R"(have gone out and is not sent again)",
         R"(⚠️ Filter forward to [redacted-email] of "[redacted]" was under way when the engine stopped; it may have )"
         R"(gone out and is not sent again)"},
        {R"(⚠️ Filter forward of "Payroll for Jan" given up after 24 hours; not forwarded to a@example.com)",
         R"(⚠️ Filter forward of "[redacted]" given up after 24 hours; not forwarded to [redacted-email])"},
        // The device sign-in code.
        {"Enter code: QX7-PLM2", "Enter code: [redacted]"},
        // Graph's answers keep the status and the error code only.
        {R"(⚠️ Filter forward failed to a@example.com: Graph forward error: 403 {"error":{"code":"ErrorAccessDenied",)"
         R"("message":"Mailbox of Jane Roe is private"}})",
         "⚠️ Filter forward failed to [redacted-email]: Graph forward error: 403 ErrorAccessDenied [response redacted]"},
        {R"(⚠️ Engine issue: Graph error: 502 <html>Proxy for Jane Roe</html>)",
         "⚠️ Engine issue: Graph error: 502 [response redacted]"},
        {R"(⚠️ Routed send failed: Graph sendMail error: 500 )", "⚠️ Routed send failed: Graph sendMail error: 500"},
        {R"(Response: {"error": {"code": "ErrorIrresolvableConflictWithTheStore", "message": "Jane's box"}})",
         "Response: ErrorIrresolvableConflictWithTheStore [response redacted]"},
        {"Status: 403", "Status: 403"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(core::redact_log_line(in), out);
    }
}

TEST(RedactionTest, FilesByExtension)
{
    support::TempDir dir;
    support::write_text(dir / "state.json", "{\"ptr\": 1, \"note\": \"é x@example.com\", \"bad\": \"a\xff" "b\"}");
    EXPECT_EQ(core::_safe_file_text(dir / "state.json"),
              "{\n  \"ptr\": 1,\n  \"note\": \"é [redacted-email]\",\n  \"bad\": \"ab\"\n}\n");

    support::write_text(dir / "broken.JSON", "{not json x@example.com");
    EXPECT_EQ(core::_safe_file_text(dir / "broken.JSON"), "{not json [redacted-email]");

    // One line per line, spaced separators, non-ASCII as itself, blank lines kept blank.
    support::write_text(dir / "sorvanta.log.jsonl",
                        "{\"ts\":1.5,\"sender\":\"jane@example.com\",\"subject\":\"Über\",\"to\":[\"a\"],"
                        "\"summary\":\"Routed → Zoë\",\"n\":[1,{\"k\":null}]}\r\n"
                        "\n"
                        "not json jane@example.com\n"
                        "Subject: raw line\n"
                        "{\"last\":true}");
    EXPECT_EQ(core::_safe_file_text(dir / "sorvanta.log.jsonl"),
              "{\"ts\": 1.5, \"sender\": \"[redacted-email]\", \"subject\": \"[redacted]\", \"to\": \"[redacted]\", "
              "\"summary\": \"Routed → Zoë\", \"n\": [1, {\"k\": null}]}\n"
              "\n"
              "not json [redacted-email]\n"
              "Subject: [redacted]\n"
              "{\"last\": true}\n");

    support::write_text(dir / "router_errors.log", "Subject: Secret plan\nBearer abc.def\n");
    EXPECT_EQ(core::_safe_file_text(dir / "router_errors.log"), "Subject: [redacted]\nBearer [redacted-token]\n");

    EXPECT_THROW(core::_safe_file_text(dir / "missing.log"), std::runtime_error);
}

TEST(RedactionTest, DropInvalidUtf8)
{
    EXPECT_EQ(core::drop_invalid_utf8("a\xC3\xA9" "b\xFF" "c\xE2\x82" "d\xF0\x9F\x94\xB4"), "aébcd🔴");
    EXPECT_EQ(core::drop_invalid_utf8("\xED\xA0\x80x"), "x"); // a surrogate is not UTF-8
}

} // namespace
