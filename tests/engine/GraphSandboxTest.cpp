// The real client (libcurl) against the mailbox sandbox over loopback.
#include "core/Config.h"
#include "core/DataDir.h"
#include "core/RuntimeStatus.h"
#include "engine/graph/CurlTransport.h"
#include "engine/graph/GraphClient.h"
#include "engine/graph/MessageIntake.h"
#include "engine/graph/SignIn.h"
#include "support/SandboxProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

// Shared mailbox address used by every GraphSandboxTest call. The SetupOperations test shows the
// sandbox already hosts it, because its inbox receives the permission check.
constexpr const char* SHARED = "support@sandbox.test";

// Elapsed time in fractional seconds on the steady clock. Retry and throttling tests use it to
// prove the client really waited, and a steady clock is not moved by changes to the system time.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts a fresh sandbox process for each test, because gtest builds a new fixture per test.
// Failures, logs and messages therefore never carry over between cases. A real curl transport is
// aimed at the sandbox's Graph URL, and every line the client prints is captured into lines.
class GraphSandboxTest : public ::testing::Test
{
protected:
    // options() runs inside the initializer list before the body. This works only because sandbox,
    // transport and lines are declared above client, so they already exist when client is built.
    GraphSandboxTest()
        : client(transport, options())
    {
        token = sandbox.access_token();
    }

    // The out callback appends each printed line to lines. This lets the retry test compare the
    // client's messages word for word.
    graph::GraphClientOptions options()
    {
        graph::GraphClientOptions o;
        o.base_url = sandbox.graph_url();
        o.out = [this](const std::string& line) { lines.push_back(line); };
        return o;
    }

    // The seeded body is "Hello " followed by the subject. The returned JSON carries the id the
    // sandbox assigned, which the action tests need.
    Json add_message(const std::string& subject, const std::string& received, bool read = false)
    {
        return sandbox.add_message(
            {{"subject", subject}, {"receivedDateTime", received}, {"isRead", read}, {"body", "Hello " + subject}});
    }

    // Requests of the log whose decoded path contains `part`.
    std::vector<Json> logged(const std::string& part)
    {
        // The match is a plain substring match, so a part such as "/messages/" matches every path
        // beneath a message. Entries keep the order of the sandbox log.
        std::vector<Json> out;
        for (const auto& entry : sandbox.requests()) {
            if (core::read_text(entry, "path").find(part) != std::string::npos) {
                out.push_back(entry);
            }
        }
        return out;
    }

    support::SandboxProcess sandbox;
    graph::CurlTransport transport;
    std::vector<std::string> lines;
    graph::GraphClient client;
    std::string token;
};

// Five messages are seeded out of time order, and one of them is already read. The listing must
// drop the read one, order the rest by receivedDateTime and gather every page.
TEST_F(GraphSandboxTest, ListingGivesUnreadMessagesOldestFirstAcrossPages)
{
    add_message("third", "2026-12-16T08:03:00Z");
    add_message("first", "2026-12-16T08:01:00Z");
    add_message("read", "2026-12-16T08:00:00Z", true);
    add_message("second", "2026-12-16T08:02:00Z");
    add_message("fourth", "2026-12-16T08:04:00Z");

    // With 2 as the third argument, the four unread messages arrive across exactly two logged
    // listing requests, as the last assertion counts.
    auto listing = client.get_inbox_messages(token, SHARED, 2);

    ASSERT_TRUE(listing) << listing.error().message;
    std::vector<std::string> subjects;
    for (const auto& msg : *listing) {
        // Each raw Graph message is mapped to the engine's field names. The sender address comes
        // from the sandbox, since add_message never sets one.
        const Json routed = graph::graph_to_sorvanta(msg, SHARED);
        subjects.push_back(routed["subject"]);
        EXPECT_EQ(routed["is_read"], false);
        EXPECT_EQ(routed["from_email"], "customer@example.com");
    }
    EXPECT_EQ(subjects, (std::vector<std::string>{"first", "second", "third", "fourth"}));
    EXPECT_EQ(logged("/mailFolders/inbox/messages").size(), 2u);
}

