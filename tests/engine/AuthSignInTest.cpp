/*
 * Drives graph::get_access_token and the wizard sign-in calls against a scripted HTTP transport
 * inside a temporary data directory. It covers reading the client and tenant ids from config.json,
 * the device-code flow, reusing or refreshing cached tokens, waiting out throttling, and writing
 * the runtime status and token cache. The fixture points SORVANTA_DATA_DIR at its directory and
 * writes a config before each test. options() sends requests, waits and printed lines back to the
 * fixture, so tests see each of them without really sleeping. Answers registered with a count
 * serve that many matching requests before later registrations for the same path take over.
 */
#include "core/DataDir.h"
#include "core/RuntimeStatus.h"
#include "engine/graph/PublicClient.h"
#include "engine/graph/SignIn.h"
#include "engine/graph/TokenCache.h"
#include "support/FakeTransport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include <sys/stat.h>

namespace {

using core::Json;
using support::json_response;
using support::text_response;

// The config pads CLIENT with spaces, and the requests must carry "client-1", so the id is trimmed
// when read. LOGIN's host becomes the "environment" part of every cache key.
constexpr const char* LOGIN = "https://login.test";
constexpr const char* TENANT = "tenant-1";
constexpr const char* CLIENT = "client-1";

// Unpadded base64url, used to build the id_token and client_info. Each 3 input bytes give 4
// characters; a final single byte gives 2 and a final pair gives 3. For example, "a" (0x61) gives
// n = 0x610000, whose indices 24 and 16 give "YQ".
std::string base64url(const std::string& in)
{
    static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        // Each byte is cast to unsigned char before shifting so that bytes of 0x80 and above are
        // not sign-extended into the upper bits.
        const unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                           (i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) << 8 : 0) |
                           (i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        if (i + 1 < in.size()) {
            out += ALPHABET[(n >> 6) & 63];
        }
        if (i + 2 < in.size()) {
            out += ALPHABET[n & 63];
        }
    }
    return out;
}

// Builds a successful token-endpoint answer whose id_token is unsigned ("alg":"none" and a fixed
// third part). uid sets oid, username and client_info, so a different uid gives a different cached
// account with home id "<uid>.<tenant>". The granted scopes are what the access-token cache key is
// built from, lower-cased.
Json token_answer(const std::string& access, const std::string& refresh, const std::string& uid = "u1",
                  long long expires_in = 3600)
{
    const Json claims = {{"oid", uid}, {"tid", TENANT}, {"preferred_username", uid + "@example.com"}, {"name", "N"}};
    Json answer = {{"token_type", "Bearer"},
                   {"scope", "https://graph.microsoft.com/Mail.ReadWrite https://graph.microsoft.com/User.Read"},
                   {"expires_in", expires_in},
                   {"ext_expires_in", expires_in},
                   {"access_token", access},
                   {"refresh_token", refresh},
                   {"id_token", base64url("{\"alg\":\"none\"}") + "." + base64url(claims.dump()) + ".sig"},
                   {"client_info", base64url(Json({{"uid", uid}, {"utid", TENANT}}).dump())}};
    return answer;
}

// Failing token-endpoint body. error_codes is left out of "Auth failed" messages, which quote only
// error and error_description.
Json oauth_error(const std::string& error, const std::string& description)
{
    return {{"error", error}, {"error_description", description}, {"error_codes", Json::array({70000})}};
}

// The interval of 2 is the poll wait that shows up in waits; the user code and address are what
// the status and printed lines must repeat.
Json device_code_answer()
{
    return {{"user_code", "ABCD-1234"},
            {"device_code", "device-secret"},
            {"verification_uri", "https://microsoft.test/devicelogin"},
            {"expires_in", 900},
            {"interval", 2},
            {"message", "To sign in, ..."}};
}

