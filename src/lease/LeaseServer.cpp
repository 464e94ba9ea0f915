/*
 * Serves the lease service over HTTP or HTTPS through libmicrohttpd. bind() checks the listener
 * rule, loads the PEM files, opens the listening socket and starts the daemon with callbacks that
 * forward into the private _on_* methods. Each connection gets a Connection record in
 * connections_: its deadline is set on connect, tightened at the request line, cleared once the
 * body is whole and reset after the answer, while a sweeper thread shuts down overdue sockets.
 * Each request's head is checked before a Request collects the body for LeaseService::handle.
 * run() drives expiry reports until stop(), then _shut_down quiesces, waits for busy connections
 * and joins the sweeper.
 */
#include "lease/LeaseServer.h"

#include "core/JsonIo.h"
#include "core/Text.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace lease {

namespace {

// The library's own buffer for one connection: the request's head and the part of a body it
// has read but not yet handed over.
constexpr std::size_t CONNECTION_MEMORY_BYTES = 32 * 1024;
// How often connections are checked against their deadlines.
constexpr auto SWEEP_INTERVAL = std::chrono::milliseconds(250);
// A deadline no steady-clock reading reaches, so the sweep passes over any connection set to it.
constexpr std::int64_t NO_DEADLINE = std::numeric_limits<std::int64_t>::max();

// Reads the monotonic clock in milliseconds, so changing the wall clock neither fires nor delays a
// deadline.
std::int64_t steady_ms()
{
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

// Renders the peer in the same form as the cleaned proxy list, so _peer_refusal can compare the
// two as plain strings; a null address or another family yields the text of an empty buffer.
std::string address_text(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address && address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address && address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    return plain_address(text);
}

// Only the part before the first comma is used, and it goes through core::clean_key before
// _peer_refusal compares it with "https".
std::string first_forwarded_proto(const char* header)
{
    const std::string value = header ? header : "";
    return core::clean_key(value.substr(0, value.find(',')));
}

// An absent header comes back as an empty view, so callers treat a missing Authorization or
// Content-Length like an empty one and never test for null.
std::string_view header(MHD_Connection* connection, const char* name)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? std::string_view(value) : std::string_view();
}

// Paths must match exactly: a trailing slash or a different letter case gives nullopt, which
// _on_head answers with 404.
std::optional<LeaseOperation> operation_at(std::string_view url)
{
    if (url == "/api/router-lock/claim") {
        return LeaseOperation::Claim;
    }
    if (url == "/api/router-lock/heartbeat") {
        return LeaseOperation::Heartbeat;
    }
    if (url == "/api/router-lock/release") {
        return LeaseOperation::Release;
    }
    return std::nullopt;
}

} // namespace

// Allocated and freed only in _on_connection; the atomics let the sweeper read deadline_ms and
// _requests_in_progress read busy while the connection's own event thread writes them.
struct LeaseServer::Connection
{
    // The socket number, which the sweep needs in order to shut the connection down.
    int fd = -1;
    // Steady-clock milliseconds by which the request being received must be whole.
    std::atomic<std::int64_t> deadline_ms { NO_DEADLINE };
    // A request has begun and has not been answered yet.
    std::atomic<bool> busy { false };
};

// Heap-allocated in _on_head and kept as the library's request context; its presence is how
// _on_request tells body calls from the first call, and _on_request_done deletes it.
struct LeaseServer::Request
{
    LeaseOperation operation = LeaseOperation::Claim;
    std::string authorization;
    std::string body;
};

