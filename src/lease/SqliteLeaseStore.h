#pragma once

#include "lease/LeaseStore.h"

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

struct sqlite3;
struct sqlite3_stmt;

namespace lease {

// Leases in one SQLite file (WAL mode). One connection serves every thread in turn; decisions
// run in BEGIN IMMEDIATE transactions, so other processes opening the same file are ordered
// by SQLite's own lock. Times are Unix milliseconds from this machine's clock. A second
// connection checkpoints the write-ahead log once a second in the background.
class SqliteLeaseStore final : public LeaseStore
{
public:
    // Opens or creates the file (and its folder) and brings the schema up to date.
    // Throws LeaseStoreError.
    explicit SqliteLeaseStore(std::filesystem::path path);
    ~SqliteLeaseStore() override;
    SqliteLeaseStore(const SqliteLeaseStore&) = delete;
    SqliteLeaseStore& operator=(const SqliteLeaseStore&) = delete;

    ClaimOutcome claim(const LeaseRequest& request, Millis lease) override;
    bool heartbeat(const LeaseRequest& request, Millis lease) override;
    std::optional<LeaseRecord> release(const LeaseRequest& request) override;
    std::vector<LeaseRecord> take_expired() override;
    std::size_t remove_expired_before(Millis retention) override;
    void check_health() override;
    std::string describe() const override;

private:
    class Statement;

    void _exec(const char* sql);
    void _checkpoint_until_closed(sqlite3* checkpointer);
    void _migrate();
    [[noreturn]] void _fail(const std::string& what) const;

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::mutex mutex_;

    // Copying the log back into the database file waits for the disk; a thread of its own does
    // it, so that no request waits for it.
    std::thread checkpointer_;
    std::mutex checkpoint_mutex_;
    std::condition_variable checkpoint_wake_;
    bool closing_ = false;
};

} // namespace lease
