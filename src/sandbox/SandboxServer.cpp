/*
 * Runs the local HTTP or HTTPS sandbox server. bind() sets up the server, with a self-signed
 * certificate when TLS is on, installs the routes and seeds the shared state; run() then serves
 * until stop(). Each routed request goes through dispatch(), which logs it, takes an injected
 * fault if one applies, runs the matching handler under the state mutex and merges the outcome
 * into the log entry. Control requests skip logging and faults. The mutex is released while a
 * fault delay sleeps, so other requests proceed meanwhile.
 */
#include "sandbox/SandboxServer.h"

#include "core/Config.h"
#include "sandbox/Encoding.h"
#include "sandbox/HttpHelpers.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace sandbox {

namespace {

// Maps a Kind value to its log name by index, so the array order must follow Kind's numeric values
// 0 to 4.
const char* kind_name(int kind)
{
    static const char* NAMES[] = {"graph", "upload", "identity", "devicelogin", "control"};
    return NAMES[kind];
}

// Returns the port in host byte order for IPv4 or IPv6, or -1 for other families, so those sockets
// never match a request's port.
int port_of(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

// Closes the connection a request came in on, without an answer. The server library does
// not hand out its sockets, so the socket is found by its pair of ports.
void drop_connection(const httplib::Request& req)
{
    // Scans descriptors up to the soft open-file limit, capped at 65536, or up to 4096 when the
    // limit cannot be read or is unlimited. Descriptors 0 to 2 are skipped.
    rlimit limit{};
    int max_fd = 4096;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
    }
    for (int fd = 3; fd < max_fd; ++fd) {
        struct stat st{};
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // A socket matches when its peer port equals the client's port and, if the request carries
        // a local port, its own port equals that too. The first match is shut down in both
        // directions, which ends the connection without closing the descriptor.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || port_of(peer) != req.remote_port) {
            continue;
        }
        sockaddr_storage local{};
        length = sizeof local;
        if (req.local_port > 0 &&
            (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || port_of(local) != req.local_port)) {
            continue;
        }
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
}

// Replaces long base64 content by its length so that the log stays small.
void shorten_content(core::Json& value)
{
    if (value.is_object()) {
        for (auto& [key, item] : value.items()) {
            // Only strings longer than 64 characters under a 'contentBytes' key are replaced, e.g.
            // a 1000-character value becomes '<1000 base64 characters>'; all other values are
            // searched recursively.
            if (key == "contentBytes" && item.is_string() && item.get<std::string>().size() > 64) {
                item = "<" + std::to_string(item.get<std::string>().size()) + " base64 characters>";
            } else {
                shorten_content(item);
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value) {
            shorten_content(item);
        }
    }
}

void apply_fault(httplib::Response& res, const FaultInjector::Fault& fault)
{
    // Whatever the handler produced is discarded. Headers are cleared first, then the fault's
    // status and headers are set. A string body is sent as plain text, a null body leaves none,
    // and any other JSON is serialized.
    res.headers.clear();
    res.status = fault.status;
    for (const auto& [name, value] : fault.headers) {
        res.set_header(name, value);
    }
    if (fault.body.is_string()) {
        res.set_content(fault.body.get<std::string>(), "text/plain; charset=utf-8");
    } else if (fault.body.is_null()) {
        res.body.clear();
    } else {
        res.set_content(core::dump_utf8(fault.body, -1), "application/json; charset=utf-8");
    }
}

} // namespace

SandboxServer::SandboxServer(ServerOptions options)
    : options_(std::move(options))
    , graph_(state_)
    , identity_(state_)
    , control_(state_)
{
    // Copies the configured random seed into the state shared by all three handlers.
    state_.rng_seed = options_.rng_seed;
}

std::string SandboxServer::cert_path() const
{
    return certificate_ ? certificate_->cert_path().string() : std::string();
}

bool SandboxServer::bind(std::string* error)
{
    if (options_.tls) {
        std::filesystem::path dir = options_.cert_dir;
        if (dir.empty()) {
            // Without a configured directory, a new temporary directory is created; mkdtemp
            // replaces the X characters in place, which is why a mutable string is passed.
            std::string pattern = (std::filesystem::temp_directory_path() / "sorvanta-sandbox-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                *error = "could not create a folder for the certificate";
                return false;
            }
            dir = pattern;
        }
        certificate_ = SelfSignedCertificate::generate(dir, error);
        if (!certificate_) {
            return false;
        }
        server_ = std::make_unique<httplib::SSLServer>(certificate_->certificate(), certificate_->key());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) {
        *error = "the server could not be set up";
        return false;
    }
    // Enough workers that delayed answers do not hold up the others.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_->set_keep_alive_max_count(100000);
    server_->set_keep_alive_timeout(30);
    // Small answers on a kept-alive connection would otherwise wait for the client's
    // delayed acknowledgement (about 40 ms each).
    server_->set_tcp_nodelay(true);
    // The library's own body limit sits above the upload limit; the 413 against max_request_bytes
    // comes from the Expect handler and run_handler.
    server_->set_payload_max_length(2 * GraphApi::MAX_UPLOAD_BYTES);
    install_routes();

    // Port 0 picks any free loopback port; the chosen port is kept in port_ and goes into
    // base_url.
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
    }
    if (port_ <= 0) {
        *error = "could not bind 127.0.0.1:" + std::to_string(options_.port);
        return false;
    }
    state_.base_url = std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    {
        // Seeding runs under the state mutex and after base_url is set.
        std::lock_guard<std::mutex> lock(state_.mutex);
        state_.seed_default();
    }
    return true;
}

