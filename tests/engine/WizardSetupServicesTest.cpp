// Engine services the setup wizard relies on: how a failed send-permission check reads, and
// the stop flag that lets a closed window end a transfer under way.

#include "engine/graph/CurlTransport.h"
#include "engine/graph/GraphClient.h"
#include "support/FakeTransport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using support::FakeTransport;
using support::text_response;

graph::HttpResponse no_answer(std::string error, bool connection_closed = false)
{
    graph::HttpResponse response;
    response.error = std::move(error);
    response.connection_closed = connection_closed;
    response.request_sent = true;
    return response;
}

// Only a refusal means the account may not send as the mailbox; every other failure is
// reported as what it was, so that a user is not sent to the admin centre for a network fault.
TEST(WizardSetupServicesTest, SendPermissionFailuresSayWhatHappened)
{
    static constexpr const char* SEND_AS_START = "Sorvanta can read team@example.com, but Microsoft has not allowed "
                                                 "this account to send from it yet.";
    struct Case
    {
        const char* name;
        graph::HttpResponse response;
        bool ok;
        std::string message; // the whole text, or its start for the refusal
        long status;
    };
    const std::vector<Case> cases = {
        { "accepted", text_response(202, ""), true, "", 0 },
        { "refused", text_response(403, R"({"error":{"code":"ErrorSendAsDenied"}})"), false, SEND_AS_START, 403 },
        { "expired token", text_response(401, "InvalidAuthenticationToken"), false,
            "Graph sendMail error: 401 InvalidAuthenticationToken", 401 },
        { "bad request", text_response(400, "bad"), false, "Graph sendMail error: 400 bad", 400 },
        { "mailbox unknown", text_response(404, "ErrorInvalidUser"), false, "Graph sendMail error: 404 ErrorInvalidUser",
            404 },
        { "server fault", text_response(500, "boom"), false, "Graph sendMail error: 500 boom", 500 },
        { "throttled to the end", text_response(429, "slow down", { { "Retry-After", "0" } }), false,
            "Graph sendMail error: 429 slow down", 429 },
        { "unavailable to the end", text_response(503, "busy"), false, "Graph sendMail error: 503 busy", 503 },
        { "OK is not accepted", text_response(200, "{}"), false, "Graph sendMail error: 200 {}", 200 },
        { "dropped connection", no_answer("Connection reset by peer"), false, "Connection reset by peer", 0 },
        { "closed before the answer", no_answer("", true), false, std::string(graph::CONNECTION_CLOSED_TEXT), 0 },
        { "no answer at all", graph::HttpResponse(), false, "no response", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransport transport;
        transport.on("POST", "/sendMail", c.response);
        graph::GraphClientOptions options;
        options.base_url = "https://graph.example/v1.0";
        options.wait = [](double) { return true; };
        graph::GraphClient client(transport, options);

        const graph::Status result = client.validate_send_permission("token", "team@example.com");
        ASSERT_GE(transport.requests().size(), 1u);
        EXPECT_EQ(transport.requests().front().url, "https://graph.example/v1.0/users/team@example.com/sendMail");
        EXPECT_EQ(result.ok(), c.ok);
        if (c.ok) {
            continue;
        }
        const std::string& message = result.error().message;
        EXPECT_EQ(result.error().status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
            EXPECT_NE(message.find("Grant 'Send As' permission"), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
}

// A loopback server whose /slow answer waits until the test lets it go (or 20 s pass), and
// which counts the requests it was sent.
class SlowServer final
{
public:
    SlowServer()
    {
        server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            std::unique_lock lock(mutex_);
            released_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
            res.set_content("late", "text/plain");
        });
        server_.Get("/fast", [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.set_content("fast", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~SlowServer()
    {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
        server_.stop();
        thread_.join();
    }

    graph::HttpRequest get(const std::string& path) const
    {
        graph::HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
        request.timeout_ms = 60000; // far beyond the server's wait: only the stop flag ends it early
        return request;
    }

    std::atomic<int> requests { 0 };

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
};

TEST(WizardSetupServicesTest, StopFlagEndsATransferUnderWayAndStartsNoOther)
{
    SlowServer server;
    std::atomic<bool> stop { false };
    graph::CurlTransportOptions options;
    options.stop = &stop;
    graph::CurlTransport transport(options);

    // Unset, the flag changes nothing.
    const graph::HttpResponse fast = transport.perform(server.get("/fast"));
    EXPECT_EQ(fast.status, 200);
    EXPECT_EQ(fast.body, "fast");

    // Set while the answer is awaited: the transfer is abandoned instead of waiting for it.
    std::thread stopper([&] {
        while (server.requests.load() < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop = true;
    });
    const graph::HttpResponse slow = transport.perform(server.get("/slow"));
    stopper.join();
    EXPECT_EQ(slow.status, 0) << slow.body;
    EXPECT_EQ(slow.error, "stopped");

    // Once set, no request leaves.
    const graph::HttpResponse after = transport.perform(server.get("/fast"));
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.error, "stopped");
    EXPECT_EQ(server.requests.load(), 2);
}

} // namespace