// The sandbox's ids contain '/', '+' or '='. Every call that puts the id into a URL path must
// therefore encode it, and the first assertion fails loudly if the ids stop carrying such
// characters.
TEST_F(GraphSandboxTest, MessageActionsOnIdsThatNeedEncoding)
{
    const Json msg = add_message("Order 12", "2026-12-16T08:00:00Z");
    const std::string id = msg["id"];
    ASSERT_NE(id.find_first_of("/+="), std::string::npos) << "the sandbox's ids carry reserved characters";

    ASSERT_TRUE(client.patch_subject(token, SHARED, id, "[Ana] Order 12"));
    ASSERT_TRUE(client.mark_as_read(token, SHARED, id));
    ASSERT_TRUE(client.ensure_allocated_folder(token, SHARED));
    ASSERT_TRUE(client.ensure_allocated_folder(token, SHARED)); // second call creates nothing
    auto folder = client.get_allocated_folder_id(token, SHARED);
    ASSERT_TRUE(folder) << folder.error().message;
    // After the move, the message lives only under inbox/Allocated with the patched subject and
    // the read flag set, while the inbox is empty.
    ASSERT_TRUE(client.move_to_folder_by_id(token, SHARED, id, *folder));

    const Json allocated = sandbox.messages(SHARED, "inbox/Allocated");
    ASSERT_EQ(allocated.size(), 1u);
    EXPECT_EQ(allocated[0]["subject"], "[Ana] Order 12");
    EXPECT_EQ(allocated[0]["isRead"], true);
    EXPECT_TRUE(sandbox.messages(SHARED, "inbox").empty());
    EXPECT_EQ(logged("/childFolders").size(), 4u); // three listings and one creation

    auto gone = client.mark_as_read(token, SHARED, id); // a moved message has a new id
    ASSERT_FALSE(gone);
    // rfind(prefix, 0) == 0 is a starts-with test. The message opens with the operation label and
    // the status, then includes the raw JSON error body, which must name the Graph error code.
    EXPECT_EQ(gone.error().message.rfind("Graph mark-as-read error: 404 {", 0), 0u) << gone.error().message;
    EXPECT_NE(gone.error().message.find("ErrorItemNotFound"), std::string::npos);
}

TEST_F(GraphSandboxTest, ForwardAndRoutedSendArrive)
{
    // One file attachment and one item attachment are seeded. Only the file attachment comes back
    // from get_message_attachments, and its content is returned base64-encoded: "abc" becomes
    // "YWJj".
    const Json msg = sandbox.add_message(
        {{"subject", "Invoice"},
         {"body", "Please see"},
         {"attachments", Json::array({{{"name", "a.txt"}, {"contentType", "text/plain"}, {"content", "abc"}},
                                      {{"@odata.type", "#microsoft.graph.itemAttachment"}, {"name", "mail"}}})}});
    const std::string id = msg["id"];

    // The target address is outside the sandbox's hosted mailboxes. The sandbox therefore records
    // the forward as outbound mail rather than delivering it.
    ASSERT_TRUE(client.forward_message(token, SHARED, id, "outside@example.org", "Sorvanta | Filtered · X"));
    const Json outbound = sandbox.outbound();
    ASSERT_EQ(outbound.size(), 1u);
    EXPECT_NE(outbound.dump().find("outside@example.org"), std::string::npos);

    auto attachments = client.get_message_attachments(token, SHARED, id);
    ASSERT_TRUE(attachments) << attachments.error().message;
    ASSERT_EQ(attachments->size(), 1u);
    EXPECT_EQ((*attachments)[0]["name"], "a.txt");
    EXPECT_EQ((*attachments)[0]["contentBytes"], "YWJj");

    graph::RoutedMail mail;
    mail.to_email = "alex@sandbox.test";
    mail.subject = "Invoice";
    mail.body_content = "<p>Routed</p>";
    // The two reply-to addresses differ only in letter case, and the delivered copy carries just
    // one of them.
    mail.reply_to = Json::array({"customer@example.com", "CUSTOMER@example.com"});
    mail.attachments = *attachments;
    ASSERT_TRUE(client.send_routed_message(token, SHARED, mail));

    const Json inbox = sandbox.messages("alex@sandbox.test", "inbox");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0]["subject"], "Invoice");
    EXPECT_EQ(inbox[0]["replyTo"].size(), 1u);
    EXPECT_EQ(inbox[0]["attachments"].size(), 1u);
    EXPECT_EQ(sandbox.messages(SHARED, "sentitems").size(), 2u); // the forward and the routed e-mail

    // The forward does not go through /sendMail, so only the routed message matches. The request
    // body shows it was saved to sent items, sent as HTML, and had no ccRecipients key because the
    // mail sets no CC.
    const auto sends = logged("/sendMail");
    ASSERT_EQ(sends.size(), 1u) << Json(sends).dump();
    const Json body = sends[0]["body"];
    EXPECT_EQ(body["saveToSentItems"], true);
    EXPECT_EQ(body["message"]["body"]["contentType"], "HTML");
    EXPECT_FALSE(body["message"].contains("ccRecipients"));
}

