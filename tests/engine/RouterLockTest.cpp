/*
 * Exercises the client that claims, renews and releases the router lease over HTTP, run against a
 * scripted local lease server that records each request and answers as the test tells it. The
 * fixture gives each test an empty temporary data directory and an empty token variable, so the
 * instance-id file, token file and config file exist only once a test or a lease call writes them.
 * Beside the calls themselves it checks the helpers the requests are built from: the saved
 * instance id, the machine label, the bearer token, the base address, and the truthiness rule for
 * the answer's allowed and held fields. ShortTimeoutTransport wraps the real curl transport to
 * record the time limit the client asks for while cutting it short.
 */
#include "engine/RouterLock.h"
#include "TestPaths.h"

#include "core/ConfigStore.h"
#include "engine/graph/CurlTransport.h"
#include "support/FakeTransport.h"
#include "support/ScriptedLeaseServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace {

using core::Json;
using support::ScriptedLeaseServer;

// The smallest config a lease call needs: only the shared inbox.
Json config_for(const std::string& inbox)
{
    return Json{{"shared_inbox", inbox}};
}

// Caps every request's time limit, so a timeout is reached in a test's time.
class ShortTimeoutTransport final : public graph::HttpTransport
{
public:
    explicit ShortTimeoutTransport(long limit_ms)
        : limit_ms_(limit_ms)
    {
    }
    // Records the limit the client asked for, then sends a copy with the cap, so a slow reply
    // fails within the test's time.
    graph::HttpResponse perform(const graph::HttpRequest& request) override
    {
        seen_timeout_ms = request.timeout_ms;
        graph::HttpRequest capped = request;
        capped.timeout_ms = limit_ms_;
        return inner_.perform(capped);
    }
    // Limit from the latest request; 0 before any request.
    long seen_timeout_ms = 0;

private:
    long limit_ms_;
    graph::CurlTransport inner_;
};

class RouterLockTest : public testing::Test
{
protected:
    // Declared before the environment guard that reads its path, because members are built in
    // declaration order.
    support::TempDir dir_;
    support::ScopedEnv data_env_{"SORVANTA_DATA_DIR", dir_.path().string()};
    // Blank, so a token set outside the test does not leak in. An empty value counts as unset, as
    // TokenFromEnvironmentOrFile shows.
    support::ScopedEnv token_env_{"SORVANTA_LEASE_TOKEN", ""};
    ScriptedLeaseServer server_;

    // A fresh client on the real curl transport, aimed at the scripted server.
    engine::RouterLockClient client()
    {
        return engine::RouterLockClient(std::make_shared<graph::CurlTransport>(), server_.base_url());
    }
};

TEST_F(RouterLockTest, RequestsCarryTheExactBody)
{
    auto lease = client();
    // The inbox goes in padded and mixed case. The expected body has it trimmed and lower-cased,
    // so all three calls send the same bytes.
    lease.claim_router_lock(config_for("  Support@Example.TEST \n"));
    lease.heartbeat_router_lock(config_for("support@example.test"));
    lease.release_router_lock(config_for("support@example.test"));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string id = engine::router_instance_id();
    // Compared as raw text, so both the key order and the lack of spacing in the body are fixed.
    const std::string expected = R"({"shared_inbox":"support@example.test","instance_id":")" + id +
                                 R"(","machine_label":")" + engine::router_machine_label() +
                                 R"(","app_version":"1.0.0"})";
    const char* paths[] = {"/api/router-lock/claim", "/api/router-lock/heartbeat", "/api/router-lock/release"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path, paths[i]);
        EXPECT_EQ(requests[i].content_type, "application/json");
        EXPECT_EQ(requests[i].authorization, "") << "no token configured, so no Authorization header";
        EXPECT_EQ(requests[i].body, expected);
    }
}

