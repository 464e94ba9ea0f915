/*
 * Runs an HTTP server on a loopback port in a background thread and answers POSTs under
 * /api/router-lock/ from a replaceable script. Each request is copied into a Request, appended to
 * a shared log, and passed to the script current at that moment. The script's Reply sets status,
 * JSON body and an optional delay. One mutex guards the log, the script and the stopped flag, so
 * tests can swap scripts or read the log while requests arrive.
 */
#include "support/ScriptedLeaseServer.h"

#include <httplib.h>

#include <chrono>
#include <thread>

namespace support {

// The handler thread and test calls share this state; script, requests and stopped are only
// touched under mutex.
struct ScriptedLeaseServer::Impl
{
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    std::condition_variable stopped_cv;
    bool stopped = false;
    Script script = granting();
    std::vector<Request> requests;
};

ScriptedLeaseServer::Script ScriptedLeaseServer::granting()
{
    // Paths ending in /claim or /heartbeat are granted 300 seconds; any other path, such as
    // /release, is answered as released.
    return [](const Request& r) {
        if (r.path.ends_with("/claim")) {
            return json(R"({"allowed": true, "lease_seconds": 300})");
        }
        if (r.path.ends_with("/heartbeat")) {
            return json(R"({"held": true, "lease_seconds": 300})");
        }
        return json(R"({"released": true})");
    };
}

ScriptedLeaseServer::ScriptedLeaseServer()
    : impl_(std::make_unique<Impl>())
{
    impl_->server.Post(R"(/api/router-lock/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        Request r;
        r.method = req.method;
        r.path = req.path;
        r.content_type = req.get_header_value("Content-Type");
        r.authorization = req.get_header_value("Authorization");
        for (const auto& [name, value] : req.headers) {
            r.headers.emplace_back(name, value);
        }
        r.body = req.body;
        Script script;
        {
            const std::lock_guard lock(impl_->mutex);
            impl_->requests.push_back(r);
            // The script is copied under the lock and run after it is released, so a slow script
            // does not block other handlers or set_script.
            script = impl_->script;
        }
        const Reply reply = script(r);
        if (reply.delay_ms > 0) {
            std::unique_lock lock(impl_->mutex);
            // Waits up to delay_ms but returns early once stop() sets stopped, so shutdown is not
            // held for the whole delay.
            impl_->stopped_cv.wait_for(lock, std::chrono::milliseconds(reply.delay_ms),
                                       [this] { return impl_->stopped; });
        }
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
    });
    // One request per connection: a kept-alive connection would hold stop() for the
    // library's whole keep-alive wait (5 s) while the client's pool still holds it open.
    impl_->server.set_keep_alive_max_count(1);
    // Binding before the thread starts means port_ is already set when the constructor returns.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // Requests sent right after construction would fail before listening starts.
    while (!impl_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

ScriptedLeaseServer::~ScriptedLeaseServer()
{
    stop();
}

void ScriptedLeaseServer::stop()
{
    {
        // The flag is set under the lock before notify_all, so a delayed handler either sees it
        // before waiting or is woken.
        const std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
    }
    impl_->stopped_cv.notify_all();
    impl_->server.stop();
    // The joinable check makes a second stop(), as from the destructor, a no-op join.
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

std::string ScriptedLeaseServer::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/router-lock";
}

void ScriptedLeaseServer::set_script(Script script)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

std::vector<ScriptedLeaseServer::Request> ScriptedLeaseServer::requests() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

int ScriptedLeaseServer::count(const std::string& suffix) const
{
    const std::lock_guard lock(impl_->mutex);
    int n = 0;
    for (const auto& r : impl_->requests) {
        n += r.path.ends_with(suffix) ? 1 : 0;
    }
    return n;
}

void ScriptedLeaseServer::clear()
{
    const std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

} // namespace support