TEST_F(GraphSandboxTest, TenMegabyteAttachmentGoesThroughAnUploadSession)
{
    // The seeded attachment is exactly 10 MiB (10 * 1024 * 1024 = 10485760 bytes). It is declared
    // by size alone, with no content.
    const Json msg = sandbox.add_message(
        {{"subject", "Scan"},
         {"attachments",
          Json::array({{{"name", "scan.pdf"}, {"contentType", "application/pdf"}, {"size", 10 * 1024 * 1024}}})}});
    auto attachments = client.get_message_attachments(token, SHARED, msg["id"]);
    ASSERT_TRUE(attachments) << attachments.error().message;

    graph::RoutedMail mail;
    mail.to_email = "alex@sandbox.test";
    mail.subject = "Scan";
    mail.body_content = "<p>Routed</p>";
    mail.attachments = *attachments;
    auto sent = client.send_routed_message(token, SHARED, mail);
    ASSERT_TRUE(sent) << sent.error().message;

    const Json inbox = sandbox.messages("alex@sandbox.test", "inbox");
    ASSERT_EQ(inbox.size(), 1u);
    ASSERT_EQ(inbox[0]["attachments"].size(), 1u);
    EXPECT_EQ(inbox[0]["attachments"][0]["size"], 10 * 1024 * 1024);
    EXPECT_EQ(inbox[0]["attachments"][0]["name"], "scan.pdf");
    EXPECT_EQ(sandbox.messages(SHARED, "sentitems").size(), 1u);
    // The upload path must leave no draft behind, and it must put exactly one copy into sent
    // items.
    EXPECT_TRUE(sandbox.messages(SHARED, "drafts").empty());
    // No logged request body exceeds 4 MiB (4194304 bytes), and none was refused with 413. The 10
    // MiB file must therefore have been uploaded in pieces, and at least one createUploadSession
    // call shows the session route was taken.
    for (const auto& entry : sandbox.requests()) {
        EXPECT_LE(entry["body_bytes"].get<long long>(), 4 * 1024 * 1024) << entry["path"];
        EXPECT_NE(entry["status"], 413);
    }
    EXPECT_GE(logged("/attachments/createUploadSession").size(), 1u);
}

