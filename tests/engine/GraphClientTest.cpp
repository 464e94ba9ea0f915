/*
 * Drives GraphClient against a FakeTransport that answers by method and URL fragment, and checks
 * both the requests the client builds and the results it returns. The fixture builds one client on
 * its own transport, with the pause and output hooks redirected into vectors. Table-driven tests
 * build a fresh transport and client for each case, so each case sees only its own requests. The
 * checks cover URL and body shapes, id encoding, error messages, throttling and conflict retries,
 * large attachment uploads, folder lookup and setup, and recipient normalisation.
 */
#include "engine/graph/GraphClient.h"
#include "support/FakeTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using core::Json;
using support::json_response;
using support::request_json;
using support::text_response;

// Every request URL built by the client is expected to start with this base.
constexpr const char* BASE = "https://graph.test/v1.0";
// Error messages are checked never to contain this value.
constexpr const char* TOKEN = "secret-access-token";
constexpr const char* BOX = "team@example.com";

class GraphClientTest : public ::testing::Test
{
protected:
    // client is declared after transport, waits and lines, so all three already exist when it is
    // built from options().
    GraphClientTest()
        : client(transport, options())
    {
    }

    graph::GraphClientOptions options()
    {
        graph::GraphClientOptions o;
        o.base_url = BASE;
        // Records each requested pause instead of sleeping and returns true, so the retry tests
        // check pause lengths without waiting.
        o.wait = [this](double seconds) {
            waits.push_back(seconds);
            return true;
        };
        // Collects each progress line the client prints.
        o.out = [this](const std::string& line) { lines.push_back(line); };
        return o;
    }

    support::FakeTransport transport;
    std::vector<double> waits;
    std::vector<std::string> lines;
    graph::GraphClient client;
};

TEST_F(GraphClientTest, ListingAsksForUnreadOldestFirstAndFollowsPages)
{
    Json page1 = {{"value", Json::array({{{"id", "m1"}}, {{"id", "m2"}}})},
                  {"@odata.nextLink", std::string(BASE) + "/users/team@example.com/mailFolders/inbox/messages?$skip=2"}};
    Json page2 = {{"value", Json::array({{{"id", "m3"}}})}};
    // This route holds the query fragment of the nextLink, so the follow-up request is answered
    // with the one-message second page.
    transport.on("GET", "$skip=2", json_response(200, page2));
    transport.on("GET", "/mailFolders/inbox/messages", json_response(200, page1));

    // Asks for 100 per page; the three messages come from two pages joined in order.
    auto listing = client.get_inbox_messages(TOKEN, BOX, 100);

    ASSERT_TRUE(listing) << listing.error().message;
    ASSERT_EQ(listing->size(), 3u);
    EXPECT_EQ((*listing)[2]["id"], "m3");
    const auto& first = transport.requests().at(0);
    // rfind at position 0 is a prefix check: the first URL must begin with the base, the mailbox
    // path and $top.
    EXPECT_EQ(first.url.rfind(std::string(BASE) + "/users/team@example.com/mailFolders/inbox/messages?$top=100", 0),
              0u);
    // The unread filter and the ordering are URL-encoded, with %20 for each space.
    EXPECT_NE(first.url.find("$filter=receivedDateTime%20ge%201900-01-01T00:00:00Z%20and%20isRead%20eq%20false"),
              std::string::npos);
    EXPECT_NE(first.url.find("$orderby=receivedDateTime%20asc"), std::string::npos);
    EXPECT_NE(first.url.find("$select=id,subject,from,toRecipients"), std::string::npos);
    EXPECT_EQ(support::request_header(first, "Authorization"), std::string("Bearer ") + TOKEN);
    // A listing uses the message timeout, not the setup one.
    EXPECT_EQ(first.timeout_ms, graph::MESSAGE_TIMEOUT_MS);
}

TEST_F(GraphClientTest, ListingNeverSendsTheTokenToAnotherHost)
{
    // The nextLink points at another host; following it would send the bearer token there.
    Json page = {{"value", Json::array({{{"id", "m1"}}})}, {"@odata.nextLink", "https://evil.test/v1.0/next"}};
    transport.on("GET", "/messages", json_response(200, page));

    auto listing = client.get_inbox_messages(TOKEN, BOX, 10);

    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->size(), 1u);
    // Only the first page is fetched, and its message is kept.
    EXPECT_EQ(transport.requests().size(), 1u);
}

TEST_F(GraphClientTest, ListingWithoutValueIsEmptyAndFailureCarriesStatusAndText)
{
    // The first call is answered once with a 200 that has no value key; later calls get the 500.
    transport.on("GET", "/messages", json_response(200, Json::object()), 1);
    transport.on("GET", "/messages", text_response(500, "{\"error\":\"boom\"}"));

    auto empty = client.get_inbox_messages(TOKEN, BOX);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->is_array());
    EXPECT_TRUE(empty->empty());

    auto failed = client.get_inbox_messages(TOKEN, BOX);
    ASSERT_FALSE(failed);
    // A failing listing reports the status and the raw response text after the plain Graph error
    // prefix.
    EXPECT_EQ(failed.error().message, "Graph error: 500 {\"error\":\"boom\"}");
}

