/*
 * Keeps leases in a SQLite file through one shared connection guarded by mutex_, and every public
 * method takes that mutex before it touches db_. The constructor prepares the file and the schema,
 * then starts a thread that owns a second connection and checkpoints the write-ahead log until the
 * destructor sets closing_. Statement wraps one prepared statement per call, and Transaction wraps
 * BEGIN IMMEDIATE with a rollback on early exit. Both report failures through _fail, which throws
 * LeaseStoreError. claim reads the row, checks the token's inbox count and upserts within one
 * transaction, so its decision and its write see the same row.
 */
#include "lease/SqliteLeaseStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace lease {

namespace {

std::int64_t now_ms()
{
    // Unix milliseconds from the system clock, the unit stored in claimed_at, last_seen_at and
    // expires_at; it follows changes to the wall clock.
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// _migrate runs these in order on a database whose user_version is below 1; the partial index
// covers only leases whose expiry has not been reported yet.
const char* const SCHEMA_V1[] = {
    "CREATE TABLE sorvanta_leases ("
    " shared_inbox TEXT PRIMARY KEY,"
    " holder_sha256 TEXT NOT NULL,"
    " machine_label TEXT NOT NULL,"
    " app_version TEXT NOT NULL,"
    " claimed_at INTEGER NOT NULL,"
    " last_seen_at INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL,"
    " expiry_logged INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX sorvanta_leases_unreported_expiry ON sorvanta_leases (expires_at) WHERE expiry_logged = 0",
};

// Each lease remembers the token that claimed it, so that a token's inboxes can be counted;
// long-expired leases are found by their expiry.
const char* const SCHEMA_V2[] = {
    "ALTER TABLE sorvanta_leases ADD COLUMN token_sha256 TEXT NOT NULL DEFAULT ''",
    "CREATE INDEX sorvanta_leases_token ON sorvanta_leases (token_sha256)",
    "CREATE INDEX sorvanta_leases_expires ON sorvanta_leases (expires_at)",
};

const char* const SELECT_LEASE
    = "SELECT holder_sha256, machine_label, last_seen_at, expires_at, expiry_logged, token_sha256 "
      "FROM sorvanta_leases WHERE shared_inbox = ?1";
const char* const COUNT_TOKEN_LEASES = "SELECT count(*) FROM sorvanta_leases WHERE token_sha256 = ?1";
// ?5 fills both claimed_at and last_seen_at. On conflict the new holder takes the row over, but
// claimed_at keeps its old value when the same holder claims again, and expiry_logged returns to 0
// so that a later expiry is reported anew.
const char* const UPSERT_LEASE
    = "INSERT INTO sorvanta_leases (shared_inbox, holder_sha256, machine_label, app_version, claimed_at, last_seen_at,"
      " expires_at, expiry_logged, token_sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, 0, ?7) "
      "ON CONFLICT (shared_inbox) DO UPDATE SET"
      " claimed_at = CASE WHEN holder_sha256 = excluded.holder_sha256 THEN claimed_at ELSE excluded.claimed_at END,"
      " holder_sha256 = excluded.holder_sha256, machine_label = excluded.machine_label,"
      " app_version = excluded.app_version, last_seen_at = excluded.last_seen_at, expires_at = excluded.expires_at,"
      " expiry_logged = 0, token_sha256 = excluded.token_sha256";
// Only the current holder's row changes; an empty machine label keeps the stored one through
// nullif and coalesce.
const char* const RENEW_LEASE = "UPDATE sorvanta_leases SET machine_label = coalesce(nullif(?3, ''), machine_label), "
                                "app_version = ?4, last_seen_at = ?5,"
                                " expires_at = ?6, expiry_logged = 0 WHERE shared_inbox = ?1 AND holder_sha256 = ?2";
const char* const DELETE_LEASE = "DELETE FROM sorvanta_leases WHERE shared_inbox = ?1 AND holder_sha256 = ?2 "
                                 "RETURNING machine_label, last_seen_at";
// Marks and returns the rows in one statement, so each expired lease is handed out once until a
// renewal or a new claim resets expiry_logged.
const char* const TAKE_EXPIRED
    = "UPDATE sorvanta_leases SET expiry_logged = 1 WHERE expires_at <= ?1 AND expiry_logged = 0 "
      "RETURNING shared_inbox, holder_sha256, machine_label, last_seen_at";
// Uses a strict less-than against the cut-off that remove_expired_before computes.
const char* const REMOVE_EXPIRED_BEFORE = "DELETE FROM sorvanta_leases WHERE expires_at < ?1";

// About 16 MB of log (4 KB pages).
constexpr int WAL_RESTART_FRAMES = 4096;

std::string column_text(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    // A NULL column yields an empty string; the copy uses the column's byte count rather than
    // stopping at a terminator.
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) : std::string();
}

} // namespace

