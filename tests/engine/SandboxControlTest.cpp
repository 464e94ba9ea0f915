/*
 * Drives the mailbox sandbox as a child process through SandboxProcess. Graph-style requests go to
 * it with a token it issued. Its control interface plants failure rules, switches seeded random
 * failures on and off, and returns stored messages and the request log. The tests check several
 * things: planned rules hit only matching requests and then run out; random failures repeat for a
 * repeated seed; dropped, delayed and lost answers behave as described; and the log keeps request
 * bodies but no token values. They also cover TLS with a generated certificate, shutdown and demo
 * mode. Every test starts its own sandbox, so nothing carries over between tests.
 */
#include "support/SandboxProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace {

using core::Json;
using support::SandboxProcess;

// The shared inbox's message listing; the log records such paths with a /v1.0 prefix, as the log
// test shows.
const std::string LISTING = "/users/support@sandbox.test/mailFolders/inbox/messages";

TEST(SandboxControlTest, InjectedFailuresHitTheNextMatchingRequestsOnly)
{
    SandboxProcess sandbox;
    const std::string token = sandbox.access_token();
    // A count of 2 limits the throttling rule to two matches. The PATCH rule has no count and
    // fires once, as the second PATCH below shows.
    sandbox.inject_failure(Json{{"path_contains", "/mailFolders/inbox/messages"}, {"status", 429}, {"retry_after", "2"},
                                {"count", 2}});
    sandbox.inject_failure(Json{{"method", "PATCH"}, {"status", 412}});

    // /me matches neither rule and uses none of them up.
    EXPECT_EQ(sandbox.graph("GET", "/me", token).status, 200); // does not match
    for (int i = 0; i < 2; ++i) {
        const auto throttled = sandbox.graph("GET", LISTING, token);
        EXPECT_EQ(throttled.status, 429);
        EXPECT_EQ(throttled.header("Retry-After"), "2");
        // The throttle answer carries Retry-After and a Graph-style error code.
        EXPECT_EQ(throttled.json()["error"]["code"], "ApplicationThrottled");
    }
    // The count is spent, so the third listing passes.
    EXPECT_EQ(sandbox.graph("GET", LISTING, token).status, 200);

    const std::string id = sandbox.add_message(Json{{"subject", "x"}})["id"];
    std::string path = "/users/support@sandbox.test/messages/";
    // Ids are opaque and may contain '/', '+' and '=', which are percent-encoded before they go
    // into the path.
    for (const char c : id) {
        path += c == '/' ? "%2F" : (c == '+' ? "%2B" : (c == '=' ? "%3D" : std::string(1, c)));
    }
    const auto conflict = sandbox.graph("PATCH", path, token, R"({"subject":"y"})");
    EXPECT_EQ(conflict.status, 412);
    EXPECT_NE(conflict.body.find("ErrorIrresolvableConflict"), std::string::npos);
    EXPECT_EQ(sandbox.messages("support@sandbox.test")[0]["subject"], "x"); // refused before it was applied
    EXPECT_EQ(sandbox.graph("PATCH", path, token, R"({"subject":"y"})").status, 200);
    // Both rules are used up, so the list of planned failures is empty.
    EXPECT_TRUE(sandbox.control("GET", "failures").empty());
}

