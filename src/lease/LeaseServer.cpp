#include "lease/LeaseServer.h"

#include "core/Text.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>

namespace lease {

namespace {

void send_json(httplib::Response& res, int status, const core::Json& body)
{
    res.status = status;
    res.set_content(core::dump_utf8(body, -1), "application/json; charset=utf-8");
}

void send_error(httplib::Response& res, int status, const std::string& message)
{
    core::Json body = core::Json::object();
    body["error"] = message;
    send_json(res, status, body);
}

// "::ffff:10.0.0.5" -> "10.0.0.5"
std::string plain_address(std::string address)
{
    const std::string mapped = "::ffff:";
    if (address.rfind(mapped, 0) == 0 && address.find('.') != std::string::npos) {
        address.erase(0, mapped.size());
    }
    return address;
}

// The library listens with a backlog of 5: a burst of connections (many teams renewing at
// once) would be reset. Its socket is reachable from a subclass, so the backlog is raised.
template <class Base> class WideBacklog final : public Base
{
public:
    using Base::Base;
    bool widen_backlog() { return ::listen(this->svr_sock_, SOMAXCONN) == 0; }
};

std::string first_forwarded_proto(const std::string& header)
{
    return core::clean_key(header.substr(0, header.find(',')));
}

} // namespace

bool is_loopback_host(const std::string& host)
{
    if (core::clean_key(host) == "localhost") {
        return true;
    }
    const std::string address = plain_address(host);
    in_addr v4 {};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6 {};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

LeaseServer::LeaseServer(LeaseServerOptions options, LeaseService& service, LeaseLog& log)
    : options_(std::move(options))
    , service_(service)
    , log_(log)
{
    for (std::string& proxy : options_.proxies) {
        proxy = plain_address(core::trim(proxy));
    }
}

LeaseServer::~LeaseServer() = default;

std::string LeaseServer::base_url() const
{
    const bool v6 = options_.host.find(':') != std::string::npos;
    return std::string(options_.tls_cert.empty() ? "http" : "https") + "://" + (v6 ? "[" : "") + options_.host
        + (v6 ? "]" : "") + ":" + std::to_string(port_);
}

bool LeaseServer::bind(std::string* error)
{
    const bool tls = !options_.tls_cert.empty() || !options_.tls_key.empty();
    if (tls && (options_.tls_cert.empty() || options_.tls_key.empty())) {
        *error = "TLS needs both a certificate and its key";
        return false;
    }
    if (!tls && options_.proxies.empty() && !is_loopback_host(options_.host)) {
        *error = "without TLS the server listens only on this machine (127.0.0.1 or ::1); give --tls-cert and "
                 "--tls-key, or --behind-proxy with the reverse proxy's address";
        return false;
    }
    if (tls) {
        server_
            = std::make_unique<WideBacklog<httplib::SSLServer>>(options_.tls_cert.c_str(), options_.tls_key.c_str());
        if (!server_->is_valid()) {
            *error = "cannot load the TLS certificate " + options_.tls_cert + " with the key " + options_.tls_key;
            return false;
        }
    } else {
        server_ = std::make_unique<WideBacklog<httplib::Server>>();
    }
    const int threads = std::max(options_.threads, 2);
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    server_->set_read_timeout(options_.read_timeout_seconds, 0);
    server_->set_write_timeout(options_.read_timeout_seconds, 0);
    server_->set_keep_alive_timeout(3);
    server_->set_keep_alive_max_count(1000);
    server_->set_tcp_nodelay(true);
    server_->set_payload_max_length(MAX_BODY_BYTES);
    _install_routes();

    if (options_.port == 0) {
        port_ = server_->bind_to_any_port(options_.host);
    } else {
        port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
    }
    if (port_ <= 0) {
        *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
        return false;
    }
    const bool widened = tls ? static_cast<WideBacklog<httplib::SSLServer>&>(*server_).widen_backlog()
                             : static_cast<WideBacklog<httplib::Server>&>(*server_).widen_backlog();
    if (!widened) {
        log_.notice("warning: cannot widen the listening queue; bursts of connections may be refused");
    }
    return true;
}

void LeaseServer::_install_routes()
{
    const bool tls = !options_.tls_cert.empty();
    server_->set_pre_routing_handler([this, tls](const httplib::Request& req, httplib::Response& res) {
        if (options_.proxies.empty()) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        const std::string peer = plain_address(req.remote_addr);
        const bool from_proxy
            = std::find(options_.proxies.begin(), options_.proxies.end(), peer) != options_.proxies.end();
        if (from_proxy) {
            // The proxy says how the caller reached it; ids and tokens travel only over TLS.
            if (req.path != "/healthz" && first_forwarded_proto(req.get_header_value("X-Forwarded-Proto")) != "https") {
                send_error(res, 403, "https is required");
                return httplib::Server::HandlerResponse::Handled;
            }
        } else if (!tls && !is_loopback_host(peer)) {
            send_error(res, 403, "requests must come through the proxy");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    const auto route = [this](LeaseOperation operation) {
        return [this, operation](const httplib::Request& req, httplib::Response& res) {
            const LeaseReply reply = service_.handle(operation, req.body, req.get_header_value("Authorization"));
            if (reply.status == 401) {
                res.set_header("WWW-Authenticate", "Bearer");
            }
            send_json(res, reply.status, reply.body);
        };
    };
    server_->Post("/api/router-lock/claim", route(LeaseOperation::Claim));
    server_->Post("/api/router-lock/heartbeat", route(LeaseOperation::Heartbeat));
    server_->Post("/api/router-lock/release", route(LeaseOperation::Release));
    server_->Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
        const LeaseReply reply = service_.health();
        send_json(res, reply.status, reply.body);
    });

    // Statuses the library sets on its own (unknown path, body too large) get a JSON body too.
    server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) {
            return;
        }
        switch (res.status) {
        case 404:
            send_error(res, 404, "not found");
            break;
        case 413:
            send_error(res, 413, "the request body is larger than 16 KB");
            break;
        default:
            send_error(res, res.status, "the request was refused (HTTP " + std::to_string(res.status) + ")");
            break;
        }
    });
    server_->set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        log_.notice("internal error on " + LeaseLog::quoted(req.path) + ": " + LeaseLog::quoted(what));
        send_error(res, 500, "internal error");
    });
}

void LeaseServer::run()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        in_run_ = true;
    }
    std::thread expiry([this] { _check_expiry_until_stopped(); });
    server_->listen_after_bind();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        in_run_ = false;
    }
    wake_.notify_all();
    expiry.join();
}

void LeaseServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        if (!in_run_) {
            return; // run() has not begun (and now will not) or is over
        }
    }
    wake_.notify_all();
    // The library ignores a stop that comes before it is listening, so wait for that moment.
    for (;;) {
        if (server_->is_running()) {
            server_->stop();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!in_run_) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void LeaseServer::_check_expiry_until_stopped()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (wake_.wait_for(lock, options_.expiry_check_interval, [this] { return stopping_; })) {
            break;
        }
        lock.unlock();
        service_.report_expired();
        lock.lock();
    }
}

} // namespace lease