// Static functions with the library's C signatures; each casts the opaque pointer registered in
// bind() back to the LeaseServer and forwards to the matching private method.
struct LeaseServer::Callbacks
{
    // Gives the Connection record that _on_connection stored as the socket context, or null when
    // the library reports no information.
    static Connection* state_of(MHD_Connection* connection)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection*>(info->socket_context) : nullptr;
    }
    static MHD_Result request(void* server,
        MHD_Connection* connection,
        const char* url,
        const char* method,
        const char*,
        const char* upload_data,
        std::size_t* upload_data_size,
        void** request_context)
    {
        // The bool maps onto the library's result enum: false makes the library close the
        // connection.
        return static_cast<LeaseServer*>(server)->_on_request(
                   connection, url, method, upload_data, upload_data_size, request_context)
            ? MHD_YES
            : MHD_NO;
    }
    // Runs once the request line is read, before the headers. Its return value becomes the initial
    // request context, and returning null keeps that context empty, which _on_request needs in
    // order to see the head call.
    static void* request_line(void* server, const char*, MHD_Connection* connection)
    {
        static_cast<LeaseServer*>(server)->_on_request_line(connection);
        return nullptr;
    }
    static void request_done(
        void* server, MHD_Connection* connection, void** request_context, MHD_RequestTerminationCode)
    {
        static_cast<LeaseServer*>(server)->_on_request_done(connection, request_context);
    }
    // Both the started and the closed notifications arrive here; only the started code is told
    // apart.
    static void connection(
        void* server, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code)
    {
        static_cast<LeaseServer*>(server)->_on_connection(
            connection, socket_context, code == MHD_CONNECTION_NOTIFY_STARTED);
    }
};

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
    // Proxies are trimmed and stripped of the mapped prefix once, here, so they compare equal to
    // the text address_text makes of a peer.
    for (std::string& proxy : options_.proxies) {
        proxy = plain_address(core::trim(proxy));
    }
}

// Shuts everything down even when run() was never called; _shut_down does nothing for parts that
// never started.
LeaseServer::~LeaseServer() { _shut_down(); }

std::string LeaseServer::base_url() const
{
    // A colon marks an IPv6 literal, which a URL must bracket. port_ is the bound port, so a
    // configured 0 shows the port the system chose.
    const bool v6 = options_.host.find(':') != std::string::npos;
    return std::string(options_.tls_cert.empty() ? "http" : "https") + "://" + (v6 ? "[" : "") + options_.host
        + (v6 ? "]" : "") + ":" + std::to_string(port_);
}

// Sets the error first and clears it only on success, so every early return carries the message.
// It binds the first resolved candidate that accepts both bind and listen.
bool LeaseServer::_listen(std::string* error)
{
    *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(options_.host.c_str(), std::to_string(options_.port).c_str(), &hints, &found) != 0) {
        return false;
    }
    // The loop stops at the first candidate bound; later addresses for the same host are left
    // unused.
    for (addrinfo* candidate = found; candidate && listen_fd_ < 0; candidate = candidate->ai_next) {
        // SOCK_CLOEXEC keeps the socket from leaking into any process this one executes.
        const int fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
        if (fd < 0) {
            continue;
        }
        // SO_REUSEADDR lets a restarted server bind the port while old connections linger in
        // TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A wide queue: many teams renewing at once must not be reset.
        if (::bind(fd, candidate->ai_addr, candidate->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            listen_fd_ = fd;
        } else {
            ::close(fd);
        }
    }
    freeaddrinfo(found);
    if (listen_fd_ < 0) {
        return false;
    }
    // Reading the bound address back yields the real port when the configured port is 0.
    sockaddr_storage bound {};
    socklen_t length = sizeof bound;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    // The family decides which structure holds the port; anything other than IPv6 is read as IPv4.
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    error->clear();
    return true;
}

// TLS counts as asked for when either file is named, so a lone certificate or a lone key is
// refused rather than served as plain HTTP. Plain HTTP passes only on a loopback host or with
// proxies named.
std::string listener_problem(const LeaseServerOptions& options)
{
    const bool tls = !options.tls_cert.empty() || !options.tls_key.empty();
    if (tls && (options.tls_cert.empty() || options.tls_key.empty())) {
        return "TLS needs both a certificate and its key";
    }
    if (!tls && options.proxies.empty() && !is_loopback_host(options.host)) {
        return "without TLS the server listens only on this machine (127.0.0.1 or ::1); give --tls-cert and "
               "--tls-key, or --behind-proxy with the reverse proxy's address";
    }
    return "";
}

