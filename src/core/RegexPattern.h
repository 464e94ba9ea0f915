#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// A compiled PCRE2 pattern for user-supplied expressions: UTF and Unicode properties on,
// case-insensitive, invalid UTF-8 in subjects tolerated.
class RegexPattern final
{
public:
    // nullptr with the compiler's message in *error when the pattern is invalid.
    static std::unique_ptr<RegexPattern> compile(std::string_view pattern, std::string* error);
    ~RegexPattern();
    RegexPattern(const RegexPattern&) = delete;
    RegexPattern& operator=(const RegexPattern&) = delete;

    // Calls visit(match) for each non-overlapping match in order of position until it
    // returns false. Returns false when matching failed (the match limit was exceeded).
    template <typename Visit>
    bool for_each_match(std::string_view subject, Visit&& visit) const
    {
        std::size_t offset = 0;
        bool retry_non_empty = false;
        while (offset <= subject.size()) {
            std::pair<std::size_t, std::size_t> span;
            const int rc = _match(subject, offset, retry_non_empty, span);
            if (rc == 0) {
                if (!retry_non_empty) {
                    return true;
                }
                // No non-empty match at this position: move one character on.
                retry_non_empty = false;
                offset = _next_char(subject, offset);
                continue;
            }
            if (rc < 0) {
                return false;
            }
            if (!visit(subject.substr(span.first, span.second - span.first))) {
                return true;
            }
            if (span.second > offset) {
                retry_non_empty = span.first == span.second;
                offset = span.second;
            } else if (span.first == span.second && !retry_non_empty) {
                retry_non_empty = true;
            } else {
                retry_non_empty = false;
                offset = _next_char(subject, offset);
            }
        }
        return true;
    }

private:
    RegexPattern() = default;
    // 1 on a match (span set), 0 on none, -1 on an error.
    int _match(std::string_view subject, std::size_t offset, bool non_empty_anchored,
               std::pair<std::size_t, std::size_t>& span) const;
    static std::size_t _next_char(std::string_view subject, std::size_t offset);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace core
