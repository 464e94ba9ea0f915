// The control panel's own lease client (engine::RouterLockClient, libcurl) against the lease
// server program over TLS on loopback.

#include "LeaseFixtures.h"

#include "engine/RouterLock.h"
#include "lease/Sha256.h"

#include <gmock/gmock.h>

#include <ctime>
#include <functional>
#include <optional>
#include <regex>

namespace {

using leasetest::ServerProcess;
using leasetest::TestCertificate;
using support::ScopedEnv;
using support::TempDir;
using testing::HasSubstr;
using testing::Not;

core::Json config_for(const std::string& inbox)
{
    core::Json config = core::Json::object();
    config["shared_inbox"] = inbox;
    return config;
}

// Seconds since the epoch of an ISO 8601 UTC time as the server writes it
// ("2026-12-16T09:41:07Z"); nullopt for any other form.
std::optional<std::time_t> parse_utc(const std::string& text)
{
    static const std::regex FORM(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
    std::tm tm {};
    if (!std::regex_match(text, FORM) || !::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) {
        return std::nullopt;
    }
    return ::timegm(&tm);
}

// One installation of the control panel that has run before: its own data directory with its
// own instance id (a process makes at most one id, so each is written here) and, when given,
// lease token file. Every call runs with SORVANTA_DATA_DIR pointing at it, as the control
// panel's process would.
class Installation final
{
public:
    Installation() { support::write_text(dir_ / "router_instance_id.txt", core::random_hex(32) + "\n"); }
    core::Json claim(const core::Json& config)
    {
        return run([&](engine::RouterLockClient& client) { return client.claim_router_lock(config); });
    }
    core::Json heartbeat(const core::Json& config)
    {
        return run([&](engine::RouterLockClient& client) { return client.heartbeat_router_lock(config); });
    }
    core::Json release(const core::Json& config)
    {
        return run([&](engine::RouterLockClient& client) { return client.release_router_lock(config); });
    }
    // A claim as sent from a computer called `label`: the same client and request, with the
    // machine label replaced (both installations of a test run on one computer).
    core::Json claim_as_machine(const std::string& label, const core::Json& config)
    {
        return run([&](engine::RouterLockClient& client) {
            core::Json payload = engine::router_lock_payload(config);
            payload["machine_label"] = label;
            return client._post_router_lock("/claim", payload);
        });
    }
    std::string instance_id()
    {
        const ScopedEnv env("SORVANTA_DATA_DIR", dir_.path().string());
        return engine::router_instance_id();
    }
    void write_token_file(const std::string& text) { support::write_text(dir_ / "lease_token.txt", text); }

private:
    core::Json run(const std::function<core::Json(engine::RouterLockClient&)>& call)
    {
        const ScopedEnv env("SORVANTA_DATA_DIR", dir_.path().string());
        engine::RouterLockClient client;
        return call(client);
    }

    TempDir dir_;
};

// The server program with TLS, and the client pointed at it and trusting its certificate.
struct TlsLeaseServer
{
    explicit TlsLeaseServer(std::vector<std::string> extra_args = {})
        : server([&] {
            std::vector<std::string> args = certificate.server_args();
            args.insert(args.end(), extra_args.begin(), extra_args.end());
            return args;
        }())
    {
    }

    TestCertificate certificate;
    ServerProcess server;
    ScopedEnv url { "SORVANTA_LEASE_URL", server.base_url("https") + "/api/router-lock" };
    ScopedEnv ca { "SORVANTA_CA_BUNDLE", certificate.cert() };
    ScopedEnv no_token { "SORVANTA_LEASE_TOKEN", "" };
};

TEST(RouterLockClientTest, ClaimRefusalHeartbeatAndReleaseOverTls)
{
    TlsLeaseServer tls;
    Installation front_desk;
    Installation back_office;
    ASSERT_NE(front_desk.instance_id(), back_office.instance_id());
    const core::Json config = config_for("  Support@Example.COM ");
    const core::Json same_inbox = config_for("support@example.com");

    const core::Json granted = front_desk.claim_as_machine("Front desk Mac", config);
    EXPECT_TRUE(engine::lease_allowed(granted)) << granted.dump();
    EXPECT_EQ(granted.value("lease_seconds", 0), 300);

    // The second installation is refused; what the control panel's box shows comes from
    // active_router: the holder's machine and when it was last seen, never its id.
    const std::time_t before = std::time(nullptr);
    const core::Json refused = back_office.claim(same_inbox);
    EXPECT_FALSE(engine::lease_allowed(refused)) << refused.dump();
    ASSERT_TRUE(refused.contains("active_router")) << refused.dump();
    const core::Json& holder = refused["active_router"];
    EXPECT_EQ(holder.value("machine_label", ""), "Front desk Mac");
    const auto last_seen = parse_utc(holder.value("last_seen_at", ""));
    ASSERT_TRUE(last_seen) << holder.dump();
    EXPECT_LE(std::abs(*last_seen - before), 120) << holder.dump();
    EXPECT_THAT(refused.dump(), Not(HasSubstr(front_desk.instance_id())));

    // Another installation neither renews nor releases the lease.
    EXPECT_FALSE(engine::lease_held(back_office.heartbeat(same_inbox)));
    EXPECT_EQ(back_office.release(same_inbox).value("released", true), false);
    EXPECT_TRUE(engine::lease_held(front_desk.heartbeat(config)));

    // The holder gives it back; then it is no longer held and the other may claim it.
    EXPECT_EQ(front_desk.release(config).value("released", false), true);
    EXPECT_FALSE(engine::lease_held(front_desk.heartbeat(config)));
    EXPECT_TRUE(engine::lease_allowed(back_office.claim(same_inbox)));

    const std::string log = tls.server.log();
    EXPECT_THAT(log, HasSubstr("refusal inbox=\"support@example.com\""));
    EXPECT_THAT(log, HasSubstr("machine=\"Front desk Mac\""));
    EXPECT_THAT(log, Not(HasSubstr(front_desk.instance_id())));
    EXPECT_THAT(log, Not(HasSubstr(back_office.instance_id())));
}

// With --tokens the client's bearer token, from the environment or the data directory's
// lease_token.txt, decides; every refusal is a failed call for the control panel.
TEST(RouterLockClientTest, TheBearerTokenDecides)
{
    TempDir dir;
    support::write_text(dir / "tokens.json",
        R"({"tokens": [{"sha256": ")" + lease::sha256_hex("team-token") + R"(", "domains": ["example.com"]}]})");
    TlsLeaseServer tls({ "--tokens", (dir / "tokens.json").string() });

    struct Case
    {
        const char* name;
        const char* env_token; // SORVANTA_LEASE_TOKEN
        const char* file_token; // lease_token.txt; nullptr: no file
        const char* inbox;
        const char* failure; // nullptr: the lease is granted
    };
    const std::vector<Case> cases = {
        { "token from the environment", "team-token", nullptr, "a@example.com", nullptr },
        { "token from the data directory", "", "team-token\n", "b@example.com", nullptr },
        { "another customer's domain", "team-token", nullptr, "a@other.com", "HTTP 403" },
        { "wrong token", "not-the-token", nullptr, "c@example.com", "HTTP 401" },
        { "wrong token in the file", "", "not-the-token", "c@example.com", "HTTP 401" },
        { "no token", "", nullptr, "c@example.com", "HTTP 401" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation;
        const ScopedEnv token("SORVANTA_LEASE_TOKEN", c.env_token);
        if (c.file_token) {
            installation.write_token_file(c.file_token);
        }
        const core::Json config = config_for(c.inbox);
        if (!c.failure) {
            EXPECT_TRUE(engine::lease_allowed(installation.claim(config)));
            EXPECT_TRUE(engine::lease_held(installation.heartbeat(config)));
            EXPECT_EQ(installation.release(config).value("released", false), true);
            continue;
        }
        for (const auto& call : { &Installation::claim, &Installation::heartbeat, &Installation::release }) {
            try {
                (installation.*call)(config);
                ADD_FAILURE() << "the call succeeded";
            } catch (const engine::RouterLockError& e) {
                EXPECT_THAT(e.what(), HasSubstr(c.failure));
                EXPECT_THAT(e.what(), Not(HasSubstr("not-the-token")));
            }
        }
    }
    // No refused caller got a lease.
    EXPECT_THAT(tls.server.log(), Not(HasSubstr("inbox=\"c@example.com\"")));
    EXPECT_THAT(tls.server.log(), Not(HasSubstr("inbox=\"a@other.com\"")));
}

TEST(RouterLockClientTest, AnUntrustedCertificateFailsTheCall)
{
    TlsLeaseServer tls;
    const TestCertificate other;
    const ScopedEnv ca("SORVANTA_CA_BUNDLE", other.cert());
    Installation installation;
    try {
        installation.claim(config_for("a@example.com"));
        ADD_FAILURE() << "the call succeeded";
    } catch (const engine::RouterLockError& e) {
        EXPECT_THAT(e.what(), HasSubstr("unreachable"));
    }
    EXPECT_THAT(tls.server.log(), Not(HasSubstr("claim inbox=")));
}

} // namespace