// One prepared statement, finalised when done; step() returns true while rows come.
class SqliteLeaseStore::Statement final
{
public:
    Statement(const SqliteLeaseStore& store, const char* sql)
        : store_(store)
    {
        // A failed prepare throws from the constructor, so no Statement exists with an unprepared
        // handle.
        if (sqlite3_prepare_v2(store.db_, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            store._fail("cannot prepare a statement");
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& value)
    {
        // With SQLITE_TRANSIENT, SQLite takes its own copy, so the bound string may be destroyed
        // before step().
        sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, std::int64_t value)
    {
        sqlite3_bind_int64(statement_, index, value);
        return *this;
    }
    bool step()
    {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        // Any other result, including a busy lock held past the busy timeout, throws through
        // _fail.
        if (rc != SQLITE_DONE) {
            store_._fail("a statement failed");
        }
        return false;
    }
    sqlite3_stmt* get() const { return statement_; }

private:
    const SqliteLeaseStore& store_;
    sqlite3_stmt* statement_ = nullptr;
};

namespace {

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
class Transaction final
{
public:
    // exec_ throws on failure, so a BEGIN that cannot get the write lock leaves the constructor by
    // exception and the destructor never issues a rollback.
    explicit Transaction(sqlite3* db, const std::function<void(const char*)>& exec)
        : db_(db)
        , exec_(exec)
    {
        exec_("BEGIN IMMEDIATE");
    }
    ~Transaction()
    {
        if (!done_) {
            // The rollback runs directly rather than through exec_, so the destructor never
            // throws; its result is ignored.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    void commit()
    {
        exec_("COMMIT");
        // done_ is set only after COMMIT succeeds; a failed COMMIT throws, and the destructor then
        // rolls back.
        done_ = true;
    }

private:
    sqlite3* db_;
    std::function<void(const char*)> exec_;
    bool done_ = false;
};

} // namespace

SqliteLeaseStore::SqliteLeaseStore(std::filesystem::path path)
    : path_(std::move(path))
{
    std::error_code ec;
    if (path_.has_parent_path()) {
        // create_directories reports no error when the folder already exists.
        std::filesystem::create_directories(path_.parent_path(), ec);
        if (ec) {
            throw LeaseStoreError("cannot create the folder " + path_.parent_path().string() + ": " + ec.message());
        }
    }
    // A new database file is readable by its owner only: it names every customer's inbox.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw LeaseStoreError("cannot open " + path_.string() + ": " + std::strerror(errno));
    }
    ::close(fd);
    // NOMUTEX leaves serialisation to mutex_, which every method holds while it uses db_.
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle that carries the error message and must be
        // closed; a null handle is reported as out of memory.
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw LeaseStoreError("cannot open " + path_.string() + ": " + message);
    }
    try {
        // Waits up to 5000 ms for a lock held by another connection or process before a step fails
        // as busy.
        sqlite3_busy_timeout(db_, 5000);
        _exec("PRAGMA journal_mode = WAL");
        // In WAL mode NORMAL loses no committed lease when the server stops or crashes; only a
        // power cut can cost the last moments, which the holders' next heartbeats restore.
        _exec("PRAGMA synchronous = NORMAL");
        // Automatic checkpoints are off on this connection; the background thread does them, so no
        // request waits for the disk.
        _exec("PRAGMA wal_autocheckpoint = 0");
        // Once a checkpoint is done, a log file left larger than 67108864 bytes (64 MiB) is cut
        // back to that size.
        _exec("PRAGMA journal_size_limit = 67108864");
        _migrate();
    } catch (...) {
        // The destructor does not run when a constructor throws, so db_ is closed here; the
        // checkpoint thread has not started yet.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
    sqlite3* checkpointer = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &checkpointer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        sqlite3_close(checkpointer);
        sqlite3_close(db_);
        db_ = nullptr;
        throw LeaseStoreError("cannot open " + path_.string() + " a second time for checkpoints");
    }
    sqlite3_busy_timeout(checkpointer, 5000);
    // A connection checkpoints only once it has seen that the file is in WAL mode.
    sqlite3_exec(checkpointer, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    // The thread starts only after db_ is ready; it owns checkpointer and closes it when it stops.
    checkpointer_ = std::thread([this, checkpointer] { _checkpoint_until_closed(checkpointer); });
    struct stat st
    {
    };
    // Device and inode of the file as opened, which check_health compares against; if stat fails,
    // both stay 0.
    if (::stat(path_.c_str(), &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
}

SqliteLeaseStore::~SqliteLeaseStore()
{
    {
        std::lock_guard<std::mutex> lock(checkpoint_mutex_);
        // Set under checkpoint_mutex_ so that the waiting thread's predicate cannot miss it
        // between its check and its wait.
        closing_ = true;
    }
    checkpoint_wake_.notify_all();
    // Joined before db_ closes, so the checkpoint connection closes first and db_ is the last one.
    checkpointer_.join();
    // The last connection to close checkpoints what is left.
    sqlite3_close(db_);
}

void SqliteLeaseStore::_checkpoint_until_closed(sqlite3* checkpointer)
{
    std::unique_lock<std::mutex> lock(checkpoint_mutex_);
    // wait_for returns true only once closing_ is set, which ends the loop; otherwise a second
    // passes and one round runs.
    while (!checkpoint_wake_.wait_for(lock, std::chrono::seconds(1), [this] { return closing_; })) {
        // The lock is released while checkpointing so that the destructor can set closing_ without
        // waiting for the disk.
        lock.unlock();
        // PASSIVE: copies the log into the database file and syncs it while requests go on
        // writing. Under steady writes it never quite catches up, so once the log is long the
        // last few pages are copied with requests held back for that moment; the next write
        // then starts the log afresh.
        int log_frames = 0;
        // log_frames receives the number of frames in the log; 5000 frames, for example, exceeds
        // 4096 and triggers the second pass.
        sqlite3_wal_checkpoint_v2(checkpointer, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, nullptr);
        if (log_frames > WAL_RESTART_FRAMES) {
            // Holding mutex_ holds back every request method, so no write lands while the
            // remaining frames are copied.
            std::lock_guard<std::mutex> store_lock(mutex_);
            sqlite3_wal_checkpoint_v2(checkpointer, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        lock.lock();
    }
    sqlite3_close(checkpointer);
}

void SqliteLeaseStore::_fail(const std::string& what) const
{
    // Always throws, as the header's [[noreturn]] requires; the message takes sqlite3_errmsg from
    // db_, the main connection.
    throw LeaseStoreError("SQLite " + path_.string() + ": " + what + ": " + sqlite3_errmsg(db_));
}

void SqliteLeaseStore::_exec(const char* sql)
{
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        _fail(std::string("cannot run ") + sql);
    }
}

void SqliteLeaseStore::_migrate()
{
    // The whole check and upgrade runs under one write lock, so two processes opening a new file
    // at once cannot both create the tables.
    Transaction txn(db_, [this](const char* sql) { _exec(sql); });
    Statement version_query(*this, "PRAGMA user_version");
    // A new file reports user_version 0, which runs every step below.
    const int version = version_query.step() ? sqlite3_column_int(version_query.get(), 0) : 0;
    // A file written by a newer server is refused rather than used with a schema this code does
    // not know.
    if (version > LEASE_SCHEMA_VERSION) {
        throw LeaseStoreError(path_.string() + " has schema version " + std::to_string(version)
            + ", newer than this server knows (" + std::to_string(LEASE_SCHEMA_VERSION) + ")");
    }
    // Steps build on each other: a version-0 file runs SCHEMA_V1 and then SCHEMA_V2, and a
    // version-1 file runs only SCHEMA_V2.
    if (version < 1) {
        for (const char* sql : SCHEMA_V1) {
            _exec(sql);
        }
    }
    if (version < 2) {
        for (const char* sql : SCHEMA_V2) {
            _exec(sql);
        }
    }
    // Later versions add their steps here, each guarded by the version it upgrades from.
    _exec(("PRAGMA user_version = " + std::to_string(LEASE_SCHEMA_VERSION)).c_str());
    txn.commit();
}

ClaimOutcome SqliteLeaseStore::claim(const LeaseRequest& request, Millis lease)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction txn(db_, [this](const char* sql) { _exec(sql); });
    // Read inside the transaction, so the time that is compared and written belongs to the locked
    // row.
    const std::int64_t now = now_ms();
    ClaimOutcome outcome;
    // Stays true when no row exists; a row already held under the same token does not count
    // against its limit a second time.
    bool adds_to_token = true;
    {
        Statement current(*this, SELECT_LEASE);
        current.bind(1, request.shared_inbox);
        if (current.step()) {
            LeaseRecord record { request.shared_inbox,
                column_text(current.get(), 0),
                column_text(current.get(), 1),
                sqlite3_column_int64(current.get(), 2) };
            const std::int64_t expires_at = sqlite3_column_int64(current.get(), 3);
            const bool expiry_logged = sqlite3_column_int(current.get(), 4) != 0;
            adds_to_token = column_text(current.get(), 5) != request.token_sha256;
            // The same holder renews even after its lease has expired, and no expired record is
            // reported for it.
            if (record.holder_sha256 == request.holder_sha256) {
                outcome.renewed = true;
            } else if (expires_at > now) {
                outcome.lease = std::move(record);
                txn.commit();
                return outcome;
            } else if (!expiry_logged) {
                outcome.expired = std::move(record);
            }
        }
    }
    // A max_inboxes of 0 or less means no limit. With a limit of 3 and 3 rows already under this
    // token, a fourth inbox is refused, while claiming one of those 3 again skips the count.
    if (adds_to_token && request.max_inboxes > 0) {
        Statement count(*this, COUNT_TOKEN_LEASES);
        count.bind(1, request.token_sha256);
        if (count.step() && sqlite3_column_int64(count.get(), 0) >= request.max_inboxes) {
            txn.commit();
            // A fresh outcome, so an expired record found above is not reported with the refusal.
            ClaimOutcome over;
            over.over_inbox_limit = true;
            return over;
        }
    }
    Statement upsert(*this, UPSERT_LEASE);
    // expires_at is now plus the lease: now 1,000,000 with a 30,000 ms lease gives 1,030,000.
    upsert.bind(1, request.shared_inbox)
        .bind(2, request.holder_sha256)
        .bind(3, request.machine_label)
        .bind(4, request.app_version)
        .bind(5, now)
        .bind(6, now + lease.count())
        .bind(7, request.token_sha256);
    upsert.step();
    txn.commit();
    outcome.allowed = true;
    // The record carries now as its last-seen time, matching what the upsert wrote.
    outcome.lease = LeaseRecord { request.shared_inbox, request.holder_sha256, request.machine_label, now };
    return outcome;
}

bool SqliteLeaseStore::heartbeat(const LeaseRequest& request, Millis lease)
{
    // No transaction is needed here, because a single UPDATE is atomic.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = now_ms();
    Statement renew(*this, RENEW_LEASE);
    renew.bind(1, request.shared_inbox)
        .bind(2, request.holder_sha256)
        .bind(3, request.machine_label)
        .bind(4, request.app_version)
        .bind(5, now)
        .bind(6, now + lease.count());
    renew.step();
    // True only when exactly one row matched, that is, when the caller still holds the inbox; a
    // lease taken over by another holder gives false.
    return sqlite3_changes(db_) == 1;
}

std::optional<LeaseRecord> SqliteLeaseStore::release(const LeaseRequest& request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Statement remove(*this, DELETE_LEASE);
    remove.bind(1, request.shared_inbox).bind(2, request.holder_sha256);
    // No returned row means the caller did not hold the inbox, or the inbox was never leased.
    if (!remove.step()) {
        return std::nullopt;
    }
    LeaseRecord record {
        request.shared_inbox, request.holder_sha256, column_text(remove.get(), 0), sqlite3_column_int64(remove.get(), 1)
    };
    // Runs the statement to completion before it is finalised; a failing step still throws.
    while (remove.step()) { }
    return record;
}

std::vector<LeaseRecord> SqliteLeaseStore::take_expired()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Statement take(*this, TAKE_EXPIRED);
    // Uses <=, so a lease expiring exactly now counts as expired here, while claim needs
    // expires_at > now to keep it held.
    take.bind(1, now_ms());
    std::vector<LeaseRecord> out;
    while (take.step()) {
        out.push_back(LeaseRecord { column_text(take.get(), 0),
            column_text(take.get(), 1),
            column_text(take.get(), 2),
            sqlite3_column_int64(take.get(), 3) });
    }
    return out;
}

std::size_t SqliteLeaseStore::remove_expired_before(Millis retention)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Statement remove(*this, REMOVE_EXPIRED_BEFORE);
    // A retention of 86,400,000 ms deletes every lease whose expiry is more than a day old,
    // whether or not that expiry was reported.
    remove.bind(1, now_ms() - retention.count());
    remove.step();
    // The number of rows the DELETE removed.
    return static_cast<std::size_t>(sqlite3_changes(db_));
}

void SqliteLeaseStore::check_health()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An open connection keeps working on a file that was deleted or replaced, but nothing it
    // writes would be there after a restart.
    struct stat st
    {
    };
    // A missing file, or one whose device or inode differs because the file was replaced, fails
    // the check.
    if (::stat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) {
        throw LeaseStoreError("the database file " + path_.string() + " is gone");
    }
    // A cheap read that throws when the table cannot be read; LIMIT 1 keeps it from scanning the
    // table.
    Statement probe(*this, "SELECT count(*) FROM (SELECT 1 FROM sorvanta_leases LIMIT 1)");
    probe.step();
}

std::string SqliteLeaseStore::describe() const { return "sqlite:" + path_.string(); }

} // namespace lease