class AuthSignInTest : public ::testing::Test
{
protected:
    // dir is declared before env, so it is built first and its path is ready here. The config is
    // written in the body, after the variable is set, so config_path() resolves inside the
    // temporary directory.
    AuthSignInTest()
        : env("SORVANTA_DATA_DIR", dir.path().string())
    {
        write_config(Json{{"azure", {{"client_id", std::string(" ") + CLIENT + " "}, {"tenant_id", TENANT}}}});
    }

    void write_config(const Json& config) { support::write_text(core::config_path(), config.dump()); }

    graph::AccessTokenOptions options()
    {
        graph::AccessTokenOptions o;
        o.transport = &transport;
        o.login_url = LOGIN;
        // Each wait is recorded and returns true to go on; a wait that returns false stops the
        // flow.
        o.wait = [this](double seconds) {
            waits.push_back(seconds);
            return true;
        };
        o.out = [this](const std::string& line) { lines.push_back(line); };
        return o;
    }

    Json cache_json() { return Json::parse(support::read_text(core::token_cache_path())); }

    // Signs in once through the device flow so that the cache holds an account.
    void sign_in(const std::string& access = "at-1", const std::string& refresh = "rt-1")
    {
        // sign_in uses its own transport so its two requests never appear in the fixture
        // transport's log, and it clears lines and waits afterwards. Tests therefore start from
        // one signed-in account and a clean record.
        support::FakeTransport fake;
        fake.on("POST", "/devicecode", json_response(200, device_code_answer()));
        fake.on("POST", "/oauth2/v2.0/token", json_response(200, token_answer(access, refresh)));
        auto o = options();
        o.transport = &fake;
        ASSERT_TRUE(graph::get_access_token(o));
        lines.clear();
        waits.clear();
    }

    // Moves the expiry of every cached access token to now + seconds.
    void expire_access_tokens_in(long long seconds)
    {
        // expires_on is rewritten as decimal text in Unix seconds, the form the cache stores. A
        // positive offset keeps the token in the future; a negative one makes it already expired.
        Json cache = cache_json();
        for (auto& [key, entry] : cache["AccessToken"].items()) {
            entry["expires_on"] = std::to_string(core::unix_now() + seconds);
        }
        support::write_text(core::token_cache_path(), cache.dump());
    }

    support::TempDir dir;
    support::ScopedEnv env;
    support::FakeTransport transport;
    std::vector<double> waits;
    std::vector<std::string> lines;
};

TEST_F(AuthSignInTest, SettingsErrors)
{
    struct Case
    {
        std::string config; // empty: no file
        std::string expected_prefix;
    };
    // The checks happen in this order: config file, JSON, client id, tenant id. A null azure
    // section, an empty tenant and a missing client id all stop at the client id. A tenant made
    // only of spaces counts as missing.
    const std::vector<Case> cases = {
        {"", "Config not found: " + core::config_path().string()},
        {"{broken", "Could not read config.json: "},
        {"{}", "Missing Azure client_id in app/config.json under azure.client_id"},
        {"{\"azure\": null}", "Missing Azure client_id in app/config.json under azure.client_id"},
        {"{\"azure\": {\"tenant_id\": \"\"}}", "Missing Azure client_id in app/config.json under azure.client_id"},
        {"{\"azure\": {\"client_id\": \"c\", \"tenant_id\": \"  \"}}",
         "Missing Azure tenant_id in app/config.json under azure.tenant_id"},
    };
    for (const auto& c : cases) {
        // The config is removed every time round so the row with empty text really has no file.
        std::filesystem::remove(core::config_path());
        if (!c.config.empty()) {
            support::write_text(core::config_path(), c.config);
        }
        auto result = graph::get_access_token(options());
        ASSERT_FALSE(result) << c.config;
        // rfind with position 0 is a starts-with check. Broken JSON appends the parser's own text
        // after the prefix, so only that row skips the exact match.
        EXPECT_EQ(result.error().message.rfind(c.expected_prefix, 0), 0u) << result.error().message;
        if (c.config != "{broken") {
            EXPECT_EQ(result.error().message, c.expected_prefix);
        }
    }
    // No settings error may reach the network.
    EXPECT_TRUE(transport.requests().empty());
}

