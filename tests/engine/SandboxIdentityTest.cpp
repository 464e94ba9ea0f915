/*
 * Runs the sandbox's device-code sign-in end to end and checks the tokens it issues. Each test
 * starts its own sandbox process and posts form-encoded requests through post_form to the tenant's
 * devicecode and token endpoints. It steers each flow through sandbox calls that approve, decline
 * or expire a code, or change settings. Every request uses the fixed TENANT, CLIENT and SCOPES
 * values, and the tests expect TENANT to come back in the token claims. A test must call
 * start_flow before poll, because polling needs the device_code that start_flow returns. The
 * id_token and client_info are decoded locally with base64url_decode so their claims can be
 * compared with the seeded mailbox.
 */
#include "support/SandboxProcess.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using core::Json;
using support::SandboxProcess;

// The tenant goes into every request path, and the tests expect it back as the tid claim and the
// utid in client_info.
const std::string TENANT = "11111111-2222-3333-4444-555555555555";
const std::string CLIENT = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string SCOPES = "https%3A%2F%2Fgraph.microsoft.com%2F.default%20openid%20profile%20offline_access";

// Sends the form to /<TENANT>/oauth2/v2.0/<endpoint> with a form-urlencoded content type; the
// tests use "devicecode" or "token" as the endpoint.
SandboxProcess::Reply post_form(const SandboxProcess& sandbox, const std::string& endpoint, const std::string& form)
{
    return sandbox.request("POST", "/" + TENANT + "/oauth2/v2.0/" + endpoint, form,
                           {{"Content-Type", "application/x-www-form-urlencoded"}});
}

// EXPECT rather than ASSERT records a bad status but still returns the parsed body, so the
// caller's own checks report what came back.
Json start_flow(const SandboxProcess& sandbox)
{
    const auto reply = post_form(sandbox, "devicecode", "client_id=" + CLIENT + "&scope=" + SCOPES);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
}

// client_info=1 asks for client_info in the reply; the refresh test shows the field is absent when
// this is not sent.
SandboxProcess::Reply poll(const SandboxProcess& sandbox, const std::string& device_code)
{
    return post_form(sandbox, "token",
                     "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_info=1&client_id=" +
                         CLIENT + "&device_code=" + device_code);
}

// Gives the "error" field, or an empty string when the body is not a JSON object or has no error.
// A wrong answer then fails the comparison instead of throwing.
std::string oauth_error(const SandboxProcess::Reply& reply)
{
    return reply.json().is_object() ? reply.json().value("error", std::string()) : std::string();
}

// Maps the URL-safe alphabet back to the standard one and pads to a multiple of four characters;
// for example, "YQ" becomes "YQ==".
std::string base64url_decode(std::string text)
{
    for (char& c : text) {
        c = c == '-' ? '+' : (c == '_' ? '/' : c);
    }
    while (text.size() % 4 != 0) {
        text.push_back('=');
    }
    // EVP_DecodeBlock writes three bytes for every four input characters, so this buffer is
    // exactly large enough.
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock returns -1 on bad input, which is clamped to an empty result. Its count
    // includes the bytes that padding stands for, so "YQ==" yields 'a' plus two zero bytes, and
    // the loop below trims those back to "a".
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    while (!out.empty() && out.back() == '\0') {
        out.pop_back();
    }
    return out;
}

// The first option is off, and the seed names Alex as the mailbox with a display name. An interval
// of 0 lets a test poll twice in a row without being told slow_down.
SandboxProcess fast_sandbox()
{
    Json seed = Json::parse(R"({"mailboxes": [{"address": "alex@sandbox.test", "display_name": "Alex Admin"},
                                              {"address": "support@sandbox.test", "shared": true}],
                                "identity": {"device_code_interval": 0}})");
    return SandboxProcess(support::SandboxOptions{false, seed, {}});
}

