#include "LeaseFixtures.h"

#include "lease/Sha256.h"
#include "lease/TokenList.h"

#include <gmock/gmock.h>

#include <atomic>
#include <optional>
#include <regex>

namespace {

using leasetest::Answer;
using leasetest::Client;
using leasetest::InProcessServer;
using leasetest::TestDatabase;
using testing::HasSubstr;
using testing::Not;

// The two installations of the cases; ids are made fresh for every test.
struct Caller
{
    std::string id;
    std::string label;
};

Caller caller(const std::string& label)
{
    return Caller { core::random_hex(8) + "-" + core::random_hex(4) + "-4" + core::random_hex(3) + "-a"
            + core::random_hex(3) + "-" + core::random_hex(12),
        label };
}

// True when every member of `expected` is in `actual` with the same value (objects compared
// the same way, member by member).
bool contains(const core::Json& actual, const core::Json& expected)
{
    if (!expected.is_object()) {
        return actual == expected;
    }
    if (!actual.is_object()) {
        return false;
    }
    for (const auto& [key, value] : expected.items()) {
        if (!actual.contains(key) || !contains(actual[key], value)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The table of cases: each is a sequence of calls by the installations A and B, with the status
// and the members each answer must have. "expire" makes the standing lease run out.

struct Step
{
    const char* op; // claim, heartbeat, release, expire
    const char* who;
    const char* inbox;
    const char* expect; // members the answer must have (JSON)
};

struct Scenario
{
    const char* name;
    std::vector<Step> steps;
};

const char* const INBOX = "support@example.com";
const char* const GRANTED = R"({"allowed": true, "lease_seconds": 300})";
const char* const REFUSED_A = R"({"allowed": false, "active_router": {"machine_label": "Mac A"}})";
const char* const REFUSED_B = R"({"allowed": false, "active_router": {"machine_label": "Mac B"}})";
const char* const HELD = R"({"held": true, "lease_seconds": 300})";
const char* const NOT_HELD = R"({"held": false})";
const char* const RELEASED = R"({"released": true})";
const char* const NOT_RELEASED = R"({"released": false})";

const std::vector<Scenario> SCENARIOS = {
    { "ClaimFreeInbox", { { "claim", "A", INBOX, GRANTED } } },
    { "RefusalNamesTheHolder", { { "claim", "A", INBOX, GRANTED }, { "claim", "B", INBOX, REFUSED_A } } },
    { "HolderClaimsAgain",
        { { "claim", "A", INBOX, GRANTED }, { "claim", "A", INBOX, GRANTED }, { "claim", "B", INBOX, REFUSED_A } } },
    { "InboxComparedTrimmedAndLowerCased",
        { { "claim", "A", " Support@Example.COM ", GRANTED },
            { "claim", "B", "support@example.com", REFUSED_A },
            { "heartbeat", "A", "SUPPORT@EXAMPLE.COM\t", HELD },
            { "release", "A", "support@example.com ", RELEASED },
            { "claim", "B", "Support@example.com", GRANTED } } },
    { "OtherInboxesAreIndependent",
        { { "claim", "A", INBOX, GRANTED }, { "claim", "B", "sales@example.com", GRANTED } } },
    { "HeartbeatByHolderAndByAnother",
        { { "claim", "A", INBOX, GRANTED },
            { "heartbeat", "A", INBOX, HELD },
            { "heartbeat", "B", INBOX, NOT_HELD },
            { "claim", "B", INBOX, REFUSED_A },
            { "heartbeat", "A", INBOX, HELD } } },
    { "HeartbeatWithoutLease", { { "heartbeat", "A", INBOX, NOT_HELD }, { "claim", "B", INBOX, GRANTED } } },
    { "ReleaseByAnotherChangesNothing",
        { { "claim", "A", INBOX, GRANTED },
            { "release", "B", INBOX, NOT_RELEASED },
            { "claim", "B", INBOX, REFUSED_A },
            { "heartbeat", "A", INBOX, HELD } } },
    { "ReleaseByHolderFreesTheInbox",
        { { "claim", "A", INBOX, GRANTED },
            { "release", "A", INBOX, RELEASED },
            { "release", "A", INBOX, NOT_RELEASED },
            { "heartbeat", "A", INBOX, NOT_HELD },
            { "claim", "B", INBOX, GRANTED },
            { "claim", "A", INBOX, REFUSED_B } } },
    { "HeartbeatRenewsAfterUnclaimedExpiry",
        { { "claim", "A", INBOX, GRANTED },
            { "expire", "", "", "" },
            { "heartbeat", "A", INBOX, HELD },
            { "claim", "B", INBOX, REFUSED_A } } },
    { "ClaimRenewsAfterUnclaimedExpiry",
        { { "claim", "A", INBOX, GRANTED },
            { "expire", "", "", "" },
            { "claim", "A", INBOX, GRANTED },
            { "claim", "B", INBOX, REFUSED_A } } },
    { "AnotherTakesAnExpiredLease",
        { { "claim", "A", INBOX, GRANTED },
            { "expire", "", "", "" },
            { "claim", "B", INBOX, GRANTED },
            { "heartbeat", "A", INBOX, NOT_HELD },
            { "release", "A", INBOX, NOT_RELEASED },
            { "claim", "A", INBOX, REFUSED_B },
            { "heartbeat", "B", INBOX, HELD } } },
    { "HolderReleasesAfterExpiry",
        { { "claim", "A", INBOX, GRANTED },
            { "expire", "", "", "" },
            { "release", "A", INBOX, RELEASED },
            { "claim", "B", INBOX, GRANTED } } },
};

class LeaseScenarioTest : public testing::TestWithParam<std::tuple<std::string, Scenario>>
{
};

TEST_P(LeaseScenarioTest, AnswersEachStep)
{
    const auto& [backend, scenario] = GetParam();
    SKIP_WITHOUT_POSTGRES(backend);
    TestDatabase db(backend);
    InProcessServer server(db.address());
    Client client(server.base_url());
    const std::map<std::string, Caller> callers = { { "A", caller("Mac A") }, { "B", caller("Mac B") } };
    int index = 0;
    for (const Step& step : scenario.steps) {
        SCOPED_TRACE("step " + std::to_string(index++) + ": " + step.op + " by " + step.who);
        if (std::string(step.op) == "expire") {
            db.expire_all();
            continue;
        }
        const Caller& who = callers.at(step.who);
        const Answer answer = client.post(step.op, leasetest::payload(step.inbox, who.id, who.label));
        ASSERT_EQ(answer.status, 200) << answer.text;
        EXPECT_TRUE(contains(answer.body, core::Json::parse(step.expect))) << answer.text;
    }
}

std::string scenario_name(const testing::TestParamInfo<LeaseScenarioTest::ParamType>& info)
{
    return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Backends,
    LeaseScenarioTest,
    testing::Combine(testing::Values("sqlite", "postgresql"), testing::ValuesIn(SCENARIOS)),
    scenario_name);

// ---------------------------------------------------------------------------------------------
// Cases that look at more than the answers, on both databases.

class LeaseBackendTest : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override { SKIP_WITHOUT_POSTGRES(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(
    Backends, LeaseBackendTest, testing::Values("sqlite", "postgresql"), [](const auto& info) { return info.param; });

TEST_P(LeaseBackendTest, RefusalNamesTheHolderNeverItsId)
{
    TestDatabase db(GetParam());
    InProcessServer server(db.address());
    Client client(server.base_url());
    const Caller a = caller("Mac A");
    const Caller b = caller("Mac B");
    ASSERT_EQ(client.post("claim", leasetest::payload(INBOX, a.id, a.label)).status, 200);
    const auto before = std::chrono::system_clock::now();
    const Answer refusal = client.post("claim", leasetest::payload(INBOX, b.id, b.label));
    ASSERT_EQ(refusal.status, 200);

    const core::Json& holder = refusal.body["active_router"];
    EXPECT_EQ(holder.size(), 2u) << refusal.text;
    EXPECT_EQ(holder["machine_label"], "Mac A");
    const std::string seen = holder["last_seen_at"].get<std::string>();
    ASSERT_TRUE(std::regex_match(seen, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << seen;
    std::tm tm {};
    strptime(seen.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    const auto seen_at = std::chrono::system_clock::from_time_t(timegm(&tm));
    EXPECT_LT(std::chrono::abs(seen_at - before), std::chrono::seconds(5)) << seen;

    // The id is the holder's secret: not in an answer, the journal or the database; the
    // database keeps its SHA-256.
    const std::string a_hash = lease::sha256_hex(a.id);
    EXPECT_THAT(refusal.text, Not(HasSubstr(a.id)));
    EXPECT_THAT(refusal.text, Not(HasSubstr(a_hash.substr(0, 16))));
    ASSERT_EQ(client.post("release", leasetest::payload(INBOX, b.id, b.label)).status, 200);
    ASSERT_EQ(client.post("heartbeat", leasetest::payload(INBOX, a.id, a.label)).status, 200);
    for (const std::string& text : { server.log_text(), db.all_stored_text() }) {
        EXPECT_THAT(text, Not(HasSubstr(a.id)));
        EXPECT_THAT(text, Not(HasSubstr(b.id)));
    }
    EXPECT_THAT(db.all_stored_text(), HasSubstr(a_hash));
}

TEST_P(LeaseBackendTest, LeasesSurviveARestart)
{
    TestDatabase db(GetParam());
    InProcessServer server(db.address());
    const Caller a = caller("Mac A");
    const Caller b = caller("Mac B");
    ASSERT_TRUE(Client(server.base_url()).post("claim", leasetest::payload(INBOX, a.id, a.label)).body["allowed"]);

    server.restart();
    Client client(server.base_url());
    EXPECT_TRUE(
        contains(client.post("claim", leasetest::payload(INBOX, b.id, b.label)).body, core::Json::parse(REFUSED_A)));
    EXPECT_TRUE(
        contains(client.post("heartbeat", leasetest::payload(INBOX, a.id, a.label)).body, core::Json::parse(HELD)));
}

TEST_P(LeaseBackendTest, HealthNeedsTheDatabase)
{
    TestDatabase db(GetParam());
    InProcessServer server(db.address());
    Client client(server.base_url());
    const Caller a = caller("Mac A");
    ASSERT_EQ(client.post("claim", leasetest::payload(INBOX, a.id, a.label)).status, 200);
    const Answer healthy = client.get("/healthz");
    EXPECT_EQ(healthy.status, 200);
    EXPECT_EQ(healthy.body["status"], "ok");

    db.remove();
    const Answer gone = client.get("/healthz");
    EXPECT_EQ(gone.status, 503);
    EXPECT_EQ(gone.body["status"], "unavailable");
    EXPECT_THAT(server.log_text(), HasSubstr("health: the database is unavailable"));
    if (GetParam() == "postgresql") {
        // Nothing can be decided without the database: an error status, never a guess.
        const Answer claim = client.post("claim", leasetest::payload(INBOX, a.id, a.label));
        EXPECT_EQ(claim.status, 503);
        EXPECT_TRUE(claim.body.contains("error"));
    }
}

TEST_P(LeaseBackendTest, RacingClaimsHaveOneWinner)
{
    TestDatabase db(GetParam());
    InProcessServer server(db.address());
    constexpr int THREADS = 50;
    std::atomic<int> ready { 0 };
    std::vector<Answer> answers(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            Client client(server.base_url());
            const Caller me = caller("Mac " + std::to_string(i));
            ++ready;
            while (ready < THREADS) {
                std::this_thread::yield();
            }
            answers[static_cast<std::size_t>(i)] = client.post("claim", leasetest::payload(INBOX, me.id, me.label));
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<int> winners;
    for (int i = 0; i < THREADS; ++i) {
        ASSERT_EQ(answers[static_cast<std::size_t>(i)].status, 200) << answers[static_cast<std::size_t>(i)].text;
        if (answers[static_cast<std::size_t>(i)].body["allowed"] == true) {
            winners.push_back(i);
        }
    }
    ASSERT_EQ(winners.size(), 1u);
    const std::string winner = "Mac " + std::to_string(winners[0]);
    for (const Answer& answer : answers) {
        if (answer.body["allowed"] == false) {
            EXPECT_EQ(answer.body["active_router"]["machine_label"], winner);
        }
    }
}

TEST_P(LeaseBackendTest, ALeaseRunsOutAfterItsTime)
{
    TestDatabase db(GetParam());
    InProcessServer server(db.address(), lease::Millis(300));
    Client client(server.base_url());
    const Caller a = caller("Mac A");
    const Caller b = caller("Mac B");
    ASSERT_TRUE(client.post("claim", leasetest::payload(INBOX, a.id, a.label)).body["allowed"]);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(client.post("claim", leasetest::payload(INBOX, b.id, b.label)).body["allowed"], true);
}

TEST_P(LeaseBackendTest, RefusesASchemaNewerThanItKnows)
{
    TestDatabase db(GetParam());
    lease::open_lease_store(db.address(), ".").reset();
    if (GetParam() == "postgresql") {
        leasetest::postgres_admin(db.address(), "UPDATE sorvanta_lease_schema SET version = 99");
    } else {
        sqlite3* handle = nullptr;
        sqlite3_open(db.sqlite_path().c_str(), &handle);
        sqlite3_exec(handle, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        sqlite3_close(handle);
    }
    try {
        lease::open_lease_store(db.address(), ".");
        FAIL() << "a newer schema was opened";
    } catch (const lease::LeaseStoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr("schema version 99"));
    }
}

// ---------------------------------------------------------------------------------------------
// Requests that are refused before any lease is looked at.

struct BadBody
{
    const char* name;
    std::string body;
    const char* error;
};

TEST(LeaseRequestTest, BadBodiesAreRefusedWithAReason)
{
    TestDatabase db("sqlite");
    InProcessServer server(db.address());
    Client client(server.base_url());
    const std::vector<BadBody> cases = {
        { "empty", "", "not valid JSON" },
        { "not JSON", "shared_inbox=a@b", "not valid JSON" },
        { "invalid UTF-8", "{\"shared_inbox\": \"a\xff@b.com\", \"instance_id\": \"x\"}", "not valid JSON" },
        { "array", R"([{"shared_inbox": "a@b.com", "instance_id": "x"}])", "must be a JSON object" },
        { "string", R"("a@b.com")", "must be a JSON object" },
        { "no inbox", R"({"instance_id": "x"})", "shared_inbox is missing" },
        { "null inbox", R"({"shared_inbox": null, "instance_id": "x"})", "shared_inbox is missing" },
        { "blank inbox", R"({"shared_inbox": " \t ", "instance_id": "x"})", "shared_inbox is blank" },
        { "number inbox", R"({"shared_inbox": 5, "instance_id": "x"})", "shared_inbox must be a string" },
        { "long inbox",
            R"({"shared_inbox": ")" + std::string(400, 'a') + R"(@b.com", "instance_id": "x"})",
            "shared_inbox is longer" },
        { "no id", R"({"shared_inbox": "a@b.com"})", "instance_id is missing" },
        { "blank id", R"({"shared_inbox": "a@b.com", "instance_id": ""})", "instance_id is blank" },
        { "list id", R"({"shared_inbox": "a@b.com", "instance_id": ["x"]})", "instance_id must be a string" },
        { "number label",
            R"({"shared_inbox": "a@b.com", "instance_id": "x", "machine_label": 7})",
            "machine_label must be a string" },
        { "object version",
            R"({"shared_inbox": "a@b.com", "instance_id": "x", "app_version": {}})",
            "app_version must be a string" },
    };
    for (const BadBody& bad : cases) {
        for (const char* op : { "claim", "heartbeat", "release" }) {
            const Answer answer = client.post(op, bad.body);
            EXPECT_EQ(answer.status, 400) << bad.name << " " << op;
            EXPECT_THAT(answer.body.value("error", ""), HasSubstr(bad.error)) << bad.name << " " << op;
        }
    }
    // Nothing was leased on the way.
    const Caller b = caller("Mac B");
    EXPECT_EQ(client.post("claim", leasetest::payload("a@b.com", b.id, b.label)).body["allowed"], true);
}

TEST(LeaseRequestTest, BodiesOverSixteenKilobytesAreRefused)
{
    TestDatabase db("sqlite");
    InProcessServer server(db.address());
    Client client(server.base_url());
    const Caller a = caller(std::string(200, 'M'));

    core::Json body = core::Json::parse(leasetest::payload(INBOX, a.id, a.label));
    body["padding"] = std::string(15 * 1024, 'p');
    const Answer near_limit = client.post("claim", core::dump_utf8(body, -1));
    EXPECT_EQ(near_limit.status, 200) << near_limit.text;

    body["padding"] = std::string(16 * 1024, 'p');
    const Answer too_large = client.post("claim", core::dump_utf8(body, -1));
    EXPECT_EQ(too_large.status, 413);
    EXPECT_THAT(too_large.body.value("error", ""), HasSubstr("16 KB"));

    // A long machine label is kept to its first 120 characters.
    const Caller b = caller("Mac B");
    const Answer refusal = client.post("claim", leasetest::payload(INBOX, b.id, b.label));
    EXPECT_EQ(refusal.body["active_router"]["machine_label"], std::string(120, 'M'));
}

TEST(LeaseRequestTest, UnknownPathsAndMethodsAreNotFound)
{
    TestDatabase db("sqlite");
    InProcessServer server(db.address());
    Client client(server.base_url());
    EXPECT_EQ(client.post("steal", "{}").status, 404);
    EXPECT_EQ(client.get("/api/router-lock/claim").status, 404);
    EXPECT_TRUE(client.get("/nothing").body.contains("error"));
}

// ---------------------------------------------------------------------------------------------
// Callers with tokens.

TEST(LeaseTokenTest, TokensLetCallersLeaseOnlyTheirDomains)
{
    const std::string list = R"({"tokens": [
        {"name": "Example", "sha256": ")"
        + lease::sha256_hex("example-token") + R"(", "domains": ["Example.com", "example.org"]},
        {"sha256": ")"
        + lease::sha256_hex("maker-token") + R"(", "domains": ["*"]}]})";
    const lease::TokenList tokens = lease::TokenList::parse(list);
    TestDatabase db("sqlite");
    InProcessServer server(db.address(), lease::Millis(300000), &tokens);
    Client client(server.base_url());
    const Caller a = caller("Mac A");

    struct Case
    {
        const char* name;
        std::optional<std::string> authorization; // nullopt: no header
        const char* inbox;
        int status;
    };
    const std::vector<Case> cases = {
        { "no token", std::nullopt, "support@example.com", 401 },
        { "empty bearer", "Bearer ", "support@example.com", 401 },
        { "wrong token", "Bearer example-token2", "support@example.com", 401 },
        { "the digest itself", "Bearer " + lease::sha256_hex("example-token"), "support@example.com", 401 },
        { "another scheme", "Basic ZXhhbXBsZS10b2tlbg==", "support@example.com", 401 },
        { "other domain", "Bearer example-token", "support@other.com", 403 },
        { "sub-domain", "Bearer example-token", "support@mail.example.com", 403 },
        { "no domain", "Bearer example-token", "support", 403 },
        { "own domain", "Bearer example-token", " Support@EXAMPLE.com", 200 },
        { "second domain", "bearer example-token", "help@example.org", 200 },
        { "every domain", "Bearer maker-token", "help@other.com", 200 },
    };
    for (const Case& c : cases) {
        httplib::Headers headers;
        if (c.authorization) {
            headers.emplace("Authorization", *c.authorization);
        }
        for (const char* op : { "claim", "heartbeat", "release" }) {
            const Answer answer = client.post_with_headers(op, leasetest::payload(c.inbox, a.id, a.label), headers);
            EXPECT_EQ(answer.status, c.status) << c.name << " " << op << " " << answer.text;
            if (c.status == 401) {
                EXPECT_EQ(answer.www_authenticate, "Bearer") << c.name;
            }
            if (c.status != 200) {
                EXPECT_TRUE(answer.body.contains("error")) << c.name;
            }
        }
    }
    // A refused caller with a bad body still learns nothing but that its token is wrong.
    EXPECT_EQ(client.post("claim", "not json", "wrong").status, 401);
    EXPECT_EQ(client.post("claim", "not json", "example-token").status, 400);
    // Health needs no token.
    EXPECT_EQ(client.get("/healthz").status, 200);
}

TEST(LeaseTokenTest, BrokenTokenFilesAreRefused)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "[]", "\"tokens\" list" },
        { R"({"tokens": [{"sha256": "abc", "domains": ["a.com"]}]})", "64 hexadecimal digits" },
        { R"({"tokens": [{"sha256": ")" + std::string(64, 'a') + R"("}]})", "at least one domain" },
        { R"({"tokens": [{"sha256": ")" + std::string(64, 'a') + R"(", "domains": [" "]}]})", "not a domain" },
        { R"({"tokens": [{"sha256": ")" + std::string(64, 'a') + R"(", "domains": ["a.com"]}, {"sha256": ")"
                + std::string(64, 'A') + R"(", "domains": ["b.com"]}]})",
            "repeats" },
    };
    for (const auto& [text, reason] : cases) {
        try {
            lease::TokenList::parse(text);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(reason)) << text;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The journal.

TEST(LeaseLogTest, OneLinePerClaimRefusalReleaseAndExpiry)
{
    TestDatabase db("sqlite");
    lease::LeaseServerOptions options;
    options.expiry_check_interval = lease::Millis(50);
    InProcessServer server(db.address(), lease::Millis(300000), nullptr, options);
    Client client(server.base_url());
    // Quotes and backslashes cannot end the label's field (line breaks are refused outright).
    const Caller a = caller("Mac \"A\" \\\" forged=\"x");
    const Caller b = caller("Mac B");
    const Caller c = caller("Mac C");

    client.post("claim", leasetest::payload(INBOX, a.id, a.label));
    client.post("heartbeat", leasetest::payload(INBOX, a.id, a.label));
    client.post("claim", leasetest::payload(INBOX, b.id, b.label));
    db.expire_all();
    // The periodic check reports the expiry once; the claim that takes the lease over does not
    // report it again.
    for (int i = 0; i < 200 && server.log_text().find(" expiry ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client.post("claim", leasetest::payload(INBOX, b.id, b.label));
    client.post("release", leasetest::payload(INBOX, b.id, b.label));
    client.post("claim", leasetest::payload("sales@example.com", c.id, c.label));
    db.expire_all();
    client.post("claim", leasetest::payload("sales@example.com", a.id, a.label));

    std::vector<std::string> lines;
    std::istringstream in(server.log_text());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line.substr(line.find(' ') + 1)); // without the time
    }
    const std::string a_holder = lease::sha256_hex(a.id).substr(0, 16);
    const std::string b_holder = lease::sha256_hex(b.id).substr(0, 16);
    const std::string c_holder = lease::sha256_hex(c.id).substr(0, 16);
    const std::string a_label = R"("Mac \"A\" \\\" forged=\"x")";
    ASSERT_EQ(lines.size(), 8u) << server.log_text();
    EXPECT_EQ(lines[0], "claim inbox=\"support@example.com\" machine=" + a_label + " holder=" + a_holder);
    EXPECT_EQ(lines[1],
        "refusal inbox=\"support@example.com\" machine=\"Mac B\" holder=" + b_holder + " active_machine=" + a_label
            + " active_holder=" + a_holder);
    EXPECT_THAT(lines[2],
        testing::StartsWith(
            "expiry inbox=\"support@example.com\" machine=" + a_label + " holder=" + a_holder + " last_seen="));
    EXPECT_EQ(lines[3], "claim inbox=\"support@example.com\" machine=\"Mac B\" holder=" + b_holder);
    EXPECT_EQ(lines[4], "release inbox=\"support@example.com\" machine=\"Mac B\" holder=" + b_holder);
    EXPECT_EQ(lines[5], "claim inbox=\"sales@example.com\" machine=\"Mac C\" holder=" + c_holder);
    // The second expiry is reported either by the periodic check or by the claim that takes
    // the lease over, once.
    std::vector<std::string> last = { lines[6], lines[7] };
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last[0], "claim inbox=\"sales@example.com\" machine=" + a_label + " holder=" + a_holder);
    EXPECT_THAT(last[1],
        testing::StartsWith("expiry inbox=\"sales@example.com\" machine=\"Mac C\" holder=" + c_holder + " last_seen="));
}

} // namespace
