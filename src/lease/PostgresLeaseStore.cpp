/*
 * Keeps the leases in a PostgreSQL database through libpq, with a pool of connections that threads
 * share. The constructor opens one connection, runs the schema migration under an advisory lock
 * and closes it. After that, every connection the pool opens prepares the fixed statements in
 * STATEMENTS. Each method that touches the database goes through _with_connection, which borrows a
 * Pooled connection, runs the work and tries once more with another connection when a reused one
 * turns out broken. Parameters go out in binary through Param and run; results come back as text
 * and are read by text, number and flag.
 */
#include "lease/PostgresLeaseStore.h"

#include <libpq-fe.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

namespace lease {

namespace {

// Lets a Result free its PGresult with PQclear when it goes out of scope, including when an
// exception leaves the scope.
struct ResultDeleter
{
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Thrown when the connection itself broke, so that the call may be tried on a fresh one.
struct BrokenConnection : LeaseStoreError
{
    using LeaseStoreError::LeaseStoreError;
};

// Any constant of our own: serialises schema migrations of servers starting at once.
const char* const MIGRATION_LOCK = "SELECT pg_advisory_xact_lock(7427530719416514885)";

// Version 1 tables. The partial index covers only rows whose expiry has not been reported, which
// is exactly what lease_take_expired scans.
const char* const SCHEMA_V1[] = {
    "CREATE TABLE sorvanta_leases ("
    " shared_inbox text PRIMARY KEY,"
    " holder_sha256 text NOT NULL,"
    " machine_label text NOT NULL,"
    " app_version text NOT NULL,"
    " claimed_at timestamptz NOT NULL,"
    " last_seen_at timestamptz NOT NULL,"
    " expires_at timestamptz NOT NULL,"
    " expiry_logged boolean NOT NULL DEFAULT false)",
    "CREATE INDEX sorvanta_leases_unreported_expiry ON sorvanta_leases (expires_at) WHERE NOT expiry_logged",
};

// Each lease remembers the token that claimed it, so that a token's inboxes can be counted;
// long-expired leases are found by their expiry.
const char* const SCHEMA_V2[] = {
    "ALTER TABLE sorvanta_leases ADD COLUMN token_sha256 text NOT NULL DEFAULT ''",
    "CREATE INDEX sorvanta_leases_token ON sorvanta_leases (token_sha256)",
    "CREATE INDEX sorvanta_leases_expires ON sorvanta_leases (expires_at)",
};

// Types of statement parameters (fixed type numbers of PostgreSQL's catalogue).
constexpr Oid TEXT = 25;
// Parameters are sent in binary, so these OIDs must match the byte layout Param produces: raw
// bytes for text, and 8 big-endian bytes for int8.
constexpr Oid INT8 = 20;

// Turns a timestamptz column into Unix milliseconds on the database's clock, the unit of
// LeaseRecord::last_seen_ms.
#define MILLIS(column) "(extract(epoch FROM " column ") * 1000)::bigint"
// statement_timestamp() is fixed for the whole statement, so last_seen_at and expires_at set
// together differ by exactly $5 milliseconds.
#define EXPIRY "statement_timestamp() + $5 * interval '1 millisecond'"

// A named server-side statement, prepared on each new connection once the schema exists.
struct Prepared
{
    const char* name;
    const char* sql;
    std::vector<Oid> types;
};

// Nine statements, one name each. Their parameter numbers are shared across statements: $1 inbox,
// $2 holder, $3 label, $4 version, $5 lease length in ms, $6 token.
const std::array<Prepared, 9> STATEMENTS = { {
    { "lease_select",
        "SELECT holder_sha256, machine_label, "
        // clang-format off
        MILLIS("last_seen_at")
        // clang-format on
        ", expires_at <= statement_timestamp(), expiry_logged, token_sha256 "
        "FROM sorvanta_leases WHERE shared_inbox = $1 FOR UPDATE",
        { TEXT } },
    { "lease_insert",
        "INSERT INTO sorvanta_leases (shared_inbox, holder_sha256, machine_label, app_version, claimed_at, "
        "last_seen_at, expires_at, token_sha256) VALUES ($1, $2, $3, $4, statement_timestamp(), "
        "statement_timestamp(), " EXPIRY ", $6) "
        "ON CONFLICT (shared_inbox) DO NOTHING RETURNING " MILLIS("last_seen_at"),
        { TEXT, TEXT, TEXT, TEXT, INT8, TEXT } },
    { "lease_take",
        "UPDATE sorvanta_leases SET"
        " claimed_at = CASE WHEN holder_sha256 = $2 THEN claimed_at ELSE statement_timestamp() END,"
        " holder_sha256 = $2, machine_label = $3, app_version = $4, last_seen_at = statement_timestamp(),"
        " expires_at = " EXPIRY ", expiry_logged = false, token_sha256 = $6 WHERE shared_inbox = $1 "
        "RETURNING " MILLIS("last_seen_at"),
        { TEXT, TEXT, TEXT, TEXT, INT8, TEXT } },
    { "lease_renew",
        "UPDATE sorvanta_leases SET machine_label = coalesce(nullif($3, ''), machine_label), app_version = $4, "
        "last_seen_at = statement_timestamp(),"
        " expires_at = " EXPIRY ", expiry_logged = false WHERE shared_inbox = $1 AND holder_sha256 = $2 RETURNING 1",
        { TEXT, TEXT, TEXT, TEXT, INT8 } },
    { "lease_release",
        "DELETE FROM sorvanta_leases WHERE shared_inbox = $1 AND holder_sha256 = $2 RETURNING machine_label, " MILLIS(
            "last_seen_at"),
        { TEXT, TEXT } },
    { "lease_take_expired",
        "UPDATE sorvanta_leases SET expiry_logged = true WHERE expires_at <= statement_timestamp() AND NOT "
        "expiry_logged "
        "RETURNING shared_inbox, holder_sha256, machine_label, " MILLIS("last_seen_at"),
        {} },
    // Claims that add an inbox to one token wait for each other, so that the count below is
    // never outrun by a racing claim (any constant of our own, and the token).
    { "lease_lock_token", "SELECT pg_advisory_xact_lock(hashtextextended($1, 7427530719416514886))", { TEXT } },
    { "lease_count_token", "SELECT count(*) FROM sorvanta_leases WHERE token_sha256 = $1", { TEXT } },
    { "lease_remove_expired",
        "DELETE FROM sorvanta_leases WHERE expires_at < statement_timestamp() - $1 * interval '1 millisecond'",
        { INT8 } },
} };

#undef MILLIS
#undef EXPIRY

// Trims the trailing newline and spaces of libpq's message. A null connection only comes from
// PQconnectdbParams running out of memory.
std::string error_text(PGconn* conn)
{
    std::string message = conn ? PQerrorMessage(conn) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    return message;
}

// When the connection is no longer OK it throws BrokenConnection, which _with_connection may
// retry; otherwise it throws a plain LeaseStoreError, such as for a timeout or a failed statement.
[[noreturn]] void fail(PGconn* conn, const std::string& what)
{
    const std::string message = "PostgreSQL: " + what + ": " + error_text(conn);
    if (PQstatus(conn) != CONNECTION_OK) {
        throw BrokenConnection(message);
    }
    throw LeaseStoreError(message);
}

// Takes ownership of the result first, so it is freed even when fail throws. A null result counts
// as a fatal error.
Result check(PGconn* conn, PGresult* raw, const char* what)
{
    Result result(raw);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        fail(conn, what);
    }
    return result;
}

Result exec(PGconn* conn, const char* sql) { return check(conn, PQexec(conn, sql), sql); }

// A statement parameter, sent in binary form with its length: text goes as its bytes, never cut
// at a NUL; numbers as 8 bytes, most significant first.
class Param final
{
public:
    // Keeps only a pointer, so the string must outlive the call to run.
    Param(const std::string& text)
        : text_(&text)
    {
    }
    Param(std::int64_t number)
    {
        // Big-endian encoding. For example, 30000 (0x7530) becomes bytes 00 00 00 00 00 00 75 30.
        auto bits = static_cast<std::uint64_t>(number);
        for (int i = 7; i >= 0; --i) {
            bytes_[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xFF);
            bits >>= 8;
        }
    }
    const char* data() const { return text_ ? text_->data() : bytes_.data(); }
    int length() const { return text_ ? static_cast<int>(text_->size()) : 8; }

private:
    const std::string* text_ = nullptr;
    std::array<char, 8> bytes_ {};
};

// Fills at most 8 slots, and the largest statement takes 6 parameters. All parameters are sent in
// binary format (1), while the final 0 asks for text results, which is why number parses with
// stoll.
Result run(PGconn* conn, const char* name, std::initializer_list<Param> params)
{
    std::array<const char*, 8> values {};
    std::array<int, 8> lengths {};
    std::array<int, 8> formats {};
    int n = 0;
    for (const Param& param : params) {
        const auto i = static_cast<std::size_t>(n++);
        values[i] = param.data();
        lengths[i] = param.length();
        formats[i] = 1;
    }
    return check(conn, PQexecPrepared(conn, name, n, values.data(), lengths.data(), formats.data(), 0), name);
}

// Uses the reported length, so the value is not cut at an embedded NUL.
std::string text(const Result& result, int row, int column)
{
    return std::string(
        PQgetvalue(result.get(), row, column), static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
}

std::int64_t number(const Result& result, int row, int column)
{
    // Text results: an int8 or count arrives as decimal digits.
    return std::stoll(PQgetvalue(result.get(), row, column));
}

// Booleans in text form are "t" or "f".
bool flag(const Result& result, int row, int column) { return PQgetvalue(result.get(), row, column)[0] == 't'; }

// Rolls back a transaction that was left by an exception.
class Transaction final
{
public:
    explicit Transaction(PGconn* conn)
        : conn_(conn)
    {
        exec(conn_, "BEGIN");
    }
    // Rolls back only an uncommitted transaction on a live connection. If the rollback cannot run,
    // _give_back sees the connection is not idle and closes it.
    ~Transaction()
    {
        if (!done_ && PQstatus(conn_) == CONNECTION_OK) {
            PQclear(PQexec(conn_, "ROLLBACK"));
        }
    }
    void commit()
    {
        // Set before COMMIT, so a failing COMMIT does not also trigger a ROLLBACK in the
        // destructor.
        done_ = true;
        exec(conn_, "COMMIT");
    }

private:
    PGconn* conn_;
    bool done_ = false;
};

// "postgresql://user@host:port/dbname" for the start-up line, without the password.
std::string describe_conninfo(const std::string& conninfo)
{
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    PQfreemem(error);
    if (!options) {
        return "postgresql";
    }
    std::string user, host, port, dbname;
    for (PQconninfoOption* option = options; option->keyword; ++option) {
        const std::string keyword = option->keyword;
        const std::string value = option->val ? option->val : "";
        if (keyword == "user") {
            user = value;
        } else if (keyword == "host") {
            host = value;
        } else if (keyword == "port") {
            port = value;
        } else if (keyword == "dbname") {
            dbname = value;
        }
    }
    PQconninfoFree(options);
    return "postgresql://" + (user.empty() ? "" : user + "@") + host + (port.empty() ? "" : ":" + port) + "/" + dbname;
}

} // namespace

// A connection taken from the pool and given back when done; a broken one is closed instead.
class PostgresLeaseStore::Pooled final
{
public:
    // Opens or reuses a connection in the member initialiser; if _take throws, no Pooled exists
    // and nothing is given back.
    Pooled(PostgresLeaseStore& store, bool* reused)
        : store_(store)
        , conn_(store._take(reused))
    {
    }
    ~Pooled() { store_._give_back(conn_); }
    Pooled(const Pooled&) = delete;
    Pooled& operator=(const Pooled&) = delete;
    PGconn* get() const { return conn_; }

private:
    PostgresLeaseStore& store_;
    PGconn* conn_;
};

// A max_connections below 1 is raised to 1. migrated_ is still false while _connect runs here, so
// this first connection prepares nothing, since the statements refer to columns the migration may
// still have to create.
PostgresLeaseStore::PostgresLeaseStore(std::string conninfo, int max_connections)
    : conninfo_(std::move(conninfo))
    , description_(describe_conninfo(conninfo_))
    , max_connections_(max_connections < 1 ? 1 : max_connections)
{
    PGconn* conn = _connect();
    try {
        _migrate(conn);
    } catch (...) {
        PQfinish(conn);
        throw;
    }
    PQfinish(conn);
    migrated_ = true;
}

PostgresLeaseStore::~PostgresLeaseStore()
{
    for (PGconn* conn : idle_) {
        PQfinish(conn);
    }
}

// With expand_dbname set to 1, libpq parses the dbname value as a whole connection string or URI.
// Later settings override earlier ones, so the address beats the timeout and name given first.
PGconn* PostgresLeaseStore::_connect()
{
    // Our defaults come first: whatever the address itself says wins.
    const char* keywords[] = { "connect_timeout", "application_name", "dbname", nullptr };
    const char* values[] = { "5", "sorvanta-lease-server", conninfo_.c_str(), nullptr };
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        const std::string message = "PostgreSQL: cannot connect to " + description_ + ": " + error_text(conn);
        PQfinish(conn);
        throw LeaseStoreError(message);
    }
    // Discards server notices, such as those from CREATE TABLE IF NOT EXISTS, instead of printing
    // them to stderr.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    try {
        // A request never waits long for a row lock or a stuck statement.
        exec(conn, "SET statement_timeout = 10000");
        exec(conn, "SET lock_timeout = 5000");
        if (migrated_) {
            for (const Prepared& statement : STATEMENTS) {
                check(conn,
                    PQprepare(conn,
                        statement.name,
                        statement.sql,
                        static_cast<int>(statement.types.size()),
                        statement.types.data()),
                    statement.name);
            }
        }
    } catch (...) {
        PQfinish(conn);
        throw;
    }
    return conn;
}

