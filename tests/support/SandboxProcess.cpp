/*
 * Runs the sandbox server binary as a child process and gives tests an HTTP client for it. The
 * constructor builds the command line, forks and execs the binary with its output sent to a log
 * file, then polls until the server has written its chosen port and answers a health check.
 * request() is the single HTTP path; graph() adds a bearer token and the /v1.0 prefix, and
 * control() targets /_sandbox/, throws on any non-2xx status and returns the JSON body. The named
 * helpers only build bodies for control(). stop() and the destructor end the child; pid_, port_,
 * tls_ and dir_ are shared by all of these.
 */
#include "support/SandboxProcess.h"
#include "TestPaths.h"

#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace support {

namespace {

std::string query_escape(const std::string& text)
{
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High nibble first, then low nibble, in uppercase hex.
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

} // namespace

SandboxProcess::SandboxProcess(SandboxOptions options)
    : tls_(options.tls)
{
    // With --port 0 the server chooses its own port and writes it to port_file, which the start
    // loop below reads.
    const std::string port_file = (dir_ / "port").string();
    const std::string log_file = (dir_ / "sandbox.log").string();
    std::vector<std::string> args = {SORVANTA_SANDBOX_BIN, "--port", "0", "--port-file", port_file};
    if (options.tls) {
        // The certificate goes under dir_/cert, where cert_path() expects sandbox-cert.pem.
        args.insert(args.end(), {"--tls", "--cert-dir", (dir_ / "cert").string()});
    }
    // A null seed passes no --seed at all; any other seed is written to a file and its path is
    // passed.
    if (!options.seed.is_null()) {
        const std::string seed_file = (dir_ / "seed.json").string();
        write_text(seed_file, options.seed.dump());
        args.insert(args.end(), {"--seed", seed_file});
    }
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // In the child, stdout and stderr are redirected into the log so output() can quote it in
    // start errors; if the log cannot be opened, the child keeps the parent's streams.
    if (pid_ == 0) {
        const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        // argv points into the strings of args; this is enough because execv replaces the process
        // image, and exit code 127 only happens when execv itself fails.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    // Wait for the port file, then for the first answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Each round checks whether the child has already exited, reads the port once the file exists,
    // then probes /_sandbox/health with a 2-second timeout; rounds are 20 ms apart for up to 30
    // seconds.
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is already reaped, so pid_ is cleared and stop() will not signal it.
            pid_ = -1;
            throw std::runtime_error("sorvanta-sandbox exited at start: " + output());
        }
        std::error_code ec;
        if (port_ == 0 && std::filesystem::exists(port_file, ec)) {
            // If the file is still empty or only half written, atoi gives 0, port_ stays 0 and the
            // file is read again next round.
            port_ = std::atoi(read_text(port_file).c_str());
        }
        if (port_ > 0 && request("GET", "/_sandbox/health", "", {}, 2).status == 200) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child is stopped before throwing, because the destructor does not run for an object
    // whose constructor throws.
    stop();
    throw std::runtime_error("sorvanta-sandbox did not start: " + output());
}

SandboxProcess::~SandboxProcess()
{
    stop();
}

// Sends SIGTERM, polls every 10 ms for up to 5 seconds, then sends SIGKILL and waits with
// blocking. It returns the exit code, or -1 when the process was killed by a signal or was already
// stopped, so a second call returns -1.
int SandboxProcess::stop()
{
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid returns 0 while the child is still running; any other result ends the wait.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SandboxProcess::output() const
{
    std::error_code ec;
    // Gives an empty string when the child never created the log.
    return std::filesystem::exists(dir_ / "sandbox.log", ec) ? read_text(dir_ / "sandbox.log") : std::string();
}

std::string SandboxProcess::base_url() const
{
    // Always loopback; port_ is 0 until the start loop has read the port file.
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string SandboxProcess::graph_url() const
{
    return base_url() + "/v1.0";
}

std::string SandboxProcess::login_url() const
{
    return base_url();
}

std::string SandboxProcess::cert_path() const
{
    // Empty without TLS, and client_environment() then sets no CA bundle.
    return tls_ ? (dir_ / "cert" / "sandbox-cert.pem").string() : std::string();
}

std::map<std::string, std::string> SandboxProcess::client_environment() const
{
    std::map<std::string, std::string> env = {{"SORVANTA_GRAPH_URL", graph_url()}, {"SORVANTA_LOGIN_URL", login_url()}};
    if (tls_) {
        env["SORVANTA_CA_BUNDLE"] = cert_path();
    }
    return env;
}

// Header names are compared without regard to case, unlike request_header for FakeTransport.
std::string SandboxProcess::Reply::header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return value;
        }
    }
    return {};
}

