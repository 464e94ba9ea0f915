// The lease service as a hostile caller on an open network meets it: bodies that are not what
// the control panel sends, bodies that never end, connections that never finish, public
// listeners without tokens, and tables grown with invented inboxes.

#include "LeaseFixtures.h"

#include "lease/LeaseOptions.h"
#include "lease/Sha256.h"
#include "lease/TokenList.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>

#include <atomic>

namespace {

using leasetest::Answer;
using leasetest::Client;
using leasetest::InProcessServer;
using leasetest::ServerProcess;
using leasetest::TestDatabase;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The raw tokens are only ever sent by clients; the list built below records only their SHA-256
// hex digests.
const std::string ATTACKER_TOKEN = "attacker-token";
const std::string VICTIM_TOKEN = "victim-token";
const std::string MAKER_TOKEN = "maker-token";

// Builds the token list: each entry ties a name to a token digest and to the domains whose inboxes
// it may name. The third entry's "*" admits any domain, so cases such as NoAt, which use
// MAKER_TOKEN, expect a refusal that does not depend on a domain match.
std::string token_list_json()
{
    return R"({"tokens": [
        {"name": "Attacker", "sha256": ")"
        + lease::sha256_hex(ATTACKER_TOKEN) + R"(", "domains": ["attacker.test"]},
        {"name": "Victim", "sha256": ")"
        + lease::sha256_hex(VICTIM_TOKEN) + R"(", "domains": ["victim.test"]},
        {"name": "Maker", "sha256": ")"
        + lease::sha256_hex(MAKER_TOKEN) + R"(", "domains": ["*"]}]})";
}

// A default argument or default member initializer is evaluated anew at each use, so every body_of
// call and every Hostile entry that omits an id gets its own 32-character hex instance id.
std::string fresh_id() { return core::random_hex(32); }

// A request body with members given as they come, control characters included.
std::string body_of(const std::string& inbox, const std::string& label, const std::string& version,
                    const std::string& instance_id = fresh_id())
{
    // Building a JSON object, rather than pasting text, keeps each member a JSON string, so NULs,
    // tabs and line breaks reach the server as string content for its own checks to judge.
    core::Json body = core::Json::object();
    body["shared_inbox"] = inbox;
    body["instance_id"] = instance_id;
    body["machine_label"] = label;
    body["app_version"] = version;
    return core::dump_utf8(body, -1);
}

// ---------------------------------------------------------------------------------------------
// Bodies whose texts are not one e-mail address, or not printable.

struct Hostile
{
    // Used only in SCOPED_TRACE, so a failure names its case.
    const char* name;
    std::string inbox;
    std::string label;
    std::string version;
    // Points at one of the three token constants and is dereferenced for each request.
    const std::string* token;
    // A substring expected in the "error" member of the 400 answer, naming the check that should
    // fire first: SpaceInside expects "white space", not "one @".
    const char* error;
    // Only the last three cases replace this default, to test instance_id itself.
    std::string instance_id = fresh_id();
};

// A one-byte string holding NUL. Built with a count because a "\0" literal would end at the NUL;
// concatenating std::string values keeps it inside the text.
const std::string NUL(1, '\0');