// Waits up to 10 s for an idle connection or room under max_connections_. open_ is counted before
// connecting, with the mutex released, so a slow connect does not block other threads. A failed
// connect gives the slot back and wakes one waiter.
PGconn* PostgresLeaseStore::_take(bool* reused)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const bool got = available_.wait_for(
        lock, std::chrono::seconds(10), [this] { return !idle_.empty() || open_ < max_connections_; });
    if (!got) {
        throw LeaseStoreError("PostgreSQL: no free database connection");
    }
    if (!idle_.empty()) {
        PGconn* conn = idle_.back();
        idle_.pop_back();
        *reused = true;
        return conn;
    }
    ++open_;
    lock.unlock();
    *reused = false;
    try {
        return _connect();
    } catch (...) {
        lock.lock();
        --open_;
        available_.notify_one();
        throw;
    }
}

// Only a live connection that is outside any transaction goes back to the pool. Any other
// connection is closed, which frees its slot for a new one.
void PostgresLeaseStore::_give_back(PGconn* conn)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE) {
        idle_.push_back(conn);
    } else {
        PQfinish(conn);
        --open_;
    }
    available_.notify_one();
}

// A connection that sat idle may have been dropped by the server, so a BrokenConnection on a
// reused one is tried once more. A failure on a freshly opened connection, or on the second
// attempt, is passed on.
template <class Work> auto PostgresLeaseStore::_with_connection(Work&& work)
{
    for (int attempt = 0;; ++attempt) {
        bool reused = false;
        Pooled conn(*this, &reused);
        try {
            return work(conn.get());
        } catch (const BrokenConnection&) {
            if (!reused || attempt > 0) {
                throw;
            }
        }
    }
}

