#pragma once

#include "lease/LeaseStore.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct pg_conn;

namespace lease {

// Leases in a PostgreSQL database, shared by any number of server processes. Each claim is
// one transaction that locks the inbox's row (or inserts it, yielding to a racing insert),
// so two callers never both win; times come from the database's clock. A small pool of
// connections serves the request threads; a broken connection is replaced on next use.
class PostgresLeaseStore final : public LeaseStore
{
public:
    // Connects, creates the tables in an empty database and migrates an older schema.
    // Throws LeaseStoreError.
    PostgresLeaseStore(std::string conninfo, int max_connections);
    ~PostgresLeaseStore() override;
    PostgresLeaseStore(const PostgresLeaseStore&) = delete;
    PostgresLeaseStore& operator=(const PostgresLeaseStore&) = delete;

    ClaimOutcome claim(const LeaseRequest& request, Millis lease) override;
    bool heartbeat(const LeaseRequest& request, Millis lease) override;
    std::optional<LeaseRecord> release(const LeaseRequest& request) override;
    std::vector<LeaseRecord> take_expired() override;
    std::size_t remove_expired_before(Millis retention) override;
    void check_health() override;
    std::string describe() const override;

private:
    class Pooled;

    // Runs work on a pooled connection; once more on a fresh one when a connection taken from
    // the pool turns out to be broken (the database restarted, or the connection was cut).
    template <class Work> auto _with_connection(Work&& work);
    pg_conn* _take(bool* reused);
    void _give_back(pg_conn* conn);
    pg_conn* _connect();
    void _migrate(pg_conn* conn);

    std::string conninfo_;
    std::string description_;
    int max_connections_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<pg_conn*> idle_;
    int open_ = 0;
    bool migrated_ = false; // statements are prepared on connections made after the migration
};

} // namespace lease
