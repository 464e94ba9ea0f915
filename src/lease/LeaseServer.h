#pragma once

#include "lease/LeaseService.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace lease {

struct LeaseServerOptions
{
    std::string host = "127.0.0.1";
    int port = 8440; // 0: any free port
    std::string tls_cert; // PEM files; both or neither
    std::string tls_key;
    // Addresses of the reverse proxies in front of a plain-HTTP server (--behind-proxy). Their
    // requests must say X-Forwarded-Proto: https; other peers must be on this machine.
    std::vector<std::string> proxies;
    int read_timeout_seconds = 5;
    int threads = 64;
    Millis expiry_check_interval { 5000 };
};

// The HTTP(S) front of the lease service:
//   POST /api/router-lock/claim | /heartbeat | /release   (bodies up to 16 KB)
//   GET  /healthz
// Errors carry a JSON object with an "error" text.
class LeaseServer final
{
public:
    static constexpr std::size_t MAX_BODY_BYTES = 16 * 1024;

    LeaseServer(LeaseServerOptions options, LeaseService& service, LeaseLog& log);
    ~LeaseServer();
    LeaseServer(const LeaseServer&) = delete;
    LeaseServer& operator=(const LeaseServer&) = delete;

    // Loads the certificate and binds the address. Plain HTTP binds only a loopback address
    // unless proxies are named. false with the reason in *error.
    bool bind(std::string* error);
    int port() const { return port_; }
    std::string base_url() const;

    // Serves until stop(); requests in progress are finished before it returns.
    void run();
    void stop();

private:
    void _install_routes();
    void _check_expiry_until_stopped();

    LeaseServerOptions options_;
    LeaseService& service_;
    LeaseLog& log_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool in_run_ = false;
};

// True for 127.0.0.0/8, ::1, IPv4-mapped loopback and "localhost".
bool is_loopback_host(const std::string& host);

} // namespace lease
