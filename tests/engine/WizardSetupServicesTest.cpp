#include "engine/graph/CurlTransport.h"
#include "engine/graph/GraphClient.h"
#include "support/FakeTransport.h"
#include "support/SandboxProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using support::FakeTransport;
using support::text_response;

// Only a refusal means the account may not send as the mailbox; any other failure is
// reported as what it is.
TEST(WizardSetupServices, SendPermissionFailuresSayWhatHappened)
{
    struct Case
    {
        graph::HttpResponse response;
        std::string expected_start;
    };
    graph::HttpResponse dropped;
    dropped.error = "Connection reset by peer";
    const std::vector<Case> cases = {
        {text_response(403, "ErrorSendAsDenied"), "Sorvanta can read team@example.com, but Microsoft has not allowed"},
        {text_response(500, "boom"), "Graph sendMail error: 500 boom"},
        {text_response(401, "expired"), "Graph sendMail error: 401 expired"},
        {text_response(400, "bad"), "Graph sendMail error: 400 bad"},
        {dropped, "Connection reset by peer"},
    };
    for (const Case& c : cases) {
        FakeTransport transport;
        transport.on("POST", "/sendMail", c.response);
        graph::GraphClientOptions options;
        options.base_url = "https://graph.example/v1.0";
        options.wait = [](double) { return true; };
        graph::GraphClient client(transport, options);
        auto result = client.validate_send_permission("token", "team@example.com");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message.rfind(c.expected_start, 0), 0u) << result.error().message;
        EXPECT_EQ(result.error().message.find("Send As") != std::string::npos, c.response.status == 403)
            << result.error().message;
    }
}

TEST(WizardSetupServices, StopFlagEndsATransferUnderWay)
{
    support::SandboxOptions sandbox_options;
    sandbox_options.tls = true;
    support::SandboxProcess sandbox(sandbox_options);
    sandbox.inject_failure({{"path_contains", "/me"}, {"delay_ms", 5000}});
    support::ScopedEnv ca("SORVANTA_CA_BUNDLE", sandbox.cert_path());
    const std::string token = sandbox.access_token();

    std::atomic<bool> stop{false};
    graph::CurlTransportOptions options;
    options.stop = &stop;
    graph::CurlTransport transport(options);
    graph::HttpRequest request;
    request.url = sandbox.graph_url() + "/me";
    request.headers = {{"Authorization", "Bearer " + token}};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    const graph::HttpResponse response = transport.perform(request);
    stopper.join();
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.error, "stopped");

    // A set flag starts nothing.
    const graph::HttpResponse again = transport.perform(request);
    EXPECT_EQ(again.error, "stopped");
}

} // namespace