TEST_F(GraphSandboxTest, SubjectConflictRetriesWithWaits)
{
    const std::string id = add_message("Order", "2026-12-16T08:00:00Z")["id"];
    // Matches any PATCH on a message path and answers it with 412 and the change-key conflict
    // code. The client treats this code as retryable.
    const Json conflict = {{"method", "PATCH"},
                           {"path_contains", "/messages/"},
                           {"status", 412},
                           {"code", "ErrorIrresolvableConflict"},
                           {"message", "The send or update operation could not be performed because the change key "
                                       "passed in the request does not match the current change key for the item."}};

    Json rule = conflict;
    // With count 2, the first two PATCH attempts fail and the third succeeds. The printed waits of
    // 0.6 s and 1.2 s add up to 1.8 s, the lower bound checked on elapsed time.
    rule["count"] = 2;
    sandbox.inject_failure(rule);
    const auto start = Clock::now();
    ASSERT_TRUE(client.patch_subject(token, SHARED, id, "[Ben] Order"));
    EXPECT_GE(seconds_since(start), 1.8);
    EXPECT_EQ(lines, (std::vector<std::string>{"SUBJECT PATCH CONFLICT → retrying in 0.6s (attempt 2/3)",
                                               "SUBJECT PATCH CONFLICT → retrying in 1.2s (attempt 3/3)"}));

    // With count 3, all three attempts fail, so the client gives up and reports the 412.
    rule["count"] = 3;
    sandbox.inject_failure(rule);
    auto failed = client.patch_subject(token, SHARED, id, "[Ben] Order");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.rfind("Graph patch subject error: 412 ", 0), 0u);

    // Clearing both lists removes what is left of the earlier rule and the earlier log entries, so
    // the single-request count below is exact.
    sandbox.clear_failures();
    sandbox.clear_requests();
    rule = conflict;
    // Same status but a different error code: the client does not retry, and exactly one PATCH is
    // logged.
    rule["code"] = "ErrorInvalidRequest";
    rule["message"] = "Something else";
    sandbox.inject_failure(rule);
    auto at_once = client.patch_subject(token, SHARED, id, "[Ben] Order");
    ASSERT_FALSE(at_once);
    EXPECT_EQ(logged("/messages/").size(), 1u);
}

TEST_F(GraphSandboxTest, ThrottledRequestWaitsForRetryAfter)
{
    add_message("one", "2026-12-16T08:00:00Z");
    // The listing is refused once with 429 and Retry-After of 1. The client waits at least that
    // second and repeats the request, which gives two logged listings.
    sandbox.inject_failure({{"path_contains", "/mailFolders/inbox/messages"}, {"status", 429}, {"retry_after", "1"}});

    const auto start = Clock::now();
    auto listing = client.get_inbox_messages(token, SHARED, 100);

    ASSERT_TRUE(listing) << listing.error().message;
    EXPECT_EQ(listing->size(), 1u);
    EXPECT_GE(seconds_since(start), 1.0);
    EXPECT_EQ(logged("/mailFolders/inbox/messages").size(), 2u);
}

TEST_F(GraphSandboxTest, SetupOperations)
{
    // The signed-in user's mailbox is the only one returned. An invalid token yields an empty
    // array rather than an error.
    const Json mailboxes = client.get_mailboxes(token);
    ASSERT_EQ(mailboxes.size(), 1u);
    EXPECT_EQ(mailboxes[0]["email"], "alex@sandbox.test");
    EXPECT_EQ(client.get_mailboxes("not-a-token"), Json::array());

    // The check sends a test message from the shared mailbox to itself. It arrives unread in that
    // inbox, and nothing is left in sent items.
    ASSERT_TRUE(client.validate_send_permission(token, SHARED));
    const Json inbox = sandbox.messages(SHARED, "inbox");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0]["subject"], "Sorvanta permission check");
    EXPECT_EQ(inbox[0]["isRead"], false);
    EXPECT_TRUE(sandbox.messages(SHARED, "sentitems").empty());

    // A shared mailbox without send-as rights makes the check fail. The message starts by saying
    // the mailbox can be read, then explains that sending is refused.
    sandbox.add_mailbox({{"address", "locked@sandbox.test"}, {"shared", true}, {"send_as", false}});
    auto denied = client.validate_send_permission(token, "locked@sandbox.test");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message.rfind("Sorvanta can read locked@sandbox.test, but Microsoft", 0), 0u);
}

