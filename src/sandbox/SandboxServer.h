#pragma once

#include "sandbox/ControlApi.h"
#include "sandbox/GraphApi.h"
#include "sandbox/IdentityApi.h"
#include "sandbox/SandboxState.h"
#include "sandbox/SelfSignedCertificate.h"

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

namespace sandbox {

struct ServerOptions
{
    int port = 0; // 0: any free port
    bool tls = false;
    std::filesystem::path cert_dir;
    std::uint64_t rng_seed = 1;
};

// The HTTP(S) server on 127.0.0.1: routes requests to the Graph, sign-in and control handlers,
// applies planned failures and the request size limit, and records the request log.
class SandboxServer final
{
public:
    explicit SandboxServer(ServerOptions options);
    SandboxServer(const SandboxServer&) = delete;
    SandboxServer& operator=(const SandboxServer&) = delete;

    // Creates the certificate (with TLS) and binds the port. false with the reason in *error.
    bool bind(std::string* error);
    // Serves until stop() is called.
    void run();
    void stop();

    int port() const { return port_; }
    const std::string& base_url() const { return state_.base_url; }
    std::string cert_path() const;
    SandboxState& state() { return state_; }

private:
    enum class Kind
    {
        Graph,
        Upload,
        Identity,
        DeviceLogin,
        Control
    };

    void install_routes();
    void dispatch(Kind kind, const httplib::Request& req, httplib::Response& res);
    void run_handler(Kind kind, const httplib::Request& req, httplib::Response& res);
    core::Json log_entry(Kind kind, const httplib::Request& req) const;

    ServerOptions options_;
    SandboxState state_;
    GraphApi graph_;
    IdentityApi identity_;
    ControlApi control_;
    std::unique_ptr<SelfSignedCertificate> certificate_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
};

} // namespace sandbox
