/*
 * Drives a sandbox process that imitates a Graph-style mail API over HTTP through SandboxProcess,
 * and checks status codes, Graph error codes and the mailbox contents left behind. Each test
 * starts its own sandbox and gets an access token. It seeds mailboxes or messages through the
 * sandbox's control calls, then sends graph() or raw request() calls and inspects the replies and
 * the mailbox listings. Small helpers percent-encode ids for use in paths, build minimal seed
 * messages, read the error code from a reply, and follow nextLink paging until it runs out.
 */
#include "support/SandboxProcess.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using core::Json;
using support::SandboxProcess;

// Percent-encodes every byte except ASCII letters, digits and - . _ ~ @, so an id holding '/' or
// '+' stays a single path segment. For example "a/b+" becomes "a%2Fb%2B": '/' is 0x2F, so the high
// nibble 2 and the low nibble F each index HEX.
std::string encode(const std::string& text)
{
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // The cast is needed because std::isalnum is undefined for negative char values, and
        // because a byte above 0x7F must shift to a HEX index of 8 to F instead of sign-extending.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@') {
            out.push_back(ch);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

const std::string INBOX = "/users/support@sandbox.test/mailFolders/inbox/messages";
// Already percent-encoded query that filters on receivedDateTime first, with a lower bound every
// seeded date meets, then on isRead, and orders by receivedDateTime. The filter test shows the
// sandbox accepts this shape and refuses the variants that put isRead first.
const std::string UNREAD_OLDEST_FIRST =
    "$filter=receivedDateTime%20ge%201900-01-01T00:00:00Z%20and%20isRead%20eq%20false&$orderby=receivedDateTime%20asc";

// Builds the minimal object add_message accepts. read defaults to false, so seeded mail counts as
// unread unless a caller says otherwise.
Json message(const std::string& subject, const std::string& received, bool read = false)
{
    Json m = Json::object();
    m["subject"] = subject;
    m["body"] = "Body of " + subject;
    m["from"] = "customer@example.com";
    m["receivedDateTime"] = received;
    m["isRead"] = read;
    return m;
}

// Returns error.code, or an empty string when the body is not an object holding an error object. A
// success reply therefore compares equal to the "" used in the 200 rows of the case tables.
std::string error_code(const SandboxProcess::Reply& reply)
{
    const Json body = reply.json();
    if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) {
        return {};
    }
    return body["error"].value("code", std::string());
}

TEST(SandboxGraphTest, RefusesMissingUnknownAndExpiredTokens)
{
    SandboxProcess sandbox;
    // A lifetime of 0 yields a token that has already expired by the time it is used below.
    const std::string expired = sandbox.token("", Json{{"lifetime", 0}})["access_token"].get<std::string>();
    struct Case
    {
        std::string token;
        int status;
        std::string message;
    };
    // The last row is a control case: a freshly issued token must give 200, and the 401 checks are
    // skipped for it.
    const Case cases[] = {
        {"", 401, "Access token is empty."},
        {"not-a-token-we-issued", 401, "Access token validation failure. Invalid audience."},
        {expired, 401, "Lifetime validation failed, the token is expired."},
        {sandbox.access_token(), 200, ""},
    };
    for (const auto& c : cases) {
        const auto reply = sandbox.graph("GET", "/me", c.token);
        EXPECT_EQ(reply.status, c.status) << c.token;
        if (c.status == 401) {
            EXPECT_EQ(error_code(reply), "InvalidAuthenticationToken");
            EXPECT_EQ(reply.json()["error"]["message"], c.message);
        }
    }
    // A token stops working when it is expired through the control interface.
    const std::string token = sandbox.access_token();
    // Expiring through the control interface invalidates a token that was issued earlier, even
    // though its own lifetime has not run out.
    sandbox.expire_access_tokens();
    EXPECT_EQ(sandbox.graph("GET", "/me", token).status, 401);
}