// Random failures: the given share of Graph requests fails in one of the chosen kinds, drawn
// from a seeded generator (the same seed, the same draws); planned rules and the control
// interface are untouched; DELETE stops them.
TEST(SandboxControlTest, ChaosFailsAShareOfGraphRequests)
{
    SandboxProcess sandbox;
    const std::string token = sandbox.access_token();
    // Posting chaos again with the same seed restarts both the draws and the counters. That is why
    // the report below counts 40 requests although 80 were made.
    const auto draws = [&](std::uint64_t seed) {
        sandbox.control("POST", "chaos", Json{{"rate", 0.5}, {"seed", seed}, {"kinds", Json::array({"503", "429"})}});
        std::vector<int> statuses;
        for (int i = 0; i < 40; ++i) {
            statuses.push_back(sandbox.graph("GET", "/me", token).status);
        }
        return statuses;
    };
    const auto first = draws(7);
    EXPECT_EQ(draws(7), first);
    const auto failed = std::count_if(first.begin(), first.end(), [](int s) { return s != 200; });
    // Half of 40 would be 20; the wide bounds leave room for chance.
    EXPECT_GT(failed, 5);
    EXPECT_LT(failed, 35);
    for (const int status : first) {
        // Only a success or one of the two chosen kinds can appear.
        EXPECT_TRUE(status == 200 || status == 503 || status == 429) << status;
    }
    const Json report = sandbox.control("GET", "chaos");
    EXPECT_EQ(report["requests"], 40);
    // The per-kind failure counts, with a missing kind read as 0, add up to the failures of the
    // last run.
    EXPECT_EQ(report["failed"].value("503", 0) + report["failed"].value("429", 0), failed);
    // The control calls just made are not in the log; its newest entry is still the last Graph
    // request.
    EXPECT_EQ(sandbox.requests().back()["kind"], "graph");

    sandbox.inject_failure(Json{{"path_contains", "/me"}, {"status", 404}});
    EXPECT_EQ(sandbox.graph("GET", "/me", token).status, 404) << "a planned rule comes first";
    // DELETE ends random failures, so every following request succeeds.
    sandbox.control("DELETE", "chaos");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(sandbox.graph("GET", "/me", token).status, 200);
    }
    // A rate above 1 and an unlisted kind are refused, and control reports a refusal as
    // runtime_error.
    EXPECT_THROW(sandbox.control("POST", "chaos", Json{{"rate", 2}}), std::runtime_error);
    EXPECT_THROW(sandbox.control("POST", "chaos", Json{{"rate", 0.1}, {"kinds", Json::array({"418"})}}),
                 std::runtime_error);
}

TEST(SandboxControlTest, DropDelayAndLostAnswer)
{
    SandboxProcess sandbox;
    sandbox.add_mailbox(Json{{"address", "ana@sandbox.test"}});
    const std::string token = sandbox.access_token();

    sandbox.inject_failure(Json{{"path_contains", "/me"}, {"drop", true}});
    // A dropped answer has no HTTP status, shown as 0, and the rule fires only once.
    EXPECT_EQ(sandbox.graph("GET", "/me", token).status, 0);
    EXPECT_EQ(sandbox.graph("GET", "/me", token).status, 200);

    sandbox.inject_failure(Json{{"path_contains", "/me"}, {"delay_ms", 300}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sandbox.graph("GET", "/me", token).status, 200);
    // The delayed answer takes at least the 300 ms asked for.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    // The send happens, but its answer is lost: the client sees a failure although the mail went out.
    sandbox.inject_failure(Json{{"path_contains", "/sendMail"}, {"drop", true}, {"after", true}});
    // The client sees status 0, yet the check below finds the mail delivered.
    const std::string send = R"({"message":{"subject":"once","toRecipients":[{"emailAddress":{"address":"ana@sandbox.test"}}]}})";
    EXPECT_EQ(sandbox.graph("POST", "/users/support@sandbox.test/sendMail", token, send).status, 0);
    EXPECT_EQ(sandbox.messages("ana@sandbox.test").size(), 1u);

    const Json log = sandbox.requests();
    // The log holds the three /me requests and the send; issuing the token and adding the mailbox
    // are not in it.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["status"], 0);
    EXPECT_EQ(log[0]["dropped"], true);
    // applied_status keeps what the sandbox actually did, 202, although the client got no answer.
    EXPECT_EQ(log.back()["applied_status"], 202);
}

TEST(SandboxControlTest, RequestLogRecordsBodiesButNeverSecrets)
{
    SandboxProcess sandbox;
    // Both tokens, so the refresh token can be redeemed below.
    const Json tokens = sandbox.token();
    const std::string access = tokens["access_token"];
    const std::string refresh = tokens["refresh_token"];
    sandbox.graph("GET", "/users/support@sandbox.test/mailFolders/inbox/childFolders?$top=5", access);
    sandbox.graph("POST", "/users/support@sandbox.test/mailFolders/inbox/childFolders", access,
                  R"({"displayName":"Allocated"})");
    // A refresh-token redemption at the identity endpoint, form-encoded.
    sandbox.request("POST", "/organizations/oauth2/v2.0/token",
                    "grant_type=refresh_token&client_id=00000000-0000-0000-0000-000000000000&refresh_token=" + refresh,
                    {{"Content-Type", "application/x-www-form-urlencoded"}});

    const Json log = sandbox.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["method"], "GET");
    // The logged path includes the version prefix, and the query string is split off into its own
    // fields.
    EXPECT_EQ(log[0]["path"], "/v1.0/users/support@sandbox.test/mailFolders/inbox/childFolders");
    EXPECT_EQ(log[0]["query"]["$top"], "5");
    // Only whether an Authorization header was present is logged.
    EXPECT_EQ(log[0]["authorization"], true);
    EXPECT_EQ(log[1]["body"]["displayName"], "Allocated");
    EXPECT_EQ(log[1]["status"], 201);
    EXPECT_EQ(log[2]["kind"], "identity");
    // A form field carrying a secret is replaced by a placeholder.
    EXPECT_EQ(log[2]["body"]["refresh_token"], "<redacted>");
    const std::string text = log.dump();
    // Neither token value appears anywhere in the log.
    EXPECT_EQ(text.find(access), std::string::npos);
    EXPECT_EQ(text.find(refresh), std::string::npos);

    // requests(seq) returns only the entries after that one, here the single identity entry.
    EXPECT_EQ(sandbox.requests(log[1]["seq"].get<std::uint64_t>()).size(), 1u);
    sandbox.clear_requests();
    EXPECT_TRUE(sandbox.requests().empty());
}