core::Json SandboxProcess::Reply::json() const
{
    auto parsed = core::parse_json(body);
    // A body that is not JSON gives a default-constructed Json.
    return parsed.value ? *parsed.value : core::Json();
}

SandboxProcess::Reply SandboxProcess::request(const std::string& method, const std::string& path_and_query,
                                              const std::string& body, const std::map<std::string, std::string>& headers,
                                              int timeout_seconds) const
{
    // Each call builds a new client; with TLS, the server's certificate must verify against the
    // sandbox's own cert file.
    httplib::Client client(base_url());
    if (tls_) {
        client.set_ca_cert_path(cert_path().c_str());
        client.enable_server_certificate_verification(true);
    }
    client.set_connection_timeout(timeout_seconds, 0);
    client.set_read_timeout(timeout_seconds, 0);
    client.set_write_timeout(timeout_seconds, 0);
    // Content-Type is taken out of the headers because httplib takes it as a separate argument; a
    // non-empty body with no type is sent as application/json.
    httplib::Headers request_headers;
    std::string content_type;
    for (const auto& [name, value] : headers) {
        if (name == "Content-Type") {
            content_type = value;
        } else {
            request_headers.emplace(name, value);
        }
    }
    if (content_type.empty() && !body.empty()) {
        content_type = "application/json";
    }
    const auto send = [&]() -> httplib::Result {
        // GET sends no body even if one is given.
        if (method == "GET") {
            return client.Get(path_and_query.c_str(), request_headers);
        }
        if (method == "DELETE") {
            return client.Delete(path_and_query.c_str(), request_headers, body, content_type.c_str());
        }
        if (method == "POST") {
            return client.Post(path_and_query.c_str(), request_headers, body, content_type.c_str());
        }
        if (method == "PUT") {
            return client.Put(path_and_query.c_str(), request_headers, body, content_type.c_str());
        }
        if (method == "PATCH") {
            return client.Patch(path_and_query.c_str(), request_headers, body, content_type.c_str());
        }
        // Any other method throws before a request is made.
        throw std::invalid_argument("unsupported method " + method);
    };
    const httplib::Result result = send();
    Reply reply;
    // A failed connection or a timeout returns a Reply with no status, body or headers filled in
    // from the server.
    if (!result) {
        return reply;
    }
    reply.status = result->status;
    reply.body = result->body;
    for (const auto& [name, value] : result->headers) {
        reply.headers.emplace(name, value);
    }
    return reply;
}

SandboxProcess::Reply SandboxProcess::graph(const std::string& method, const std::string& path_and_query,
                                            const std::string& token, const std::string& body) const
{
    std::map<std::string, std::string> headers;
    if (!token.empty()) {
        headers["Authorization"] = "Bearer " + token;
    }
    // Adds "/v1.0" unless the path already starts with it, e.g. "/me" becomes "/v1.0/me".
    const std::string path = path_and_query.rfind("/v1.0", 0) == 0 ? path_and_query : "/v1.0" + path_and_query;
    return request(method, path, body, headers);
}

core::Json SandboxProcess::control(const std::string& method, const std::string& path, const core::Json& body) const
{
    // Same starts-with test for the control prefix: "seed" becomes "/_sandbox/seed".
    const std::string full = path.rfind("/_sandbox/", 0) == 0 ? path : "/_sandbox/" + path;
    const Reply reply = request(method, full, method == "GET" ? std::string() : body.dump());
    // Any status outside 200 to 299 throws with the method, path, status and body, so every helper
    // built on control() returns only on success.
    if (reply.status < 200 || reply.status >= 300) {
        throw std::runtime_error("sandbox " + method + " " + full + " answered " + std::to_string(reply.status) + ": " +
                                 reply.body);
    }
    return reply.json();
}

core::Json SandboxProcess::seed(const core::Json& doc) const
{
    return control("POST", "seed", doc);
}

core::Json SandboxProcess::reset() const
{
    return control("POST", "reset");
}

core::Json SandboxProcess::add_mailbox(const core::Json& spec) const
{
    return control("POST", "mailboxes", spec);
}

core::Json SandboxProcess::add_folder(const std::string& mailbox, const std::string& parent_path,
                                      const std::string& name) const
{
    core::Json body = core::Json::object();
    body["mailbox"] = mailbox;
    body["parent"] = parent_path;
    body["display_name"] = name;
    return control("POST", "folders", body);
}