TEST(GraphSandboxTlsTest, CertificateIsCheckedAgainstTheExtraBundle)
{
    support::SandboxOptions sandbox_options;
    sandbox_options.tls = true;
    support::SandboxProcess sandbox(sandbox_options);
    const std::string token = sandbox.access_token();
    graph::CurlTransport transport;
    graph::GraphClientOptions options;
    options.base_url = sandbox.graph_url();
    graph::GraphClient client(transport, options);
    {
        // With the bundle variable empty, the sandbox's certificate is rejected before any HTTP
        // exchange. The error therefore has status 0 and mentions the certificate.
        support::ScopedEnv no_bundle("SORVANTA_CA_BUNDLE", "");
        auto refused = client.get_signed_in_address(token);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, 0);
        EXPECT_NE(refused.error().message.find("certificate"), std::string::npos) << refused.error().message;
    }
    {
        // Pointing SORVANTA_CA_BUNDLE at the sandbox's certificate file makes the same client
        // object accept the connection.
        support::ScopedEnv bundle("SORVANTA_CA_BUNDLE", sandbox.cert_path());
        auto accepted = client.get_signed_in_address(token);
        ASSERT_TRUE(accepted) << accepted.error().message;
        EXPECT_EQ(*accepted, "alex@sandbox.test");
    }
    // Plain http is refused for anything but a loopback host.
    EXPECT_FALSE(graph::is_allowed_url("http://graph.example.com/v1.0"));
    // A bracketed IPv6 loopback host is accepted over plain http, and https is accepted for any
    // host.
    EXPECT_TRUE(graph::is_allowed_url("http://[::1]:8080/v1.0"));
    EXPECT_TRUE(graph::is_allowed_url("https://graph.microsoft.com/v1.0"));
}

// Members are built in declaration order: the sandbox and temporary directory come first, so the
// ScopedEnv initializers can read their path and login URL. The constructor body then writes a
// config with client and tenant ids, and sets the sandbox's device_code_interval to 1.
class AuthSandboxTest : public ::testing::Test
{
protected:
    AuthSandboxTest()
        : data("SORVANTA_DATA_DIR", dir.path().string())
        , login("SORVANTA_LOGIN_URL", sandbox.login_url())
    {
        // This runs after SORVANTA_DATA_DIR has been set by the initializer list.
        support::write_text(core::config_path(),
                            Json({{"azure", {{"client_id", "11111111-2222-3333-4444-555555555555"},
                                             {"tenant_id", "66666666-7777-8888-9999-000000000000"}}}})
                                .dump());
        sandbox.settings({{"device_code_interval", 1}});
    }

    // Runs get_access_token on another thread and returns its future.
    std::future<graph::Expected<std::string>> start_sign_in()
    {
        // get_access_token does not return until the device code is approved or declined. It must
        // therefore run on its own thread while the test thread acts on the sandbox, and
        // launch::async forces a real thread rather than deferred execution.
        return std::async(std::launch::async, [this] {
            graph::AccessTokenOptions o;
            o.out = [this](const std::string& line) {
                // The callback runs on the sign-in thread, so the mutex guards lines against the
                // test thread reading it.
                std::lock_guard<std::mutex> lock(mutex);
                lines.push_back(line);
            };
            return graph::get_access_token(o);
        });
    }