TEST_F(RouterLockTest, InstanceIdIsMadeOnceAndPrivate)
{
    // The id file does not exist until the first lease call creates it.
    const auto path = dir_.path() / "router_instance_id.txt";
    ASSERT_FALSE(std::filesystem::exists(path));
    auto lease = client();
    lease.claim_router_lock(config_for("a@b.test"));

    const std::string text = support::read_text(path);
    // 36 characters of id plus a newline make 37.
    ASSERT_EQ(text.size(), 37u);
    EXPECT_EQ(text.back(), '\n');
    const std::string id = text.substr(0, 36);
    // The layout of a version-4 UUID in lower-case hex.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    struct stat st = {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    lease.heartbeat_router_lock(config_for("a@b.test"));
    lease.release_router_lock(config_for("a@b.test"));
    for (const auto& r : server_.requests()) {
        // All three calls reuse the id just written.
        EXPECT_EQ(core::parse_json(r.body).value->at("instance_id"), id);
    }

    // An id written by hand (blanks around it) is used as it is.
    support::write_text(path, "  my-installation \n");
    // The file is read again on each call: the new content replaces the id the earlier calls used,
    // and no format check applies.
    EXPECT_EQ(engine::router_instance_id(), "my-installation");
}

TEST_F(RouterLockTest, UnwritableIdFileKeepsOneIdPerProcess)
{
    // A plain file stands where a folder is expected, so the data directory beneath it cannot be
    // created and the id cannot be saved.
    const auto blocker = dir_.path() / "not-a-folder";
    support::write_text(blocker, "x");
    support::ScopedEnv env("SORVANTA_DATA_DIR", (blocker / "data").string());
    const std::string first = engine::router_instance_id();
    EXPECT_EQ(first.size(), 36u);
    // Even unsaved, the id is generated once and returned unchanged for the rest of the process.
    EXPECT_EQ(engine::router_instance_id(), first);
    EXPECT_EQ(engine::router_instance_id(), first);
}

TEST_F(RouterLockTest, ConfigIsLoadedFromDiskWhenNotGiven)
{
    // The full config from the test data, with the inbox given with a leading blank and a capital.
    Json cfg = core::load_config(std::filesystem::path(SORVANTA_TEST_DATA_DIR) / "preview" / "config.json");
    cfg["shared_inbox"] = " Team@Example.test";
    support::write_text(dir_.path() / "config.json", cfg.dump());
    auto lease = client();
    // With no argument the config is read from config.json in the data directory, and its inbox is
    // normalised like a passed one.
    lease.claim_router_lock();
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(core::parse_json(server_.requests()[0].body).value->at("shared_inbox"), "team@example.test");

    std::filesystem::remove(dir_.path() / "config.json");
    // Once the file is gone, the same call raises ConfigError instead of sending.
    EXPECT_THROW(lease.claim_router_lock(), core::ConfigError);
}

TEST_F(RouterLockTest, MachineLabel)
{
    const std::string long_name(130, 'h');
    // Host names are cut to 120 characters; names that are empty or only blanks give the fallback
    // label; all others are trimmed.
    EXPECT_EQ(engine::_machine_label_from(long_name), std::string(120, 'h'));
    EXPECT_EQ(engine::_machine_label_from(""), "this Mac");
    EXPECT_EQ(engine::_machine_label_from(" \t "), "this Mac");
    EXPECT_EQ(engine::_machine_label_from("  studio-mac.local\n"), "studio-mac.local");
    // Cut by characters, never inside one.
    std::string wide;
    for (int i = 0; i < 121; ++i) {
        wide += "\u00e9";
    }
    // 121 two-byte characters: the cut keeps 120 whole characters, which is 240 bytes.
    EXPECT_EQ(engine::_machine_label_from(wide), wide.substr(0, 240));
    // The real host always yields some label.
    EXPECT_FALSE(engine::router_machine_label().empty());
}

