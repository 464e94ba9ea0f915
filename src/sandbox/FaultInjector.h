#pragma once

#include "core/JsonIo.h"

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace sandbox {

// Failures planned by a test for the next N requests that match a method and a path:
// an answer with a status and body, a delay, or a dropped connection. Besides, random
// failures of a share of all Graph requests ("chaos", for soak runs).
class FaultInjector final
{
public:
    struct Fault
    {
        int id = 0;
        std::string method;        // empty: any method
        std::string path_contains; // matched against the decoded path; empty: any path
        std::string path_regex;    // ECMAScript regular expression searched in the decoded path
        std::optional<std::regex> regex;
        int remaining = 1;
        int status = 0;            // 0: no answer of its own (a delay, or a drop)
        core::Json body;           // the answer's body (object or string)
        std::map<std::string, std::string> headers;
        int delay_ms = 0;
        bool drop = false;         // close the connection without an answer
        bool after = false;        // carry the request out first, then fail (a lost answer)
        int matched = 0;
        std::string chaos;         // the kind of a random failure; empty for a planned one
    };

    // The kinds of random failure: throttling (with Retry-After: 1), unavailable, a server
    // fault, a change-key conflict, a connection dropped before the request is carried out and
    // one dropped after it was.
    static const std::vector<std::string>& chaos_kinds();

    // Validates a rule given as JSON (see docs/sandbox.md) and adds it. Throws ApiError on a bad rule.
    core::Json add(const core::Json& spec);
    // The first rule matching the request, with its count taken; nullopt when none matches.
    std::optional<Fault> take(const std::string& method, const std::string& path);
    core::Json list() const;
    void clear() { faults_.clear(); }

    // Random failures from now on: {"rate": share of requests, 0 to 1 (0 stops them), "seed":
    // of the generator (default 1), "kinds": a subset of chaos_kinds() (default all)}. Answers
    // chaos_report(). Throws ApiError on a bad spec.
    core::Json set_chaos(const core::Json& spec);
    // A random failure for one Graph request that no planned rule took, or nullopt.
    std::optional<Fault> draw_chaos();
    // {"rate", "seed", "kinds", "requests": drawn for, "failed": {kind: count}}.
    core::Json chaos_report() const;

    static core::Json to_json(const Fault& fault);

private:
    std::vector<Fault> faults_;
    int next_id_ = 1;

    double chaos_rate_ = 0;
    std::uint64_t chaos_seed_ = 1;
    std::vector<std::string> chaos_kinds_;
    std::mt19937_64 chaos_rng_;
    std::uint64_t chaos_requests_ = 0;
    std::map<std::string, std::uint64_t> chaos_failed_;
};

} // namespace sandbox
