// Requests near Graph's size limit, a connection that closes before Graph answers, and the
// shared HTTP text helpers.

#include "engine/graph/GraphClient.h"
#include "engine/graph/HttpFields.h"
#include "support/FakeTransport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::Json;
using support::json_response;
using support::text_response;

constexpr const char* BASE = "https://graph.test/v1.0";
constexpr const char* TOKEN = "secret-access-token";
constexpr const char* BOX = "team@example.com";

class GraphLimitsTest : public ::testing::Test
{
protected:
    // Stub callbacks: the one taking a double always returns true, and the string one discards its
    // argument.
    GraphLimitsTest()
        : client(transport, graph::GraphClientOptions{BASE, nullptr, [](double) { return true; },
                                                      [](const std::string&) {}})
    {
    }

    // Answers every request of the draft path; uploads count the bytes they receive.
    void answer_draft_path()
    {
        transport.on("POST", "/attachments/createUploadSession",
                     json_response(201, {{"uploadUrl", "https://upload.test/session/1"}}));
        transport.on("POST", "/attachments", json_response(201, Json::object()));
        transport.on("POST", "/messages/d1/send", json_response(202, nullptr));
        transport.on("POST", "/users/team@example.com/messages", json_response(201, {{"id", "d1"}}));
        // The PUT goes to the uploadUrl that createUploadSession returned, and the handler adds up
        // raw body bytes so they can be compared with the file size.
        transport.on("PUT", "upload.test", support::FakeTransport::Handler([this](const graph::HttpRequest& r) {
            uploaded += r.body.size();
            return json_response(201, Json::object());
        }));
        transport.on("POST", "/sendMail", json_response(202, nullptr));
    }

    // contentBytes is the base64 of `bytes` letters, so the attachment's JSON grows by about four
    // thirds of `bytes`.
    static graph::RoutedMail mail_with_file(std::size_t bytes)
    {
        graph::RoutedMail mail;
        mail.to_email = "person@example.com";
        mail.subject = "Scan";
        mail.body_content = "<p>see attached</p>";
        mail.attachments = Json::array({{{"@odata.type", "#microsoft.graph.fileAttachment"},
                                         {"name", "scan.pdf"},
                                         {"contentBytes", graph::base64_encode(std::string(bytes, 'x'))},
                                         {"contentType", "application/pdf"}}});
        return mail;
    }

    support::FakeTransport transport;
    graph::GraphClient client;
    std::size_t uploaded = 0;
};

TEST_F(GraphLimitsTest, EveryRequestStaysWithinGraphsLimitAndLargeFilesAreUploaded)
{
    struct Case
    {
        std::size_t file_bytes;
        std::size_t direct_sends;   // sendMail with the file inside
        std::size_t direct_files;   // a file added to a draft in one request
        std::size_t upload_sessions;
    };
    // Base64 turns 3 bytes into 4 characters: 2,950,000 bytes become 3,933,336 characters and
    // 3,100,000 become 4,133,336, which is already over 4,000,000 with no body.
    const std::vector<Case> cases = {
        {1000, 1, 0, 0},
        {2'950'000, 1, 0, 0},  // its base64 still fits one request
        {2'990'000, 0, 1, 0},  // with the body it does not; the file alone does
        {3'100'000, 0, 0, 1},  // under 3 MiB, but its base64 alone is over 4,000,000 bytes
        {6'000'000, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_bytes);
        // A fresh transport for each case keeps requests() and count() free of earlier traffic,
        // and uploaded is reset for the same reason.
        transport = support::FakeTransport();
        uploaded = 0;
        answer_draft_path();
        graph::RoutedMail mail = mail_with_file(c.file_bytes);
        // The 30,000-byte body plus 3,986,668 base64 characters no longer fits one sendMail, while
        // the attachment alone still fits one request.
        if (c.file_bytes == 2'990'000) {
            mail.body_content = std::string(30'000, 'b');
        }
        auto sent = client.send_routed_message(TOKEN, BOX, mail);
        ASSERT_TRUE(sent) << sent.error().message;
        for (const auto& r : transport.requests()) {
            EXPECT_LE(r.body.size(), graph::GRAPH_REQUEST_LIMIT) << r.method << " " << r.url;
        }
        EXPECT_EQ(transport.count("POST", "/sendMail"), c.direct_sends);
        // createUploadSession URLs also contain "/attachments", so their count is subtracted to
        // leave only single-request attachments.
        EXPECT_EQ(transport.count("POST", "/attachments") - transport.count("POST", "/createUploadSession"),
                  c.direct_files);
        EXPECT_EQ(transport.count("POST", "/createUploadSession"), c.upload_sessions);
        // Uploads carry raw bytes rather than base64, so the 6,000,000-byte case must upload
        // exactly 6,000,000 bytes.
        EXPECT_EQ(uploaded, c.upload_sessions > 0 ? c.file_bytes : 0U);
    }
}

TEST_F(GraphLimitsTest, BodyTooLargeForAnyRequestIsRefusedWithoutARequest)
{
    answer_draft_path();
    graph::RoutedMail mail;
    mail.to_email = "person@example.com";
    // A body as large as the limit cannot fit any draft once the other fields are added, as
    // routed_mail_draft_bytes confirms.
    mail.body_content = std::string(graph::GRAPH_REQUEST_LIMIT, 'b');
    EXPECT_GT(graph::routed_mail_draft_bytes(mail), graph::GRAPH_REQUEST_LIMIT);

    auto sent = client.send_routed_message(TOKEN, BOX, mail);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, graph::REQUEST_TOO_LARGE);
    // A small attachment does not change the outcome, because the body alone is already too large.
    mail.attachments = mail_with_file(10).attachments;
    sent = client.send_routed_message(TOKEN, BOX, mail);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, graph::REQUEST_TOO_LARGE);
    // Both refusals happen before anything is sent, so the transport recorded no request.
    EXPECT_TRUE(transport.requests().empty());
}

