#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace support {

// A lease service on loopback that answers from a script: each request is recorded and the
// reply function decides status, body and an optional delay (cut short when the server stops).
// The default reply grants every claim and heartbeat.
class ScriptedLeaseServer final
{
public:
    struct Request
    {
        std::string method;
        std::string path;
        std::string content_type;
        std::string authorization;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    struct Reply
    {
        int status = 200;
        std::string body;
        int delay_ms = 0;
    };
    using Script = std::function<Reply(const Request&)>;

    ScriptedLeaseServer();
    ~ScriptedLeaseServer();
    ScriptedLeaseServer(const ScriptedLeaseServer&) = delete;
    ScriptedLeaseServer& operator=(const ScriptedLeaseServer&) = delete;

    // "http://127.0.0.1:{port}/api/router-lock"
    std::string base_url() const;
    int port() const { return port_; }

    void set_script(Script script);
    std::vector<Request> requests() const;
    // Requests to one path ending ("/claim", "/heartbeat", "/release").
    int count(const std::string& suffix) const;
    void clear();
    // Stops listening (connections then fail); idempotent.
    void stop();

    static Reply json(std::string body, int delay_ms = 0) { return {200, std::move(body), delay_ms}; }
    static Script granting();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

} // namespace support