TEST(SandboxGraphTest, UnknownThingsAnswer404WithGraphCodes)
{
    SandboxProcess sandbox;
    const std::string token = sandbox.access_token();
    // add_message returns the stored message, including the id and changeKey the sandbox assigned.
    const Json stored = sandbox.add_message(message("Hello", "2026-12-01T10:00:00Z"));
    const std::string id = stored["id"];
    struct Case
    {
        std::string path;
        int status;
        std::string code;
    };
    // Appending "x" gives a well-formed but unknown id. An unknown user gives ErrorInvalidUser
    // under mailFolders but Request_ResourceNotFound at the user root. An unknown path segment
    // gives 400 BadRequest rather than 404.
    const Case cases[] = {
        {"/users/support@sandbox.test/messages/" + encode(id), 200, ""},
        {"/users/support@sandbox.test/messages/" + encode(id + "x"), 404, "ErrorItemNotFound"},
        {"/users/support@sandbox.test/mailFolders/" + encode("AAMkNoSuchFolder/+=="), 404, "ErrorItemNotFound"},
        {"/users/nobody@sandbox.test/mailFolders/inbox", 404, "ErrorInvalidUser"},
        {"/users/nobody@sandbox.test", 404, "Request_ResourceNotFound"},
        {"/users/support@sandbox.test/messages/" + encode(id) + "/attachments/" + encode("AAMkNone="), 404,
         "ErrorItemNotFound"},
        {"/users/support@sandbox.test/bogus", 400, "BadRequest"},
    };
    for (const auto& c : cases) {
        const auto reply = sandbox.graph("GET", c.path, token);
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(error_code(reply), c.code) << c.path;
    }
}

TEST(SandboxGraphTest, IdsCarrySlashAndPlusAndMustBeEncodedInPaths)
{
    SandboxProcess sandbox;
    const std::string token = sandbox.access_token();
    const std::string id = sandbox.add_message(message("Hello", "2026-12-01T10:00:00Z"))["id"];
    // Both characters must be present, or the encoded and raw requests below would not differ and
    // the test would prove nothing.
    ASSERT_NE(id.find('/'), std::string::npos);
    ASSERT_NE(id.find('+'), std::string::npos);

    EXPECT_EQ(sandbox.graph("GET", "/users/support@sandbox.test/messages/" + encode(id), token).status, 200);
    // Sent as it is, the "/" splits the id and the path addresses no message.
    const int raw = sandbox.graph("GET", "/users/support@sandbox.test/messages/" + id, token).status;
    // Either code is accepted, because the split path may match no route at all or may name an
    // unknown message.
    EXPECT_TRUE(raw == 400 || raw == 404) << raw;
}

TEST(SandboxGraphTest, SortingOnAPropertyThatIsNotFilteredFirstIsInefficient)
{
    SandboxProcess sandbox;
    const std::string token = sandbox.access_token();
    struct Case
    {
        std::string query;
        int status;
    };
    // Rows two and three show that $orderby alone or $filter alone passes. Row four orders by a
    // property that is absent from the filter. Row five filters on it but not first. Row six adds
    // a second sort key. Each of these three is refused as InefficientFilter.
    const Case cases[] = {
        {UNREAD_OLDEST_FIRST, 200},
        {"$orderby=receivedDateTime%20asc", 200},
        {"$filter=isRead%20eq%20false", 200},
        {"$filter=isRead%20eq%20false&$orderby=receivedDateTime%20asc", 400},
        {"$filter=isRead%20eq%20false%20and%20receivedDateTime%20ge%201900-01-01T00:00:00Z"
         "&$orderby=receivedDateTime%20asc",
         400},
        {"$filter=receivedDateTime%20ge%201900-01-01T00:00:00Z&$orderby=receivedDateTime%20asc,subject%20asc", 400},
    };
    for (const auto& c : cases) {
        const auto reply = sandbox.graph("GET", INBOX + "?" + c.query, token);
        EXPECT_EQ(reply.status, c.status) << c.query;
        if (c.status == 400) {
            EXPECT_EQ(error_code(reply), "InefficientFilter") << c.query;
        }
    }
    // A filter on an unknown property is a plain BadRequest, not InefficientFilter. An unknown
    // $select field is also a 400.
    EXPECT_EQ(error_code(sandbox.graph("GET", INBOX + "?$filter=colour%20eq%20'red'", token)), "BadRequest");
    EXPECT_EQ(sandbox.graph("GET", INBOX + "?$select=id,nonsense", token).status, 400);
}