// The listener rule is checked before any file is read. The PEM text is stored in members that
// live as long as the server, and the options carry their data() pointers. The socket is opened
// here and handed over through MHD_OPTION_LISTEN_SOCKET.
bool LeaseServer::bind(std::string* error)
{
    *error = listener_problem(options_);
    if (!error->empty()) {
        return false;
    }
    // Only the certificate decides TLS here; listener_problem has already refused one file without
    // the other.
    const bool tls = !options_.tls_cert.empty();
    const std::string tls_error
        = "cannot load the TLS certificate " + options_.tls_cert + " with the key " + options_.tls_key;
    if (tls) {
        std::string ignored;
        // Read errors are discarded; a single message names both files.
        const auto cert = core::read_file(options_.tls_cert, &ignored);
        const auto key = core::read_file(options_.tls_key, &ignored);
        if (!cert || !key) {
            *error = tls_error;
            return false;
        }
        tls_cert_pem_ = *cert;
        tls_key_pem_ = *key;
    }
    if (!_listen(error)) {
        return false;
    }

    // Values below 1 are raised to 1, so an idle timeout of 0 is passed on as 1 second.
    const auto seconds = [](int value) { return static_cast<intptr_t>(std::max(value, 1)); };
    std::vector<MHD_OptionItem> items = {
        { MHD_OPTION_LISTEN_SOCKET, listen_fd_, nullptr },
        { MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(std::max(options_.threads, 1)), nullptr },
        { MHD_OPTION_CONNECTION_TIMEOUT, seconds(options_.idle_timeout_seconds), nullptr },
        { MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(std::max(options_.max_connections, 1)), nullptr },
        { MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(CONNECTION_MEMORY_BYTES), nullptr },
        { MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Callbacks::connection), this },
        { MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Callbacks::request_done), this },
        { MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Callbacks::request_line), this },
    };
    // Behind a proxy every caller has the proxy's address; limiting callers is the proxy's work.
    if (options_.proxies.empty() && options_.max_connections_per_address > 0) {
        // A limit of zero or below adds no per-address cap.
        items.push_back({ MHD_OPTION_PER_IP_CONNECTION_LIMIT,
            static_cast<intptr_t>(options_.max_connections_per_address),
            nullptr });
    }
    if (tls) {
        items.push_back({ MHD_OPTION_HTTPS_MEM_CERT, 0, tls_cert_pem_.data() });
        items.push_back({ MHD_OPTION_HTTPS_MEM_KEY, 0, tls_key_pem_.data() });
    }
    // The array handed over through MHD_OPTION_ARRAY must end with MHD_OPTION_END.
    items.push_back({ MHD_OPTION_END, 0, nullptr });

    // The library runs its own threads, a pool of options_.threads; MHD_USE_ITC gives those
    // threads a channel to be woken on.
    const unsigned int flags
        = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC | (tls ? static_cast<unsigned int>(MHD_USE_TLS) : 0u);
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Callbacks::request, this, MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
    // On failure this code closes the socket it opened. The message tells apart a library built
    // without TLS, a certificate that would not load and any other failure to start.
    if (!daemon_) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        *error = tls && !MHD_is_feature_supported(MHD_FEATURE_TLS)
            ? std::string("this build of libmicrohttpd has no TLS; put a TLS-terminating proxy in front "
                          "(--behind-proxy)")
            : tls ? tls_error
                  : "cannot start serving on " + options_.host + ":" + std::to_string(port_);
        return false;
    }
    // The sweeper starts only once the daemon is up; _shut_down joins it.
    sweeper_ = std::thread([this] { _close_overdue_until_stopped(); });
    return true;
}

// Keeps connections_ in step with the library's open connections. A record is created and
// registered on start and removed and freed on close, both under connections_mutex_, so the sweep
// never reads a freed record.
void LeaseServer::_on_connection(MHD_Connection* connection, void** socket_context, bool started)
{
    if (started) {
        auto* state = new Connection;
        state->fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
        // The first request must be whole this long after the connection was made.
        state->deadline_ms = steady_ms() + options_.request_timeout_seconds * 1000L;
        std::lock_guard<std::mutex> lock(connections_mutex_);
        connections_.insert(state);
        *socket_context = state;
        return;
    }
    auto* state = static_cast<Connection*>(*socket_context);
    // A close for a connection that never got a record finds null here and does nothing.
    if (!state) {
        return;
    }
    // The library closes the socket only after this returns: the sweep never touches a socket
    // number that another connection has been given since.
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        connections_.erase(state);
    }
    delete state;
    *socket_context = nullptr;
}

// Marks the connection busy for the shutdown wait. It moves the deadline only earlier: a request
// beginning 3 s into the 10 s window after connecting keeps the original deadline and does not get
// a fresh 10 s.
void LeaseServer::_on_request_line(MHD_Connection* connection)
{
    Connection* state = Callbacks::state_of(connection);
    if (!state) {
        return;
    }
    state->busy = true;
    const std::int64_t deadline = steady_ms() + options_.request_timeout_seconds * 1000L;
    // After an answer the deadline stands at idle plus request time (25 s by default); a next
    // request that starts 5 s later lowers it to 5 + 10 = 15 s.
    if (deadline < state->deadline_ms) {
        state->deadline_ms = deadline;
    }
}

