/*
 * Parses the OData query options of a collection request and applies them to JSON message
 * documents. The constructor reads each parameter once and checks $top, $skip, $select, $filter
 * and $orderby against fixed property lists, throwing a 400 ApiError on anything malformed. It
 * then refuses sort orders that do not follow the filter's properties position by position. After
 * that, matches() tests a message against the and-joined clauses, sort() orders candidate
 * pointers, project() keeps the selected fields, and next_page_query() rebuilds the query string
 * for the following page. Date-times compare as parsed times, strings ignore case, and mismatched
 * types never match.
 */
#include "sandbox/ODataQuery.h"

#include "sandbox/ApiError.h"
#include "sandbox/Encoding.h"

#include <algorithm>
#include <cctype>

namespace sandbox {

namespace {

// Upper bound for $top: a larger requested page size is clamped rather than refused, e.g.
// $top=5000 yields 1000.
constexpr std::size_t MAX_TOP = 1000;

// Properties a message may be selected by, in canonical spelling; canonical() maps any ASCII case
// variant of a name back to the entry here.
const char* const MESSAGE_PROPERTIES[] = {
    "id", "createdDateTime", "lastModifiedDateTime", "changeKey", "categories", "receivedDateTime", "sentDateTime",
    "hasAttachments", "internetMessageId", "subject", "bodyPreview", "importance", "parentFolderId", "conversationId",
    "isDeliveryReceiptRequested", "isReadReceiptRequested", "isRead", "isDraft", "webLink", "inferenceClassification",
    "body", "sender", "from", "toRecipients", "ccRecipients", "bccRecipients", "replyTo", "flag", "uniqueBody",
};

// Properties whose string values are parsed as ISO times, both for filter literals and when
// message values are read for comparison or sorting.
const char* const TIME_PROPERTIES[] = {"receivedDateTime", "sentDateTime", "createdDateTime", "lastModifiedDateTime"};

// Properties accepted in $filter and $orderby; slash-separated entries are paths into nested
// objects, walked by resolve().
const char* const FILTER_PROPERTIES[] = {
    "receivedDateTime", "sentDateTime", "createdDateTime", "lastModifiedDateTime", "isRead", "isDraft",
    "hasAttachments", "subject", "conversationId", "internetMessageId", "importance", "parentFolderId",
    "from/emailAddress/address", "sender/emailAddress/address",
};

// All query-option errors share status 400 and code BadRequest; only the message differs.
ApiError bad_request(const std::string& message)
{
    return ApiError(400, "BadRequest", message);
}

// Linear, case-insensitive lookup that returns the list's own spelling of the first entry equal to
// name ignoring ASCII case, or an empty string when none matches, so callers test empty() for an
// unknown name. For example, 'ISREAD' against FILTER_PROPERTIES returns 'isRead'. Both sides are
// lowered on every step.
std::string canonical(std::string_view name, const char* const* list, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (lower_ascii(list[i]) == lower_ascii(name)) {
            return list[i];
        }
    }
    return {};
}

// Array overload that takes the element count from the array type.
template <std::size_t N>
std::string canonical(std::string_view name, const char* const (&list)[N])
{
    return canonical(name, list, N);
}

// Strips leading and then trailing whitespace; an all-space input gives an empty string because
// the two indices meet.
std::string trim_ascii(std::string_view text)
{
    std::size_t a = 0;
    std::size_t b = text.size();
    while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) {
        ++a;
    }
    while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) {
        --b;
    }
    return std::string(text.substr(a, b - a));
}

std::size_t parse_count(const std::string& name, const std::string& text)
{
    // Accepts only 1 to 9 decimal digits, so signs, spaces and overlong values are refused before
    // stoul, and the result always stays below 10^9. For example, '25' gives 25, while '-1' or
    // '1e3' throws. Zero passes here; the $top branch rejects it separately.
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw bad_request("Invalid value '" + text + "' for query option " + name + ".");
    }
    return static_cast<std::size_t>(std::stoul(text));
}

// Follows a slash-separated path such as 'from/emailAddress/address' one key per segment. It
// returns the final value, or null if any step is missing or reaches a non-object. The loop ends
// when start passes the end after the last segment, so a path without slashes takes exactly one
// step.
const core::Json* resolve(const core::Json& item, const std::string& path)
{
    const core::Json* current = &item;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string key = path.substr(start, end - start);
        if (!current->is_object()) {
            return nullptr;
        }
        const auto it = current->find(key);
        if (it == current->end()) {
            return nullptr;
        }
        current = &*it;
        start = end + 1;
    }
    return current;
}