core::Json SandboxProcess::add_message(const core::Json& message) const
{
    return control("POST", "messages", message);
}

core::Json SandboxProcess::forward_back(const std::string& member, const std::string& message_id,
                                        const std::string& to) const
{
    core::Json body = core::Json::object();
    body["from"] = member;
    // message_id and to are left out of the body when empty, rather than sent as empty strings.
    if (!message_id.empty()) {
        body["message_id"] = message_id;
    }
    if (!to.empty()) {
        body["to"] = to;
    }
    return control("POST", "forward", body);
}

core::Json SandboxProcess::token(const std::string& user, const core::Json& options) const
{
    // Options that are not an object are replaced by an empty object, and a non-empty user
    // overrides any user in options.
    core::Json body = options.is_object() ? options : core::Json::object();
    if (!user.empty()) {
        body["user"] = user;
    }
    return control("POST", "tokens", body);
}

std::string SandboxProcess::access_token(const std::string& user) const
{
    const core::Json reply = token(user);
    // Empty when the reply has no access_token.
    return reply.value("access_token", std::string());
}

core::Json SandboxProcess::device_codes() const
{
    return control("GET", "device-codes");
}

core::Json SandboxProcess::approve_device_code(const std::string& user_code, const std::string& user) const
{
    core::Json body = core::Json::object();
    body["user_code"] = user_code;
    body["user"] = user;
    return control("POST", "device-codes/approve", body);
}

core::Json SandboxProcess::decline_device_code(const std::string& user_code) const
{
    core::Json body = core::Json::object();
    body["user_code"] = user_code;
    return control("POST", "device-codes/decline", body);
}

core::Json SandboxProcess::expire_device_code(const std::string& user_code) const
{
    core::Json body = core::Json::object();
    body["user_code"] = user_code;
    return control("POST", "device-codes/expire", body);
}

core::Json SandboxProcess::revoke_refresh_tokens(const std::string& user, bool access_tokens_too) const
{
    core::Json body = core::Json::object();
    body["user"] = user;
    body["access_tokens"] = access_tokens_too;
    return control("POST", "tokens/revoke", body);
}

core::Json SandboxProcess::expire_access_tokens(const std::string& user) const
{
    core::Json body = core::Json::object();
    body["user"] = user;
    return control("POST", "tokens/expire", body);
}

core::Json SandboxProcess::settings(const core::Json& changes) const
{
    // With no changes the settings are only read by GET; otherwise the changes are POSTed.
    return changes.empty() ? control("GET", "settings") : control("POST", "settings", changes);
}

core::Json SandboxProcess::inject_failure(const core::Json& rule) const
{
    return control("POST", "failures", rule);
}

void SandboxProcess::clear_failures() const
{
    control("DELETE", "failures");
}

core::Json SandboxProcess::requests(std::uint64_t since) const
{
    return control("GET", "requests?since=" + std::to_string(since));
}

void SandboxProcess::clear_requests() const
{
    control("DELETE", "requests");
}

core::Json SandboxProcess::mailbox(const std::string& address, bool with_content) const
{
    // The address is escaped because it appears in the path; "@" becomes "%40".
    return control("GET", "mailboxes/" + query_escape(address) + (with_content ? "?content=1" : ""));
}

core::Json SandboxProcess::messages(const std::string& address, const std::string& folder_path, bool with_content) const
{
    const core::Json dump = control("GET", "mailboxes/" + query_escape(address) + "?folder=" + query_escape(folder_path) +
                                               (with_content ? "&content=1" : ""));
    const auto folders = dump.find("folders");
    // Throws when the reply names no folder, and otherwise takes the first folder's messages, or
    // an empty array if it has none.
    if (folders == dump.end() || !folders->is_array() || folders->empty()) {
        throw std::runtime_error("sandbox: no folder " + folder_path + " in " + address);
    }
    return (*folders)[0].value("messages", core::Json::array());
}

core::Json SandboxProcess::wait_for_messages(const std::string& address, const std::string& folder_path,
                                             std::size_t count, int timeout_ms) const
{
    // Polls every 25 ms and returns the latest list once count is reached or the deadline passes.
    // It does not throw on timeout, so the caller must check the size.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        core::Json found = messages(address, folder_path);
        if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) {
            return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

core::Json SandboxProcess::outbound() const
{
    return control("GET", "outbound");
}

} // namespace support