void SandboxServer::run()
{
    server_->listen_after_bind();
}

void SandboxServer::stop()
{
    if (server_) {
        server_->stop();
    }
}

void SandboxServer::install_routes()
{
    // Each handler captures its Kind, so all methods of one pattern reach dispatch with the same
    // kind.
    auto route = [this](Kind kind) {
        return [this, kind](const httplib::Request& req, httplib::Response& res) { dispatch(kind, req, res); };
    };
    // Requests matching no pattern fall through to the error handler's 404.
    for (const auto& [pattern, kind] : {std::pair{R"(/v1\.0/.*)", Kind::Graph}, std::pair{R"(/upload/.*)", Kind::Upload},
                                        std::pair{R"(/_sandbox/.*)", Kind::Control},
                                        std::pair{R"(/devicelogin/?)", Kind::DeviceLogin},
                                        std::pair{R"(/[^/]+/oauth2/v2\.0/[^/]+)", Kind::Identity}}) {
        server_->Get(pattern, route(kind));
        server_->Post(pattern, route(kind));
        server_->Put(pattern, route(kind));
        server_->Patch(pattern, route(kind));
        server_->Delete(pattern, route(kind));
    }
    // A client that announces a body over the limit is refused before it sends it.
    server_->set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
        const std::string header = req.get_header_value("Content-Length");
        // A missing header counts as zero; non-numeric text also gives 0 from strtoull, so such
        // requests go ahead.
        const unsigned long long length = header.empty() ? 0 : std::strtoull(header.c_str(), nullptr, 10);
        // Control paths are exempt. Because dispatch never runs for a refused request, it is
        // logged here as a finished entry with status 413: upload paths as upload, everything else
        // as graph.
        if (length > state_.max_request_bytes.load() && req.path.rfind("/_sandbox/", 0) != 0) {
            const ApiError error(413, "ErrorRequestEntityTooLarge", "The request exceeds the maximum supported size.");
            send_api_error(res, error);
            res.set_header("Connection", "close");
            std::lock_guard<std::mutex> lock(state_.mutex);
            core::Json entry = log_entry(req.path.rfind("/upload/", 0) == 0 ? Kind::Upload : Kind::Graph, req);
            entry["status"] = 413;
            entry["error_code"] = error.code();
            state_.log.add(entry);
            return 413;
        }
        return 100;
    });
    server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Only a 404 with an empty body is rewritten into a Graph-style error; other errors keep
        // what the handler set.
        if (res.body.empty() && res.status == 404) {
            send_json(res, 404, graph_error_body("NotFound", "No such endpoint."));
        }
    });
}