void LeaseServer::_on_request_done(MHD_Connection* connection, void** request_context)
{
    // Deleting null does nothing, so this also covers requests answered at the head, which never
    // got a Request.
    delete static_cast<Request*>(*request_context);
    *request_context = nullptr;
    if (Connection* state = Callbacks::state_of(connection)) {
        // A kept-alive connection may wait for its next request (the library closes it after
        // the idle time), which must then be whole within the request time.
        state->deadline_ms = steady_ms() + (options_.idle_timeout_seconds + options_.request_timeout_seconds) * 1000L;
        // Cleared after the deadline is reset, so the shutdown wait stops counting this
        // connection.
        state->busy = false;
    }
}

// The library calls this several times per request: first with no context (the head), then once
// per chunk of body, then with a zero upload size once the body is complete. The stored Request
// tells the first call from the rest.
bool LeaseServer::_on_request(MHD_Connection* connection,
    const char* url,
    const char* method,
    const char* upload_data,
    std::size_t* upload_data_size,
    void** request_context)
{
    try {
        if (!*request_context) {
            return _on_head(connection, url, method, request_context);
        }
        auto* request = static_cast<Request*>(*request_context);
        if (*upload_data_size > 0) {
            // The library cannot answer in the middle of a body: a body past the limit, in
            // whatever framing, ends the connection at once.
            if (request->body.size() + *upload_data_size > MAX_BODY_BYTES) {
                return false;
            }
            // Setting the size to 0 marks the chunk as consumed, which lets the library go on
            // reading.
            request->body.append(upload_data, *upload_data_size);
            *upload_data_size = 0;
            return true;
        }
        // The whole request is in; answering is the server's own time.
        if (Connection* state = Callbacks::state_of(connection)) {
            state->deadline_ms = NO_DEADLINE;
        }
        const LeaseReply reply = service_.handle(request->operation, request->body, request->authorization);
        // A 401 from handle also gets the Bearer challenge header.
        return _answer(connection, reply, reply.status == 401);
    } catch (const std::exception& e) {
        // An exception from parsing or from the service becomes a 500 with a generic message; its
        // details go only to the log.
        log_.notice("internal error on " + LeaseLog::quoted(url ? url : "") + ": " + LeaseLog::quoted(e.what()));
        return _answer_error(connection, 500, "internal error");
    }
}

// Decides what the head alone can settle, in this order: the peer, the health check, the route and
// method, the token and the declared length. A request answered here never gets a Request, so none
// of its body is stored.
bool LeaseServer::_on_head(MHD_Connection* connection, const char* url, const char* method, void** request_context)
{
    const std::string_view path = url ? url : "";
    const std::string_view verb = method ? method : "";
    std::string refusal;
    if (const int status = _peer_refusal(connection, path, &refusal)) {
        return _answer_error(connection, status, refusal);
    }
    // Health is answered for GET and HEAD without a token, and behind a proxy it is also exempt
    // from the https rule.
    if (path == "/healthz" && (verb == MHD_HTTP_METHOD_GET || verb == MHD_HTTP_METHOD_HEAD)) {
        return _answer(connection, service_.health());
    }
    const auto operation = operation_at(path);
    // A lease path called with the wrong method gets the same 404 as an unknown path.
    if (!operation || verb != MHD_HTTP_METHOD_POST) {
        return _answer_error(connection, 404, "not found");
    }
    // Answered before any of the body is read: a caller without a token cannot make the
    // server take in anything.
    const std::string_view authorization = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!service_.is_authorized(authorization)) {
        return _answer(connection, LeaseService::unauthorized(), true);
    }
    const std::string_view length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // strtoull reads only the leading digits: "20000" gives 413, while text that is not a number
    // reads as 0 and passes. Bodies are still capped while they arrive.
    if (!length.empty() && std::strtoull(std::string(length).c_str(), nullptr, 10) > MAX_BODY_BYTES) {
        return _answer_error(connection, 413, "the request body is larger than 16 KB");
    }
    auto* request = new Request;
    request->operation = *operation;
    request->authorization = std::string(authorization);
    *request_context = request;
    return true;
}