TEST_F(GraphClientTest, MalformedJsonOnSuccessAndTransportFailureAreErrors)
{
    // A 200 whose body is not JSON is an error, not an empty listing.
    transport.on("GET", "/messages", text_response(200, "{not json"), 1);
    auto malformed = client.get_inbox_messages(TOKEN, BOX);
    ASSERT_FALSE(malformed);
    EXPECT_FALSE(malformed.error().message.empty());

    graph::HttpResponse dropped;
    dropped.error = "Connection refused";
    transport.on("PATCH", "/messages/", dropped);
    auto read = client.mark_as_read(TOKEN, BOX, "m1");
    ASSERT_FALSE(read);
    // A transport failure with no status passes its error text through unchanged.
    EXPECT_EQ(read.error().message, "Connection refused");
}

TEST_F(GraphClientTest, IdsAreEncodedAsOnePathSegment)
{
    transport.on("PATCH", "/messages/", json_response(200, Json::object()));
    transport.on("POST", "/move", json_response(201, Json::object()));

    // The space in the mailbox becomes %20 while @ stays; each of / + ? # = in the id is
    // percent-encoded, so the id stays one path segment.
    ASSERT_TRUE(client.mark_as_read(TOKEN, "a b@example.com", "AAk/x+y?z#w=="));
    // An id containing ../ cannot climb out of the messages path.
    ASSERT_TRUE(client.move_to_folder_by_id(TOKEN, BOX, "id/../../me", "folder/1"));

    EXPECT_EQ(transport.requests()[0].url, std::string(BASE) + "/users/a%20b@example.com/messages/AAk%2Fx%2By%3Fz%23w%3D%3D");
    EXPECT_EQ(request_json(transport.requests()[0]), Json({{"isRead", true}}));
    EXPECT_EQ(transport.requests()[1].url, std::string(BASE) + "/users/team@example.com/messages/id%2F..%2F..%2Fme/move");
    // A folder id travels in the body, unchanged.
    EXPECT_EQ(request_json(transport.requests()[1]), Json({{"destinationId", "folder/1"}}));
}

// Each operation prefixes its failures with its own label, so a 400 with body bad reads, for
// example, Graph move error: 400 bad.
TEST_F(GraphClientTest, OperationsReportTheirOwnMessages)
{
    struct Case
    {
        std::string method;
        std::function<graph::Status(graph::GraphClient&)> call;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"POST", [](auto& c) { return c.forward_message(TOKEN, BOX, "m1", "x@y.z", "hi"); }, "Graph forward error: 400 bad"},
        {"PATCH", [](auto& c) { return c.mark_as_read(TOKEN, BOX, "m1"); }, "Graph mark-as-read error: 400 bad"},
        {"POST", [](auto& c) { return c.move_to_folder_by_id(TOKEN, BOX, "m1", "f"); }, "Graph move error: 400 bad"},
        {"PATCH", [](auto& c) { return c.patch_subject(TOKEN, BOX, "m1", "s"); }, "Graph patch subject error: 400 bad"},
        {"POST",
         [](auto& c) {
             graph::RoutedMail mail;
             mail.to_email = "p@example.com";
             return c.send_routed_message(TOKEN, BOX, mail);
         },
         "Graph sendMail error: 400 bad"},
    };
    for (const auto& c : cases) {
        // Each case gets its own transport, whose single route answers every URL for the case's
        // method with 400.
        support::FakeTransport fake;
        fake.on(c.method, "/", text_response(400, "bad"));
        graph::GraphClient local(fake, options());
        const auto result = c.call(local);
        ASSERT_FALSE(result) << c.expected;
        EXPECT_EQ(result.error().message, c.expected);
        // No error message may carry the access token.
        EXPECT_EQ(result.error().message.find(TOKEN), std::string::npos);
    }
}

TEST_F(GraphClientTest, ForwardBodyShape)
{
    // A 202 with a null body counts as a successful forward.
    transport.on("POST", "/forward", json_response(202, nullptr));

    ASSERT_TRUE(client.forward_message(TOKEN, BOX, "m1", "out@example.com", "Sorvanta | Filtered · X"));

    const auto& request = transport.requests().at(0);
    EXPECT_EQ(request.url, std::string(BASE) + "/users/team@example.com/messages/m1/forward");
    EXPECT_EQ(request.body, "{\"comment\":\"Sorvanta | Filtered \\u00b7 X\",\"toRecipients\":[{\"emailAddress\":"
                            "{\"address\":\"out@example.com\"}}]}");
    EXPECT_EQ(support::request_header(request, "Content-Type"), "application/json");
}