TEST(SandboxControlTest, ServesTlsWithTheCertificateItGenerated)
{
    // TLS on, no seed, no extra arguments.
    SandboxProcess sandbox(support::SandboxOptions{true, nullptr, {}});
    EXPECT_EQ(sandbox.base_url().rfind("https://127.0.0.1:", 0), 0u);
    EXPECT_FALSE(sandbox.cert_path().empty());
    const std::string token = sandbox.access_token();
    const auto me = sandbox.graph("GET", "/me", token);
    EXPECT_EQ(me.status, 200);
    // The private key beside the certificate is not readable by others.
    EXPECT_EQ(std::filesystem::status(std::filesystem::path(sandbox.cert_path()).parent_path() / "sandbox-key.pem")
                      .permissions() &
                  std::filesystem::perms::others_read,
              std::filesystem::perms::none);
    // The certificate's path is printed at start.
    EXPECT_NE(sandbox.output().find("Certificate: " + sandbox.cert_path()), std::string::npos);
}

TEST(SandboxControlTest, StopsCleanlyOnSigterm)
{
    SandboxProcess sandbox;
    EXPECT_NE(sandbox.output().find("Sorvanta sandbox listening on " + sandbox.base_url()), std::string::npos);
    // Stopping ends the process with exit status 0.
    EXPECT_EQ(sandbox.stop(), 0);
}

TEST(SandboxControlTest, DemoWritesCustomerMailAndHandsARoutedEmailBack)
{
    // Demo mode, writing a message every 0.05 s.
    SandboxProcess sandbox(support::SandboxOptions{false, nullptr, {"--demo", "--demo-interval", "0.05"}});
    // The fixed script comes first: nine customer messages, the newsletter among them.
    auto wait_for = [&](std::size_t count) {
        // Polls up to 200 times at 20 ms, about 4 s, then returns whatever is there.
        for (int i = 0; i < 200 && sandbox.messages("support@sandbox.test").size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return sandbox.messages("support@sandbox.test");
    };
    const Json first = wait_for(9);
    ASSERT_GE(first.size(), 9u);
    EXPECT_EQ(first[0]["subject"], "Order 1042 has not arrived");
    EXPECT_EQ(first[2]["from"]["emailAddress"]["address"], "newsletter@supplier.example");
    // The fourth message replies to the first and shares its conversation.
    EXPECT_EQ(first[3]["subject"], "RE: Order 1042 has not arrived");
    EXPECT_EQ(first[3]["conversationId"], first[0]["conversationId"]);

    // Once a routed e-mail reaches a member, that member hands it back with its marker.
    const std::string marker = "SV-ROTATE:" + std::string(40, 'b');
    const std::string token = sandbox.access_token();
    Json routed = Json::object();
    routed["message"] = Json{{"subject", "Order 1042 has not arrived"},
                             {"body", Json{{"contentType", "HTML"}, {"content", "<p>x</p><div>" + marker + "</div>"}}},
                             {"toRecipients", Json::array({Json{{"emailAddress", Json{{"address", "ben@sandbox.test"}}}}})}};
    // 202 means the sandbox accepted the send.
    ASSERT_EQ(sandbox.graph("POST", "/users/support@sandbox.test/sendMail", token, routed.dump()).status, 202);
    bool handed_back = false;
    // Waits up to about 4 s for mail from the member that carries the same marker.
    for (int i = 0; i < 200 && !handed_back; ++i) {
        for (const auto& m : sandbox.messages("support@sandbox.test")) {
            if (m["from"]["emailAddress"]["address"] == "ben@sandbox.test") {
                handed_back = m["body"]["content"].get<std::string>().find(marker) != std::string::npos;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(handed_back);
}

} // namespace