// Follows @odata.nextLink from a first listing and returns every subject, page by page.
std::vector<std::vector<std::string>> pages(const SandboxProcess& sandbox, const std::string& token,
                                            const std::string& first)
{
    std::vector<std::vector<std::string>> out;
    std::string next = first;
    // The cap of 50 pages stops a nextLink that never ends from hanging the test.
    while (!next.empty() && out.size() < 50) {
        const auto reply = sandbox.graph("GET", next, token);
        EXPECT_EQ(reply.status, 200) << reply.body;
        const Json body = reply.json();
        std::vector<std::string> page;
        for (const auto& m : body.value("value", Json::array())) {
            page.push_back(m.value("subject", std::string()));
        }
        out.push_back(page);
        next = body.value("@odata.nextLink", std::string());
        if (!next.empty()) {
            // rfind(prefix, 0) == 0 is a starts-with check, so nextLink must be an absolute URL
            // under graph_url(). The part after base_url() is then fed back as the next path, the
            // same "/v1.0"-prefixed form that callers pass first.
            EXPECT_EQ(next.rfind(sandbox.graph_url(), 0), 0u) << next;
            next = next.substr(sandbox.base_url().size());
        }
    }
    return out;
}

TEST(SandboxGraphTest, ListingIsPagedNewestFirstUnlessSortedAndFiltered)
{
    SandboxProcess sandbox;
    const std::string token = sandbox.access_token();
    // 23 unread and 2 read messages, received one minute apart.
    for (int i = 0; i < 25; ++i) {
        char received[32];
        // Message i is received at minute i, from 00 to 24, so time order equals index order.
        // Messages 3 and 17 are marked read.
        std::snprintf(received, sizeof received, "2026-12-01T10:%02d:00Z", i);
        sandbox.add_message(message("m" + std::to_string(i), received, i == 3 || i == 17));
    }

    // There are 23 unread messages and no $top, and the pages come back as 10, 10 and 3, oldest
    // first.
    const auto unread = pages(sandbox, token, "/v1.0" + INBOX + "?" + UNREAD_OLDEST_FIRST + "&$select=subject");
    ASSERT_EQ(unread.size(), 3u);
    EXPECT_EQ(unread[0].size(), 10u);
    EXPECT_EQ(unread[2].size(), 3u);
    std::vector<std::string> all;
    for (const auto& page : unread) {
        all.insert(all.end(), page.begin(), page.end());
    }
    ASSERT_EQ(all.size(), 23u);
    EXPECT_EQ(all.front(), "m0");
    EXPECT_EQ(all[3], "m4"); // m3 was read
    EXPECT_EQ(all.back(), "m24");

    // With $top=20 and no $orderby, the 25 messages come back newest first as pages of 20 and 5,
    // running from m24 down to m0.
    const auto plain = pages(sandbox, token, "/v1.0" + INBOX + "?$top=20");
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].size(), 20u);
    EXPECT_EQ(plain[0].front(), "m24");
    EXPECT_EQ(plain[1].back(), "m0");
}