// The whole migration is one transaction under an advisory lock, so servers starting together
// upgrade the schema once and in turn. For example, a database at version 1 runs only SCHEMA_V2
// and then records 2. An empty version table gives NULL, which is treated as 0.
void PostgresLeaseStore::_migrate(PGconn* conn)
{
    Transaction txn(conn);
    exec(conn, MIGRATION_LOCK);
    exec(conn, "CREATE TABLE IF NOT EXISTS sorvanta_lease_schema (version integer NOT NULL)");
    const Result current = exec(conn, "SELECT max(version) FROM sorvanta_lease_schema");
    const int version = PQgetisnull(current.get(), 0, 0) ? 0 : std::stoi(PQgetvalue(current.get(), 0, 0));
    if (version > LEASE_SCHEMA_VERSION) {
        throw LeaseStoreError("the database " + description_ + " has schema version " + std::to_string(version)
            + ", newer than this server knows (" + std::to_string(LEASE_SCHEMA_VERSION) + ")");
    }
    if (version < 1) {
        for (const char* sql : SCHEMA_V1) {
            exec(conn, sql);
        }
    }
    if (version < 2) {
        for (const char* sql : SCHEMA_V2) {
            exec(conn, sql);
        }
    }
    // Later versions add their steps here, each guarded by the version it upgrades from.
    exec(conn, "DELETE FROM sorvanta_lease_schema");
    exec(conn,
        ("INSERT INTO sorvanta_lease_schema (version) VALUES (" + std::to_string(LEASE_SCHEMA_VERSION) + ")").c_str());
    txn.commit();
}