TEST_F(AuthSignInTest, EmptyCacheRunsTheDeviceFlow)
{
    Json status_while_waiting;
    // The first two answers match the full tenant path; later answers are registered by path
    // ending only.
    transport.on("POST", "/tenant-1/oauth2/v2.0/devicecode", json_response(200, device_code_answer()));
    transport.on("POST", "/tenant-1/oauth2/v2.0/token",
                 support::FakeTransport::Handler([&](const graph::HttpRequest&) {
                     status_while_waiting = core::load_runtime_status();
                     return json_response(400, oauth_error("authorization_pending", "waiting"));
                 }),
                 1);
    transport.on("POST", "/oauth2/v2.0/token", json_response(400, oauth_error("slow_down", "slower")), 1);
    transport.on("POST", "/oauth2/v2.0/token", json_response(200, token_answer("at-1", "rt-1")));

    auto token = graph::get_access_token(options());

    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token, "at-1");
    // The first wait of 2 comes before the first poll, and authorization_pending waits the same
    // interval again. slow_down raises the wait from 2 to 7 seconds, and success stops polling, so
    // there are three waits for three polls.
    EXPECT_EQ(waits, (std::vector<double>{2, 2, 7}));
    EXPECT_EQ(lines, (std::vector<std::string>{"", "LOGIN REQUIRED", "Go to: https://microsoft.test/devicelogin",
                                               "Enter code: ABCD-1234", "", "Auth success", ""}));

    const auto& start = transport.requests().at(0);
    EXPECT_EQ(start.url, "https://login.test/tenant-1/oauth2/v2.0/devicecode");
    // The device request asks for the Graph .default scope plus openid, profile and
    // offline_access, form-encoded.
    EXPECT_EQ(start.body, "client_id=client-1&scope=https%3A%2F%2Fgraph.microsoft.com%2F.default%20openid%20profile%20"
                          "offline_access");
    const auto& poll = transport.requests().at(1);
    EXPECT_NE(poll.body.find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"), std::string::npos);
    EXPECT_NE(poll.body.find("device_code=device-secret"), std::string::npos);

    // The status seen during polling must announce the sign-in so another process can show the
    // address and code. After success those fields are cleared and the engine state returns to
    // running.
    EXPECT_EQ(status_while_waiting["auth_required"], true);
    EXPECT_EQ(status_while_waiting["auth_url"], "https://microsoft.test/devicelogin");
    EXPECT_EQ(status_while_waiting["auth_code"], "ABCD-1234");
    EXPECT_EQ(status_while_waiting["auth_message"], "Microsoft sign-in required");
    EXPECT_EQ(status_while_waiting["engine_state"], "auth_required");
    EXPECT_EQ(status_while_waiting["engine_note"], "Microsoft sign-in required");
    EXPECT_TRUE(status_while_waiting.contains("updated_ts"));

    const Json status = core::load_runtime_status();
    EXPECT_EQ(status["auth_required"], false);
    EXPECT_EQ(status["auth_url"], "");
    EXPECT_EQ(status["auth_code"], "");
    EXPECT_EQ(status["auth_message"], "");
    EXPECT_EQ(status["engine_state"], "running");
    EXPECT_EQ(status["engine_note"], "Authenticated");
    const std::string status_text = support::read_text(core::runtime_status_path());
    // The status file must never contain the access or refresh token.
    EXPECT_EQ(status_text.find("at-1"), std::string::npos);
    EXPECT_EQ(status_text.find("rt-1"), std::string::npos);

    // The cache holds secrets, so it must be readable and writable by the owner only (mode 0600).
    struct stat info{};
    ASSERT_EQ(::stat(core::token_cache_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const Json cache = cache_json();
    // The home id is "<uid>.<utid>" from client_info. Each key joins the home id, the login host,
    // the credential type, the client and the realm, and the access-token key adds the granted
    // scopes lower-cased plus the requested .default.
    const std::string home = "u1.tenant-1";
    const Json& account = cache["Account"][home + "-login.test-tenant-1"];
    EXPECT_EQ(account["home_account_id"], home);
    EXPECT_EQ(account["environment"], "login.test");
    EXPECT_EQ(account["realm"], TENANT);
    EXPECT_EQ(account["username"], "u1@example.com");
    EXPECT_EQ(account["authority_type"], "MSSTS");
    EXPECT_EQ(cache["RefreshToken"][home + "-login.test-refreshtoken-client-1--"]["secret"], "rt-1");
    EXPECT_EQ(cache["IdToken"][home + "-login.test-idtoken-client-1-tenant-1-"]["credential_type"], "IdToken");
    EXPECT_TRUE(cache["AppMetadata"].contains("appmetadata-login.test-client-1"));
    ASSERT_EQ(cache["AccessToken"].size(), 1u);
    const Json& access = cache["AccessToken"].begin().value();
    EXPECT_EQ(cache["AccessToken"].begin().key(),
              home + "-login.test-accesstoken-client-1-tenant-1-https://graph.microsoft.com/mail.readwrite "
                     "https://graph.microsoft.com/user.read https://graph.microsoft.com/.default");
    EXPECT_EQ(access["secret"], "at-1");
    EXPECT_EQ(access["credential_type"], "AccessToken");
    EXPECT_TRUE(access["expires_on"].is_string());
}

// A token valid past the refresh margin is returned straight from the cache. No request is sent
// and nothing is printed, the cache file stays byte-for-byte the same, and the removed status file
// is not written again.
TEST_F(AuthSignInTest, ValidCachedTokenNeedsNoRequestAndLeavesFilesAlone)
{
    sign_in();
    const std::string cache_before = support::read_text(core::token_cache_path());
    std::filesystem::remove(core::runtime_status_path());

    auto token = graph::get_access_token(options());

    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token, "at-1");
    EXPECT_TRUE(transport.requests().empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(support::read_text(core::token_cache_path()), cache_before);
    EXPECT_FALSE(std::filesystem::exists(core::runtime_status_path()));
}

// The refresh uses the cached rt-1 and asks for offline_access again. The rotated rt-2 must
// replace rt-1, and at-2 must replace at-1, so one access token is left.
TEST_F(AuthSignInTest, TokenCloseToExpiryIsRefreshedAndRotatedRefreshTokenKept)
{
    sign_in();
    expire_access_tokens_in(200); // inside the five-minute margin
    transport.on("POST", "/oauth2/v2.0/token", json_response(200, token_answer("at-2", "rt-2")));

    auto token = graph::get_access_token(options());

    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token, "at-2");
    ASSERT_EQ(transport.requests().size(), 1u);
    const std::string& body = transport.requests()[0].body;
    EXPECT_NE(body.find("grant_type=refresh_token"), std::string::npos);
    EXPECT_NE(body.find("refresh_token=rt-1"), std::string::npos);
    EXPECT_NE(body.find("offline_access"), std::string::npos);
    const std::string text = support::read_text(core::token_cache_path());
    EXPECT_NE(text.find("rt-2"), std::string::npos);
    EXPECT_EQ(text.find("rt-1"), std::string::npos);
    EXPECT_EQ(text.find("\"at-1\""), std::string::npos);
    EXPECT_EQ(cache_json()["AccessToken"].size(), 1u);
    EXPECT_TRUE(lines.empty());
}

// An invalid_grant answer to the refresh means the account must sign in again, so the device flow
// starts and prints its prompt.
TEST_F(AuthSignInTest, RevokedRefreshTokenFallsBackToTheDeviceFlow)
{
    sign_in();
    expire_access_tokens_in(-10);
    transport.on("POST", "/oauth2/v2.0/token", json_response(400, oauth_error("invalid_grant", "revoked")), 1);
    transport.on("POST", "/devicecode", json_response(200, device_code_answer()));
    transport.on("POST", "/oauth2/v2.0/token", json_response(200, token_answer("at-3", "rt-3")));

    auto token = graph::get_access_token(options());

    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token, "at-3");
    EXPECT_EQ(transport.count("POST", "/devicecode"), 1u);
    EXPECT_EQ(lines.at(1), "LOGIN REQUIRED");
}