// Most cases break one rule in one member and keep the others valid. The multi-byte cases are
// UTF-8 encodings of the characters their names give, so refusing them requires a check on code
// points, not on single bytes. OverLong sends 400 + 14 = 414 characters; OverLongId sends 201.
const std::vector<Hostile> HOSTILE = {
    { "NulBeforeAnotherDomain",
        "support@victim.test" + NUL + "@attacker.test",
        "Mac",
        "1.0.0",
        &ATTACKER_TOKEN,
        "control character" },
    { "NulAtTheEnd", "support@attacker.test" + NUL, "Mac", "1.0.0", &ATTACKER_TOKEN, "control character" },
    { "TabInside", "sup\tport@attacker.test", "Mac", "1.0.0", &ATTACKER_TOKEN, "control character" },
    { "LineBreakInside", "support\r\n@attacker.test", "Mac", "1.0.0", &ATTACKER_TOKEN, "control character" },
    { "BellInside", "sup\x07port@attacker.test", "Mac", "1.0.0", &ATTACKER_TOKEN, "control character" },
    { "DeleteInside", "sup\x7fport@attacker.test", "Mac", "1.0.0", &ATTACKER_TOKEN, "control character" },
    { "NextLineInside", "sup\xc2\x85port@attacker.test", "Mac", "1.0.0", &ATTACKER_TOKEN, "control character" },
    { "SpaceInside", "sup port@attacker.test", "Mac", "1.0.0", &ATTACKER_TOKEN, "white space" },
    { "NoBreakSpaceInside", "sup\xc2\xa0port@attacker.test", "Mac", "1.0.0", &ATTACKER_TOKEN, "white space" },
    { "NoAt", "support.attacker.test", "Mac", "1.0.0", &MAKER_TOKEN, "one @" },
    { "TwoAts", "support@victim.test@attacker.test", "Mac", "1.0.0", &ATTACKER_TOKEN, "one @" },
    { "NothingBeforeTheAt", "@attacker.test", "Mac", "1.0.0", &ATTACKER_TOKEN, "one @" },
    { "NothingAfterTheAt", "support@", "Mac", "1.0.0", &MAKER_TOKEN, "one @" },
    { "OverLong", std::string(400, 's') + "@attacker.test", "Mac", "1.0.0", &ATTACKER_TOKEN, "longer than" },
    { "NulInLabel", "support@attacker.test", "Mac" + NUL + "B", "1.0.0", &ATTACKER_TOKEN, "machine_label holds" },
    { "TabInLabel", "support@attacker.test", "Mac\tB", "1.0.0", &ATTACKER_TOKEN, "machine_label holds" },
    { "LineBreakInLabel",
        "support@attacker.test",
        "Mac\r\n2026-01-01T00:00:00Z claim inbox=\"support@victim.test\"",
        "1.0.0",
        &ATTACKER_TOKEN,
        "machine_label holds" },
    { "EscapeInLabel", "support@attacker.test", "Mac \x1b[31m", "1.0.0", &ATTACKER_TOKEN, "machine_label holds" },
    { "LineSeparatorInLabel",
        "support@attacker.test",
        "Mac\xe2\x80\xa8"
        "B",
        "1.0.0",
        &ATTACKER_TOKEN,
        "machine_label holds" },
    { "NulInVersion", "support@attacker.test", "Mac", "1.0" + NUL + "0", &ATTACKER_TOKEN, "app_version holds" },
    { "LineBreakInVersion", "support@attacker.test", "Mac", "1.0\n0", &ATTACKER_TOKEN, "app_version holds" },
    { "LineBreakInId", "support@attacker.test", "Mac", "1.0.0", &ATTACKER_TOKEN, "instance_id holds", "id\r\nclaim" },
    { "NulInId", "support@attacker.test", "Mac", "1.0.0", &ATTACKER_TOKEN, "instance_id holds", "id" + NUL + "x" },
    { "OverLongId", "support@attacker.test", "Mac", "1.0.0", &ATTACKER_TOKEN, "longer than", std::string(201, 'i') },
};

// Parameterized by backend name. SetUp hands the name to SKIP_WITHOUT_POSTGRES, so each test body
// can go on with the backend it names.
class LeaseHostileInputTest : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override { SKIP_WITHOUT_POSTGRES(GetParam()); }
};

// The name generator returns the parameter, so test names end in /sqlite or /postgresql.
INSTANTIATE_TEST_SUITE_P(
    Backends, LeaseHostileInputTest, testing::Values("sqlite", "postgresql"), [](const auto& info) {
        return info.param;
    });