// Runs in one transaction. lease_select locks the inbox's row with FOR UPDATE, so racing claims on
// the same inbox decide one after the other.
ClaimOutcome PostgresLeaseStore::claim(const LeaseRequest& request, Millis lease)
{
    return _with_connection([&](PGconn* conn) {
        Transaction txn(conn);
        ClaimOutcome outcome;
        const std::initializer_list<Param> params = { request.shared_inbox,
            request.holder_sha256,
            request.machine_label,
            request.app_version,
            static_cast<std::int64_t>(lease.count()),
            request.token_sha256 };
        // Whether the token may name one more inbox; the token stays locked until the end of
        // the transaction.
        const auto token_is_full = [&] {
            // For example, with max_inboxes 3 and three rows for the token, including expired
            // ones, the count of 3 is at least 3, so the claim is refused. A bound of 0 or below
            // skips locking and counting.
            if (request.max_inboxes <= 0) {
                return false;
            }
            run(conn, "lease_lock_token", { request.token_sha256 });
            const Result count = run(conn, "lease_count_token", { request.token_sha256 });
            return number(count, 0, 0) >= request.max_inboxes;
        };
        const auto refuse_as_full = [&] {
            // Commits to end the transaction, releasing the row lock and the token's advisory
            // lock.
            txn.commit();
            ClaimOutcome over;
            over.over_inbox_limit = true;
            return over;
        };
        // A racing insert of the same inbox makes ours do nothing; the row is then locked and
        // decided like any existing lease.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const Result current = run(conn, "lease_select", { request.shared_inbox });
            if (PQntuples(current.get()) == 0) {
                if (token_is_full()) {
                    return refuse_as_full();
                }
                const Result inserted = run(conn, "lease_insert", params);
                if (PQntuples(inserted.get()) == 0) {
                    // No row returned means a racing transaction inserted the same inbox first.
                    // The next pass selects and locks that row. After 5 passes, LeaseStoreError is
                    // thrown.
                    continue;
                }
                txn.commit();
                outcome.allowed = true;
                outcome.lease = LeaseRecord {
                    request.shared_inbox, request.holder_sha256, request.machine_label, number(inserted, 0, 0)
                };
                return outcome;
            }
            LeaseRecord record {
                request.shared_inbox, text(current, 0, 0), text(current, 0, 1), number(current, 0, 2)
            };
            const bool expired = flag(current, 0, 3);
            const bool expiry_logged = flag(current, 0, 4);
            // Only a lease moving from another token, or a new row, adds to the caller's token.
            // Renewing or taking over a lease under the same token is never counted.
            const bool adds_to_token = text(current, 0, 5) != request.token_sha256;
            if (record.holder_sha256 == request.holder_sha256) {
                outcome.renewed = true;
            } else if (!expired) {
                // Refused: allowed stays false and lease reports the live holder.
                txn.commit();
                outcome.lease = std::move(record);
                return outcome;
            } else if (!expiry_logged) {
                // A lease that ran out unreported is returned for the journal. Its report flag is
                // reset by lease_take, so it is not reported a second time.
                outcome.expired = std::move(record);
            }
            if (adds_to_token && token_is_full()) {
                return refuse_as_full();
            }
            // Keeps claimed_at when the holder is unchanged; a take-over restarts it.
            const Result taken = run(conn, "lease_take", params);
            txn.commit();
            outcome.allowed = true;
            outcome.lease = LeaseRecord {
                request.shared_inbox, request.holder_sha256, request.machine_label, number(taken, 0, 0)
            };
            return outcome;
        }
        throw LeaseStoreError("PostgreSQL: the lease on " + request.shared_inbox + " kept changing");
    });
}

