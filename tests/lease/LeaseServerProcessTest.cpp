#include "LeaseFixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>

#include <atomic>

namespace {

using leasetest::Answer;
using leasetest::Client;
using leasetest::ServerProcess;
using leasetest::TestDatabase;
using testing::HasSubstr;
using testing::Not;

std::string fresh_id() { return core::random_hex(32); }

TEST(LeaseServerProcessTest, StartsWithNoSetUpInAnEmptyFolder)
{
    ServerProcess server({});
    Client client(server.base_url());
    EXPECT_EQ(client.post("claim", leasetest::payload("a@b.com", fresh_id(), "Mac A")).body["allowed"], true);
    EXPECT_EQ(client.get("/healthz").status, 200);
    EXPECT_THAT(server.log(), HasSubstr("sorvanta-lease.db"));
}

TEST(LeaseServerProcessTest, TwoServersOnOnePostgresDatabaseNeverBothGrant)
{
    SKIP_WITHOUT_POSTGRES(std::string("postgresql"));
    TestDatabase db("postgresql");
    // Both start on the empty database at once and agree on its tables.
    std::unique_ptr<ServerProcess> first;
    std::thread starter([&] { first = std::make_unique<ServerProcess>(std::vector<std::string> {}, db.address()); });
    ServerProcess second({}, db.address());
    starter.join();
    ASSERT_TRUE(first);
    const std::vector<std::string> urls = { first->base_url(), second.base_url() };

    constexpr int THREADS = 50;
    for (int round = 0; round < 3; ++round) {
        const std::string inbox = "race" + std::to_string(round) + "@example.com";
        std::atomic<int> ready { 0 };
        std::vector<Answer> answers(THREADS);
        std::vector<std::string> ids(THREADS);
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i) {
            ids[static_cast<std::size_t>(i)] = fresh_id();
            threads.emplace_back([&, i] {
                Client client(urls[static_cast<std::size_t>(i % 2)]);
                ++ready;
                while (ready < THREADS) {
                    std::this_thread::yield();
                }
                answers[static_cast<std::size_t>(i)] = client.post(
                    "claim", leasetest::payload(inbox, ids[static_cast<std::size_t>(i)], "Mac " + std::to_string(i)));
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        int winner = -1;
        int granted = 0;
        for (int i = 0; i < THREADS; ++i) {
            const Answer& answer = answers[static_cast<std::size_t>(i)];
            ASSERT_EQ(answer.status, 200) << answer.text;
            if (answer.body["allowed"] == true) {
                winner = i;
                ++granted;
            }
        }
        ASSERT_EQ(granted, 1) << "round " << round;
        for (const Answer& answer : answers) {
            if (answer.body["allowed"] == false) {
                EXPECT_EQ(answer.body["active_router"]["machine_label"], "Mac " + std::to_string(winner));
            }
        }
        // Either server renews the winner's lease.
        const std::string winner_body = leasetest::payload(inbox, ids[static_cast<std::size_t>(winner)], "Mac");
        EXPECT_EQ(
            Client(urls[static_cast<std::size_t>(1 - winner % 2)]).post("heartbeat", winner_body).body["held"], true);
    }
}

// Connects to the server and sends the first part of a request.
int open_request(int port, const std::string& head)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    return fd;
}

std::string read_to_end(int fd)
{
    timeval timeout { 10, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

class LeaseStopSignalTest : public testing::TestWithParam<int>
{
};

INSTANTIATE_TEST_SUITE_P(Signals, LeaseStopSignalTest, testing::Values(SIGTERM, SIGINT), [](const auto& info) {
    return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
});

TEST_P(LeaseStopSignalTest, FinishesTheRequestInProgressThenExits)
{
    ServerProcess server({});
    // An idle kept-alive connection does not hold the server up.
    Client idle(server.base_url());
    ASSERT_EQ(idle.get("/healthz").status, 200);

    const std::string body = leasetest::payload("a@b.com", fresh_id(), "Mac A");
    const std::string head = "POST /api/router-lock/claim HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/json\r\nConnection: close\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n";
    const int fd = open_request(server.port(), head + body.substr(0, 10));
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server.pid(), GetParam()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::send(fd, body.data() + 10, body.size() - 10, MSG_NOSIGNAL);
    const std::string answer = read_to_end(fd);
    EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, HasSubstr(R"("allowed":true)"));

    EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(10)), 0) << server.log();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
    EXPECT_THAT(server.log(), HasSubstr("stopped"));
}

TEST(LeaseServerProcessTest, RefusesBadCommandLines)
{
    support::TempDir dir;
    const std::string data = " --data-dir " + dir.path().string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "--listen 0.0.0.0:0", "without TLS the server listens only on this machine" },
        { "--listen [::]:0", "without TLS the server listens only on this machine" },
        { "--listen 127.0.0.1", "--listen needs HOST:PORT" },
        { "--listen 127.0.0.1:70000", "--listen needs HOST:PORT" },
        { "--lease-seconds 0", "--lease-seconds needs" },
        { "--lease-seconds", "--lease-seconds needs a value" },
        { "--database mysql://localhost/leases", "unknown database \"mysql\"" },
        { "--tokens " + (dir.path() / "missing.json").string(), "cannot read" },
        { "--tls-cert " + (dir.path() / "cert.pem").string(), "both a certificate and its key" },
        { "--behind-proxy ,", "--behind-proxy needs" },
        { "--frobnicate yes", "unknown option --frobnicate" },
    };
    for (const auto& [args, message] : cases) {
        const auto [status, output] = leasetest::run_server_program("--listen 127.0.0.1:0" + data + " " + args);
        EXPECT_NE(status, 0) << args;
        EXPECT_THAT(output, HasSubstr(message)) << args;
    }
    const auto [status, output] = leasetest::run_server_program("--help");
    EXPECT_EQ(status, 0);
    EXPECT_THAT(output, HasSubstr("--behind-proxy"));
}

