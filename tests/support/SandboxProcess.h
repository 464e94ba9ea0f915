#pragma once

#include "core/JsonIo.h"
#include "support/TempDir.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace support {

struct SandboxOptions
{
    bool tls = false;
    // Replaces the default tenant (alex@sandbox.test signed in, shared support@sandbox.test)
    // before the first request; see docs/sandbox.md for the form. Null keeps the default.
    core::Json seed;
    std::vector<std::string> extra_args; // e.g. {"--demo", "--demo-interval", "0.2"}
};

// The mailbox sandbox (SORVANTA_SANDBOX_BIN) as a child process on a free loopback port,
// with C++ calls for its control interface. Stopped (SIGTERM, then SIGKILL) on destruction.
// Control calls throw std::runtime_error when the sandbox answers with an error.
class SandboxProcess final
{
public:
    explicit SandboxProcess(SandboxOptions options = {});
    ~SandboxProcess();
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string base_url() const;  // http(s)://127.0.0.1:PORT
    std::string graph_url() const; // for SORVANTA_GRAPH_URL: base_url() + "/v1.0"
    std::string login_url() const; // for SORVANTA_LOGIN_URL: base_url()
    std::string cert_path() const; // for SORVANTA_CA_BUNDLE with TLS; empty otherwise
    // SORVANTA_GRAPH_URL, SORVANTA_LOGIN_URL and, with TLS, SORVANTA_CA_BUNDLE for a client process.
    std::map<std::string, std::string> client_environment() const;

    struct Reply
    {
        int status = 0; // 0: no answer (connection dropped, refused or timed out)
        std::string body;
        std::multimap<std::string, std::string> headers;
        std::string header(const std::string& name) const;
        core::Json json() const; // null when the body is not JSON
    };

    // Any request to the sandbox; path_and_query is sent as given (encode it yourself).
    Reply request(const std::string& method, const std::string& path_and_query, const std::string& body = "",
                  const std::map<std::string, std::string>& headers = {}, int timeout_seconds = 30) const;
    // A Graph request with a Bearer token and, when there is a body, Content-Type application/json.
    Reply graph(const std::string& method, const std::string& path_and_query, const std::string& token,
                const std::string& body = "") const;

    // The control interface (/_sandbox/...).
    core::Json control(const std::string& method, const std::string& path,
                       const core::Json& body = core::Json::object()) const;
    core::Json seed(const core::Json& doc) const;
    core::Json reset() const;
    core::Json add_mailbox(const core::Json& spec) const;
    core::Json add_folder(const std::string& mailbox, const std::string& parent_path, const std::string& name) const;
    // A customer's message arrives (default: in the first shared mailbox's inbox). Returns it, with its id.
    core::Json add_message(const core::Json& message) const;
    // A team member forwards a message of their inbox (default: the newest) to the shared mailbox.
    core::Json forward_back(const std::string& member, const std::string& message_id = "",
                            const std::string& to = "") const;
    // Tokens as a completed sign-in would give them (default user: the signed-in user).
    core::Json token(const std::string& user = "", const core::Json& options = core::Json::object()) const;
    std::string access_token(const std::string& user = "") const;
    core::Json device_codes() const;
    core::Json approve_device_code(const std::string& user_code = "", const std::string& user = "") const;
    core::Json decline_device_code(const std::string& user_code = "") const;
    core::Json expire_device_code(const std::string& user_code = "") const;
    core::Json revoke_refresh_tokens(const std::string& user = "", bool access_tokens_too = false) const;
    core::Json expire_access_tokens(const std::string& user = "") const;
    core::Json settings(const core::Json& changes = core::Json::object()) const;
    // rule: {"method", "path_contains", "path_regex", "count", "status", "code", "message", "body",
    //        "retry_after", "headers", "delay_ms", "drop", "after"}
    core::Json inject_failure(const core::Json& rule) const;
    void clear_failures() const;
    core::Json requests(std::uint64_t since = 0) const;
    void clear_requests() const;
    // A mailbox with its folders (each with "path", e.g. "inbox/Allocated", and "messages").
    core::Json mailbox(const std::string& address, bool with_content = false) const;
    // The messages of one folder of a mailbox, oldest first.
    core::Json messages(const std::string& address, const std::string& folder_path = "inbox",
                        bool with_content = false) const;
    // Mail sent to addresses outside the sandbox.
    core::Json outbound() const;
    // Waits until a folder holds at least count messages (or the time is up) and returns them.
    core::Json wait_for_messages(const std::string& address, const std::string& folder_path, std::size_t count,
                                 int timeout_ms = 10000) const;

    // SIGTERM and wait; returns the exit status (or -1).
    int stop();
    // What the process wrote to standard output and error so far.
    std::string output() const;

private:
    TempDir dir_;
    bool tls_ = false;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace support