int LeaseServer::_peer_refusal(MHD_Connection* connection, std::string_view url, std::string* message) const
{
    if (options_.proxies.empty()) {
        return 0;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const std::string peer = address_text(info ? info->client_addr : nullptr);
    const bool from_proxy = std::find(options_.proxies.begin(), options_.proxies.end(), peer) != options_.proxies.end();
    if (from_proxy) {
        // The proxy says how the caller reached it; ids and tokens travel only over TLS.
        if (url != "/healthz"
            && first_forwarded_proto(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Forwarded-Proto"))
                != "https") {
            *message = "https is required";
            return 403;
        }
    } else if (options_.tls_cert.empty() && !is_loopback_host(peer)) {
        *message = "requests must come through the proxy";
        return 403;
    }
    return 0;
}

bool LeaseServer::_answer(MHD_Connection* connection, const LeaseReply& reply, bool bearer_challenge)
{
    // The serialized text is copied into the response, so it may go out of scope once the response
    // is created.
    const std::string text = core::dump_utf8(reply.body, -1);
    MHD_Response* response
        = MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) {
        return false;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json; charset=utf-8");
    if (bearer_challenge) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    }
    // During shutdown every answer asks the caller to close, so kept-alive connections end instead
    // of waiting for another request.
    if (closing_) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(reply.status), response);
    // Destroying the response here drops only this reference; the queued one lives until it has
    // been sent.
    MHD_destroy_response(response);
    // false closes the connection, as _on_request promises its caller.
    return queued == MHD_YES;
}

bool LeaseServer::_answer_error(MHD_Connection* connection, int status, const std::string& message)
{
    core::Json body = core::Json::object();
    body["error"] = message;
    return _answer(connection, LeaseReply { status, std::move(body) });
}

// Wakes every 250 ms until sweeper_stopping_ is set. mutex_ is released during each scan so stop()
// and run() are not held up, and only connections_mutex_ is held while the set is walked.
void LeaseServer::_close_overdue_until_stopped()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, SWEEP_INTERVAL, [this] { return sweeper_stopping_; })) {
        lock.unlock();
        const std::int64_t now = steady_ms();
        {
            std::lock_guard<std::mutex> connections_lock(connections_mutex_);
            for (Connection* state : connections_) {
                if (state->deadline_ms <= now) {
                    // The connection's own thread sees the end of the socket and closes it.
                    ::shutdown(state->fd, SHUT_RDWR);
                    // Parking the deadline keeps the next sweep from shutting the same socket down
                    // again.
                    state->deadline_ms = NO_DEADLINE;
                }
            }
        }
        lock.lock();
    }
}

// Counts the connections between a request line and its completion; _shut_down polls this count.
std::size_t LeaseServer::_requests_in_progress()
{
    std::lock_guard<std::mutex> lock(connections_mutex_);
    return static_cast<std::size_t>(std::count_if(
        connections_.begin(), connections_.end(), [](const Connection* state) { return state->busy.load(); }));
}

// Returns at once if bind() failed or stop() came first. Otherwise the calling thread only waits
// on wake_ for stop() while a second thread reports expiries; that thread is joined before
// shutdown, so no expiry report runs during it.
void LeaseServer::run()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || !daemon_) {
            return;
        }
    }
    std::thread expiry([this] { _check_expiry_until_stopped(); });
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_; });
    }
    expiry.join();
    _shut_down();
}

// Sets the flag under mutex_ and wakes every waiter on wake_: run(), the expiry thread and the
// sweeper, which checks sweeper_stopping_ instead and goes back to sleep.
void LeaseServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

// Runs from run() and again from the destructor; the daemon_ and joinable checks make the second
// call do nothing. Before stopping the daemon it polls every 10 ms for busy connections, for up to
// the request time plus 1 s (11 s by default).
void LeaseServer::_shut_down()
{
    if (daemon_) {
        closing_ = true;
        // Quiescing stops new connections while keeping the open ones, and it returns the
        // listening socket (or a negative value), which this code then closes itself.
        const int listening = MHD_quiesce_daemon(daemon_);
        // Requests already begun are answered; the sweep still ends any that stop arriving.
        const auto limit
            = std::chrono::steady_clock::now() + std::chrono::seconds(options_.request_timeout_seconds + 1);
        while (_requests_in_progress() > 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
        if (listening >= 0) {
            ::close(listening);
        }
        listen_fd_ = -1;
    }
    // The sweeper is stopped only after the daemon, so stalled requests are still shut down during
    // the wait above.
    if (sweeper_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sweeper_stopping_ = true;
        }
        wake_.notify_all();
        sweeper_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

// Calls report_expired every expiry_check_interval (5 s by default) with mutex_ released, so a
// slow database does not hold up stop(). A wake by stop() ends the loop without a final report.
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