// Sends every case to all three operations, then checks that nothing was stored or logged, and
// that the rejected inputs left the real owner's inbox untouched.
TEST_P(LeaseHostileInputTest, RefusedBeforeAnyLeaseIsWritten)
{
    const lease::TokenList tokens = lease::TokenList::parse(token_list_json());
    TestDatabase db(GetParam());
    // 300000 ms is five minutes.
    InProcessServer server(db.address(), lease::Millis(300000), &tokens);
    Client client(server.base_url());
    for (const Hostile& hostile : HOSTILE) {
        SCOPED_TRACE(hostile.name);
        for (const char* op : { "claim", "heartbeat", "release" }) {
            const Answer answer
                = client.post(op, body_of(hostile.inbox, hostile.label, hostile.version, hostile.instance_id),
                              *hostile.token);
            // Every operation must be refused with 400 before any token or lease logic answers.
            EXPECT_EQ(answer.status, 400) << op << " " << answer.text;
            EXPECT_THAT(answer.body.value("error", ""), HasSubstr(hostile.error)) << op;
        }
        // Checked inside the loop, so SCOPED_TRACE names the case that wrote a lease.
        EXPECT_EQ(db.lease_count(), 0);
    }
    // The log stays empty for refused requests, so label text such as the line-break case can
    // never appear in it as an extra line.
    EXPECT_EQ(server.log_text(), "");

    // The victim's own inbox is still the victim's to claim.
    const std::string victim = fresh_id();
    // Succeeding here shows that no earlier case, such as a NUL followed by another domain, left a
    // lease on this inbox.
    const Answer claim
        = client.post("claim", leasetest::payload("support@victim.test", victim, "Victim Mac"), VICTIM_TOKEN);
    ASSERT_EQ(claim.status, 200) << claim.text;
    EXPECT_EQ(claim.body["allowed"], true);
    EXPECT_EQ(db.lease_count(), 1);
    // The attacker's token still may not name it.
    const Answer stolen
        = client.post("claim", leasetest::payload("support@victim.test", fresh_id(), "Attacker"), ATTACKER_TOKEN);
    // 403 rather than 400: the body is well formed, and only the token's domain list excludes
    // victim.test.
    EXPECT_EQ(stolen.status, 403);
}

TEST_P(LeaseHostileInputTest, TheStoreNeverCutsAnInboxAtANul)
{
    TestDatabase db(GetParam());
    const auto store = lease::open_lease_store(db.address(), ".");
    lease::LeaseRequest attacker;
    attacker.shared_inbox = "support@victim.test" + NUL + "@attacker.test";
    attacker.holder_sha256 = lease::sha256_hex("attacker");
    attacker.machine_label = "Attacker";
    try {
        store->claim(attacker, lease::Millis(300000));
    } catch (const lease::LeaseStoreError&) {
        // PostgreSQL's text holds no NUL: refused whole, never cut short.
    }
    // A different holder digest from the first request, so a stored truncated key would make this
    // claim collide and be refused.
    lease::LeaseRequest victim;
    victim.shared_inbox = "support@victim.test";
    victim.holder_sha256 = lease::sha256_hex("victim");
    victim.machine_label = "Victim";
    EXPECT_TRUE(store->claim(victim, lease::Millis(300000)).allowed);
}

// ---------------------------------------------------------------------------------------------
// What callers may leave behind: long-expired leases go, one token names a bounded number of
// inboxes.