// A transport error, unlike a refusal from the server, fails only this call with "Token refresh
// failed:" and the transport's text. It does not start a new sign-in.
TEST_F(AuthSignInTest, UnreachableTokenEndpointFailsTheCycleWithoutNewSignIn)
{
    sign_in();
    expire_access_tokens_in(-10);
    graph::HttpResponse dropped;
    dropped.error = "Could not resolve host: login.test";
    transport.on("POST", "/oauth2/v2.0/token", dropped);

    auto token = graph::get_access_token(options());

    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message, "Token refresh failed: Could not resolve host: login.test");
    EXPECT_EQ(transport.count("POST", "/devicecode"), 0u);
}

TEST_F(AuthSignInTest, RefusedOrExpiredSignInFails)
{
    // Each of these errors ends polling after the first poll. The message quotes error and
    // description as compact JSON. The status is left asking for sign-in, and no cache file is
    // created.
    for (const std::string error : {"authorization_declined", "access_denied", "expired_token", "bad_verification_code"}) {
        support::FakeTransport fake;
        fake.on("POST", "/devicecode", json_response(200, device_code_answer()));
        fake.on("POST", "/oauth2/v2.0/token", json_response(400, oauth_error(error, "The user said no.")));
        auto o = options();
        o.transport = &fake;

        auto token = graph::get_access_token(o);

        ASSERT_FALSE(token) << error;
        EXPECT_EQ(token.error().message,
                  "Auth failed: {\"error\":\"" + error + "\",\"error_description\":\"The user said no.\"}");
        EXPECT_EQ(fake.count("POST", "/oauth2/v2.0/token"), 1u);
        const Json status = core::load_runtime_status();
        EXPECT_EQ(status["auth_required"], true);
        EXPECT_EQ(status["auth_code"], "ABCD-1234");
        EXPECT_EQ(status["engine_state"], "auth_required");
        EXPECT_FALSE(std::filesystem::exists(core::token_cache_path()));
    }
}