// Splits on " and " outside quoted strings; "or", "not" and parentheses are not modelled.
std::vector<std::string> split_and(const std::string& text)
{
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A single quote flips the quoted state; a doubled quote inside a literal flips it twice,
        // so the state is right again after an escaped quote.
        if (c == '\'') {
            quoted = !quoted;
        }
        // The five-character window is compared case-insensitively, so ' AND ' also splits.
        // Skipping 4 plus the loop's increment jumps past the whole separator. For example,
        // "isRead eq true and subject eq 'a and b'" yields two parts, with the quoted 'a and b'
        // kept intact.
        if (!quoted && (c == ' ') && lower_ascii(text.substr(i, 5)) == " and ") {
            parts.push_back(current);
            current.clear();
            i += 4;
            continue;
        }
        current.push_back(c);
    }
    // The last part is always pushed, so text without a separator gives one element, and a
    // trailing separator gives an empty final part, which parse_filter rejects.
    parts.push_back(current);
    return parts;
}

// Three-way comparison returning -1, 0 or 1, or 2 when the types cannot be compared. Null sorts
// before any value and equals only null. Numbers compare as doubles, booleans with false below
// true, and strings ignoring ASCII case. For example, 'Abc' vs 'abd' gives -1, and a string vs a
// number gives 2.
int compare(const core::Json& a, const core::Json& b)
{
    if (a.is_null() || b.is_null()) {
        return a.is_null() == b.is_null() ? 0 : (a.is_null() ? -1 : 1);
    }
    if (a.is_number() && b.is_number()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.is_boolean() && b.is_boolean()) {
        return static_cast<int>(a.get<bool>()) - static_cast<int>(b.get<bool>());
    }
    if (a.is_string() && b.is_string()) {
        const std::string x = lower_ascii(a.get<std::string>());
        const std::string y = lower_ascii(b.get<std::string>());
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return 2; // not comparable
}

// A missing path becomes null. A time property holding a string goes through the same
// parse_iso_time as filter literals, or becomes null if it does not parse, so both sides of a
// comparison have the same type.
core::Json sort_value(const core::Json& item, const std::string& property)
{
    const core::Json* value = resolve(item, property);
    if (value == nullptr) {
        return nullptr;
    }
    if (!canonical(property, TIME_PROPERTIES).empty() && value->is_string()) {
        const auto t = parse_iso_time(value->get<std::string>());
        return t ? core::Json(*t) : core::Json(nullptr);
    }
    return *value;
}

} // namespace

