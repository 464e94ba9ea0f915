#pragma once

#include "core/JsonIo.h"

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace sandbox {

// Failures planned by a test for the next N requests that match a method and a path:
// an answer with a status and body, a delay, or a dropped connection.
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
    };

    // Validates a rule given as JSON (see docs/sandbox.md) and adds it. Throws ApiError on a bad rule.
    core::Json add(const core::Json& spec);
    // The first rule matching the request, with its count taken; nullopt when none matches.
    std::optional<Fault> take(const std::string& method, const std::string& path);
    core::Json list() const;
    void clear() { faults_.clear(); }

    static core::Json to_json(const Fault& fault);

private:
    std::vector<Fault> faults_;
    int next_id_ = 1;
};

} // namespace sandbox