// The first poll comes before approval and must be pending. After approve_device_code, the same
// device code yields the full token set.
TEST(SandboxIdentityTest, ApprovedDeviceCodeGivesTokensThatWorkOnGraph)
{
    SandboxProcess sandbox = fast_sandbox();
    const Json flow = start_flow(sandbox);
    ASSERT_TRUE(flow.contains("user_code"));
    EXPECT_EQ(flow["verification_uri"], sandbox.base_url() + "/devicelogin");
    EXPECT_EQ(flow["expires_in"], 900);
    const std::string device_code = flow["device_code"];

    EXPECT_EQ(oauth_error(poll(sandbox, device_code)), "authorization_pending");
    sandbox.approve_device_code(flow["user_code"]);
    const auto granted = poll(sandbox, device_code);
    ASSERT_EQ(granted.status, 200) << granted.body;
    const Json tokens = granted.json();
    for (const char* key : {"access_token", "refresh_token", "id_token", "client_info", "expires_in"}) {
        EXPECT_TRUE(tokens.contains(key)) << key;
    }
    const std::string id_token = tokens["id_token"];
    const auto dot = id_token.find('.');
    // A JWT is header.payload.signature, and the claims are the middle part. For "h.p.s", dot is
    // 1, the next dot is 3, and substr(2, 1) is "p".
    const Json claims = Json::parse(base64url_decode(id_token.substr(dot + 1, id_token.find('.', dot + 1) - dot - 1)));
    EXPECT_EQ(claims["preferred_username"], "alex@sandbox.test");
    EXPECT_EQ(claims["name"], "Alex Admin");
    EXPECT_EQ(claims["tid"], TENANT);
    // client_info is a single base64url JSON document, so it is decoded whole; its uid must equal
    // the id token's oid.
    const Json info = Json::parse(base64url_decode(tokens["client_info"]));
    EXPECT_EQ(info["uid"], claims["oid"]);
    EXPECT_EQ(info["utid"], TENANT);

    // The access token must be accepted by the sandbox's Graph side for /me.
    const auto me = sandbox.graph("GET", "/me", tokens["access_token"]);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.json()["mail"], "alex@sandbox.test");
    // A device code is redeemed once.
    EXPECT_EQ(oauth_error(poll(sandbox, device_code)), "invalid_grant");
}