TEST_F(AuthSignInTest, DeviceFlowThatGivesNoCodeFails)
{
    // When no device code is issued, the call fails with a fixed message and the status is never
    // marked as needing sign-in, because there is no code to show.
    transport.on("POST", "/devicecode", json_response(400, oauth_error("invalid_client", "unknown app")));
    auto token = graph::get_access_token(options());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message, "Failed to create device flow");
    EXPECT_FALSE(core::load_runtime_status().contains("auth_required"));
}

TEST_F(AuthSignInTest, ThrottledSignInServiceIsWaitedOut)
{
    // A 429 with Retry-After 3 is waited out and the device-code request is repeated. The normal
    // poll interval of 2 follows, giving waits {3, 2}.
    transport.on("POST", "/devicecode", text_response(429, "busy", {{"Retry-After", "3"}}), 1);
    transport.on("POST", "/devicecode", json_response(200, device_code_answer()));
    transport.on("POST", "/oauth2/v2.0/token", json_response(200, token_answer("at-1", "rt-1")));

    auto token = graph::get_access_token(options());

    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(waits, (std::vector<double>{3, 2}));
    EXPECT_EQ(transport.count("POST", "/devicecode"), 2u);
}

TEST_F(AuthSignInTest, TokenEndpointRetryAfterAsAnHttpDate)
{
    // Ten seconds from now, as an HTTP date (whole seconds, so the wait is 9 to 10 s).
    const std::time_t later = std::time(nullptr) + 10;
    // gmtime_r gives UTC fields. strftime's day and month names come out in English under the C
    // locale, which is in force unless the program changes it.
    struct tm utc = {};
    gmtime_r(&later, &utc);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    transport.on("POST", "/devicecode", text_response(503, "busy", {{"Retry-After", date}}), 1);
    transport.on("POST", "/devicecode", json_response(200, device_code_answer()));
    transport.on("POST", "/oauth2/v2.0/token", json_response(200, token_answer("at-1", "rt-1")));

    auto token = graph::get_access_token(options());

    ASSERT_TRUE(token) << token.error().message;
    ASSERT_EQ(waits.size(), 2u);
    // The lower bound of 8 leaves room for the second lost when the date is cut to whole seconds
    // and for time passing before the header is read.
    EXPECT_GE(waits[0], 8.0) << date;
    EXPECT_LE(waits[0], 10.0) << date;
}