    // Waits until the sandbox has a pending device code; returns it.
    std::string pending_code()
    {
        // Polls every 50 ms for up to 20 s. On timeout it returns an empty string, which callers
        // assert against.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            for (const auto& code : sandbox.device_codes()) {
                if (code["state"] == "pending") {
                    return code["user_code"];
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

    // Runs a whole device flow: start, wait for the code, approve it, then collect the token. On
    // failure it records a non-fatal expectation and returns an empty string.
    std::string signed_in_token()
    {
        auto future = start_sign_in();
        const std::string code = pending_code();
        EXPECT_FALSE(code.empty());
        sandbox.approve_device_code(code);
        auto token = future.get();
        EXPECT_TRUE(token) << token.error().message;
        return token ? *token : std::string();
    }

    // Counts the logged requests whose kind is "identity", which the refresh step expects to be
    // exactly one.
    std::size_t identity_requests()
    {
        std::size_t n = 0;
        for (const auto& entry : sandbox.requests()) {
            n += entry["kind"] == "identity" ? 1 : 0;
        }
        return n;
    }

    support::SandboxProcess sandbox;
    support::TempDir dir;
    support::ScopedEnv data;
    support::ScopedEnv login;
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(AuthSandboxTest, DeviceFlowThenCachedThenRefreshed)
{
    auto future = start_sign_in();
    const std::string code = pending_code();
    ASSERT_FALSE(code.empty());
    // While the sign-in waits, the runtime status shows that sign-in is required, along with the
    // user code and the device-login URL.
    const Json waiting = core::load_runtime_status();
    EXPECT_EQ(waiting["auth_required"], true);
    EXPECT_EQ(waiting["auth_code"], code);
    EXPECT_EQ(waiting["engine_state"], "auth_required");
    EXPECT_EQ(waiting["auth_url"], sandbox.base_url() + "/devicelogin");
    sandbox.approve_device_code(code);
    auto token = future.get();
    ASSERT_TRUE(token) << token.error().message;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The blank strings are separator lines printed around the login prompt and the success
        // message.
        EXPECT_EQ(lines, (std::vector<std::string>{"", "LOGIN REQUIRED", "Go to: " + sandbox.base_url() + "/devicelogin",
                                                   "Enter code: " + code, "", "Auth success", ""}));
    }
    const Json done = core::load_runtime_status();
    EXPECT_EQ(done["auth_required"], false);
    EXPECT_EQ(done["auth_code"], "");
    EXPECT_EQ(done["auth_url"], "");
    EXPECT_EQ(done["engine_note"], "Authenticated");
    const std::string status_text = support::read_text(core::runtime_status_path());
    // The status file must never contain the access token itself.
    EXPECT_EQ(status_text.find(*token), std::string::npos);

    struct stat info{};
    // The token cache must be readable and writable by its owner only (mode 0600).
    ASSERT_EQ(::stat(core::token_cache_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    graph::CurlTransport transport;
    graph::GraphClientOptions options;
    options.base_url = sandbox.graph_url();
    graph::GraphClient client(transport, options);
    auto me = client.get_signed_in_address(*token);
    ASSERT_TRUE(me) << me.error().message;
    EXPECT_EQ(*me, "alex@sandbox.test");

    // A valid cached token: no request at all.
    sandbox.clear_requests();
    // Called with default options: a valid cached token is returned without any request to the
    // sandbox.
    auto cached = graph::get_access_token();
    ASSERT_TRUE(cached) << cached.error().message;
    EXPECT_EQ(*cached, *token);
    EXPECT_TRUE(sandbox.requests().empty());

    // An access token about to expire: the refresh token is redeemed.
    Json cache = Json::parse(support::read_text(core::token_cache_path()));
    // Every cached access token is set to expire 60 s from now. The client treats this as about to
    // expire and redeems the refresh token, which yields a new token with exactly one identity
    // request.
    for (auto& [key, entry] : cache["AccessToken"].items()) {
        entry["expires_on"] = std::to_string(core::unix_now() + 60);
    }
    support::write_text(core::token_cache_path(), cache.dump());
    auto refreshed = graph::get_access_token();
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    EXPECT_NE(*refreshed, *token);
    EXPECT_EQ(identity_requests(), 1u);
    ASSERT_TRUE(client.get_signed_in_address(*refreshed));
}

TEST_F(AuthSandboxTest, RevokedRefreshTokenLeadsToANewDeviceFlow)
{
    const std::string first = signed_in_token();
    ASSERT_FALSE(first.empty());
    // With refresh tokens revoked and every cached expires_on set to "0", the next call cannot
    // refresh. It must run a fresh device flow, which signed_in_token completes.
    sandbox.revoke_refresh_tokens("", true);
    Json cache = Json::parse(support::read_text(core::token_cache_path()));
    for (auto& [key, entry] : cache["AccessToken"].items()) {
        entry["expires_on"] = "0";
    }
    support::write_text(core::token_cache_path(), cache.dump());

    const std::string second = signed_in_token();
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
}

TEST_F(AuthSandboxTest, DeclinedSignInFailsAndKeepsTheCodeShown)
{
    auto future = start_sign_in();
    const std::string code = pending_code();
    ASSERT_FALSE(code.empty());
    // A declined code makes the sign-in fail with the server's error JSON. The runtime status
    // still shows sign-in as required, with the same code.
    sandbox.decline_device_code(code);
    auto token = future.get();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message.rfind("Auth failed: {\"error\":\"authorization_declined\"", 0), 0u)
        << token.error().message;
    const Json status = core::load_runtime_status();
    EXPECT_EQ(status["auth_required"], true);
    EXPECT_EQ(status["auth_code"], code);
}

} // namespace