// Sent Items are asked for each subject the copy may carry, from the given moment on; only a
// copy with the marker in its body (any case) and, when one is named, that recipient counts.
TEST_F(GraphClientTest, SentItemsLookup)
{
    // Builds one Sent Items entry with the given subject, HTML body and single recipient.
    const auto copy = [](const char* subject, const char* body, const char* to) {
        return Json{{"subject", subject},
                    {"body", {{"contentType", "html"}, {"content", body}}},
                    {"toRecipients", Json::array({{{"emailAddress", {{"address", to}}}}})}};
    };
    struct Case
    {
        const char* name;
        Json copies; // what each query answers
        const char* to;
        bool found;
    };
    // Marker and recipient match regardless of letter case; an empty recipient accepts any; a
    // different marker suffix never matches.
    const Case cases[] = {
        {"marker and recipient", Json::array({copy("FW: It's", "<div>x sv-fwd:ab12</div>", "A@Out.example")}),
         "a@out.example", true},
        {"another recipient", Json::array({copy("FW: It's", "SV-FWD:ab12", "b@out.example")}), "a@out.example",
         false},
        {"any recipient", Json::array({copy("FW: It's", "SV-FWD:ab12", "b@out.example")}), "", true},
        {"no marker", Json::array({copy("FW: It's", "SV-FWD:ab13", "a@out.example")}), "a@out.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::FakeTransport fake;
        fake.on("GET", "/mailFolders/sentitems/messages", json_response(200, Json{{"value", c.copies}}));
        graph::GraphClient lookup(fake, options());
        // Two candidate subjects and a start moment in epoch seconds; the half second is dropped
        // from the sentDateTime filter.
        auto found = lookup.find_sent_message(
            TOKEN, BOX, graph::SentCopy{{"FW: It's", "FW: [X] It's"}, 1'800'000'000.5, "SV-FWD:ab12", c.to});
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(*found, c.found);
        // A copy found under the first subject stops the search after one query; otherwise both
        // subjects are queried.
        ASSERT_EQ(fake.requests().size(), c.found ? 1U : 2U) << "one query per subject until found";
        // The subject filter doubles the apostrophe, as OData string literals require, then
        // percent-encodes it: It's becomes It%27%27s inside %27 quotes.
        EXPECT_EQ(fake.requests()[0].url,
                  std::string(BASE) + "/users/team@example.com/mailFolders/sentitems/messages?$top=50&$select=subject,"
                                      "body,toRecipients&$filter=sentDateTime%20ge%202027-01-15T08:00:00Z%20and%20"
                                      "subject%20eq%20%27FW:%20It%27%27s%27");
    }
    transport.on("GET", "/mailFolders/sentitems/messages", text_response(503, "busy"));
    auto failed = client.find_sent_message(TOKEN, BOX, graph::SentCopy{{"S"}, 0, "m", ""});
    ASSERT_FALSE(failed);
    // A failed query is reported as an error of its own, not as not found.
    EXPECT_EQ(failed.error().message, "Graph sent items error: 503 busy");
}

TEST_F(GraphClientTest, SendMailBodyShape)
{
    transport.on("POST", "/sendMail", json_response(202, nullptr));
    graph::RoutedMail mail;
    // Surrounding spaces on the target are trimmed.
    mail.to_email = "  person@example.com ";
    mail.subject = "Hello";
    mail.body_content = "<p>x</p>";
    // The content type is matched regardless of letter case and sent as HTML.
    mail.body_content_type = "HtMl";
    // replyTo keeps the first spelling of each address compared without case, and drops blanks and
    // non-strings, so these five entries become two.
    mail.reply_to = Json::array({"Customer@Example.com", "customer@example.com", "  ", 7, "other@example.com"});
    // An empty cc array leaves ccRecipients out of the body.
    mail.cc = Json::array();
    mail.attachments = Json::array({{{"@odata.type", "#microsoft.graph.fileAttachment"},
                                     {"name", "a.txt"},
                                     {"contentBytes", "aGk="},
                                     {"contentType", "text/plain"}}});

    ASSERT_TRUE(client.send_routed_message(TOKEN, BOX, mail));

    const Json body = request_json(transport.requests().at(0));
    // saveToSentItems comes out true here without being set on the mail.
    const Json expected = Json::parse(R"({
      "message": {
        "subject": "Hello",
        "body": {"contentType": "HTML", "content": "<p>x</p>"},
        "toRecipients": [{"emailAddress": {"address": "person@example.com"}}],
        "attachments": [{"@odata.type": "#microsoft.graph.fileAttachment", "name": "a.txt",
                         "contentBytes": "aGk=", "contentType": "text/plain"}],
        "replyTo": [{"emailAddress": {"address": "Customer@Example.com"}},
                    {"emailAddress": {"address": "other@example.com"}}]
      },
      "saveToSentItems": true
    })");
    EXPECT_EQ(body, expected);
}

TEST_F(GraphClientTest, SendMailContentTypeAndRecipientForms)
{
    struct Case
    {
        std::string content_type;
        Json cc;
        std::string expected_type;
        Json expected_cc; // null: key absent
    };
    // A cc string is trimmed into one recipient; an empty string, an object or a number gives no
    // ccRecipients key; anything but html, in any case, is sent as Text.
    const std::vector<Case> cases = {
        {"html", "  one@example.com ", "HTML", Json::array({{{"emailAddress", {{"address", "one@example.com"}}}}})},
        {"text", "", "Text", nullptr},
        {"", Json::object(), "Text", nullptr},
        {"HTML", 42, "HTML", nullptr},
    };
    for (const auto& c : cases) {
        support::FakeTransport fake;
        fake.on("POST", "/sendMail", json_response(202, nullptr));
        graph::GraphClient local(fake, options());
        graph::RoutedMail mail;
        mail.to_email = "p@example.com";
        mail.body_content_type = c.content_type;
        mail.cc = c.cc;
        // Turning saving off shows up in the body as false.
        mail.save_to_sent_items = false;
        ASSERT_TRUE(local.send_routed_message(TOKEN, BOX, mail));
        const Json body = request_json(fake.requests().at(0));
        EXPECT_EQ(body["message"]["body"]["contentType"], c.expected_type) << c.content_type;
        EXPECT_EQ(body["message"].contains("ccRecipients"), !c.expected_cc.is_null());
        if (!c.expected_cc.is_null()) {
            EXPECT_EQ(body["message"]["ccRecipients"], c.expected_cc);
        }
        EXPECT_FALSE(body["message"].contains("attachments"));
        EXPECT_FALSE(body["message"].contains("replyTo"));
        EXPECT_EQ(body["saveToSentItems"], false);
    }
}

TEST_F(GraphClientTest, SendMailWithBlankTargetSendsNothing)
{
    graph::RoutedMail mail;
    // A whitespace-only target fails before any request is made.
    mail.to_email = " \t ";
    auto result = client.send_routed_message(TOKEN, BOX, mail);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Graph sendMail error: missing target email");
    EXPECT_TRUE(transport.requests().empty());
}

TEST_F(GraphClientTest, LargeAttachmentGoesThroughDraftAndUploadSession)
{
    // 10 MiB, more than the 4 MiB body limit the loop below checks on every request, so the file
    // cannot travel inline.
    const std::size_t size = 10 * 1024 * 1024;
    std::string raw(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The byte pattern repeats every 251 bytes, a period no power-of-two chunk size shares, so
        // a chunk placed at a wrong offset would make received differ from raw.
        raw[i] = static_cast<char>(i * 7 % 251);
    }
    // Base64 of the content, built with the codec the test trusts: OpenSSL through the client
    // is what is under test, so encode by hand here.
    static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (std::size_t i = 0; i < size; i += 3) {
        // Packs up to three bytes into 24 bits, with missing bytes as zero; 10 MiB leaves one byte
        // in the last group, so the encoding ends with two = signs.
        const unsigned n = (static_cast<unsigned char>(raw[i]) << 16) |
                           (i + 1 < size ? static_cast<unsigned char>(raw[i + 1]) << 8 : 0) |
                           (i + 2 < size ? static_cast<unsigned char>(raw[i + 2]) : 0);
        b64 += ALPHABET[(n >> 18) & 63];
        b64 += ALPHABET[(n >> 12) & 63];
        b64 += i + 1 < size ? ALPHABET[(n >> 6) & 63] : '=';
        b64 += i + 2 < size ? ALPHABET[n & 63] : '=';
    }

    std::string received;
    transport.on("POST", "/attachments/createUploadSession",
                 json_response(201, {{"uploadUrl", "https://upload.test/session/1?authtoken=x"}}));
    transport.on("POST", "/attachments", json_response(201, Json::object()));
    transport.on("POST", "/messages/draft%2B1/send", json_response(202, nullptr));
    transport.on("POST", "/users/team@example.com/messages", json_response(201, {{"id", "draft+1"}}));
    // The upload address collects every PUT body and answers 201 only once all bytes have arrived,
    // and 200 before that.
    transport.on("PUT", "upload.test", support::FakeTransport::Handler([&](const graph::HttpRequest& r) {
        received += r.body;
        return json_response(received.size() == size ? 201 : 200, Json::object());
    }));

    graph::RoutedMail mail;
    mail.to_email = "person@example.com";
    mail.subject = "Invoice";
    mail.body_content = "<p>see attached</p>";
    // A single-string reply_to still becomes a one-entry replyTo list on the draft.
    mail.reply_to = "customer@example.com";
    mail.attachments = Json::array({{{"@odata.type", "#microsoft.graph.fileAttachment"},
                                     {"name", "big.pdf"},
                                     {"contentBytes", b64},
                                     {"contentType", "application/pdf"}},
                                    {{"@odata.type", "#microsoft.graph.fileAttachment"},
                                     {"name", "small.txt"},
                                     {"contentBytes", "aGk="},
                                     {"contentType", "text/plain"}}});

    auto result = client.send_routed_message(TOKEN, BOX, mail);
    ASSERT_TRUE(result) << result.error().message;

    // With a large attachment nothing goes through sendMail; a draft is created, filled and then
    // sent.
    EXPECT_EQ(transport.count("POST", "/sendMail"), 0u);
    const auto& requests = transport.requests();
    const Json draft = request_json(requests.at(0));
    EXPECT_EQ(draft["subject"], "Invoice");
    // The draft is created without attachments; they are added afterwards.
    EXPECT_FALSE(draft.contains("attachments"));
    EXPECT_EQ(draft["replyTo"][0]["emailAddress"]["address"], "customer@example.com");
    const Json session = request_json(requests.at(1));
    EXPECT_EQ(session["AttachmentItem"]["attachmentType"], "file");
    EXPECT_EQ(session["AttachmentItem"]["name"], "big.pdf");
    // The upload session announces the decoded size, not the Base64 length.
    EXPECT_EQ(session["AttachmentItem"]["size"], size);

    std::size_t puts = 0;
    std::size_t expected_offset = 0;
    for (const auto& r : requests) {
        // No request body, whether JSON or an upload chunk, exceeds 4 MiB.
        EXPECT_LE(r.body.size(), 4u * 1024 * 1024) << r.method << " " << r.url;
        if (r.method != "PUT") {
            continue;
        }
        ++puts;
        // The upload address carries its own authorisation, so no bearer token goes there.
        EXPECT_TRUE(support::request_header(r, "Authorization").empty()) << "token sent to the upload address";
        const std::string range = support::request_header(r, "Content-Range");
        // Chunks are contiguous: each range starts where the last one ended and names the total
        // size.
        EXPECT_EQ(range, "bytes " + std::to_string(expected_offset) + "-" +
                             std::to_string(expected_offset + r.body.size() - 1) + "/" + std::to_string(size));
        expected_offset += r.body.size();
    }
    // 10 MiB sent in pieces of at most 4 MiB takes three PUTs.
    EXPECT_EQ(puts, 3u);
    EXPECT_TRUE(received == raw);
    // This fragment also matches the createUploadSession URL, so a count of two means the session
    // plus the small file posted directly.
    EXPECT_EQ(transport.count("POST", "/messages/draft%2B1/attachments"), 2u); // session + the small file
    // The draft id containing + is encoded as %2B in the send URL, and sending is the last
    // request.
    EXPECT_EQ(requests.back().url, std::string(BASE) + "/users/team@example.com/messages/draft%2B1/send");
}

TEST_F(GraphClientTest, FailedUploadDiscardsTheDraft)
{
    transport.on("POST", "/attachments/createUploadSession", text_response(500, "no session"));
    transport.on("POST", "/users/team@example.com/messages", json_response(201, {{"id", "d1"}}));
    transport.on("DELETE", "/messages/d1", text_response(204, ""));
    graph::RoutedMail mail;
    mail.to_email = "person@example.com";
    // 5 MiB of Base64 text, large enough to take the upload-session path.
    mail.attachments = Json::array({{{"@odata.type", "#microsoft.graph.fileAttachment"},
                                     {"name", "big.bin"},
                                     {"contentBytes", std::string(5 * 1024 * 1024, 'A')},
                                     {"contentType", "application/octet-stream"}}});

    auto result = client.send_routed_message(TOKEN, BOX, mail);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Graph sendMail error: 500 no session");
    // The draft left by the failed session is deleted once, and nothing is sent.
    EXPECT_EQ(transport.count("DELETE", "/messages/d1"), 1u);
    EXPECT_EQ(transport.count("POST", "/send"), 0u);
}

TEST_F(GraphClientTest, SubjectConflictRetries)
{
    const std::string conflict = "{\"error\":{\"code\":\"ErrorIrresolvableConflict\"}}";
    struct Case
    {
        int conflicts;
        bool ok;
        std::vector<double> waits;
        std::size_t requests;
    };
    // Waits grow from 0.6 s to 1.2 s with at most three attempts, so three conflicts end in
    // failure carrying the last 412.
    const std::vector<Case> cases = {
        {0, true, {}, 1},
        {2, true, {0.6, 1.2}, 3},
        {3, false, {0.6, 1.2}, 3},
    };
    for (const auto& c : cases) {
        support::FakeTransport fake;
        // The first c.conflicts PATCHes get a 412 with the conflict code; later ones get 200.
        fake.on("PATCH", "/messages/m1", text_response(412, conflict), c.conflicts);
        fake.on("PATCH", "/messages/m1", json_response(200, Json::object()));
        waits.clear();
        lines.clear();
        graph::GraphClient local(fake, options());

        auto result = local.patch_subject(TOKEN, BOX, "m1", "[Ana] Hello");

        EXPECT_EQ(result.ok(), c.ok) << c.conflicts;
        EXPECT_EQ(fake.requests().size(), c.requests);
        ASSERT_EQ(waits.size(), c.waits.size());
        for (std::size_t i = 0; i < waits.size(); ++i) {
            EXPECT_NEAR(waits[i], c.waits[i], 1e-9);
        }
        EXPECT_EQ(request_json(fake.requests()[0]), Json({{"subject", "[Ana] Hello"}}));
        // Each retry prints which of the three attempts comes next.
        if (c.conflicts >= 2) {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], "SUBJECT PATCH CONFLICT → retrying in 0.6s (attempt 2/3)");
            EXPECT_EQ(lines[1], "SUBJECT PATCH CONFLICT → retrying in 1.2s (attempt 3/3)");
        }
        if (!c.ok) {
            EXPECT_EQ(result.error().message, "Graph patch subject error: 412 " + conflict);
        }
    }
}