TEST_F(AuthSignInTest, CacheThatCannotBeSavedAfterARefreshIsReported)
{
    sign_in();
    expire_access_tokens_in(200);
    // While the refresh is under way, the cache file becomes a folder that no rename replaces.
    transport.on("POST", "/oauth2/v2.0/token", support::FakeTransport::Handler([](const graph::HttpRequest&) {
        std::filesystem::remove(core::token_cache_path());
        std::filesystem::create_directories(core::token_cache_path() / "blocker");
        return json_response(200, token_answer("at-2", "rt-2"));
    }));

    auto token = graph::get_access_token(options());

    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token, "at-2");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("⚠️ Engine issue: Could not save token cache: ", 0), 0u) << lines[0];
}

// A wait that returns false ends the flow with an "Auth failed" error whose error is "stopped". No
// poll is sent, because the first wait comes before the first poll.
TEST_F(AuthSignInTest, StopEndsTheDeviceFlowWait)
{
    transport.on("POST", "/devicecode", json_response(200, device_code_answer()));
    auto o = options();
    o.wait = [](double) { return false; };
    auto token = graph::get_access_token(o);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message.rfind("Auth failed: {\"error\":\"stopped\"", 0), 0u) << token.error().message;
    EXPECT_EQ(transport.count("POST", "/oauth2/v2.0/token"), 0u);
}

// A cache that cannot be parsed fails with the reader's message, which does not start with "Auth
// failed". No request is made, so a damaged cache is never silently replaced by a new sign-in.
TEST_F(AuthSignInTest, UnparsableCacheFailsWithTheReadersError)
{
    support::write_text(core::token_cache_path(), "{\"Account\": ");
    auto token = graph::get_access_token(options());
    ASSERT_FALSE(token);
    EXPECT_FALSE(token.error().message.empty());
    EXPECT_EQ(token.error().message.rfind("Auth failed", 0), std::string::npos);
    EXPECT_TRUE(transport.requests().empty());
}

TEST_F(AuthSignInTest, RefusedSignInMakesWayForTheNewOneAtLaterPolls)
{
    // The new sign-in comes back as another account (another tenant or sign-in host): the
    // refused one must not stay first in line and send every later poll to the device flow.
    sign_in();
    expire_access_tokens_in(-10);
    transport.on("POST", "/oauth2/v2.0/token", json_response(400, oauth_error("invalid_grant", "revoked")), 1);
    transport.on("POST", "/devicecode", json_response(200, device_code_answer()));
    transport.on("POST", "/oauth2/v2.0/token", json_response(200, token_answer("at-new", "rt-new", "u2")));
    // The new sign-in returns account u2 in place of u1. The later call must use at-new from the
    // cache with no new request, and only one account may remain.
    auto first = graph::get_access_token(options());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, "at-new");

    const std::size_t requests = transport.requests().size();
    auto later = graph::get_access_token(options());
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(*later, "at-new");
    EXPECT_EQ(transport.requests().size(), requests);
    EXPECT_EQ(cache_json()["Account"].size(), 1u);
}