ODataQuery::ODataQuery(const Params& params, std::size_t default_top, bool filterable)
    : top_(default_top)
    , params_(params)
{
    // Options are visited in multimap order, sorted by name. Repeats are applied again: the last
    // $top or $skip wins, $select and $orderby accumulate, and a later $filter replaces an earlier
    // one.
    for (const auto& [name, value] : params) {
        if (name == "$top") {
            top_ = parse_count(name, value);
            // Zero is rejected even though parse_count allows it; values above MAX_TOP are then
            // capped, not refused.
            if (top_ == 0) {
                throw bad_request("Invalid value '0' for query option $top.");
            }
            top_ = std::min(top_, MAX_TOP);
        } else if (name == "$skip") {
            skip_ = parse_count(name, value);
        } else if (name == "$select") {
            std::size_t start = 0;
            // The '<=' keeps the segment after the last comma; each comma-separated name is
            // trimmed.
            while (start <= value.size()) {
                std::size_t end = value.find(',', start);
                if (end == std::string::npos) {
                    end = value.size();
                }
                const std::string property = trim_ascii(value.substr(start, end - start));
                // For message listings every name, including an empty one from a stray comma, must
                // be a known message property and is stored in canonical case. Otherwise names are
                // kept as given, and empty ones are skipped.
                if (filterable) {
                    const std::string known = canonical(property, MESSAGE_PROPERTIES);
                    if (known.empty()) {
                        throw bad_request("Could not find a property named '" + property +
                                          "' on type 'microsoft.graph.message'.");
                    }
                    select_.push_back(known);
                } else if (!property.empty()) {
                    select_.push_back(property);
                }
                start = end + 1;
            }
        } else if (name == "$filter") {
            if (!filterable) {
                throw bad_request("$filter is not supported on this collection.");
            }
            filter_ = parse_filter(value);
        } else if (name == "$orderby") {
            if (!filterable) {
                throw bad_request("$orderby is not supported on this collection.");
            }
            std::size_t start = 0;
            while (start <= value.size()) {
                std::size_t end = value.find(',', start);
                if (end == std::string::npos) {
                    end = value.size();
                }
                const std::string term = trim_ascii(value.substr(start, end - start));
                const auto space = term.find(' ');
                const std::string property = canonical(term.substr(0, space), FILTER_PROPERTIES);
                // A term without a space defaults to ascending. Otherwise the trimmed rest must be
                // asc or desc in any case. For example, 'ReceivedDateTime DESC' becomes
                // ('receivedDateTime', true).
                const std::string direction = space == std::string::npos ? "asc" : lower_ascii(trim_ascii(term.substr(space)));
                if (property.empty() || (direction != "asc" && direction != "desc")) {
                    throw bad_request("Invalid $orderby clause: '" + term + "'.");
                }
                order_.emplace_back(property, direction == "desc");
                start = end + 1;
            }
        } else if (!name.empty() && name[0] == '$' && name != "$count" && name != "$expand" && name != "$search") {
            throw bad_request("Query option '" + name + "' is not allowed.");
        }
    }
    // Exchange can only sort a restricted listing on properties it restricts on, in the same
    // order and first; anything else is refused rather than computed slowly.
    if (!filter_.empty()) {
        // Each sort term must name the same property as the filter clause at the same position,
        // and there may be no more terms than clauses. For example, with $filter=isRead eq true
        // and subject eq 'x', $orderby=isRead or 'isRead,subject' is allowed, but 'subject' alone
        // is not. Without a filter, any order is accepted.
        for (std::size_t i = 0; i < order_.size(); ++i) {
            if (i >= filter_.size() || filter_[i].property != order_[i].first) {
                throw ApiError(400, "InefficientFilter", "The restriction or sort order is too complex for this operation.");
            }
        }
    }
}

// Each ' and '-separated part must read 'property op literal'. The first two spaces delimit
// property and operator; the trimmed rest is the literal, so quoted strings may contain spaces.
std::vector<ODataQuery::Clause> ODataQuery::parse_filter(const std::string& text) const
{
    std::vector<Clause> clauses;
    if (trim_ascii(text).empty()) {
        throw bad_request("Invalid filter clause: the filter is empty.");
    }
    for (const std::string& raw : split_and(text)) {
        const std::string part = trim_ascii(raw);
        const auto first = part.find(' ');
        const auto second = first == std::string::npos ? std::string::npos : part.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            throw bad_request("Invalid filter clause: '" + part + "'.");
        }
        Clause clause;
        const std::string name = part.substr(0, first);
        clause.property = canonical(name, FILTER_PROPERTIES);
        if (clause.property.empty()) {
            // Separates an unknown property from a known message property that cannot be filtered
            // on, with different messages.
            if (canonical(name, MESSAGE_PROPERTIES).empty()) {
                throw bad_request("Could not find a property named '" + name + "' on type 'microsoft.graph.message'.");
            }
            throw bad_request("Invalid filter clause: the property '" + name + "' cannot be filtered on.");
        }
        clause.op = lower_ascii(part.substr(first + 1, second - first - 1));
        if (clause.op != "eq" && clause.op != "ne" && clause.op != "gt" && clause.op != "ge" && clause.op != "lt" &&
            clause.op != "le") {
            throw bad_request("Invalid filter clause: unknown operator '" + clause.op + "'.");
        }
        const std::string literal = trim_ascii(part.substr(second + 1));
        const bool is_time_property = !canonical(clause.property, TIME_PROPERTIES).empty();
        // Time properties accept only an unquoted, parseable date-time literal; quoted strings,
        // booleans and null are refused for them.
        if (is_time_property) {
            const auto t = parse_iso_time(literal);
            if (!t) {
                throw bad_request("Invalid filter clause: '" + literal + "' is not a DateTimeOffset literal.");
            }
            clause.value = *t;
            clause.is_time = true;
        } else if (literal == "true" || literal == "false") {
            clause.value = literal == "true";
        } else if (literal == "null") {
            clause.value = nullptr;
        } else if (literal.size() >= 2 && literal.front() == '\'' && literal.back() == '\'') {
            std::string value;
            for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
                value.push_back(literal[i]);
                if (literal[i] == '\'' && i + 2 < literal.size() && literal[i + 1] == '\'') {
                    ++i;
                }
            }
            clause.value = value;
        } else {
            throw bad_request("Invalid filter clause: unsupported literal '" + literal + "'.");
        }
        const bool boolean_property = clause.property == "isRead" || clause.property == "isDraft" ||
                                      clause.property == "hasAttachments";
        // isRead, isDraft and hasAttachments need a true or false literal; null is refused for
        // them too.
        if (boolean_property && !clause.value.is_boolean()) {
            throw bad_request("Invalid filter clause: " + clause.property + " needs true or false.");
        }
        clauses.push_back(clause);
    }
    return clauses;
}