// A 412 without the conflict code is not retried.
TEST_F(GraphClientTest, SubjectPreconditionFailureWithoutConflictWordFailsAtOnce)
{
    transport.on("PATCH", "/messages/m1", text_response(412, "{\"error\":{\"code\":\"ErrorOther\"}}"));
    auto result = client.patch_subject(TOKEN, BOX, "m1", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(transport.requests().size(), 1u);
    EXPECT_TRUE(waits.empty());
}

TEST_F(GraphClientTest, ThrottlingWaitsAsToldAndRetriesTwice)
{
    struct Case
    {
        std::vector<graph::HttpHeaders> throttles; // one 429/503 per entry, then success
        bool ok;
        std::vector<double> waits;
    };
    // A Retry-After value is waited as given, with the header name matched in any case, and
    // anything above 30 s is capped to 30. Without the header the waits are 1 s, then 2 s. Three
    // throttles use up both retries.
    const std::vector<Case> cases = {
        {{{{"Retry-After", "1.5"}}}, true, {1.5}},
        {{{}, {}}, true, {1.0, 2.0}},                              // no header: 1 s, then 2 s
        {{{{"retry-after", "120"}}}, true, {30.0}},                // capped
        {{{{"Retry-After", "2"}}, {{"Retry-After", "2"}}, {{"Retry-After", "2"}}}, false, {2.0, 2.0}},
    };
    for (const auto& c : cases) {
        support::FakeTransport fake;
        for (std::size_t i = 0; i < c.throttles.size(); ++i) {
            // Alternates 429 and 503, so the third throttle is a 429 again and supplies the final
            // error.
            fake.on("PATCH", "/messages/m1", text_response(i % 2 ? 503 : 429, "slow down", c.throttles[i]), 1);
        }
        fake.on("PATCH", "/messages/m1", json_response(200, Json::object()));
        waits.clear();
        graph::GraphClient local(fake, options());

        auto result = local.mark_as_read(TOKEN, BOX, "m1");

        EXPECT_EQ(result.ok(), c.ok);
        EXPECT_EQ(waits, c.waits);
        if (!c.ok) {
            EXPECT_EQ(result.error().message, "Graph mark-as-read error: 429 slow down");
            EXPECT_EQ(fake.requests().size(), 3u);
        }
    }
}

TEST_F(GraphClientTest, ThrottlingWaitEndsAtOnceOnStop)
{
    // The stop flag is already set and no wait hook is given, so the client's own wait must return
    // at once.
    std::atomic<bool> stop{true};
    graph::GraphClientOptions o;
    o.base_url = BASE;
    o.stop = &stop;
    graph::GraphClient local(transport, o);
    transport.on("GET", "/messages", text_response(429, "busy", {{"Retry-After", "30"}}));

    const auto started = std::chrono::steady_clock::now();
    auto result = local.get_inbox_messages(TOKEN, BOX);

    // Half the 30 s the server asked for: the wait was cut short, however slow the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Graph error: 429 busy");
    // The error still carries the 30 s the server asked for.
    EXPECT_EQ(result.error().retry_after, 30.0);
    EXPECT_EQ(transport.requests().size(), 1u);
}

TEST_F(GraphClientTest, AttachmentsKeepFileAttachmentsOnlyWithFourKeys)
{
    Json listing = {{"value", Json::array({{{"@odata.type", "#microsoft.graph.fileAttachment"},
                                            {"id", "a1"},
                                            {"name", "a.pdf"},
                                            {"contentType", "application/pdf"},
                                            {"size", 3},
                                            {"isInline", false},
                                            {"contentBytes", "YWJj"}},
                                           {{"@odata.type", "#microsoft.graph.itemAttachment"}, {"name", "mail"}},
                                           {{"@odata.type", "#microsoft.graph.referenceAttachment"}, {"name", "r"}}})}};
    // The id m/1 reaches the URL as m%2F1.
    transport.on("GET", "/messages/m%2F1/attachments", json_response(200, listing));

    auto result = client.get_message_attachments(TOKEN, BOX, "m/1");

    ASSERT_TRUE(result) << result.error().message;
    // Only file attachments are kept, reduced to type, name, contentBytes and contentType; item
    // and reference attachments are dropped.
    EXPECT_EQ(*result, Json::array({{{"@odata.type", "#microsoft.graph.fileAttachment"},
                                     {"name", "a.pdf"},
                                     {"contentBytes", "YWJj"},
                                     {"contentType", "application/pdf"}}}));
    EXPECT_EQ(result->at(0).begin().key(), "@odata.type");
}

TEST_F(GraphClientTest, AllocatedFolderLookup)
{
    struct Case
    {
        graph::HttpResponse inbox;
        graph::HttpResponse children;
        std::string expected; // folder id, or "!" + error message
    };
    const Json inbox = {{"id", "INBOX"}};
    // A trimmed Allocated (Team) is chosen even when a plain Allocated follows it. An entry with
    // an empty id and a longer word do not count. Inbox failures and a missing inbox id are
    // reported before any folder listing.
    const std::vector<Case> cases = {
        {json_response(200, inbox),
         json_response(200, {{"value", Json::array({{{"displayName", "Other"}, {"id", "o"}},
                                                    {{"displayName", " Allocated (Team) "}, {"id", "t"}},
                                                    {{"displayName", "Allocated"}, {"id", "a"}}})}}),
         "t"},
        {json_response(200, inbox),
         json_response(200, {{"value", Json::array({{{"displayName", "ALLOCATED"}, {"id", ""}},
                                                    {{"displayName", "Allocatedx"}, {"id", "x"}}})}}),
         "!Allocated folder not found for team@example.com"},
        {text_response(404, "nope"), json_response(200, Json::object()),
         "!Could not get Inbox for team@example.com: 404 nope"},
        {json_response(200, Json::object()), json_response(200, Json::object()),
         "!Could not find Inbox ID for team@example.com"},
        {json_response(200, inbox), text_response(403, "denied"),
         "!Could not list child folders for team@example.com: 403 denied"},
    };
    for (const auto& c : cases) {
        support::FakeTransport fake;
        // Child folders are asked for under the id returned by the inbox lookup, INBOX here.
        fake.on("GET", "/mailFolders/INBOX/childFolders", c.children);
        fake.on("GET", "/mailFolders/inbox", c.inbox);
        graph::GraphClient local(fake, options());

        auto result = local.get_allocated_folder_id(TOKEN, BOX);

        if (c.expected[0] == '!') {
            ASSERT_FALSE(result) << c.expected;
            EXPECT_EQ(result.error().message, c.expected.substr(1));
        } else {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(*result, c.expected);
        }
        for (const auto& r : fake.requests()) {
            EXPECT_EQ(support::request_header(r, "Content-Type"), "application/json");
            // Every setup call sends a JSON content type and uses the setup timeout.
            EXPECT_EQ(r.timeout_ms, graph::SETUP_TIMEOUT_MS);
        }
    }
}

TEST_F(GraphClientTest, EnsureAllocatedFolderWantsTheExactName)
{
    // The lookup accepts Allocated (Team), but this call does not, so the folder is created.
    transport.on("GET", "/childFolders",
                 json_response(200, {{"value", Json::array({{{"displayName", "Allocated (Team)"}, {"id", "t"}}})}}));
    transport.on("GET", "/mailFolders/inbox", json_response(200, {{"id", "INBOX"}}));
    transport.on("POST", "/childFolders", json_response(201, {{"id", "new"}}));

    // The mailbox is trimmed before it is used in URLs.
    ASSERT_TRUE(client.ensure_allocated_folder(TOKEN, "  team@example.com "));

    ASSERT_EQ(transport.count("POST", "/users/team@example.com/mailFolders/INBOX/childFolders"), 1u);
    EXPECT_EQ(request_json(transport.requests().back()), Json({{"displayName", "Allocated"}}));
}

TEST_F(GraphClientTest, EnsureAllocatedFolderMessages)
{
    struct Case
    {
        std::string mailbox;
        graph::HttpResponse inbox;
        graph::HttpResponse children;
        graph::HttpResponse create;
        std::string expected; // empty: success
    };
    const Json inbox = {{"id", "I"}};
    const Json none = {{"value", Json::array()}};
    // Trimmed and compared without case, this name counts, so the create route must not be hit.
    const Json exact = {{"value", Json::array({{{"displayName", " allocated "}, {"id", "a"}}})}};
    // Each failure message names its step; HTTP failures add the status and the response after a
    // blank line.
    const std::vector<Case> cases = {
        {" ", {}, {}, {}, "No inbox was selected."},
        {BOX, text_response(401, "unauth"), {}, {},
         "Could not access Inbox for team@example.com.\n\nStatus: 401\nResponse: unauth"},
        {BOX, json_response(200, Json::object()), {}, {}, "Could not find Inbox ID for team@example.com."},
        {BOX, json_response(200, inbox), text_response(500, "x"), {},
         "Could not read Inbox folders for team@example.com.\n\nStatus: 500\nResponse: x"},
        {BOX, json_response(200, inbox), json_response(200, none), text_response(403, "no"),
         "Could not create Inbox/Allocated for team@example.com.\n\nStatus: 403\nResponse: no"},
        {BOX, json_response(200, inbox), json_response(200, exact), text_response(500, "must not be called"), ""},
    };
    for (const auto& c : cases) {
        support::FakeTransport fake;
        fake.on("GET", "/childFolders", c.children);
        fake.on("GET", "/mailFolders/inbox", c.inbox);
        fake.on("POST", "/childFolders", c.create);
        graph::GraphClient local(fake, options());

        auto result = local.ensure_allocated_folder(TOKEN, c.mailbox);

        if (c.expected.empty()) {
            EXPECT_TRUE(result);
            EXPECT_EQ(fake.count("POST", "/childFolders"), 0u);
        } else {
            ASSERT_FALSE(result) << c.expected;
            EXPECT_EQ(result.error().message, c.expected);
        }
    }
}

TEST_F(GraphClientTest, SendPermissionCheck)
{
    // The first permission check succeeds on 202; the second call gets a 403.
    transport.on("POST", "/sendMail", json_response(202, nullptr), 1);
    transport.on("POST", "/sendMail", text_response(403, "ErrorSendAsDenied"));

    ASSERT_TRUE(client.validate_send_permission(TOKEN, BOX));
    const Json body = request_json(transport.requests().at(0));
    // The check sends a plain-text mail to the mailbox itself and does not save it.
    EXPECT_EQ(body, Json::parse(R"({"message":{"subject":"Sorvanta permission check",
        "body":{"contentType":"Text","content":"Sorvanta permission validation."},
        "toRecipients":[{"emailAddress":{"address":"team@example.com"}}]},"saveToSentItems":false})"));

    auto denied = client.validate_send_permission(TOKEN, BOX);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message,
              "Sorvanta can read team@example.com, but Microsoft has not allowed this account to send from it yet.\n\n"
              "To continue:\n• Open Microsoft 365 Admin Center\n• Open the shared mailbox\n"
              "• Grant 'Send As' permission to the signed-in user\n\n"
              "Microsoft permission changes can sometimes take 5–30 minutes to fully apply.\n\n"
              "Once complete, sign in again and retry setup.");
}