TEST(SandboxGraphTest, MovingGivesTheMessageANewId)
{
    SandboxProcess sandbox;
    const std::string token = sandbox.access_token();
    const std::string id = sandbox.add_message(message("Hello", "2026-12-01T10:00:00Z"))["id"];
    const auto created =
        sandbox.graph("POST", "/users/support@sandbox.test/mailFolders/inbox/childFolders", token, R"({"displayName":"Allocated"})");
    ASSERT_EQ(created.status, 201);
    // Creating a second child folder with the same displayName in the same parent is refused with
    // 409.
    EXPECT_EQ(sandbox.graph("POST", "/users/support@sandbox.test/mailFolders/inbox/childFolders", token,
                            R"({"displayName":"Allocated"})")
                  .status,
              409);

    const std::string folder_id = created.json()["id"];
    // destinationId takes the id of the created folder. The move replies 201 with a new id, and
    // the old id then gives 404.
    const auto moved = sandbox.graph("POST", "/users/support@sandbox.test/messages/" + encode(id) + "/move", token,
                                     Json{{"destinationId", folder_id}}.dump());
    ASSERT_EQ(moved.status, 201);
    const std::string new_id = moved.json()["id"];
    EXPECT_NE(new_id, id);
    EXPECT_EQ(moved.json()["parentFolderId"], folder_id);
    EXPECT_EQ(sandbox.graph("GET", "/users/support@sandbox.test/messages/" + encode(id), token).status, 404);
    EXPECT_EQ(sandbox.graph("GET", "/users/support@sandbox.test/messages/" + encode(new_id), token).status, 200);
    // Once the message has moved, the default listing is empty and the message is found under the
    // child folder's path "inbox/Allocated".
    EXPECT_TRUE(sandbox.messages("support@sandbox.test").empty());
    ASSERT_EQ(sandbox.messages("support@sandbox.test", "inbox/Allocated").size(), 1u);
}

TEST(SandboxGraphTest, PatchHonoursIfMatchAndRejectsReadOnlyProperties)
{
    SandboxProcess sandbox;
    const std::string token = sandbox.access_token();
    const Json stored = sandbox.add_message(message("Hello", "2026-12-01T10:00:00Z"));
    const std::string path = "/users/support@sandbox.test/messages/" + encode(stored["id"]);

    // The PATCH changes both properties and changeKey, which makes the etag held in stored stale.
    const auto patched = sandbox.graph("PATCH", path, token, R"({"subject":"[Ana] Hello","isRead":true})");
    ASSERT_EQ(patched.status, 200);
    EXPECT_EQ(patched.json()["subject"], "[Ana] Hello");
    EXPECT_EQ(patched.json()["isRead"], true);
    EXPECT_NE(patched.json()["changeKey"], stored["changeKey"]);

    // request() is used here because the call needs extra headers. It therefore spells out the
    // "/v1.0" prefix and the Bearer header itself. Sending the pre-PATCH etag as If-Match must
    // fail with 412.
    const auto stale = sandbox.request("PATCH", "/v1.0" + path, R"({"subject":"x"})",
                                       {{"Authorization", "Bearer " + token}, {"If-Match", stored["@odata.etag"]}});
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(error_code(stale), "ErrorIrresolvableConflict");
    // Writing the read-only id property is refused with 400. A body sent as text/plain is refused
    // with 415.
    EXPECT_EQ(sandbox.graph("PATCH", path, token, R"({"id":"other"})").status, 400);
    EXPECT_EQ(sandbox.request("PATCH", "/v1.0" + path, R"({"subject":"x"})",
                              {{"Authorization", "Bearer " + token}, {"Content-Type", "text/plain"}})
                  .status,
              415);
}

