/*
 * Checks that graph::graph_to_sorvanta turns a Graph message object and a mailbox address into a
 * flat record with fixed keys in a fixed order. Missing or mistyped fields become nulls or
 * empties, and body_text is derived from the Graph body.
 */
#include "engine/graph/MessageIntake.h"

#include <gtest/gtest.h>

namespace {

using core::Json;

TEST(GraphIntakeTest, FullMessageInFieldOrder)
{
    const Json msg = Json::parse(R"({
        "id": "AAMk", "subject": "Order 12", "internetMessageId": "<x@y>", "conversationId": "conv",
        "from": {"emailAddress": {"address": "cust@example.com", "name": "C"}},
        "toRecipients": [{"emailAddress": {"address": "team@example.com"}}, {"emailAddress": {"address": ""}},
                         {"emailAddress": {}}, {"other": 1}],
        "ccRecipients": [{"emailAddress": {"address": "ana@example.com"}}],
        "receivedDateTime": "2026-12-16T08:00:00Z", "isRead": false,
        "body": {"contentType": "HTML", "content": "<p>Hi</p>\n<p>there</p>"}
    })");

    // Of the four toRecipients only the first survives, because an empty address, an emailAddress
    // without an address and an entry without emailAddress are dropped. The HTML body becomes "Hi
    // there" because the tags are removed and the newline collapses to one space.
    const Json routed = graph::graph_to_sorvanta(msg, "team@example.com");

    const Json expected = Json::parse(R"({
        "source": "graph", "mailbox": "team@example.com", "graph_id": "AAMk", "internet_message_id": "<x@y>",
        "conversation_id": "conv", "subject": "Order 12", "from_email": "cust@example.com",
        "to": ["team@example.com"], "cc": ["ana@example.com"], "received_at": "2026-12-16T08:00:00Z",
        "is_read": false, "body_text": "Hi there", "body_html": "<p>Hi</p>\n<p>there</p>"
    })");
    EXPECT_EQ(routed, expected);
    // Equality compares values, while comparing the dumped strings also pins the order in which
    // the keys are serialized.
    EXPECT_EQ(routed.dump(), expected.dump()) << "field order";
}

TEST(GraphIntakeTest, MissingFieldsGiveNullsAndEmpties)
{
    // from has no emailAddress and isRead is a string, so both come out null and are not coerced.
    const Json routed = graph::graph_to_sorvanta(Json::parse(R"({"from": {"name": "x"}, "isRead": "yes"})"), "m");
    EXPECT_TRUE(routed["graph_id"].is_null());
    EXPECT_TRUE(routed["from_email"].is_null());
    EXPECT_TRUE(routed["subject"].is_null());
    EXPECT_TRUE(routed["is_read"].is_null());
    EXPECT_EQ(routed["to"], Json::array());
    EXPECT_EQ(routed["body_text"], "");
    EXPECT_EQ(routed["body_html"], "");
    // A top-level array in place of an object must still be handled without throwing.
    EXPECT_NO_THROW(graph::graph_to_sorvanta(Json::array({1, 2}), "m"));
}

TEST(GraphIntakeTest, BodyText)
{
    struct Case
    {
        std::string type;
        std::string content;
        std::string text;
        std::string html;
    };
    // Text bodies are only trimmed at the ends and get an empty body_html. HTML bodies keep their
    // content as body_html, and body_text strips tags without decoding entities such as &amp; and
    // collapses whitespace runs. The content type matches regardless of case, a stray < or > that
    // forms no tag survives, and an empty type is handled like text.
    const std::vector<Case> cases = {
        {"text", "  plain\n text  ", "plain\n text", ""},
        {"html", "<div>a &amp; b</div><br/>\t<b>c</b>", "a &amp; b c", "<div>a &amp; b</div><br/>\t<b>c</b>"},
        {"Html", "x <> y < z", "x <> y < z", "x <> y < z"},
        {"html", "<p>caf\xC3\xA9\xC2\xA0 \xE2\x80\x83 ok</p>", "caf\xC3\xA9 ok", "<p>caf\xC3\xA9\xC2\xA0 \xE2\x80\x83 ok</p>"},
        {"", "  x ", "x", ""},
    };
    for (const auto& c : cases) {
        const Json msg = {{"body", {{"contentType", c.type}, {"content", c.content}}}};
        const Json routed = graph::graph_to_sorvanta(msg, "m");
        EXPECT_EQ(routed["body_text"], c.text) << c.content;
        EXPECT_EQ(routed["body_html"], c.html) << c.content;
    }
}

} // namespace
