#pragma once

#include "lease/LeaseService.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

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
    // A request must arrive whole (head and body) within this time; a kept-alive connection
    // that sends nothing for idle_timeout_seconds is closed.
    int request_timeout_seconds = 10;
    int idle_timeout_seconds = 15;
    int max_connections = 1000;
    // Connections from one client address (one office, or many customers of a carrier behind
    // one address); not applied behind a proxy, where every request comes from the proxy's
    // address.
    int max_connections_per_address = 64;
    int threads = 8;
    Millis expiry_check_interval { 5000 };
};

// The HTTP(S) front of the lease service:
//   POST /api/router-lock/claim | /heartbeat | /release   (bodies up to 16 KB)
//   GET  /healthz
// Errors carry a JSON object with an "error" text. Connections are served by a few event
// threads, so a slow or idle caller holds a connection slot, never a thread. The token is
// checked on the request's head, before any body is read; a body is refused as soon as it
// passes 16 KB, however it is framed.
class LeaseServer final
{
public:
    static constexpr std::size_t MAX_BODY_BYTES = 16 * 1024;

    LeaseServer(LeaseServerOptions options, LeaseService& service, LeaseLog& log);
    ~LeaseServer();
    LeaseServer(const LeaseServer&) = delete;
    LeaseServer& operator=(const LeaseServer&) = delete;

    // Loads the certificate, binds the address and starts taking connections. Plain HTTP binds
    // only a loopback address unless proxies are named. false with the reason in *error.
    bool bind(std::string* error);
    int port() const { return port_; }
    std::string base_url() const;

    // Runs the periodic work until stop(); then takes no new connections, lets the requests in
    // progress finish and closes the rest.
    void run();
    void stop();

private:
    // One TCP connection, shared by its event thread and the sweep that closes overdue ones.
    struct Connection;
    // One request whose head has been read.
    struct Request;
    // The functions handed to the HTTP library.
    struct Callbacks;

    // false: close the connection.
    bool _on_request(MHD_Connection* connection,
        const char* url,
        const char* method,
        const char* upload_data,
        std::size_t* upload_data_size,
        void** request_context);
    bool _on_head(MHD_Connection* connection, const char* url, const char* method, void** request_context);
    void _on_request_line(MHD_Connection* connection);
    void _on_request_done(MHD_Connection* connection, void** request_context);
    void _on_connection(MHD_Connection* connection, void** socket_context, bool started);
    bool _answer(MHD_Connection* connection, const LeaseReply& reply, bool bearer_challenge = false);
    bool _answer_error(MHD_Connection* connection, int status, const std::string& message);
    // The refusal owed to a caller that may not talk to this server, or 0.
    int _peer_refusal(MHD_Connection* connection, std::string_view url, std::string* message) const;
    bool _listen(std::string* error);
    void _close_overdue_until_stopped();
    void _check_expiry_until_stopped();
    std::size_t _requests_in_progress();
    void _shut_down();

    LeaseServerOptions options_;
    LeaseService& service_;
    LeaseLog& log_;
    std::string tls_cert_pem_;
    std::string tls_key_pem_;
    int listen_fd_ = -1;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;

    std::mutex connections_mutex_;
    std::unordered_set<Connection*> connections_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool in_run_ = false;
    bool sweeper_stopping_ = false;
    std::thread sweeper_;
    std::atomic<bool> closing_ { false }; // answers say Connection: close
};

// Why a listener may not be opened as configured (a certificate without its key; plain HTTP
// on an address other computers reach, without a proxy); empty when it may.
std::string listener_problem(const LeaseServerOptions& options);

// True for 127.0.0.0/8, ::1, IPv4-mapped loopback and "localhost".
bool is_loopback_host(const std::string& host);

} // namespace lease