TEST(SandboxGraphTest, SendMailDeliversToModelledMailboxesAndRecordsOutsideMail)
{
    SandboxProcess sandbox;
    sandbox.add_mailbox(Json{{"address", "ana@sandbox.test"}, {"display_name", "Ana Lima"}});
    const std::string token = sandbox.access_token();
    const Json body = Json::parse(R"({
        "message": {
            "subject": "Order 1042",
            "body": {"contentType": "HTML", "content": "<p>Routed</p>"},
            "toRecipients": [{"emailAddress": {"address": "Ana@sandbox.test"}}],
            "ccRecipients": [{"emailAddress": {"address": "partner@outside.example"}}],
            "replyTo": [{"emailAddress": {"address": "maria@example.com"}}],
            "attachments": [{"@odata.type": "#microsoft.graph.fileAttachment", "name": "a.txt",
                             "contentType": "text/plain", "contentBytes": "aGVsbG8="}]
        },
        "saveToSentItems": true})");
    // After the 202, the modelled recipient holds an unread copy. Its from field is set to the
    // sending mailbox, replyTo is kept, contentType is lowercased and the attachment bytes are
    // unchanged. saveToSentItems adds a sent copy, and the outside cc address is recorded in
    // outbound() instead of being delivered.
    ASSERT_EQ(sandbox.graph("POST", "/users/support@sandbox.test/sendMail", token, body.dump()).status, 202);

    const Json received = sandbox.messages("ana@sandbox.test", "inbox", true);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["from"]["emailAddress"]["address"], "support@sandbox.test");
    EXPECT_EQ(received[0]["replyTo"][0]["emailAddress"]["address"], "maria@example.com");
    EXPECT_EQ(received[0]["body"]["contentType"], "html");
    EXPECT_EQ(received[0]["isRead"], false);
    ASSERT_EQ(received[0]["attachments"].size(), 1u);
    EXPECT_EQ(received[0]["attachments"][0]["contentBytes"], "aGVsbG8=");
    EXPECT_EQ(sandbox.messages("support@sandbox.test", "sentitems").size(), 1u);
    ASSERT_EQ(sandbox.outbound().size(), 1u);
    EXPECT_EQ(sandbox.outbound()[0]["to"], "partner@outside.example");

    // A mailbox sending to itself receives its own message, as the permission check does.
    const Json self = Json::parse(R"({"message": {"subject": "Sorvanta permission check",
        "body": {"contentType": "Text", "content": "x"},
        "toRecipients": [{"emailAddress": {"address": "support@sandbox.test"}}]}, "saveToSentItems": false})");
    // saveToSentItems is false here, so sentitems stays at one while the inbox gains the message.
    ASSERT_EQ(sandbox.graph("POST", "/users/support@sandbox.test/sendMail", token, self.dump()).status, 202);
    EXPECT_EQ(sandbox.messages("support@sandbox.test").size(), 1u);
    EXPECT_EQ(sandbox.messages("support@sandbox.test", "sentitems").size(), 1u);

    // A message with no recipients at all is refused with ErrorInvalidRecipients.
    EXPECT_EQ(error_code(sandbox.graph("POST", "/users/support@sandbox.test/sendMail", token,
                                       R"({"message":{"subject":"nobody"}})")),
              "ErrorInvalidRecipients");
}

TEST(SandboxGraphTest, PersonalMailboxesOfOthersAndSendAsAreChecked)
{
    // The signed-in user is alex. ana is another person's mailbox, so reading it gives 403. locked
    // is shared, so reading it gives 200, but with send_as false, sending from it gives 403
    // ErrorSendAsDenied.
    Json seed = Json::parse(R"({"signed_in_user": "alex@sandbox.test", "mailboxes": [
        {"address": "alex@sandbox.test"}, {"address": "ana@sandbox.test"},
        {"address": "locked@sandbox.test", "shared": true, "send_as": false}]})");
    SandboxProcess sandbox(support::SandboxOptions{false, seed, {}});
    const std::string token = sandbox.access_token();
    EXPECT_EQ(sandbox.graph("GET", "/users/ana@sandbox.test/mailFolders/inbox", token).status, 403);
    EXPECT_EQ(sandbox.graph("GET", "/users/locked@sandbox.test/mailFolders/inbox", token).status, 200);
    const auto denied = sandbox.graph("POST", "/users/locked@sandbox.test/sendMail", token,
                                      R"({"message":{"subject":"x","toRecipients":[{"emailAddress":{"address":"locked@sandbox.test"}}]}})");
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(error_code(denied), "ErrorSendAsDenied");
}