TEST_F(GraphLimitsTest, ConnectionClosedBeforeTheAnswerIsSaidInOurWords)
{
    graph::HttpResponse closed;
    closed.error = "the connection closed before the server answered";
    closed.connection_closed = true;
    closed.request_sent = true;
    // Each answer is registered for one use. The first call gets the closed connection after its
    // request went out, and the second gets a refusal before sending.
    transport.on("POST", "/forward", closed, 1);
    graph::HttpResponse refused;
    refused.error = "Failed to connect to graph.test port 443: Connection refused";
    transport.on("POST", "/forward", refused, 1);

    auto lost = client.forward_message(TOKEN, BOX, "m1", "a@out.example");
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message, "the connection closed before Graph answered");
    // UNANSWERED marks a request that did go out, unlike the refused one below, which has an empty
    // code.
    EXPECT_EQ(lost.error().code, graph::UNANSWERED);

    auto never_sent = client.forward_message(TOKEN, BOX, "m1", "a@out.example");
    ASSERT_FALSE(never_sent);
    EXPECT_TRUE(never_sent.error().code.empty()) << "nothing went out, so it may be sent again";
}

TEST(HttpFieldsTest, RetryAfterInSecondsOrAsAnHttpDate)
{
    // A fixed clock lets HTTP dates convert to a known number of seconds.
    const std::time_t now = 1'784'000'000; // 2026-07-14T03:33:20Z
    struct Case
    {
        const char* value;
        double seconds;
    };
    // Numbers are seconds, with surrounding spaces ignored and negatives clamped to 0. A date 30
    // seconds after now gives 30 and a past date gives 0, while an empty value, a word or a number
    // with a unit gives -1.
    const std::vector<Case> cases = {
        {"3", 3},
        {" 1.5 ", 1.5},
        {"-4", 0},
        {"Tue, 14 Jul 2026 03:33:50 GMT", 30},
        {"Tue, 14 Jul 2026 03:00:00 GMT", 0}, // already past
        {"", -1},
        {"soon", -1},
        {"3 seconds", -1},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(graph::parse_retry_after(c.value, now), c.seconds) << c.value;
    }
}

TEST(HttpFieldsTest, PercentEncodingKeepsOnlyUnreservedAndChosenCharacters)
{
    // Letters, digits and -._~ pass through, as do the characters in the second argument, here @.
    // Space, + and / become %XX escapes.
    EXPECT_EQ(graph::percent_encode("a b+c/d@e~f_g.h-i", "@"), "a%20b%2Bc%2Fd@e~f_g.h-i");
    EXPECT_EQ(graph::percent_encode("offline_access openid", ""), "offline_access%20openid");
    // Non-ASCII input is escaped byte by byte, so this two-byte character yields two escapes.
    EXPECT_EQ(graph::percent_encode("é", ""), "%C3%A9");
    EXPECT_EQ(graph::base64_encode("hi!"), "aGkh");
    // Input that is not a multiple of three bytes is padded with =, and empty input encodes to an
    // empty string.
    EXPECT_EQ(graph::base64_encode("hi"), "aGk=");
    EXPECT_EQ(graph::base64_encode(""), "");
}

} // namespace