TEST_F(AuthSignInTest, FirstOfTwoAccountsIsUsed)
{
    // Two accounts are written directly, both with fresh tokens. The one added first is chosen,
    // and no request is made.
    graph::TokenCache cache;
    const long long now = core::unix_now();
    cache.add_token_response(token_answer("at-first", "rt-first", "first"), CLIENT, "login.test", TENANT,
                             graph::engine_scopes(), now);
    cache.add_token_response(token_answer("at-second", "rt-second", "second"), CLIENT, "login.test", TENANT,
                             graph::engine_scopes(), now);
    ASSERT_TRUE(cache.save(core::token_cache_path()));
    ASSERT_EQ(cache.accounts().size(), 2u);

    auto token = graph::get_access_token(options());

    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token, "at-first");
    EXPECT_TRUE(transport.requests().empty());
}

TEST_F(AuthSignInTest, WizardSignInLeavesTheAccountForTheEngine)
{
    transport.on("POST", "/devicecode", json_response(200, device_code_answer()));
    transport.on("POST", "/oauth2/v2.0/token", json_response(400, oauth_error("authorization_pending", "")), 1);
    transport.on("POST", "/oauth2/v2.0/token", json_response(200, token_answer("at-w", "rt-w")));

    // The wizard trims the client id too, and asks for a wider scope list than the engine.
    // Finishing polls past one pending answer, prints nothing and leaves the runtime status
    // untouched.
    auto flow = graph::start_wizard_sign_in(" client-1 ", "tenant-1", options());
    ASSERT_TRUE(flow) << flow.error().message;
    EXPECT_EQ(flow->user_code, "ABCD-1234");
    EXPECT_NE(transport.requests().at(0).body.find("scope=User.Read%20Mail.ReadWrite%20Mail.ReadWrite.Shared%20"
                                                   "Mail.Send%20MailboxSettings.ReadWrite%20openid"),
              std::string::npos);
    auto token = graph::finish_wizard_sign_in("client-1", "tenant-1", *flow, options());
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token, "at-w");
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(core::load_runtime_status().contains("auth_required"));

    // The engine then redeems the wizard's refresh token for its own scope, without a new sign-in.
    support::FakeTransport engine;
    // The cache has no access token for the engine's scope, so the engine redeems the wizard's
    // refresh token with one request instead of a new sign-in.
    engine.on("POST", "/oauth2/v2.0/token", json_response(200, token_answer("at-e", "rt-e")));
    auto o = options();
    o.transport = &engine;
    auto engine_token = graph::get_access_token(o);
    ASSERT_TRUE(engine_token) << engine_token.error().message;
    EXPECT_EQ(*engine_token, "at-e");
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_NE(engine.requests()[0].body.find("refresh_token=rt-w"), std::string::npos);
}

// A cache loaded and saved unchanged is not rewritten: the text keeps its original spacing, which
// compact output would not. Unknown sections survive a real save, and a missing file loads as an
// empty cache rather than an error.
TEST(AuthTokenCacheTest, UnknownSectionsAndKeysSurviveAndUnchangedCacheIsNotWritten)
{
    support::TempDir dir;
    const auto path = dir / "token_cache.json";
    support::write_text(path, "{\"Account\": {}, \"Custom\": {\"k\": 1}}");
    auto cache = graph::TokenCache::load(path);
    ASSERT_TRUE(cache);
    EXPECT_FALSE(cache->has_state_changed());
    ASSERT_TRUE(cache->save(path));
    EXPECT_EQ(support::read_text(path), "{\"Account\": {}, \"Custom\": {\"k\": 1}}");

    // The fixed time 1000 is enough here because only the change flag and the saved sections are
    // checked, not expiry.
    cache->add_token_response(token_answer("a", "r"), CLIENT, "login.test", TENANT, {"User.Read"}, 1000);
    EXPECT_TRUE(cache->has_state_changed());
    ASSERT_TRUE(cache->save(path));
    const Json saved = Json::parse(support::read_text(path));
    EXPECT_EQ(saved["Custom"], Json({{"k", 1}}));
    EXPECT_EQ(saved["Account"].size(), 1u);

    auto missing = graph::TokenCache::load(dir / "none.json");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->accounts().empty());
}

} // namespace