TEST(SandboxGraphTest, RequestsOverFourMegabytesAreRefused)
{
    SandboxProcess sandbox;
    sandbox.add_mailbox(Json{{"address", "ana@sandbox.test"}});
    const std::string token = sandbox.access_token();
    Json body = Json::parse(R"({"message": {"subject": "big",
        "toRecipients": [{"emailAddress": {"address": "ana@sandbox.test"}}],
        "attachments": [{"@odata.type": "#microsoft.graph.fileAttachment", "name": "big.bin"}]}})");
    // Four MiB of attachment text plus the surrounding JSON puts the body just over the 4 MiB
    // limit. The reply is 413 and nothing reaches the recipient.
    body["message"]["attachments"][0]["contentBytes"] = std::string(4 * 1024 * 1024, 'A');
    const auto reply = sandbox.graph("POST", "/users/support@sandbox.test/sendMail", token, body.dump());
    EXPECT_EQ(reply.status, 413);
    EXPECT_TRUE(sandbox.messages("ana@sandbox.test").empty());
}

TEST(SandboxGraphTest, LargeAttachmentGoesThroughAnUploadSessionInChunks)
{
    SandboxProcess sandbox;
    sandbox.add_mailbox(Json{{"address", "ana@sandbox.test"}});
    const std::string token = sandbox.access_token();
    // Posting to the messages collection creates a draft (201, isDraft true) that the upload
    // session attaches to.
    const auto draft = sandbox.graph("POST", "/users/support@sandbox.test/messages", token,
                                     R"({"subject":"Invoice","body":{"contentType":"HTML","content":"<p>pdf</p>"},
                                        "toRecipients":[{"emailAddress":{"address":"ana@sandbox.test"}}]})");
    ASSERT_EQ(draft.status, 201);
    EXPECT_EQ(draft.json()["isDraft"], true);
    const std::string messages = "/users/support@sandbox.test/messages/" + encode(draft.json()["id"]);

    // 10 MiB + 123 is 10,485,883 bytes. That splits into two 4,194,304-byte chunks and a final
    // 2,097,275-byte chunk.
    const std::size_t size = 10 * 1024 * 1024 + 123;
    std::string pdf(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Fills the buffer with a repeating byte pattern so the content is not uniform.
        pdf[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    }
    Json session_request = Json::object();
    session_request["AttachmentItem"] = Json{{"attachmentType", "file"}, {"name", "statement.pdf"}, {"size", size},
                                             {"contentType", "application/pdf"}};
    const auto session = sandbox.graph("POST", messages + "/attachments/createUploadSession", token,
                                       session_request.dump());
    ASSERT_EQ(session.status, 201) << session.body;
    // "0-" reports that no bytes have been received yet.
    EXPECT_EQ(session.json()["nextExpectedRanges"][0], "0-");
    const std::string url = session.json()["uploadUrl"];
    ASSERT_EQ(url.rfind(sandbox.base_url(), 0), 0u);
    // uploadUrl is absolute under base_url(). Only the remaining path is passed to request(),
    // which sends no Authorization header.
    const std::string upload_path = url.substr(sandbox.base_url().size());

    // Content-Range ends at an inclusive last byte. put(0, 4194304) sends "bytes
    // 0-4194303/10485883".
    auto put = [&](std::size_t first, std::size_t length) {
        const std::string range =
            "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" + std::to_string(size);
        return sandbox.request("PUT", upload_path, pdf.substr(first, length),
                               {{"Content-Range", range}, {"Content-Type", "application/octet-stream"}});
    };
    const std::size_t chunk = 4 * 1024 * 1024;
    EXPECT_EQ(put(0, chunk + 1).status, 413);  // over 4 MB in one request
    EXPECT_EQ(put(chunk, 1000).status, 416);   // not where the upload stands
    // Both rejected PUTs leave the upload at offset 0, so the first real chunk must start there.
    // Afterwards the next expected range is reported as "4194304".
    const auto first = put(0, chunk);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.json()["nextExpectedRanges"][0], std::to_string(chunk));
    ASSERT_EQ(put(chunk, chunk).status, 200);
    // The final chunk completes the upload. The reply is 201 with a Location header instead of
    // 200.
    const auto last = put(2 * chunk, size - 2 * chunk);
    ASSERT_EQ(last.status, 201);
    EXPECT_FALSE(last.header("Location").empty());

    // Sending the draft removes it from drafts, files a copy in sentitems, and delivers the
    // attachment with its full byte size.
    ASSERT_EQ(sandbox.graph("POST", messages + "/send", token, "").status, 202);
    const Json received = sandbox.messages("ana@sandbox.test", "inbox", true);
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0]["attachments"].size(), 1u);
    EXPECT_EQ(received[0]["attachments"][0]["size"], size);
    EXPECT_EQ(received[0]["attachments"][0]["name"], "statement.pdf");
    EXPECT_TRUE(sandbox.messages("support@sandbox.test", "drafts").empty());
    EXPECT_EQ(sandbox.messages("support@sandbox.test", "sentitems").size(), 1u);
}