TEST_F(RouterLockTest, GrantsAreReadByTruthiness)
{
    struct Case
    {
        const char* answer;
        bool granted;
    };
    // Non-zero numbers and non-empty strings, arrays and objects grant, even the string "no".
    // False, null, zero, empty values and a missing key do not, and an answer that is not an
    // object never grants. Both readers apply the same rule.
    const Case cases[] = {
        {R"({"allowed": true, "held": true})", true},
        {R"({"allowed": 1, "held": 2.5})", true},
        {R"({"allowed": "no", "held": "no"})", true},
        {R"({"allowed": [0], "held": [0]})", true},
        {R"({"allowed": {"a": 1}, "held": {"a": 1}})", true},
        {R"({"allowed": false, "held": false})", false},
        {R"({"allowed": null, "held": null})", false},
        {R"({"allowed": 0, "held": 0})", false},
        {R"({"allowed": "", "held": ""})", false},
        {R"({"allowed": [], "held": []})", false},
        {R"({"allowed": {}, "held": {}})", false},
        {R"({})", false},
        {R"([true])", false},
        {R"(true)", false},
    };
    for (const Case& c : cases) {
        const Json answer = *core::parse_json(c.answer).value;
        EXPECT_EQ(engine::lease_allowed(answer), c.granted) << c.answer;
        EXPECT_EQ(engine::lease_held(answer), c.granted) << c.answer;
    }
}

TEST_F(RouterLockTest, FailedCallsThrow)
{
    struct Case
    {
        const char* name;
        ScriptedLeaseServer::Reply reply;
    };
    // An error status even with a granting body, a missing route, a body that is not JSON, an
    // empty body, and a reply slower than the 300 ms cap all raise RouterLockError.
    const Case cases[] = {
        {"server error", {500, R"({"allowed": true})", 0}},
        {"not found", {404, "", 0}},
        {"not JSON", {200, "<html>busy</html>", 0}},
        {"empty body", {200, "", 0}},
        {"too slow", {200, R"({"allowed": true})", 2000}},
    };
    for (const Case& c : cases) {
        // The case's reply answers every request until the script is replaced.
        server_.set_script([&](const ScriptedLeaseServer::Request&) { return c.reply; });
        auto transport = std::make_shared<ShortTimeoutTransport>(300);
        engine::RouterLockClient lease(transport, server_.base_url());
        EXPECT_THROW(lease.claim_router_lock(config_for("a@b.test")), engine::RouterLockError) << c.name;
        // The client itself asks for 15000 ms; only the wrapper shortens it.
        EXPECT_EQ(transport->seen_timeout_ms, 15000) << c.name;
    }
    // A JSON answer that is not an object is returned; it grants nothing.
    server_.set_script([](const ScriptedLeaseServer::Request&) { return ScriptedLeaseServer::json("[1]"); });
    // Valid JSON that is not an object is passed back without an error.
    const Json odd = client().claim_router_lock(config_for("a@b.test"));
    EXPECT_FALSE(engine::lease_allowed(odd));

    // With the server gone, the connection failure raises the same error.
    server_.stop();
    EXPECT_THROW(client().heartbeat_router_lock(config_for("a@b.test")), engine::RouterLockError);
}

TEST_F(RouterLockTest, TokenFromEnvironmentOrFile)
{
    // The token file is trimmed and used while the variable is empty. Once the variable is set, it
    // takes precedence over the file.
    support::write_text(dir_.path() / "lease_token.txt", "  file-token\n");
    client().claim_router_lock(config_for("a@b.test"));
    {
        support::ScopedEnv env("SORVANTA_LEASE_TOKEN", "env-token");
        client().claim_router_lock(config_for("a@b.test"));
    }
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].authorization, "Bearer file-token");
    EXPECT_EQ(requests[1].authorization, "Bearer env-token");
}

TEST_F(RouterLockTest, BaseAddressFromEnvironment)
{
    {
        // The trailing slash is removed, and a default-constructed client takes its address from
        // the variable.
        support::ScopedEnv env("SORVANTA_LEASE_URL", server_.base_url() + "/");
        EXPECT_EQ(engine::router_lock_base_url(), server_.base_url());
        engine::RouterLockClient lease;
        EXPECT_TRUE(engine::lease_allowed(lease.claim_router_lock(config_for("a@b.test"))));
    }
    // An empty variable falls back to a built-in HTTPS address ending in the lease path.
    support::ScopedEnv unset("SORVANTA_LEASE_URL", "");
    EXPECT_TRUE(engine::router_lock_base_url().ends_with("/api/router-lock"));
    EXPECT_TRUE(engine::router_lock_base_url().starts_with("https://"));
}

} // namespace