TEST(LeaseServerProcessTest, APasswordOnTheCommandLineIsWarnedAboutAndNeverShown)
{
    // Nothing listens on port 1: the server cannot start, and says so without the password.
    const auto [status, output] = leasetest::run_server_program(
        "--listen 127.0.0.1:0 --database 'postgresql://lease:s3cr3t-pw@127.0.0.1:1/leases?connect_timeout=2'");
    EXPECT_EQ(status, 1);
    EXPECT_THAT(output, HasSubstr("carries a password"));
    EXPECT_THAT(output, HasSubstr("cannot connect to postgresql://lease@127.0.0.1:1/leases"));
    EXPECT_THAT(output, Not(HasSubstr("s3cr3t-pw")));
}

TEST(LeaseServerProcessTest, ServesHttpsWithItsCertificate)
{
    const leasetest::TestCertificate certificate;
    ServerProcess server(certificate.server_args());
    EXPECT_THAT(server.log(), HasSubstr("listening on https://127.0.0.1:"));

    Client trusting(server.base_url("https"), certificate.cert());
    EXPECT_EQ(trusting.post("claim", leasetest::payload("a@b.com", fresh_id(), "Mac A")).body["allowed"], true);
    // A client that does not trust the certificate gets no answer; plain HTTP none either.
    Client plain(server.base_url("http"));
    EXPECT_NE(plain.get("/healthz").status, 200);
}

TEST(LeaseProxyTest, RequestsFromTheProxyMustHaveComeOverHttps)
{
    TestDatabase db("sqlite");
    lease::LeaseServerOptions options;
    options.proxies = { "127.0.0.1" };
    leasetest::InProcessServer server(db.address(), lease::Millis(300000), nullptr, options);
    Client client(server.base_url());
    const std::string body = leasetest::payload("a@b.com", fresh_id(), "Mac A");
    struct Case
    {
        const char* forwarded_proto; // nullptr: no header
        int status;
    };
    for (const Case& c : std::vector<Case> {
             { nullptr, 403 }, { "http", 403 }, { "https", 200 }, { "HTTPS , http", 200 }, { "http, https", 403 } }) {
        httplib::Headers headers;
        if (c.forwarded_proto) {
            headers.emplace("X-Forwarded-Proto", c.forwarded_proto);
        }
        const Answer answer = client.post_with_headers("heartbeat", body, headers);
        EXPECT_EQ(answer.status, c.status) << (c.forwarded_proto ? c.forwarded_proto : "(none)");
        if (c.status == 403) {
            EXPECT_EQ(answer.body.value("error", ""), "https is required");
        }
    }
    // The proxy's health checks need no header.
    EXPECT_EQ(client.get("/healthz").status, 200);
}

} // namespace