TEST(SandboxGraphTest, AttachmentListingsArePagedAndKeepEveryKind)
{
    SandboxProcess sandbox;
    const std::string token = sandbox.access_token();
    Json m = message("Files", "2026-12-01T10:00:00Z");
    m["attachments"] = Json::array();
    // The attachments are 11 plain file entries plus one item attachment and one reference
    // attachment, 13 in all.
    for (int i = 0; i < 11; ++i) {
        m["attachments"].push_back(Json{{"name", "f" + std::to_string(i) + ".txt"}, {"content", "x"}});
    }
    m["attachments"].push_back(Json{{"@odata.type", "#microsoft.graph.itemAttachment"}, {"name", "mail.eml"}});
    m["attachments"].push_back(Json{{"@odata.type", "#microsoft.graph.referenceAttachment"}, {"name", "doc"}});
    const std::string id = sandbox.add_message(m)["id"];

    const auto first = sandbox.graph("GET", "/users/support@sandbox.test/messages/" + encode(id) + "/attachments", token);
    ASSERT_EQ(first.status, 200);
    // The listing pages at 10. The second page holds f10 followed by the two non-file attachments,
    // in the order they were seeded.
    EXPECT_EQ(first.json()["value"].size(), 10u);
    const std::string next = first.json().value("@odata.nextLink", std::string());
    ASSERT_FALSE(next.empty());
    // nextLink is turned back into a path by stripping base_url(), as in pages().
    const auto second = sandbox.graph("GET", next.substr(sandbox.base_url().size()), token);
    ASSERT_EQ(second.json()["value"].size(), 3u);
    EXPECT_EQ(second.json()["value"][1]["@odata.type"], "#microsoft.graph.itemAttachment");
    EXPECT_EQ(second.json()["value"][2]["@odata.type"], "#microsoft.graph.referenceAttachment");
}

TEST(SandboxGraphTest, MemberForwardKeepsTheHiddenMarkerOfTheRoutedEmail)
{
    SandboxProcess sandbox;
    sandbox.add_mailbox(Json{{"address", "ana@sandbox.test"}});
    const std::string token = sandbox.access_token();
    // The marker sits in a 1px-high div inside the HTML body. The test checks that it survives the
    // forward.
    const std::string marker = "SV-ROTATE:" + std::string(40, 'a');
    Json routed = Json::object();
    routed["message"] = Json{{"subject", "Order 1042"},
                             {"body", Json{{"contentType", "HTML"},
                                           {"content", "<div>Hi</div><div style=\"font-size:1px\">" + marker + "</div>"}}},
                             {"toRecipients", Json::array({Json{{"emailAddress", Json{{"address", "ana@sandbox.test"}}}}})}};
    ASSERT_EQ(sandbox.graph("POST", "/users/support@sandbox.test/sendMail", token, routed.dump()).status, 202);

    // forward_back has ana's mailbox forward the delivered message back. The reply carries the
    // "FW: " subject, and the support inbox then holds a message from ana whose body still
    // contains the marker.
    const Json result = sandbox.forward_back("ana@sandbox.test");
    EXPECT_EQ(result["subject"], "FW: Order 1042");
    const Json inbox = sandbox.messages("support@sandbox.test");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0]["from"]["emailAddress"]["address"], "ana@sandbox.test");
    EXPECT_NE(inbox[0]["body"]["content"].get<std::string>().find(marker), std::string::npos);
}

} // namespace