bool ODataQuery::matches(const core::Json& message) const
{
    // A message matches only if every clause holds, so an empty filter matches all. A clause whose
    // types cannot be compared fails at once. eq and ne use the three-way result directly, so 'eq
    // null' matches a missing property. The ordering operators never match a null or missing
    // message value.
    for (const auto& clause : filter_) {
        const core::Json value = sort_value(message, clause.property);
        const int c = compare(value, clause.value);
        if (c == 2) {
            return false;
        }
        bool ok = false;
        if (clause.op == "eq") {
            ok = c == 0;
        } else if (clause.op == "ne") {
            ok = c != 0;
        } else if (value.is_null()) {
            ok = false;
        } else if (clause.op == "gt") {
            ok = c > 0;
        } else if (clause.op == "ge") {
            ok = c >= 0;
        } else if (clause.op == "lt") {
            ok = c < 0;
        } else if (clause.op == "le") {
            ok = c <= 0;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

void ODataQuery::sort(std::vector<std::pair<const core::Json*, std::uint64_t>>& items) const
{
    // Without $orderby the mail service lists newest first.
    std::vector<std::pair<std::string, bool>> order = order_;
    // Without $orderby, items are sorted by receivedDateTime, descending.
    if (order.empty()) {
        order.emplace_back("receivedDateTime", true);
    }
    // stable_sort compares term by term, passing over ties and incomparable pairs. When every term
    // ties, the pairs' numbers decide, in the direction of the first term; for example, a
    // descending first term puts the larger number first.
    std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
        for (const auto& [property, descending] : order) {
            // sort_value runs on every comparison, so time strings are parsed again each time.
            const int c = compare(sort_value(*a.first, property), sort_value(*b.first, property));
            if (c != 0 && c != 2) {
                return descending ? c > 0 : c < 0;
            }
        }
        const bool descending = order.front().second;
        return descending ? a.second > b.second : a.second < b.second;
    });
}

core::Json ODataQuery::project(const core::Json& item) const
{
    // Without $select the item is returned whole. Otherwise @odata.type, @odata.etag and id are
    // copied whenever present, then each selected property that exists; absent properties are
    // omitted rather than set to null.
    if (select_.empty()) {
        return item;
    }
    core::Json out = core::Json::object();
    for (const char* always : {"@odata.type", "@odata.etag", "id"}) {
        if (const auto it = item.find(always); it != item.end()) {
            out[always] = *it;
        }
    }
    for (const auto& property : select_) {
        if (const auto it = item.find(property); it != item.end()) {
            out[property] = *it;
        }
    }
    return out;
}

std::string ODataQuery::next_page_query(std::size_t next_skip) const
{
    std::string query;
    bool has_top = false;
    // Rebuilds the query from the original parameters in multimap order, percent-encoding names
    // and values and dropping every $skip.
    for (const auto& [name, value] : params_) {
        if (name == "$skip") {
            continue;
        }
        has_top = has_top || name == "$top";
        query += (query.empty() ? "" : "&") + percent_encode(name) + "=" + percent_encode(value);
    }
    // When no $top was given, the effective top is added, so following pages keep the same size.
    if (!has_top) {
        query += (query.empty() ? "" : "&") + percent_encode("$top") + "=" + std::to_string(top_);
    }
    // The new $skip always comes last; the query is never empty at this point, because $top was
    // either kept or added.
    query += "&" + percent_encode("$skip") + "=" + std::to_string(next_skip);
    return query;
}

} // namespace sandbox
