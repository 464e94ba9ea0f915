#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lease {

using Millis = std::chrono::milliseconds;

// One lease as the database keeps it. The holder is the SHA-256 (hex) of the installation id;
// the id itself is never stored.
struct LeaseRecord
{
    std::string shared_inbox;
    std::string holder_sha256;
    std::string machine_label;
    std::int64_t last_seen_ms = 0; // Unix milliseconds, on the database's clock
};

// What a caller asks for: the inbox (already checked, trimmed and lower-cased) and who asks.
struct LeaseRequest
{
    std::string shared_inbox;
    std::string holder_sha256;
    std::string machine_label;
    std::string app_version;
    // The SHA-256 of the caller's bearer token (empty without tokens), and how many inboxes
    // the leases of that token may name at most (0: no bound).
    std::string token_sha256;
    int max_inboxes = 0;
};

struct ClaimOutcome
{
    bool allowed = false;
    // allowed: the caller's renewed lease. Refused: the lease that stands in the way.
    LeaseRecord lease;
    // The caller held the lease already (a renewal rather than a take-over).
    bool renewed = false;
    // Another holder's lease that had run out and was taken over, when its expiry had not
    // been reported yet.
    std::optional<LeaseRecord> expired;
    // Refused because granting would make the caller's token name more than max_inboxes
    // inboxes.
    bool over_inbox_limit = false;
};

// The database could not decide (unreachable, failed statement, locked too long).
struct LeaseStoreError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The leases, one per shared inbox. Every decision is taken in one transaction on the
// database's clock, so that racing callers (threads or separate server processes sharing
// the database) never both win. Methods are safe to call from several threads and throw
// LeaseStoreError when the database cannot decide.
class LeaseStore
{
public:
    virtual ~LeaseStore() = default;

    // Grants the lease when it is free, expired or already the caller's; refreshes its
    // last-seen time and expiry. A lease that would add an inbox to the caller's token is
    // refused when the token's leases (expired ones included) already name max_inboxes.
    virtual ClaimOutcome claim(const LeaseRequest& request, Millis lease) = 0;
    // Renews the caller's lease, expired or not, unless another holder took it or it was
    // released. true when the caller holds it afterwards.
    virtual bool heartbeat(const LeaseRequest& request, Millis lease) = 0;
    // Ends the caller's lease. The ended lease, or nullopt when the caller did not hold it.
    virtual std::optional<LeaseRecord> release(const LeaseRequest& request) = 0;
    // Leases that ran out and were not reported yet; each is returned once, also across
    // server processes sharing the database.
    virtual std::vector<LeaseRecord> take_expired() = 0;
    // Deletes the leases that ran out longer ago than `retention`; how many.
    virtual std::size_t remove_expired_before(Millis retention) = 0;
    // One round trip to the database; throws when it fails.
    virtual void check_health() = 0;
    // Where the leases are kept, for the start-up line; no password.
    virtual std::string describe() const = 0;
};

// The schema version this server writes and understands.
inline constexpr int LEASE_SCHEMA_VERSION = 2;

// Opens (creating and migrating where needed) the store a --database value names:
// "sqlite:PATH" or a "postgresql://" / "postgres://" address (or libpq key=value text).
// An empty address means the SQLite file DEFAULT_SQLITE_FILE in data_dir.
inline constexpr const char* DEFAULT_SQLITE_FILE = "sorvanta-lease.db";
std::unique_ptr<LeaseStore> open_lease_store(
    const std::string& address, const std::filesystem::path& data_dir, int max_connections = 8);

} // namespace lease
