/*
 * Builds what the lease service tests need: a throwaway SQLite or PostgreSQL database, a TLS
 * certificate, an HTTP client, and the server either in this process or as a child process. A
 * TestDatabase's address() is handed to InProcessServer, or to ServerProcess through its arguments
 * or the SORVANTA_LEASE_DATABASE variable. Tests can then age or count rows behind the server's
 * back. TestCertificate supplies both the server's TLS arguments and the CA file a Client trusts.
 * Client posts JSON to /api/router-lock/<operation> and turns each reply, or its absence, into an
 * Answer through to_answer.
 */
#pragma once

// Shared pieces of the lease service tests: a fresh database of either kind, the server
// in-process on a free loopback port, the server program as a child process, and a client.

#include "core/JsonIo.h"
#include "TestPaths.h"
#include "lease/LeaseLog.h"
#include "lease/LeaseServer.h"
#include "lease/LeaseService.h"
#include "lease/LeaseStore.h"
#include "sandbox/SelfSignedCertificate.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Declared so ServerProcess can copy this process's environment for the child.
extern "C" char** environ;

namespace leasetest {

// The PostgreSQL cluster's admin address (scripts/test.sh starts a throwaway cluster and
// sets it); empty when there is none, and the PostgreSQL cases are skipped.
inline std::string postgres_admin_url()
{
    // An unset variable becomes the empty string, which SKIP_WITHOUT_POSTGRES treats as "no
    // cluster".
    const char* url = std::getenv("SORVANTA_TEST_POSTGRES_URL");
    return url ? url : "";
}

// Skips only "postgresql" cases, so SQLite cases always run. GTEST_SKIP returns from the enclosing
// function, so use this directly in a test body.
#define SKIP_WITHOUT_POSTGRES(backend)                                                                                 \
    do {                                                                                                               \
        if ((backend) == "postgresql" && leasetest::postgres_admin_url().empty()) {                                    \
            GTEST_SKIP() << "SORVANTA_TEST_POSTGRES_URL is not set (scripts/test.sh starts a cluster)";                \
        }                                                                                                              \
    } while (0)

// Runs one statement on the admin database; throws with PostgreSQL's message.
inline void postgres_admin(const std::string& conninfo, const std::string& sql)
{
    PGconn* conn = PQconnectdb(conninfo.c_str());
    // A failed connection leaves result null, so ok is false and PQerrorMessage reports the
    // connection error instead of a statement error.
    PGresult* result = PQstatus(conn) == CONNECTION_OK ? PQexec(conn, sql.c_str()) : nullptr;
    const bool ok = result && (PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK);
    // The message is copied before PQfinish frees the connection that owns it.
    const std::string message = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    if (!ok) {
        throw std::runtime_error(sql + ": " + message);
    }
}

// The values of one column of a query's rows.
inline std::vector<std::string> postgres_column(const std::string& conninfo, const std::string& sql)
{
    PGconn* conn = PQconnectdb(conninfo.c_str());
    PGresult* result = PQstatus(conn) == CONNECTION_OK ? PQexec(conn, sql.c_str()) : nullptr;
    std::vector<std::string> out;
    // Only PGRES_TUPLES_OK counts, so a statement that returns no result set throws here.
    const bool ok = result && PQresultStatus(result) == PGRES_TUPLES_OK;
    for (int row = 0; ok && row < PQntuples(result); ++row) {
        // Only the first column is read.
        out.emplace_back(PQgetvalue(result, row, 0));
    }
    const std::string message = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    if (!ok) {
        throw std::runtime_error(sql + ": " + message);
    }
    return out;
}

// A fresh, empty database of the given kind ("sqlite" or "postgresql"), removed afterwards.
class TestDatabase final
{
public:
    explicit TestDatabase(std::string backend)
        : backend_(std::move(backend))
    {
        // Nothing is created for SQLite; the address names a file inside this object's temporary
        // directory.
        if (backend_ == "sqlite") {
            address_ = "sqlite:" + (dir_.path() / "leases.db").string();
            return;
        }
        // A random suffix keeps tests that run at the same time from sharing a database.
        name_ = "lease_test_" + core::random_hex(12);
        postgres_admin(postgres_admin_url(), "CREATE DATABASE " + name_ + " STRATEGY FILE_COPY");
        address_ = database_url(name_);
    }
    ~TestDatabase()
    {
        // name_ is empty for SQLite and after remove(), so only a database still owned is dropped.
        // FORCE ends sessions still connected, such as a server child still running. Errors are
        // swallowed because a destructor must not throw.
        if (!name_.empty()) {
            try {
                postgres_admin(postgres_admin_url(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
            } catch (const std::exception&) {
            }
        }
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& backend() const { return backend_; }
    // The --database value.
    const std::string& address() const { return address_; }
    // Only meaningful for the SQLite backend, although the directory exists for both.
    std::filesystem::path sqlite_path() const { return dir_.path() / "leases.db"; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Takes the database away: the SQLite file is deleted, the PostgreSQL database dropped
    // (its connections cut).
    void remove()
    {
        if (backend_ == "sqlite") {
            std::filesystem::remove(sqlite_path());
            return;
        }
        postgres_admin(postgres_admin_url(), "DROP DATABASE " + name_ + " WITH (FORCE)");
        // Cleared so the destructor does not try to drop it a second time.
        name_.clear();
    }

    // Makes every lease run out now, as if its holder had stopped renewing it long ago.
    void expire_all() const { expire("", std::chrono::seconds(1)); }

    // Makes the lease on `inbox` (every lease when empty) have run out `ago` before now.
    void expire(const std::string& inbox, std::chrono::milliseconds ago) const
    {
        // An empty inbox leaves out the WHERE clause, so every row is updated.
        const std::string where = inbox.empty() ? "" : " WHERE shared_inbox = '" + inbox + "'";
        if (backend_ == "postgresql") {
            // The server's own clock sets the time. For example, ago = 1500 yields
            // "statement_timestamp() - interval '1500 milliseconds'".
            postgres_admin(address_,
                "UPDATE sorvanta_leases SET expires_at = statement_timestamp() - interval '"
                    + std::to_string(ago.count()) + " milliseconds'" + where);
            return;
        }
        // For SQLite, expires_at is written as integer milliseconds since the Unix epoch, taken
        // from this process's clock. For example, now = 5000000 and ago = 1000 store 4999000. The
        // busy timeout in sqlite_exec lets this wait for a running server's write lock.
        sqlite_exec("UPDATE sorvanta_leases SET expires_at = "
            + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()
                - ago.count())
            + where);
    }

    // How many leases the database holds, expired ones included.
    long lease_count() const
    {
        if (backend_ == "postgresql") {
            // at(0) throws if the count query returns no row.
            return std::stol(postgres_column(address_, "SELECT count(*) FROM sorvanta_leases").at(0));
        }
        // Open and prepare results are not checked on their own; any failure shows up as a step
        // without a row, which returns -1.
        sqlite3* db = nullptr;
        sqlite3_open(sqlite_path().c_str(), &db);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM sorvanta_leases", -1, &statement, nullptr);
        const long count = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return count;
    }

    // Every text value stored in the database, for looking for things that must not be there.
    std::string all_stored_text() const
    {
        if (backend_ == "sqlite") {
            std::string out;
            // Reads the raw bytes of the database file and its write-ahead log, so values not yet
            // checkpointed into the main file are still found. A missing file adds nothing.
            for (const char* suffix : { "", "-wal" }) {
                std::ifstream in(sqlite_path().string() + suffix, std::ios::binary);
                out += std::string(std::istreambuf_iterator<char>(in), {});
            }
            return out;
        }
        std::string out;
        // Each row is cast to its whole-row text form, one row per line.
        for (const std::string& row : postgres_column(address_, "SELECT sorvanta_leases::text FROM sorvanta_leases")) {
            out += row + "\n";
        }
        return out;
    }

    // The same cluster's database `name` as a postgresql:// address.
    static std::string database_url(const std::string& name)
    {
        char* error = nullptr;
        PQconninfoOption* options = PQconninfoParse(postgres_admin_url().c_str(), &error);
        PQfreemem(error);
        std::string query;
        std::string user;
        for (PQconninfoOption* option = options; option && option->keyword; ++option) {
            const std::string keyword = option->keyword;
            // Keywords without a value are skipped, so they never reach the address.
            if (!option->val || !*option->val) {
                continue;
            }
            if (keyword == "user") {
                user = option->val;
            } else if (keyword == "host" || keyword == "port" || keyword == "hostaddr") {
                query += (query.empty() ? "?" : "&") + keyword + "=" + option->val;
            }
        }
        PQconninfoFree(options);
        return "postgresql://" + (user.empty() ? "" : user + "@") + "/" + name + query;
    }

private:
    void sqlite_exec(const std::string& sql) const
    {
        sqlite3* db = nullptr;
        sqlite3_open(sqlite_path().c_str(), &db);
        // Waits up to 5000 ms on a lock held by a running server instead of failing at once with
        // SQLITE_BUSY.
        sqlite3_busy_timeout(db, 5000);
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        if (rc != SQLITE_OK) {
            throw std::runtime_error("cannot run " + sql);
        }
    }

    std::string backend_;
    support::TempDir dir_;
    std::string address_;
    // The PostgreSQL database this object still owns; empty for SQLite or once dropped.
    std::string name_;
};

// A fresh key and self-signed certificate for 127.0.0.1, as the files the server's --tls-cert and
// --tls-key take; a client is told to trust exactly this certificate.
class TestCertificate final
{
public:
    TestCertificate()
    {
        std::string error;
        // Throws on failure, so no test sees an object without a certificate.
        generated_ = sandbox::SelfSignedCertificate::generate(dir_.path(), &error);
        if (!generated_) {
            throw std::runtime_error("cannot make a certificate: " + error);
        }
    }
    std::string cert() const { return generated_->cert_path().string(); }
    // The key path is built from its fixed file name in the same directory, not taken from
    // generated_.
    std::string key() const { return (dir_.path() / "sandbox-key.pem").string(); }
    // The server's TLS options.
    std::vector<std::string> server_args() const { return { "--tls-cert", cert(), "--tls-key", key() }; }

private:
    support::TempDir dir_;
    std::unique_ptr<sandbox::SelfSignedCertificate> generated_;
};

// One HTTP answer, decoded.
struct Answer
{
    int status = 0; // 0: no answer
    core::Json body;
    // The raw body, or "no answer: " plus the transport error when status is 0.
    std::string text;
    std::string www_authenticate;
};

// With no response only text is filled in. Otherwise a body that does not parse as JSON leaves
// body as a default-constructed Json, while text keeps the raw bytes.
inline Answer to_answer(const httplib::Result& result)
{
    Answer answer;
    if (!result) {
        answer.text = "no answer: " + httplib::to_string(result.error());
        return answer;
    }
    answer.status = result->status;
    answer.text = result->body;
    answer.www_authenticate = result->get_header_value("WWW-Authenticate");
    const auto parsed = core::parse_json(result->body);
    answer.body = parsed.value ? *parsed.value : core::Json();
    return answer;
}

// The request body the control panel sends.
inline std::string payload(const std::string& inbox, const std::string& instance_id, const std::string& label)
{
    core::Json body = core::Json::object();
    body["shared_inbox"] = inbox;
    body["instance_id"] = instance_id;
    body["machine_label"] = label;
    body["app_version"] = "1.0.0";
    return core::dump_utf8(body, -1);
}

// A client of one server; each thread uses its own.
class Client final
{
public:
    // The connect timeout is 5 s and the read timeout 15 s. A CA file switches on verification
    // against exactly that file.
    Client(const std::string& base_url, const std::string& ca_file = "")
        : http_(base_url)
    {
        http_.set_connection_timeout(5);
        http_.set_read_timeout(15);
        if (!ca_file.empty()) {
            http_.set_ca_cert_path(ca_file.c_str());
            http_.enable_server_certificate_verification(true);
        }
    }
    Answer post(const std::string& operation, const std::string& body, const std::string& token = "")
    {
        httplib::Headers headers;
        if (!token.empty()) {
            // With an empty token no Authorization header is sent at all, which lets tests cover
            // the unauthenticated path.
            headers.emplace("Authorization", "Bearer " + token);
        }
        return to_answer(http_.Post("/api/router-lock/" + operation, headers, body, "application/json"));
    }
    // Lets a test choose every header itself, such as a malformed Authorization value.
    Answer post_with_headers(const std::string& operation, const std::string& body, const httplib::Headers& headers)
    {
        return to_answer(http_.Post("/api/router-lock/" + operation, headers, body, "application/json"));
    }
    Answer get(const std::string& path, const httplib::Headers& headers = {})
    {
        return to_answer(http_.Get(path, headers));
    }

private:
    httplib::Client http_;
};

// The whole service in this process: a store on the database, the journal in memory and the
// server on a free loopback port. restart() closes everything and opens it again.
class InProcessServer final
{
public:
    // The default lease is 300000 ms, five minutes. tokens is not owned and must outlive this
    // object.
    InProcessServer(std::string address,
        lease::Millis lease = lease::Millis(300000),
        const lease::TokenList* tokens = nullptr,
        lease::LeaseServerOptions options = {},
        lease::LeaseLimits limits = {})
        : address_(std::move(address))
        , lease_(lease)
        , tokens_(tokens)
        , options_(std::move(options))
        , limits_(limits)
    {
        // Forced to 0 so the operating system picks a free port; base_url() reports it.
        options_.port = 0;
        start();
    }
    ~InProcessServer() { stop(); }
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    // Order matters: the service refers to the store and log, and the server to the service and
    // log. bind happens before the thread starts, so a bind failure throws to the caller and
    // base_url() is valid as soon as this returns.
    void start()
    {
        store_ = lease::open_lease_store(address_, ".");
        service_ = std::make_unique<lease::LeaseService>(*store_, log_, lease_, tokens_, limits_);
        server_ = std::make_unique<lease::LeaseServer>(options_, *service_, log_);
        std::string error;
        if (!server_->bind(&error)) {
            throw std::runtime_error(error);
        }
        thread_ = std::thread([this] { server_->run(); });
    }
    // The server thread is stopped and joined before the service and store it uses are destroyed.
    // The null check lets the destructor run after an explicit stop().
    void stop()
    {
        if (server_) {
            server_->stop();
            thread_.join();
            server_.reset();
            service_.reset();
            store_.reset();
        }
    }
    // The store reopens at the same address, so stored leases survive. log_stream_ is kept, so
    // log_text() spans both runs.
    void restart()
    {
        stop();
        start();
    }

    std::string base_url() const { return server_->base_url(); }
    lease::LeaseService& service() { return *service_; }
    std::string log_text() const { return log_stream_.str(); }

private:
    std::string address_;
    lease::Millis lease_;
    const lease::TokenList* tokens_;
    lease::LeaseServerOptions options_;
    lease::LeaseLimits limits_;
    std::ostringstream log_stream_;
    // Declared after log_stream_ because it is built with a reference to it, and members are
    // initialised in declaration order.
    lease::LeaseLog log_ { log_stream_ };
    std::unique_ptr<lease::LeaseStore> store_;
    std::unique_ptr<lease::LeaseService> service_;
    std::unique_ptr<lease::LeaseServer> server_;
    std::thread thread_;
};

// Runs the server program to its end (for command lines it refuses); the exit status and
// everything it wrote.
inline std::pair<int, std::string> run_server_program(const std::string& args)
{
    // stderr is merged into the captured output. args go through the shell as written, so any
    // quoting is the caller's job.
    const std::string command = std::string(SORVANTA_LEASE_SERVER_BIN) + " " + args + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    // A process ended by a signal reports -1.
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, output };
}

// The server program as a child process on a free loopback port.
class ServerProcess final
{
public:
    ServerProcess(const std::vector<std::string>& args, const std::string& database_env = "")
    {
        port_file_ = dir_.path() / "port";
        log_file_ = dir_.path() / "server.log";
        // Port 0 lets the child pick a free port and write it to the port file, which the loop
        // below reads. Caller arguments come after these.
        std::vector<std::string> argv = { SORVANTA_LEASE_SERVER_BIN,
            "--listen",
            "127.0.0.1:0",
            "--port-file",
            port_file_.string(),
            "--data-dir",
            dir_.path().string() };
        argv.insert(argv.end(), args.begin(), args.end());
        // Any inherited SORVANTA_LEASE_DATABASE is dropped, so the child sees one only when
        // database_env is given.
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            if (std::string(*entry).rfind("SORVANTA_LEASE_DATABASE=", 0) != 0) {
                env.emplace_back(*entry);
            }
        }
        if (!database_env.empty()) {
            env.push_back("SORVANTA_LEASE_DATABASE=" + database_env);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout goes to the log file and stderr is duplicated onto it, so log() holds
        // both.
        posix_spawn_file_actions_addopen(
            &actions, STDOUT_FILENO, log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int rc
            = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, pointers(argv).data(), pointers(env).data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
        // Polls up to 300 times at 50 ms, about 15 s. A port file that is missing or still empty
        // leaves port_ at 0.
        for (int i = 0; i < 300 && port_ == 0; ++i) {
            std::ifstream in(port_file_);
            in >> port_;
            if (port_ == 0) {
                int status = 0;
                // A child that has already exited is reaped here; clearing pid_ keeps the
                // destructor from killing or waiting on it.
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    throw std::runtime_error("the lease server exited: " + log());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (port_ == 0) {
            throw std::runtime_error("the lease server did not start: " + log());
        }
    }
    ~ServerProcess()
    {
        // SIGKILL is followed by a blocking waitpid so the child is reaped and leaves no zombie.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string base_url(const std::string& scheme = "http") const
    {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }
    std::string log() const
    {
        std::ifstream in(log_file_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits up to `limit` for the process to end; its exit status, or -1 when it did not end.
    int wait_for_exit(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // Death by a signal is reported as 128 plus its number, so SIGTERM (15) gives 143.
                // pid_ is cleared because the child has been reaped.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    // Builds the null-terminated char* array that posix_spawn expects. texts is non-const because
    // the pointers must be writable.
    static std::vector<char*> pointers(std::vector<std::string>& texts)
    {
        std::vector<char*> out;
        for (auto& text : texts) {
            out.push_back(text.data());
        }
        out.push_back(nullptr);
        return out;
    }

    support::TempDir dir_;
    std::filesystem::path port_file_;
    std::filesystem::path log_file_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace leasetest
