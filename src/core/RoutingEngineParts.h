#pragma once

// Internal to the routing engine's sources (RoutingEngine.cpp, RoutingAvailability.cpp,
// RoutingOwnership.cpp): the helpers they share and the facts of one decision.

#include "core/Config.h"
#include "core/KeywordMatcher.h"
#include "core/RoutingEngine.h"
#include "core/Text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

namespace routing_parts {

inline constexpr std::array<std::string_view, 7> DAY_CODES = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
inline constexpr long long DEFAULT_TTL_HOURS = 48;

// An optionally signed run of ASCII digits with Unicode blanks around it.
inline std::optional<long long> parse_whole_text(std::string_view raw)
{
    const std::string text = trim(raw);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size() || text.size() - i > 15) {
        return std::nullopt;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// "HH:MM" as minutes of the day; exactly two parts, each a whole number. Ranges are not checked.
inline std::optional<long long> parse_time_of_day(const Json* value)
{
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    const std::string& text = value->get_ref<const std::string&>();
    const auto colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
        return std::nullopt;
    }
    const auto hours = parse_whole_text(std::string_view(text).substr(0, colon));
    const auto minutes = parse_whole_text(std::string_view(text).substr(colon + 1));
    if (!hours || !minutes) {
        return std::nullopt;
    }
    return *hours * 60 + *minutes;
}

inline bool day_listed(const Json* days, int weekday)
{
    if (!days || !days->is_array()) {
        return false;
    }
    const std::string_view code = DAY_CODES[static_cast<std::size_t>(weekday)];
    return std::any_of(days->begin(), days->end(),
                       [&](const Json& d) { return d.is_string() && d.get_ref<const std::string&>() == code; });
}

inline bool has_days(const Json* days)
{
    return days && days->is_array() && !days->empty();
}

// A whole number for counters and time-to-live values: an integer, a float without a
// fraction, or a text of digits.
inline std::optional<long long> read_whole(const Json& value)
{
    if (value.is_string()) {
        return parse_whole_text(value.get_ref<const std::string&>());
    }
    if (value.is_boolean()) {
        return std::nullopt;
    }
    return as_whole_number(value);
}

inline long long non_negative_mod(long long p, long long n)
{
    const long long r = p % n;
    return r < 0 ? r + n : r;
}

inline bool contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

inline Json hold(const std::string& reason)
{
    Json d = Json::object();
    d["assignee"] = nullptr;
    d["reason"] = reason;
    d["forward_to"] = nullptr;
    d["categories"] = Json::array();
    d["prefix"] = "";
    d["move_to_allocated"] = false;
    return d;
}

inline std::string body_content(const Json& message, bool skip_html)
{
    const Json* body = find_key(message, "body");
    if (!body) {
        return {};
    }
    if (body->is_string()) {
        return body->get<std::string>();
    }
    if (body->is_object()) {
        if (skip_html && to_lower(read_text(*body, "contentType")) == "html") {
            return {};
        }
        return read_text(*body, "content");
    }
    return {};
}

inline std::string join_texts(const Json& message, bool skip_html)
{
    std::string out;
    for (const std::string& part : {trim(read_text(message, "subject")), trim(read_text(message, "bodyPreview")),
                                    trim(body_content(message, skip_html))}) {
        if (part.empty()) {
            continue;
        }
        if (!out.empty()) {
            out += '\n';
        }
        out += part;
    }
    return out;
}

inline std::string domain_of(std::string_view address, bool whole_when_no_at)
{
    const auto at = address.rfind('@');
    if (at == std::string_view::npos) {
        return whole_when_no_at ? std::string(address) : std::string();
    }
    return std::string(address.substr(at + 1));
}

// How a special rule picks its person: `route_mode` "single" (also when missing or blank)
// or "round_robin", compared as clean keys; any other value routes nothing.
enum class SpecialMode
{
    Single,
    RoundRobin,
    Unknown,
};

inline SpecialMode special_mode(const Json& rule)
{
    const std::string mode = clean_key(read_text(rule, "route_mode"));
    if (mode.empty() || mode == "single") {
        return SpecialMode::Single;
    }
    return mode == "round_robin" ? SpecialMode::RoundRobin : SpecialMode::Unknown;
}

// Removes one leading "[...]" tag and the blanks after it.
inline std::string drop_tag(const std::string& text)
{
    if (text.empty() || text[0] != '[') {
        return text;
    }
    const auto close = text.find(']');
    if (close == std::string::npos) {
        return text;
    }
    return trim(std::string_view(text).substr(close + 1));
}

// --- ownership records ---

// Sets store[key] = record, using a known position (or -1) so the store is not searched.
inline void put_record(Json& store, const std::string& key, long long& pos, const std::string& id, double ts)
{
    Json record = Json::object();
    record["assignee"] = id;
    record["ts"] = ts;
    auto& object = store.get_ref<Json::object_t&>();
    if (pos >= 0) {
        (object.begin() + pos)->second = std::move(record);
    } else {
        object.emplace_back(key, std::move(record));
        pos = static_cast<long long>(object.size()) - 1;
    }
}

// Key equality that compares from the end, eight bytes at a time: stored keys often share
// long prefixes (conversation ids) or suffixes (sender domains), and one store has
// thousands of keys of the same length.
inline bool same_key(const std::string& a, const std::string& b)
{
    std::size_t i = a.size();
    if (i != b.size()) {
        return false;
    }
    while (i >= 8) {
        i -= 8;
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a.data() + i, sizeof x);
        std::memcpy(&y, b.data() + i, sizeof y);
        if (x != y) {
            return false;
        }
    }
    return std::memcmp(a.data(), b.data(), i) == 0;
}

inline long long position_of(const Json& store, const std::string& key)
{
    const auto& object = store.get_ref<const Json::object_t&>();
    for (std::size_t i = 0; i < object.size(); ++i) {
        if ((object.begin() + static_cast<std::ptrdiff_t>(i))->first == key) {
            return static_cast<long long>(i);
        }
    }
    return -1;
}

} // namespace routing_parts

struct RoutingEngine::Call
{
    Call(const Json& m, Json& s, const LocalTime& l, double e)
        : message(m)
        , state(s)
        , local(l)
        , epoch(e)
    {
    }

    const Json& message;
    Json& state;
    LocalTime local;
    double epoch = 0;

    std::string subject;
    std::string conv_id;
    std::string sender;
    std::vector<std::string> active;
    std::vector<std::string> available;
    std::vector<std::string> special_only;
    std::vector<std::string> copied;

    std::string thread_key;
    std::string sender_key;
    // Positions of the two keys in the sticky store, -1 when absent; records are never
    // removed, so positions stay valid for the whole call.
    long long thread_pos = -1;
    long long sender_pos = -1;

    std::optional<KeywordMatcher::Hits> filter_hits;
    std::optional<KeywordMatcher::Hits> special_hits;

    Json& sticky() { return state["sticky"]; }
    bool available_or_active(const std::string& id) const { return routing_parts::contains(active, id) || routing_parts::contains(available, id); }
};

} // namespace core