// Each failure needs its own flow, because a code ends in only one state.
TEST(SandboxIdentityTest, DeclinedExpiredAndUnknownCodesFail)
{
    SandboxProcess sandbox = fast_sandbox();
    const Json declined = start_flow(sandbox);
    sandbox.decline_device_code(declined["user_code"]);
    EXPECT_EQ(oauth_error(poll(sandbox, declined["device_code"])), "authorization_declined");

    const Json expired = start_flow(sandbox);
    sandbox.expire_device_code(expired["user_code"]);
    EXPECT_EQ(oauth_error(poll(sandbox, expired["device_code"])), "expired_token");

    EXPECT_EQ(oauth_error(poll(sandbox, "no-such-code")), "bad_verification_code");

    // Codes also run out on their own.
    sandbox.settings(Json{{"device_code_lifetime", 1}});
    const Json short_lived = start_flow(sandbox);
    EXPECT_EQ(short_lived["expires_in"], 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(oauth_error(poll(sandbox, short_lived["device_code"])), "expired_token");
    // The test expects approving an expired code to throw std::runtime_error.
    EXPECT_THROW(sandbox.approve_device_code(short_lived["user_code"]), std::runtime_error);
}

TEST(SandboxIdentityTest, AutoApprovalSignsTheSignedInUserInAtTheFirstPoll)
{
    SandboxProcess sandbox(support::SandboxOptions{false, nullptr, {"--auto-approve"}});
    const Json flow = start_flow(sandbox);
    const auto granted = poll(sandbox, flow["device_code"]);
    ASSERT_EQ(granted.status, 200) << granted.body;
    EXPECT_EQ(sandbox.graph("GET", "/me", granted.json()["access_token"]).json()["mail"], "alex@sandbox.test");
    // A new seed keeps the run's automatic approval.
    sandbox.seed(Json::parse(R"({"mailboxes": [{"address": "ana@sandbox.test"}]})"));
    EXPECT_EQ(sandbox.settings()["auto_approve"], true);
    EXPECT_EQ(sandbox.settings()["signed_in_user"], "ana@sandbox.test");
}

TEST(SandboxIdentityTest, PollingFasterThanTheIntervalIsToldToSlowDown)
{
    SandboxProcess sandbox = fast_sandbox();
    // An interval of 2 s overrides the seed's 0. The first poll is pending, and an immediate
    // second poll is told slow_down.
    sandbox.settings(Json{{"device_code_interval", 2}});
    const Json flow = start_flow(sandbox);
    EXPECT_EQ(flow["interval"], 2);
    EXPECT_EQ(oauth_error(poll(sandbox, flow["device_code"])), "authorization_pending");
    EXPECT_EQ(oauth_error(poll(sandbox, flow["device_code"])), "slow_down");
}

TEST(SandboxIdentityTest, RefreshRotatesUntilRevoked)
{
    SandboxProcess sandbox = fast_sandbox();
    // Gets a token set directly from the sandbox, without the device-code flow; the refresh form
    // below reuses its refresh token.
    const Json first = sandbox.token("", Json{{"client_id", CLIENT}});
    const std::string form = "grant_type=refresh_token&client_id=" + CLIENT + "&scope=" + SCOPES + "&refresh_token=";
    const auto refreshed = post_form(sandbox, "token", form + first["refresh_token"].get<std::string>());
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    // Every refresh must rotate both tokens. The old access token is not retried here.
    EXPECT_NE(refreshed.json()["refresh_token"], first["refresh_token"]);
    EXPECT_NE(refreshed.json()["access_token"], first["access_token"]);
    EXPECT_FALSE(refreshed.json().contains("client_info")); // not asked for
    EXPECT_EQ(sandbox.graph("GET", "/me", refreshed.json()["access_token"]).status, 200);

    // After revocation the rotated refresh token is refused with 400 invalid_grant, the same
    // answer an invented token gets.
    sandbox.revoke_refresh_tokens();
    const auto revoked = post_form(sandbox, "token", form + refreshed.json()["refresh_token"].get<std::string>());
    EXPECT_EQ(revoked.status, 400);
    EXPECT_EQ(oauth_error(revoked), "invalid_grant");
    EXPECT_EQ(oauth_error(post_form(sandbox, "token", form + "made-up")), "invalid_grant");
    // Revoking sign-ins leaves issued access tokens valid unless asked.
    EXPECT_EQ(sandbox.graph("GET", "/me", refreshed.json()["access_token"]).status, 200);
}

// The seed pins both the tenant and the client id. Another client then gets unauthorized_client,
// while another tenant path or a missing client_id gets invalid_request.
TEST(SandboxIdentityTest, SeededAppRegistrationIsEnforced)
{
    Json seed = Json::parse(R"({"mailboxes": [{"address": "alex@sandbox.test"}], "identity": {}})");
    seed["identity"]["tenant_id"] = TENANT;
    seed["identity"]["client_id"] = CLIENT;
    SandboxProcess sandbox(support::SandboxOptions{false, seed, {}});
    EXPECT_EQ(post_form(sandbox, "devicecode", "client_id=" + CLIENT + "&scope=" + SCOPES).status, 200);
    EXPECT_EQ(oauth_error(post_form(sandbox, "devicecode", "client_id=someone-else&scope=" + SCOPES)),
              "unauthorized_client");
    // Only the first group of the tenant id differs from TENANT, so the path is well formed but
    // names another tenant.
    const auto other_tenant = sandbox.request("POST", "/99999999-2222-3333-4444-555555555555/oauth2/v2.0/devicecode",
                                              "client_id=" + CLIENT + "&scope=" + SCOPES,
                                              {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(oauth_error(other_tenant), "invalid_request");
    EXPECT_EQ(oauth_error(post_form(sandbox, "devicecode", "scope=" + SCOPES)), "invalid_request");
}

} // namespace