class LeaseLimitsTest : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override { SKIP_WITHOUT_POSTGRES(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(
    Backends, LeaseLimitsTest, testing::Values("sqlite", "postgresql"), [](const auto& info) { return info.param; });

// Retention is 1 hour. "old" ran out 2 hours ago and must go; "recent" ran out 30 minutes ago and
// stays; "live" has not run out. That leaves 2 rows.
TEST_P(LeaseLimitsTest, LeasesExpiredLongerThanTheRetentionAreDeleted)
{
    TestDatabase db(GetParam());
    lease::LeaseServerOptions options;
    // A 50 ms check interval lets the sweep run many times within the polling loop below.
    options.expiry_check_interval = lease::Millis(50);
    lease::LeaseLimits limits;
    limits.retention = std::chrono::hours(1);
    InProcessServer server(db.address(), lease::Millis(300000), nullptr, options, limits);
    Client client(server.base_url());
    const std::string old_holder = fresh_id();
    for (const char* inbox : { "old@example.com", "recent@example.com", "live@example.com" }) {
        // Only the old inbox keeps a known holder id, so that holder can heartbeat after the
        // sweep.
        const std::string id = std::string(inbox) == "old@example.com" ? old_holder : fresh_id();
        ASSERT_EQ(client.post("claim", leasetest::payload(inbox, id, "Mac")).body["allowed"], true);
    }
    db.expire("old@example.com", std::chrono::hours(2));
    db.expire("recent@example.com", std::chrono::minutes(30));

    // Waits at most 500 × 20 ms = 10 s for the sweep to leave two rows.
    for (int i = 0; i < 500 && db.lease_count() != 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(db.lease_count(), 2);
    // 3600 s is the one-hour retention, in the log's units.
    EXPECT_THAT(server.log_text(), HasSubstr("removed 1 lease that ran out more than 3600 s ago"));
    // The old lease is gone for its holder too; anyone may claim the inbox.
    EXPECT_EQ(client.post("heartbeat", leasetest::payload("old@example.com", old_holder, "Mac")).body["held"], false);
    EXPECT_EQ(client.post("claim", leasetest::payload("old@example.com", fresh_id(), "Mac B")).body["allowed"], true);
}

// With a limit of 2, a third distinct inbox is refused for the same token. The test then checks
// that renewals, expired rows, other tokens and releases each count as the server's rules say.
TEST_P(LeaseLimitsTest, ATokenLeasesABoundedNumberOfInboxes)
{
    const lease::TokenList tokens = lease::TokenList::parse(token_list_json());
    TestDatabase db(GetParam());
    lease::LeaseLimits limits;
    limits.max_inboxes_per_token = 2;
    InProcessServer server(db.address(), lease::Millis(300000), &tokens, {}, limits);
    Client client(server.base_url());
    // One instance id for every claim, so all leases belong to a single holder under one token.
    const std::string mac = fresh_id();
    const auto claim = [&](const std::string& inbox, const std::string& id, const std::string& token) {
        return client.post("claim", leasetest::payload(inbox, id, "Mac"), token);
    };

    EXPECT_EQ(claim("a@attacker.test", mac, ATTACKER_TOKEN).body["allowed"], true);
    EXPECT_EQ(claim("b@attacker.test", mac, ATTACKER_TOKEN).body["allowed"], true);
    const Answer third = claim("c@attacker.test", mac, ATTACKER_TOKEN);
    EXPECT_EQ(third.status, 403);
    EXPECT_THAT(third.body.value("error", ""), HasSubstr("already holds leases on 2 inboxes"));
    // The refused third claim wrote no row.
    EXPECT_EQ(db.lease_count(), 2);
    EXPECT_THAT(server.log_text(), HasSubstr("limit inbox=\"c@attacker.test\""));

    // Renewing what it holds adds nothing; leases that ran out still count until they are gone.
    EXPECT_EQ(claim("a@attacker.test", mac, ATTACKER_TOKEN).body["allowed"], true);
    EXPECT_EQ(
        client.post("heartbeat", leasetest::payload("b@attacker.test", mac, "Mac"), ATTACKER_TOKEN).body["held"], true);
    // Marks a and b as run out. They remain rows until a sweep deletes them, so they still fill
    // the limit.
    db.expire_all();
    // Still 403: the two expired rows keep the count at 2.
    EXPECT_EQ(claim("c@attacker.test", mac, ATTACKER_TOKEN).status, 403);
    // Another token is counted on its own.
    EXPECT_EQ(claim("support@victim.test", fresh_id(), VICTIM_TOKEN).body["allowed"], true);
    // A release makes room.
    EXPECT_EQ(
        client.post("release", leasetest::payload("b@attacker.test", mac, "Mac"), ATTACKER_TOKEN).body["released"],
        true);
    // The release removed b, so the count drops to 1 and c fits.
    EXPECT_EQ(claim("c@attacker.test", mac, ATTACKER_TOKEN).body["allowed"], true);
}

// Builds a first-schema database by hand with one live lease, then starts a server with a
// per-token limit of 1. The old lease must survive the upgrade, and it must not count against the
// token's limit.
TEST_P(LeaseLimitsTest, ADatabaseOfTheFirstSchemaIsUpgradedWithItsLeases)
{
    TestDatabase db(GetParam());
    const std::string holder = lease::sha256_hex("holder");
    if (GetParam() == "postgresql") {
        for (const std::string& sql : {
                 std::string("CREATE TABLE sorvanta_lease_schema (version integer NOT NULL)"),
                 std::string("INSERT INTO sorvanta_lease_schema VALUES (1)"),
                 std::string("CREATE TABLE sorvanta_leases (shared_inbox text PRIMARY KEY, holder_sha256 text NOT "
                             "NULL, machine_label text NOT NULL, app_version text NOT NULL, claimed_at timestamptz "
                             "NOT NULL, last_seen_at timestamptz NOT NULL, expires_at timestamptz NOT NULL, "
                             "expiry_logged boolean NOT NULL DEFAULT false)"),
                 "INSERT INTO sorvanta_leases VALUES ('old@example.com', '" + holder
                     + "', 'Mac A', '1.0.0', now(), now(), now() + interval '1 hour', false)",
             }) {
            // Statements run in list order: the version row needs its table, and the lease row
            // needs the leases table.
            leasetest::postgres_admin(db.address(), sql);
        }
    } else {
        sqlite3* handle = nullptr;
        sqlite3_open(db.sqlite_path().c_str(), &handle);
        // SQLite stores times as INTEGER milliseconds since the epoch. The lease expires at now +
        // 3600000 ms, one hour ahead, matching the PostgreSQL interval.
        const std::string now = std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        const std::string sql = "CREATE TABLE sorvanta_leases (shared_inbox TEXT PRIMARY KEY, holder_sha256 TEXT NOT "
                                "NULL, machine_label TEXT NOT NULL, app_version TEXT NOT NULL, claimed_at INTEGER NOT "
                                "NULL, last_seen_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, expiry_logged "
                                "INTEGER NOT NULL DEFAULT 0);"
                                "INSERT INTO sorvanta_leases VALUES ('old@example.com', '"
            + holder + "', 'Mac A', '1.0.0', " + now + ", " + now + ", " + now + " + 3600000, 0);"
            + "PRAGMA user_version = 1;";
        // sqlite3_exec runs all the semicolon-separated statements in one call.
        ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(handle);
    }

    const lease::TokenList tokens = lease::TokenList::parse(token_list_json());
    lease::LeaseLimits limits;
    limits.max_inboxes_per_token = 1;
    // A limit of 1 makes the next two claims tell apart whether the upgraded row counts against
    // MAKER_TOKEN.
    InProcessServer server(db.address(), lease::Millis(300000), &tokens, {}, limits);
    Client client(server.base_url());
    // The lease from before the upgrade stands; the token's count begins with its own claims.
    const Answer refusal = client.post("claim", leasetest::payload("old@example.com", "other", "Mac B"), MAKER_TOKEN);
    EXPECT_EQ(refusal.body["active_router"]["machine_label"], "Mac A") << refusal.text;
    // Allowed, so the pre-upgrade row did not use up the token's single slot.
    EXPECT_EQ(
        client.post("claim", leasetest::payload("new@example.com", "other", "Mac B"), MAKER_TOKEN).body["allowed"],
        true);
    EXPECT_EQ(client.post("claim", leasetest::payload("next@example.com", "other", "Mac B"), MAKER_TOKEN).status, 403);
}

// ---------------------------------------------------------------------------------------------
// The server program against floods and slow callers. Each connection here is raw TCP, so that
// it can misbehave; connections can come from other loopback addresses (127.0.0.0/8 all reach
// this machine), as from other computers.

int connect_from(const std::string& source, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout { 10, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed the connection (without waiting).
bool closed_by_server(int fd)
{
    // A zero timeout makes poll return at once. A readable socket counts as closed only if recv
    // reports end of stream (0) or an error. If data is waiting, one byte of it is consumed and
    // the function returns false.
    pollfd p { fd, POLLIN, 0 };
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The server's peak resident memory in KB, as the kernel counts it.
long peak_resident_kb(pid_t pid)
{
    // The VmHWM line reads like "VmHWM:   12345 kB". std::stol skips the leading spaces and stops
    // at " kB". Returns -1 when no such line is read, for instance if the process is gone.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The ofstream is a temporary, so it is flushed and closed at the end of its statement, before the
// path is returned for --tokens.
std::string write_token_file(const support::TempDir& dir)
{
    const auto path = dir.path() / "tokens.json";
    std::ofstream(path) << token_list_json();
    return path.string();
}

// 100 MiB = 104857600 bytes, 1600 pieces of 64 KiB.
constexpr std::size_t FLOOD_BYTES = 100u * 1024 * 1024;

struct Flood
{
    // Counts body bytes only; chunk-size lines and CRLFs are not included.
    std::size_t sent = 0;
    std::string answer;
};

// Sends `head`, then up to FLOOD_BYTES of body (in chunks of chunked framing when asked),
// stopping when the server answers or closes; returns what was sent and what came back.
Flood flood(int port, const std::string& head, bool chunked)
{
    // Returns with nothing sent and no answer if the connection cannot be made.
    Flood out;
    const int fd = connect_from("127.0.0.1", port);
    if (fd < 0) {
        return out;
    }
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string data(64 * 1024, 'x');
    // Each piece holds 65536 bytes, which is 10000 in hexadecimal, so "10000" is the correct
    // chunk-size line.
    std::string piece = chunked ? "10000\r\n" + data + "\r\n" : data;
    while (out.sent < FLOOD_BYTES) {
        // Checked before each send, so the loop stops as soon as the server answers or hangs up.
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 0) > 0) {
            break; // an answer, or the end of the connection
        }
        const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        // Adds the full piece size even after a partial send.
        out.sent += data.size();
    }
    char buffer[4096];
    // Reads until the server closes (0) or the 10 s receive timeout ends recv with -1.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        out.answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Three floods run at once while a health check must still succeed. Each flood must be stopped
// short of 100 MiB. Afterwards the server must still serve, and its peak memory must stay under 64
// × 1024 KB = 64 MiB, below the size of one flood, which shows no body was held whole in memory.
TEST(LeaseFloodTest, EndlessBodiesAreRefusedWithoutBeingRead)
{
    support::TempDir dir;
    ServerProcess server({ "--tokens", write_token_file(dir) });
    const std::string post
        = "POST /api/router-lock/claim HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    // Only the third case carries a token. It gets past authorization, so its flood must be
    // stopped by a body limit, not by a 401.
    const std::string authorized = "Authorization: Bearer " + MAKER_TOKEN + "\r\n";
    struct Case
    {
        const char* name;
        std::string head;
        bool chunked;
        const char* answer; // how the answer starts; "" when the connection is simply closed
    };
    const std::vector<Case> cases = {
        { "chunked without a token", post + "Transfer-Encoding: chunked\r\n\r\n", true, "HTTP/1.1 401" },
        { "no length without a token", post + "Connection: close\r\n\r\n", false, "HTTP/1.1 401" },
        { "chunked with a token", post + authorized + "Transfer-Encoding: chunked\r\n\r\n", true, "" },
    };
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates. The joins below come before any reads.
    std::vector<Flood> floods(cases.size());
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        senders.emplace_back([&, i] { floods[i] = flood(server.port(), cases[i].head, cases[i].chunked); });
    }
    Client client(server.base_url());
    // Runs while the floods are still sending, so the server keeps serving others during them.
    EXPECT_EQ(client.get("/healthz").status, 200);
    for (auto& sender : senders) {
        sender.join();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_LT(floods[i].sent, FLOOD_BYTES);
        if (*cases[i].answer) {
            EXPECT_THAT(floods[i].answer, StartsWith(cases[i].answer));
        } else {
            // With a token, the connection may be answered with an error or just closed, but the
            // claim must never succeed.
            EXPECT_THAT(floods[i].answer, Not(HasSubstr("200 OK")));
        }
    }
    EXPECT_EQ(client.get("/healthz").status, 200);
    EXPECT_EQ(
        client.post("claim", leasetest::payload("a@b.com", fresh_id(), "Mac A"), MAKER_TOKEN).body["allowed"], true);
    const long peak_kb = peak_resident_kb(server.pid());
    EXPECT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, 64 * 1024) << "peak resident memory " << peak_kb << " KB";
}

// Connections that send their request a byte a second, from other addresses, renewing each
// one the server closes: half of them trickle the head, half send a whole head and trickle the
// body. And one connection that sends nothing at all.
class Tricklers final
{
public:
    // Connection i comes from 127.0.0.(2 + i % 10), so with 100 connections ten sources share ten
    // each. Odd i trickle the body, even i trickle the head. The silent connection comes from
    // 127.0.0.20. The thread starts only after every slot is connected.
    Tricklers(int port, int count)
        : port_(port)
    {
        for (int i = 0; i < count; ++i) {
            slots_.push_back({ "127.0.0." + std::to_string(2 + i % 10), i % 2 == 1, -1, false });
        }
        for (Slot& slot : slots_) {
            _connect(slot);
        }
        silent_ = connect_from("127.0.0.20", port_);
        thread_ = std::thread([this] { _trickle(); });
    }
    // stopping_ is set before the join; the trickle loop checks it every 100 ms, so the join does
    // not wait a full round.
    ~Tricklers()
    {
        stopping_ = true;
        thread_.join();
        for (const Slot& slot : slots_) {
            ::close(slot.fd);
        }
        ::close(silent_);
    }

    // Whether the server has closed every first connection and the silent one.
    bool all_cut() const { return cut_ == slots_.size() && silent_cut_; }

private:
    // `cut` records the first time the server closed this slot. Later reconnections never count it
    // again.
    struct Slot
    {
        std::string source;
        bool trickles_body;
        int fd;
        bool cut;
    };

    // Deliberately incomplete: each kind of slot adds its own ending in _connect.
    static constexpr const char* HEAD = "POST /api/router-lock/claim HTTP/1.1\r\nHost: 127.0.0.1\r\n";

    void _connect(Slot& slot)
    {
        slot.fd = connect_from(slot.source, port_);
        if (slot.fd >= 0 && slot.trickles_body) {
            // A full head promising 10000 bytes. At one byte a second the body would take hours,
            // so only a server timeout can end the request.
            const std::string head = std::string(HEAD) + "Content-Length: 10000\r\n\r\n";
            ::send(slot.fd, head.data(), head.size(), MSG_NOSIGNAL);
        } else if (slot.fd >= 0) {
            // Opens a header line that never ends, so the head is never complete.
            const std::string head = std::string(HEAD) + "X-Slow: ";
            ::send(slot.fd, head.data(), head.size(), MSG_NOSIGNAL);
        }
    }

    // Once a second, each slot sends one more byte. A slot whose connection is gone, closed or no
    // longer accepting bytes is counted once as cut and reconnected, so the server keeps facing as
    // many slow connections as there are slots.
    void _trickle()
    {
        while (!stopping_) {
            for (Slot& slot : slots_) {
                const char byte = 'a';
                if (slot.fd >= 0 && !closed_by_server(slot.fd) && ::send(slot.fd, &byte, 1, MSG_NOSIGNAL) == 1) {
                    continue;
                }
                if (slot.fd >= 0 && !slot.cut) {
                    slot.cut = true;
                    ++cut_;
                }
                ::close(slot.fd);
                _connect(slot);
            }
            // The silent connection is never replaced. It only has to be closed once.
            if (!silent_cut_ && closed_by_server(silent_)) {
                silent_cut_ = true;
            }
            // Sleeps 10 × 100 ms = 1 s, checking stopping_ between the pieces.
            for (int i = 0; i < 10 && !stopping_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    int port_;
    std::vector<Slot> slots_;
    int silent_ = -1;
    // Atomic because all_cut reads it from the test thread while the trickle thread writes it.
    std::atomic<std::size_t> cut_ { 0 };
    std::atomic<bool> silent_cut_ { false };
    std::atomic<bool> stopping_ { false };
    std::thread thread_;
};

TEST(LeaseSlowCallerTest, TricklingConnectionsDelayNoOneAndAreCut)
{
    // Three-second timeouts, so every trickler must be cut well within the 30 s wait below.
    ServerProcess server({ "--request-timeout", "3", "--idle-timeout", "3" });
    Tricklers tricklers(server.port(), 100);
    // Lets the tricklers take their connections and send a few bytes before the real client
    // arrives.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    Client client(server.base_url());
    const std::string id = fresh_id();
    // Claim, heartbeat and release must each get a prompt 200 while 100 slow connections are open.
    const Answer claim = client.post("claim", leasetest::payload("support@example.com", id, "Mac A"));
    ASSERT_EQ(claim.status, 200) << claim.text;
    EXPECT_EQ(claim.body["allowed"], true);
    const Answer heartbeat = client.post("heartbeat", leasetest::payload("support@example.com", id, "Mac A"));
    ASSERT_EQ(heartbeat.status, 200) << heartbeat.text;
    EXPECT_EQ(heartbeat.body["held"], true);
    const Answer release = client.post("release", leasetest::payload("support@example.com", id, "Mac A"));
    ASSERT_EQ(release.status, 200) << release.text;
    EXPECT_EQ(release.body["released"], true);

    // A request that never arrives whole, and a connection that says nothing, are closed.
    for (int i = 0; i < 300 && !tricklers.all_cut(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(tricklers.all_cut());
}

TEST(LeaseSlowCallerTest, ConnectionsFromOneAddressAreBounded)
{
    // Six connections from one source against a limit of 4, so exactly 6 − 4 = 2 must be closed.
    ServerProcess server({ "--max-connections-per-address", "4" });
    std::vector<int> connections;
    for (int i = 0; i < 6; ++i) {
        connections.push_back(connect_from("127.0.0.2", server.port()));
        ASSERT_GE(connections.back(), 0);
    }
    // Gives the server time to close the extra connections before they are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int closed = 0;
    for (const int fd : connections) {
        closed += closed_by_server(fd) ? 1 : 0;
    }
    EXPECT_EQ(closed, 2);
    // Callers at other addresses are served.
    EXPECT_EQ(Client(server.base_url()).get("/healthz").status, 200);
    for (const int fd : connections) {
        ::close(fd);
    }
}

// ---------------------------------------------------------------------------------------------
// A listener other computers reach serves only callers with tokens, unless told otherwise.

TEST(LeaseExposureTest, APublicListenerNeedsTokensOrConsent)
{
    // Two setups without tokens must exit with an error naming both the missing --tokens and
    // --allow-anonymous: a TLS listener on all interfaces, and a loopback listener behind a proxy.
    // An anonymous public listener must then start and serve, and the proxied one must start once
    // tokens are given.
    support::TempDir dir;
    const leasetest::TestCertificate certificate;
    const std::string tls = " --tls-cert " + certificate.cert() + " --tls-key " + certificate.key();
    const std::string data = " --data-dir " + dir.path().string();
    for (const std::string& args :
        std::vector<std::string> { "--listen 0.0.0.0:0" + tls, "--listen 127.0.0.1:0 --behind-proxy 10.0.0.2" }) {
        // The two argument strings are joined with data, and each starts with a space, so the
        // words stay apart.
        const auto [status, output] = leasetest::run_server_program(args + data);
        EXPECT_NE(status, 0) << args;
        EXPECT_THAT(output, HasSubstr("no --tokens file was given")) << args;
        EXPECT_THAT(output, HasSubstr("--allow-anonymous")) << args;
    }

    std::vector<std::string> anonymous = certificate.server_args();
    anonymous.insert(anonymous.end(), { "--listen", "0.0.0.0:0", "--allow-anonymous" });
    ServerProcess open_server(anonymous);
    EXPECT_EQ(Client(open_server.base_url("https"), certificate.cert())
                  .post("claim", leasetest::payload("a@b.com", fresh_id(), "Mac A"))
                  .body["allowed"],
        true);

    ServerProcess proxied({ "--behind-proxy", "10.0.0.2", "--tokens", write_token_file(dir) });
    EXPECT_EQ(Client(proxied.base_url()).get("/healthz").status, 200);
}

// Each option is tested with a value that is zero, negative or not a number. The text is split on
// whitespace into words, the same list the option parser receives. Parsing must fail with an error
// that names the option.
TEST(LeaseExposureTest, LimitOptionsAreChecked)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "--request-timeout 0", "--request-timeout needs" },
        { "--idle-timeout x", "--idle-timeout needs" },
        { "--max-connections 0", "--max-connections needs" },
        { "--max-connections-per-address -1", "--max-connections-per-address needs" },
        { "--max-inboxes-per-token many", "--max-inboxes-per-token needs" },
        { "--retention-days 0", "--retention-days needs" },
    };
    for (const auto& [args, message] : cases) {
        std::string error;
        std::vector<std::string> list;
        std::istringstream words(args);
        for (std::string word; words >> word;) {
            list.push_back(word);
        }
        EXPECT_FALSE(lease::parse_lease_options(list, nullptr, &error)) << args;
        EXPECT_THAT(error, HasSubstr(message)) << args;
    }
}

} // namespace