// A single statement in autocommit. It matches only the caller's own row, expired or not. An empty
// machine label keeps the stored one, as coalesce(nullif(...)) shows.
bool PostgresLeaseStore::heartbeat(const LeaseRequest& request, Millis lease)
{
    return _with_connection([&](PGconn* conn) {
        const Result renewed = run(conn,
            "lease_renew",
            { request.shared_inbox,
                request.holder_sha256,
                request.machine_label,
                request.app_version,
                static_cast<std::int64_t>(lease.count()) });
        return PQntuples(renewed.get()) == 1;
    });
}

// Deletes only the caller's row and returns the label and last-seen time it had.
std::optional<LeaseRecord> PostgresLeaseStore::release(const LeaseRequest& request)
{
    return _with_connection([&](PGconn* conn) -> std::optional<LeaseRecord> {
        const Result removed = run(conn, "lease_release", { request.shared_inbox, request.holder_sha256 });
        if (PQntuples(removed.get()) == 0) {
            return std::nullopt;
        }
        return LeaseRecord { request.shared_inbox, request.holder_sha256, text(removed, 0, 0), number(removed, 0, 1) };
    });
}

// One UPDATE both marks and returns the unreported expiries, so a lease is handed out once, even
// to several servers calling at the same time.
std::vector<LeaseRecord> PostgresLeaseStore::take_expired()
{
    return _with_connection([&](PGconn* conn) {
        const Result taken = run(conn, "lease_take_expired", {});
        std::vector<LeaseRecord> out;
        for (int row = 0; row < PQntuples(taken.get()); ++row) {
            out.push_back(
                LeaseRecord { text(taken, row, 0), text(taken, row, 1), text(taken, row, 2), number(taken, row, 3) });
        }
        return out;
    });
}

// PQcmdTuples gives the number of deleted rows as text. For example, a 30-day retention deletes
// the rows that expired before now minus 30 days.
std::size_t PostgresLeaseStore::remove_expired_before(Millis retention)
{
    return _with_connection([&](PGconn* conn) {
        const Result removed = run(conn, "lease_remove_expired", { static_cast<std::int64_t>(retention.count()) });
        return static_cast<std::size_t>(std::strtoull(PQcmdTuples(removed.get()), nullptr, 10));
    });
}

// The query also fails when the leases table is missing, not only when the server is unreachable.
void PostgresLeaseStore::check_health()
{
    _with_connection([](PGconn* conn) {
        exec(conn, "SELECT 1 FROM sorvanta_leases LIMIT 1");
        return true;
    });
}

std::string PostgresLeaseStore::describe() const { return description_; }

} // namespace lease