core::Json SandboxServer::log_entry(Kind kind, const httplib::Request& req) const
{
    // Both callers hold the state mutex. Identity and device-login form fields are copied, with
    // token, code, secret, assertion and password values replaced by '<redacted>'. Graph JSON
    // bodies within the size limit are parsed, and long contentBytes are shortened. Unparsable or
    // oversized bodies are recorded only by their size.
    core::Json entry = core::Json::object();
    entry["time"] = iso_time(now_seconds());
    entry["time_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    entry["kind"] = kind_name(static_cast<int>(kind));
    entry["method"] = req.method;
    entry["path"] = req.path;
    entry["raw_path"] = raw_path(req);
    core::Json query = core::Json::object();
    for (const auto& [name, value] : parse_query(raw_query(req))) {
        query[name] = value;
    }
    entry["query"] = query;
    // Only whether an Authorization header is present is logged, never its value.
    entry["authorization"] = req.has_header("Authorization");
    if (req.has_header("If-Match")) {
        entry["if_match"] = req.get_header_value("If-Match");
    }
    if (req.has_header("Content-Range")) {
        entry["content_range"] = req.get_header_value("Content-Range");
    }
    entry["content_type"] = req.get_header_value("Content-Type");
    entry["body_bytes"] = req.body.size();
    if (kind == Kind::Identity || kind == Kind::DeviceLogin) {
        core::Json form = core::Json::object();
        for (const auto& [name, value] : parse_query(req.body)) {
            const bool secret = name == "refresh_token" || name == "device_code" || name == "code" ||
                                name == "client_secret" || name == "assertion" || name == "password";
            form[name] = secret ? core::Json("<redacted>") : core::Json(value);
        }
        entry["body"] = form;
    } else if (kind == Kind::Graph && !req.body.empty() && req.body.size() <= state_.max_request_bytes.load()) {
        auto parsed = core::parse_json(req.body);
        if (parsed.value) {
            shorten_content(*parsed.value);
            entry["body"] = std::move(*parsed.value);
        }
    }
    return entry;
}

void SandboxServer::run_handler(Kind kind, const httplib::Request& req, httplib::Response& res)
{
    try {
        // This repeats the Expect-time size refusal for clients that send a body without asking
        // first. ApiError keeps its own status and code below; any other std::exception becomes a
        // 500 carrying its message.
        if ((kind == Kind::Graph || kind == Kind::Upload) && req.body.size() > state_.max_request_bytes.load()) {
            throw ApiError(413, "ErrorRequestEntityTooLarge", "The request exceeds the maximum supported size.");
        }
        switch (kind) {
        case Kind::Graph:
            graph_.handle(req, res);
            break;
        case Kind::Upload:
            graph_.handle_upload(req, res);
            break;
        case Kind::Identity:
            identity_.handle_oauth(req, res);
            break;
        case Kind::DeviceLogin:
            identity_.handle_device_login(req, res);
            break;
        case Kind::Control:
            control_.handle(req, res);
            break;
        }
    } catch (const ApiError& error) {
        send_api_error(res, error);
    } catch (const std::exception& error) {
        send_json(res, 500, graph_error_body("InternalServerError", error.what()));
    }
}

void SandboxServer::dispatch(Kind kind, const httplib::Request& req, httplib::Response& res)
{
    // Every dispatched request gets a random request-id header before any handler runs.
    res.set_header("request-id", core::random_hex(32));
    // Control requests run under the lock, with no log entry and no fault.
    if (kind == Kind::Control) {
        std::lock_guard<std::mutex> lock(state_.mutex);
        run_handler(kind, req, res);
        return;
    }
    std::uint64_t seq = 0;
    std::optional<FaultInjector::Fault> fault;
    {
        std::lock_guard<std::mutex> lock(state_.mutex);
        // The entry is logged with a null status before handling, and its outcome is merged later
        // through seq. A fault queued for this method and path takes precedence; only Graph
        // requests draw a chaos fault when none is queued.
        core::Json entry = log_entry(kind, req);
        entry["status"] = nullptr;
        seq = state_.log.add(std::move(entry));
        fault = state_.faults.take(req.method, req.path);
        if (!fault && kind == Kind::Graph) {
            fault = state_.faults.draw_chaos();
        }
    }
    core::Json outcome = core::Json::object();
    if (fault) {
        outcome["fault"] = fault->id;
        if (!fault->chaos.empty()) {
            outcome["chaos"] = fault->chaos;
        }
        // The delay runs outside the mutex, so other requests are served while this one waits.
        if (fault->delay_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
        }
    }
    bool dropped = false;
    // A fault without 'after' replaces the handler: it drops the connection or answers with its
    // own status. A fault with 'after' lets the handler run first, records its status and then
    // overrides it. A fault with neither drop nor status only adds its delay.
    const bool fail_first = fault && !fault->after && (fault->drop || fault->status != 0);
    if (fail_first) {
        if (fault->drop) {
            drop_connection(req);
            dropped = true;
        } else {
            apply_fault(res, *fault);
        }
    } else {
        std::lock_guard<std::mutex> lock(state_.mutex);
        run_handler(kind, req, res);
        if (fault && fault->after) {
            outcome["applied_status"] = res.status;
            if (fault->drop) {
                drop_connection(req);
                dropped = true;
            } else if (fault->status != 0) {
                apply_fault(res, *fault);
            }
        }
    }
    if (dropped) {
        outcome["dropped"] = true;
    }
    // A dropped connection is logged with status 0.
    outcome["status"] = dropped ? 0 : res.status;
    // For error responses, the code is read from either an {"error":{"code":...}} body or an
    // {"error":"..."} body.
    if (res.status >= 400) {
        auto parsed = core::parse_json(res.body);
        if (parsed.value && parsed.value->is_object()) {
            const core::Json* error = core::find_key(*parsed.value, "error");
            if (error != nullptr && error->is_object()) {
                outcome["error_code"] = core::read_text(*error, "code");
            } else if (error != nullptr && error->is_string()) {
                outcome["error_code"] = error->get<std::string>();
            }
        }
    }
    // The lock is taken again only to merge the outcome, so other requests may have been logged in
    // between.
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.log.update(seq, outcome);
}

} // namespace sandbox