TEST_F(GraphClientTest, MailboxesFromTheSignedInUser)
{
    struct Case
    {
        std::string token;
        graph::HttpResponse me;
        Json expected;
    };
    // An empty token sends nothing; a failing /me gives no mailboxes; an empty mail value falls
    // back to userPrincipalName.
    const std::vector<Case> cases = {
        {"", json_response(200, {{"mail", "a@b.c"}}), Json::array()},
        {TOKEN, text_response(401, "expired"), Json::array()},
        {TOKEN, json_response(200, {{"mail", ""}, {"userPrincipalName", "upn@b.c"}}),
         Json::array({{{"title", "Your inbox"}, {"email", "upn@b.c"}, {"subtitle", "Your main mailbox"}}})},
        {TOKEN, json_response(200, {{"mail", "me@b.c"}, {"userPrincipalName", "upn@b.c"}}),
         Json::array({{{"title", "Your inbox"}, {"email", "me@b.c"}, {"subtitle", "Your main mailbox"}}})},
    };
    for (const auto& c : cases) {
        support::FakeTransport fake;
        fake.on("GET", "/me", c.me);
        graph::GraphClient local(fake, options());
        // The result is a JSON array, left empty rather than turned into an error when the lookup
        // fails.
        EXPECT_EQ(local.get_mailboxes(c.token), c.expected);
        EXPECT_EQ(fake.requests().size(), c.token.empty() ? 0u : 1u);
    }
}

TEST(GraphRecipientTest, RecipientLists)
{
    struct Case
    {
        Json value;
        std::vector<std::string> expected;
    };
    // A string or an array of strings is trimmed. Blanks, non-strings and repeats that differ only
    // in case are dropped, keeping the first spelling. Objects and numbers give nothing.
    const std::vector<Case> cases = {
        {nullptr, {}},
        {"", {}},
        {"  a@b.c  ", {"a@b.c"}},
        {Json::array(), {}},
        {Json::array({"A@B.c", " a@b.C ", "", 3, nullptr, "x@y.z"}), {"A@B.c", "x@y.z"}},
        {Json::object({{"a", "b"}}), {}},
        {12, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(graph::recipient_list(c.value), c.expected) << c.value.dump();
    }
}

} // namespace
