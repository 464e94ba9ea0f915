#pragma once

#include "core/JsonIo.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace sandbox {

// The OData query options of a collection request ($top, $skip, $select, $filter, $orderby)
// with the mail service's restrictions: a sorted property must also be filtered on, first.
class ODataQuery final
{
public:
    using Params = std::multimap<std::string, std::string>;

    struct Clause
    {
        std::string property; // as in the message, e.g. "receivedDateTime" or "from/emailAddress/address"
        std::string op;       // eq ne gt ge lt le
        core::Json value;     // string, bool, number, null; date-times as epoch seconds with is_time
        bool is_time = false;
    };

    // Throws ApiError (400) on a malformed or unsupported option. Filters and orders are only
    // accepted when filterable is true (message listings).
    ODataQuery(const Params& params, std::size_t default_top, bool filterable);

    std::size_t top() const { return top_; }
    std::size_t skip() const { return skip_; }
    bool has_select() const { return !select_.empty(); }

    bool matches(const core::Json& message) const;
    // Sorts message documents in place (ties: later creation first, as given by seq).
    void sort(std::vector<std::pair<const core::Json*, std::uint64_t>>& items) const;
    core::Json project(const core::Json& item) const;

    // The same query asking for the page after this one.
    std::string next_page_query(std::size_t next_skip) const;

private:
    std::vector<Clause> parse_filter(const std::string& text) const;

    std::size_t top_;
    std::size_t skip_ = 0;
    std::vector<std::string> select_;
    std::vector<Clause> filter_;
    std::vector<std::pair<std::string, bool>> order_; // property, descending
    Params params_;
};

} // namespace sandbox
