#pragma once

#include "core/JsonIo.h"
#include "lease/LeaseLog.h"
#include "lease/LeaseStore.h"
#include "lease/TokenList.h"

#include <atomic>
#include <optional>
#include <string_view>

namespace lease {

enum class LeaseOperation
{
    Claim,
    Heartbeat,
    Release
};

// An answer: the status and its JSON body.
struct LeaseReply
{
    int status = 200;
    core::Json body;
};

// Bounds on what callers may leave in the database.
struct LeaseLimits
{
    // Leases that ran out longer ago than this are deleted.
    Millis retention { std::chrono::hours(24 * 30) };
    // How many inboxes the leases of one token may name (0: no bound). Without tokens there is
    // no caller to count for.
    int max_inboxes_per_token = 1000;
};

// What the three calls mean, apart from HTTP: reads and checks the request body, checks the
// caller's token, asks the store and writes the journal. Every decided answer has status 200;
// a bad body 400, a missing or unknown token 401, another customer's domain or a token past
// its number of inboxes 403, a database that cannot decide 503 (never a guess).
class LeaseService final
{
public:
    // tokens: nullptr lets every caller in.
    LeaseService(LeaseStore& store, LeaseLog& log, Millis lease, const TokenList* tokens, LeaseLimits limits = {});

    LeaseReply handle(LeaseOperation operation, std::string_view body, std::string_view authorization);
    // Whether the Authorization header lets the caller in at all (the inbox's domain aside):
    // what is known from a request's head.
    bool is_authorized(std::string_view authorization) const;
    static LeaseReply unauthorized();
    // 200 after one round trip to the database, else 503.
    LeaseReply health();
    // Writes an expiry line for each lease that ran out since the last call, and deletes the
    // leases that ran out longer ago than the retention.
    void report_expired();

    Millis lease() const { return lease_; }

    static constexpr std::size_t MAX_INBOX_BYTES = 320;
    static constexpr std::size_t MAX_INSTANCE_ID_BYTES = 200;
    static constexpr std::size_t MAX_MACHINE_LABEL_CHARS = 120;
    static constexpr std::size_t MAX_APP_VERSION_CHARS = 40;

private:
    int _lease_seconds() const;

    LeaseStore& store_;
    LeaseLog& log_;
    Millis lease_;
    const TokenList* tokens_;
    LeaseLimits limits_;
    std::atomic<bool> healthy_ { true };
    std::atomic<bool> expiry_check_failing_ { false };
};

} // namespace lease
