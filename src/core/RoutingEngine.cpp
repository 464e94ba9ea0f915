#include "core/RoutingEngine.h"

#include "core/Config.h"
#include "core/KeywordMatcher.h"
#include "core/RegexPattern.h"
#include "core/Text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace core {

namespace {

constexpr std::array<std::string_view, 7> DAY_CODES = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr long long DEFAULT_TTL_HOURS = 48;

// An optionally signed run of ASCII digits with Unicode blanks around it.
std::optional<long long> parse_whole_text(std::string_view raw)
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
std::optional<long long> parse_time_of_day(const Json* value)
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

bool day_listed(const Json* days, int weekday)
{
    if (!days || !days->is_array()) {
        return false;
    }
    const std::string_view code = DAY_CODES[static_cast<std::size_t>(weekday)];
    return std::any_of(days->begin(), days->end(),
                       [&](const Json& d) { return d.is_string() && d.get_ref<const std::string&>() == code; });
}

bool has_days(const Json* days)
{
    return days && days->is_array() && !days->empty();
}

// A whole number for counters and time-to-live values: an integer, a float without a
// fraction, or a text of digits.
std::optional<long long> read_whole(const Json& value)
{
    if (value.is_string()) {
        return parse_whole_text(value.get_ref<const std::string&>());
    }
    if (value.is_boolean()) {
        return std::nullopt;
    }
    return as_whole_number(value);
}

long long non_negative_mod(long long p, long long n)
{
    const long long r = p % n;
    return r < 0 ? r + n : r;
}

bool contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

Json hold(const std::string& reason)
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

std::string body_content(const Json& message, bool skip_html)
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

std::string join_texts(const Json& message, bool skip_html)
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

std::string domain_of(std::string_view address, bool whole_when_no_at)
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

SpecialMode special_mode(const Json& rule)
{
    const std::string mode = clean_key(read_text(rule, "route_mode"));
    if (mode.empty() || mode == "single") {
        return SpecialMode::Single;
    }
    return mode == "round_robin" ? SpecialMode::RoundRobin : SpecialMode::Unknown;
}

// Removes one leading "[...]" tag and the blanks after it.
std::string drop_tag(const std::string& text)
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

} // namespace

// --- free helpers -----------------------------------------------------------------------

std::string address_of(const Json& value)
{
    if (value.is_string()) {
        return clean_key(value.get_ref<const std::string&>());
    }
    if (value.is_object()) {
        const Json* email = find_key(value, "emailAddress");
        if (email && email->is_object()) {
            return clean_key(read_text(*email, "address"));
        }
    }
    return {};
}

std::vector<std::string> message_recipients(const Json& message)
{
    std::vector<std::string> out;
    for (const char* key : {"toRecipients", "ccRecipients"}) {
        const Json* list = find_key(message, key);
        if (!list) {
            continue;
        }
        if (list->is_string()) {
            if (auto a = address_of(*list); !a.empty()) {
                out.push_back(std::move(a));
            }
        } else if (list->is_array()) {
            for (const auto& item : *list) {
                if (auto a = address_of(item); !a.empty()) {
                    out.push_back(std::move(a));
                }
            }
        }
    }
    return out;
}

std::vector<std::string> platform_senders(const Json& extract_sticky)
{
    std::vector<std::string> out;
    for (const std::string& rule : read_string_list(extract_sticky, "only_if_sender_contains")) {
        const std::string cleaned = clean_key(rule);
        if (!cleaned.empty() && cleaned.find('@') != std::string::npos) {
            out.push_back(cleaned);
        }
    }
    return out;
}

bool _sticky_ignore_matches(std::string_view address, const std::vector<std::string>& patterns)
{
    if (address.empty()) {
        return false;
    }
    const std::string domain = domain_of(address, false);
    for (const std::string& pattern : patterns) {
        if (pattern.empty()) {
            continue;
        }
        if (pattern.front() == '@') {
            if (address.size() >= pattern.size() && address.substr(address.size() - pattern.size()) == pattern) {
                return true;
            }
        } else if (pattern.back() == '@') {
            if (address.substr(0, pattern.size()) == pattern) {
                return true;
            }
        } else if (pattern.find('@') != std::string::npos) {
            if (address == pattern) {
                return true;
            }
        } else if (domain == pattern) {
            return true;
        }
    }
    return false;
}

std::string subject_root(std::string_view subject)
{
    static constexpr std::array<std::string_view, 6> PREFIXES = {"re:", "fw:", "fwd:", "sv:", "wg:", "antwort:"};
    std::string text = drop_tag(trim(subject));
    for (int pass = 0; pass < 6; ++pass) {
        bool removed = false;
        for (const std::string_view prefix : PREFIXES) {
            if (starts_with_ascii_ci(text, prefix)) {
                text = trim(std::string_view(text).substr(prefix.size()));
                removed = true;
            }
        }
        if (!removed) {
            break;
        }
    }
    return to_lower(trim(drop_tag(text)));
}

std::string _extract_email_from_body(const std::vector<std::string>& texts,
                                     const std::vector<std::string>& ignore_domains, std::string_view pattern,
                                     std::string_view sender, const std::vector<std::string>& platform_senders)
{
    std::string source = trim(pattern);
    if (source.empty()) {
        source = std::string(BUILTIN_EMAIL_PATTERN);
    }
    // The engine matches the same pattern on every message of a cycle: keep the last one compiled.
    thread_local std::string cached_source;
    thread_local std::unique_ptr<RegexPattern> cached;
    if (!cached || cached_source != source) {
        std::string error;
        cached = RegexPattern::compile(source, &error);
        if (!cached) {
            cached_source.clear();
            throw RoutingError("extract_sticky.regex is not a valid regular expression: " + error);
        }
        cached_source = source;
    }
    std::vector<std::string> ignored;
    for (const std::string& d : ignore_domains) {
        if (auto cleaned = clean_key(d); !cleaned.empty()) {
            ignored.push_back(std::move(cleaned));
        }
    }
    const std::string own = clean_key(sender);
    std::string result;
    for (const std::string& text : texts) {
        const bool ok = cached->for_each_match(text, [&](std::string_view match) {
            std::string candidate = clean_key(match);
            if (candidate.empty() || contains(ignored, domain_of(candidate, true)) || candidate == own
                || contains(platform_senders, candidate)) {
                return true;
            }
            result = std::move(candidate);
            return false;
        });
        if (!ok) {
            throw RoutingError("extract_sticky.regex could not be matched against the message (match limit exceeded)");
        }
        if (!result.empty()) {
            return result;
        }
    }
    return {};
}

// --- the engine -------------------------------------------------------------------------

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
    bool available_or_active(const std::string& id) const { return contains(active, id) || contains(available, id); }
};

RoutingEngine::RoutingEngine(const Json& config, const Clock& clock)
    : config_(config)
    , clock_(clock)
    , matcher_(std::make_unique<KeywordMatcher>())
{
    if (const Json* people = find_key(config_, "people"); people && people->is_object()) {
        for (auto it = people->begin(); it != people->end(); ++it) {
            people_.emplace_back(it.key(), it->is_object() ? &*it : nullptr);
        }
    }
    if (const Json* rules = find_key(config_, "rules"); rules && rules->is_array()) {
        for (const auto& rule : *rules) {
            if (rule.is_object()) {
                rules_.push_back(&rule);
            }
        }
    }
    for (const Json* rule : rules_) {
        const std::string type = rule_type(*rule);
        rule_types_.push_back(type);
        const Json* list = nullptr;
        if (type == "filter") {
            list = find_key(*rule, "phrases");
            if (!list || !truthy(*list)) {
                list = find_key(*rule, "keywords");
            }
        } else if (type == "special") {
            list = find_key(*rule, "keywords");
        }
        if (list && list->is_array() && !list->empty()) {
            keyword_lists_.push_back(static_cast<long long>(matcher_->add_list(*list)));
        } else {
            keyword_lists_.push_back(-1);
        }
    }
    matcher_->build();
}

RoutingEngine::~RoutingEngine() = default;
RoutingEngine::RoutingEngine(RoutingEngine&&) noexcept = default;

const Json* RoutingEngine::_person(const std::string& id) const
{
    for (const auto& [key, person] : people_) {
        if (key == id) {
            return person;
        }
    }
    return nullptr;
}

bool RoutingEngine::_is_configured(const std::string& id) const
{
    return std::any_of(people_.begin(), people_.end(), [&](const auto& p) { return p.first == id; });
}

std::string RoutingEngine::_display_name(const std::string& id) const
{
    const Json* person = _person(id);
    return person ? person_name(id, *person) : id;
}

// --- availability and schedule ----------------------------------------------------------------

std::string RoutingEngine::_raw_availability(const Json& person) const
{
    const std::string value = clean_key(read_text(person, "availability"));
    if (value == "off" || value == "active" || value == "available") {
        return value;
    }
    return read_flag(person, "active", false) ? "active" : "off";
}

std::string RoutingEngine::_effective_availability(const Json& person) const
{
    return _effective_availability(person, clock_.now_local());
}

std::string RoutingEngine::_effective_availability(const Json& person, const LocalTime& now) const
{
    const std::string raw = _raw_availability(person);
    if (!read_flag(person, "auto_hours_enabled", false)) {
        return raw;
    }
    const Json* hours = find_key(person, "work_hours");
    if (!hours || !hours->is_object()) {
        return "off";
    }
    const Json* days = find_key(*hours, "days");
    if (!has_days(days)) {
        return "off";
    }
    const auto start = parse_time_of_day(find_key(*hours, "start"));
    const auto end = parse_time_of_day(find_key(*hours, "end"));
    if (!start || !end || *start == *end) {
        return "off";
    }
    const long long minute = now.minutes_of_day();
    bool inside = false;
    if (*end > *start) {
        inside = day_listed(days, now.weekday) && *start <= minute && minute < *end;
    } else if (minute >= *start) {
        inside = day_listed(days, now.weekday);
    } else if (minute < *end) {
        inside = day_listed(days, (now.weekday + 6) % 7);
    }
    if (!inside) {
        return "off";
    }
    return raw == "off" ? "available" : raw;
}

std::vector<std::string> RoutingEngine::_people_with(std::string_view availability, const LocalTime& now) const
{
    static const Json empty = Json::object();
    std::vector<std::string> out;
    for (const auto& [id, person] : people_) {
        if (_effective_availability(person ? *person : empty, now) == availability) {
            out.push_back(id);
        }
    }
    return out;
}

std::vector<std::string> RoutingEngine::_get_active_people() const
{
    return _people_with("active", clock_.now_local());
}

std::vector<std::string> RoutingEngine::_get_available_people() const
{
    return _people_with("available", clock_.now_local());
}

std::optional<std::string> RoutingEngine::_schedule_hold() const
{
    return _schedule_hold(clock_.now_local());
}

std::optional<std::string> RoutingEngine::_schedule_hold(const LocalTime& now) const
{
    static const Json empty = Json::object();
    const Json* found = find_key(config_, "master_control");
    const Json& mc = found && found->is_object() ? *found : empty;
    if (!read_flag(mc, "enabled", true)) {
        return std::nullopt;
    }
    const auto start = parse_time_of_day(find_key(mc, "start"));
    const auto end = parse_time_of_day(find_key(mc, "end"));
    if (!start || !end) {
        return "MASTER_INVALID_HOURS";
    }
    if (*start == *end) {
        return "MASTER_OFF_HOURS";
    }
    const Json* days = find_key(mc, "days");
    const bool every_day = !has_days(days);
    const long long minute = now.minutes_of_day();
    if (*end > *start) {
        if (!every_day && !day_listed(days, now.weekday)) {
            return "MASTER_OFF_DAY";
        }
        if (!(*start <= minute && minute < *end)) {
            return "MASTER_OFF_HOURS";
        }
        return std::nullopt;
    }
    bool open = false;
    if (minute >= *start) {
        open = every_day || day_listed(days, now.weekday);
    } else if (minute < *end) {
        open = every_day || day_listed(days, (now.weekday + 6) % 7);
    }
    return open ? std::nullopt : std::optional<std::string>("MASTER_OFF_HOURS");
}

// --- decision builders ------------------------------------------------------------------------

std::string RoutingEngine::_prefix_for_people(const std::vector<std::string>& ids) const
{
    return _prefix_for_people(ids, clock_.now_local());
}

std::string RoutingEngine::_prefix_for_people(const std::vector<std::string>& ids, const LocalTime& now) const
{
    static const Json empty = Json::object();
    std::string parts;
    for (const std::string& id : ids) {
        const Json* person = _person(id);
        const std::string availability = _effective_availability(person ? *person : empty, now);
        if (availability != "active" && availability != "available") {
            continue;
        }
        if (!parts.empty()) {
            parts += " + ";
        }
        const std::string dot = person ? trim(person_dot(*person)) : std::string();
        if (!dot.empty()) {
            parts += dot + " ";
        }
        parts += _display_name(id);
    }
    return parts.empty() ? std::string() : "[" + parts + "] ";
}

Json RoutingEngine::_decision(Call& call, const std::string& id, const std::string& reason,
                              const Json* forward_override, const std::string& special_rule,
                              const std::string& special_keyword) const
{
    Json d = Json::object();
    d["assignee"] = _display_name(id);
    d["reason"] = reason;
    if (forward_override) {
        d["forward_to"] = *forward_override;
    } else {
        const Json* person = _person(id);
        const std::string email = person ? trim(read_text(*person, "email")) : std::string();
        d["forward_to"] = email.empty() ? Json(nullptr) : Json(email);
    }
    d["categories"] = Json::array();
    d["prefix"] = _prefix_for_people({id}, call.local);
    d["move_to_allocated"] = true;
    if (!special_rule.empty()) {
        d["special_rule"] = special_rule;
    }
    if (!special_keyword.empty()) {
        d["special_keyword"] = special_keyword;
    }
    if (const Json* flag = find_key(call.state, "_sticky_skipped_inactive"); flag && truthy(*flag)) {
        d["sticky_skipped_inactive"] = true;
        call.state["_sticky_skipped_inactive"] = false;
    }
    return d;
}

namespace {

// Sets store[key] = record, using a known position (or -1) so the store is not searched.
void put_record(Json& store, const std::string& key, long long& pos, const std::string& id, double ts)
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

long long position_of(const Json& store, const std::string& key)
{
    const auto& object = store.get_ref<const Json::object_t&>();
    for (std::size_t i = 0; i < object.size(); ++i) {
        if ((object.begin() + static_cast<std::ptrdiff_t>(i))->first == key) {
            return static_cast<long long>(i);
        }
    }
    return -1;
}

} // namespace

void RoutingEngine::_record_ownership(Call& call, const std::string& id) const
{
    if (!call.thread_key.empty()) {
        put_record(call.sticky(), call.thread_key, call.thread_pos, id, call.epoch);
    }
    if (!call.sender_key.empty()) {
        put_record(call.sticky(), call.sender_key, call.sender_pos, id, call.epoch);
    }
}

void RoutingEngine::_rotate(Call& call, const std::vector<std::string>& pool, std::string& assignee) const
{
    long long p = 0;
    if (const Json* ptr = find_key(call.state, "ptr")) {
        const auto whole = as_whole_number(*ptr);
        if (!whole) {
            throw RoutingError("The routing state's ptr is not a whole number");
        }
        p = *whole;
    }
    const auto n = static_cast<long long>(pool.size());
    const long long index = non_negative_mod(p, n);
    assignee = pool[static_cast<std::size_t>(index)];
    const long long next = (index + 1) % n;
    call.state["ptr"] = next;
    call.state["rr_next_general"] = pool[static_cast<std::size_t>(next)];
}

// --- pipeline steps ---------------------------------------------------------------------------

std::string RoutingEngine::_extract_for_message(const Call& call) const
{
    const Json& settings = ConfigView(config_).extract_sticky();
    if (!read_flag(settings, "enabled", false)) {
        return {};
    }
    const auto sender_rules = read_string_list(settings, "only_if_sender_contains");
    const auto subject_rules = read_string_list(settings, "only_if_subject_contains");
    if (sender_rules.empty() && subject_rules.empty()) {
        return {};
    }
    const bool sender_match = std::any_of(sender_rules.begin(), sender_rules.end(), [&](const std::string& rule) {
        const std::string r = clean_key(rule);
        return !r.empty() && call.sender.find(r) != std::string::npos;
    });
    const std::string subject = clean_key(call.subject);
    const bool subject_match = std::any_of(subject_rules.begin(), subject_rules.end(),
                                           [&](const std::string& rule) { return clean_key(rule) == subject; });
    if (!sender_match && !subject_match) {
        return {};
    }
    std::vector<std::string> texts;
    for (std::string text : {body_content(call.message, false), read_text(call.message, "bodyPreview")}) {
        if (!is_blank(text)) {
            texts.push_back(std::move(text));
        }
    }
    if (texts.empty()) {
        return {};
    }
    return _extract_email_from_body(texts, read_string_list(settings, "ignore_domains"),
                                    read_text(settings, "regex"), call.sender, platform_senders(settings));
}

std::string RoutingEngine::_matched_rule_keyword(Call& call, std::size_t rule_pos, bool filter_text) const
{
    const long long list = keyword_lists_[rule_pos];
    if (list < 0) {
        return {};
    }
    auto& hits = filter_text ? call.filter_hits : call.special_hits;
    if (!hits) {
        hits = matcher_->scan(join_texts(call.message, !filter_text));
    }
    return matcher_->first_match(static_cast<std::size_t>(list), *hits);
}

std::optional<Json> RoutingEngine::_return_to_rotation(Call& call) const
{
    const Json* ret = find_key(call.message, "return_rotation");
    if (!ret || !ret->is_object() || !read_flag(*ret, "validated", false)) {
        return std::nullopt;
    }
    const std::string returned_by = trim(read_text(*ret, "returned_by"));
    std::vector<std::string> pool;
    for (const std::string& id : call.active) {
        if (!contains(call.special_only, id) && id != returned_by) {
            pool.push_back(id);
        }
    }
    const Json* cc = find_key(*ret, "original_cc");
    const Json original_cc = cc && cc->is_array() ? *cc : Json::array();
    if (pool.empty()) {
        call.state["rr_next_general"] = "";
        Json d = hold("RETURN_TO_ROTATION_NO_USERS");
        d["return_to_rotation"] = true;
        d["returned_by"] = returned_by;
        d["returned_by_email"] = read_text(*ret, "returned_by_email");
        d["original_assignee"] = read_text(*ret, "original_assignee");
        d["special_rule"] = read_text(*ret, "special_rule");
        d["special_keyword"] = read_text(*ret, "special_keyword");
        d["rotate_token"] = read_text(*ret, "token");
        d["original_reply_target"] = read_text(*ret, "original_reply_target");
        d["original_cc"] = original_cc;
        return d;
    }
    std::string assignee;
    _rotate(call, pool, assignee);
    const std::string conversation = trim(read_text(*ret, "original_conversation_id"));
    const std::string original_sender = clean_key(read_text(*ret, "original_sender"));
    if (!conversation.empty()) {
        long long pos = position_of(call.sticky(), "thread:" + conversation);
        put_record(call.sticky(), "thread:" + conversation, pos, assignee, call.epoch);
    }
    if (!original_sender.empty()) {
        long long pos = position_of(call.sticky(), "sender:" + original_sender);
        put_record(call.sticky(), "sender:" + original_sender, pos, assignee, call.epoch);
    }
    Json d = _decision(call, assignee, "RETURN_TO_ROTATION");
    d["return_to_rotation"] = true;
    d["returned_by"] = returned_by;
    d["returned_by_email"] = read_text(*ret, "returned_by_email");
    d["original_assignee"] = read_text(*ret, "original_assignee");
    d["original_reason"] = read_text(*ret, "original_reason");
    d["original_sender"] = to_lower(read_text(*ret, "original_sender"));
    d["original_conversation_id"] = read_text(*ret, "original_conversation_id");
    d["original_subject"] = read_text(*ret, "original_subject");
    d["special_rule"] = read_text(*ret, "special_rule");
    d["special_keyword"] = read_text(*ret, "special_keyword");
    d["rotate_token"] = read_text(*ret, "token");
    d["original_reply_target"] = read_text(*ret, "original_reply_target");
    d["original_cc"] = original_cc;
    return d;
}

std::optional<Json> RoutingEngine::_filters(Call& call) const
{
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const Json& rule = *rules_[i];
        if (rule_types_[i] != "filter" || !rule_enabled(rule)) {
            continue;
        }
        if (_matched_rule_keyword(call, i, true).empty()) {
            continue;
        }
        std::string name = trim(read_text(rule, "name"));
        if (name.empty()) {
            name = "JUNK";
        }
        std::string prefix;
        if (ConfigView(config_).colour_code_original()) {
            prefix = trim(read_text(rule, "prefix"));
            if (prefix.empty()) {
                prefix = "[JUNK] ";
            }
        }
        Json forward = nullptr;
        if (const Json* to = find_key(rule, "forward_to")) {
            if (to->is_array()) {
                Json list = Json::array();
                for (const auto& item : *to) {
                    if (item.is_string()) {
                        if (auto a = trim(item.get_ref<const std::string&>()); !a.empty()) {
                            list.push_back(std::move(a));
                        }
                    }
                }
                if (!list.empty()) {
                    forward = std::move(list);
                }
            } else if (to->is_string()) {
                if (auto a = trim(to->get_ref<const std::string&>()); !a.empty()) {
                    forward = Json::array({a});
                }
            }
        }
        Json d = Json::object();
        d["assignee"] = nullptr;
        d["reason"] = "FILTER:" + name;
        d["forward_to"] = std::move(forward);
        d["categories"] = Json::array();
        d["prefix"] = prefix;
        d["move_to_allocated"] = false;
        return d;
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> RoutingEngine::_active_specialist_override(
    Call& call, const std::vector<std::string>& valid_members) const
{
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const Json& rule = *rules_[i];
        if (rule_types_[i] != "special" || !rule_enabled(rule)) {
            continue;
        }
        if (_matched_rule_keyword(call, i, false).empty()) {
            continue;
        }
        std::string name = read_text(rule, "name");
        if (name.empty()) {
            name = "UNNAMED";
        }
        const SpecialMode mode = special_mode(rule);
        if (mode == SpecialMode::Single) {
            const std::string target = trim(read_text(rule, "target"));
            if (!target.empty() && contains(valid_members, target)) {
                return std::make_pair(target, name);
            }
        } else if (mode == SpecialMode::RoundRobin) {
            std::vector<std::string> in_group;
            for (const std::string& member : read_string_list(rule, "target_group")) {
                if (contains(valid_members, member) && !contains(in_group, member)) {
                    in_group.push_back(member);
                }
            }
            if (in_group.size() == 1) {
                return std::make_pair(in_group.front(), name);
            }
        }
    }
    return std::nullopt;
}

std::optional<Json> RoutingEngine::_handle_direct_members(Call& call) const
{
    if (call.copied.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> valid;
    for (const std::string& id : call.copied) {
        if (call.available_or_active(id)) {
            valid.push_back(id);
        }
    }
    if (valid.empty() && ConfigView(config_).cc_off_hold()) {
        return hold("CC_OFF_HOLD");
    }
    if (ConfigView(config_).special_overrides_copied()) {
        if (const auto specialist = _active_specialist_override(call, valid)) {
            _record_ownership(call, specialist->first);
            return _decision(call, specialist->first, "SPECIAL_CC_OVERRIDE:" + specialist->second);
        }
    }
    const std::string prefix = _prefix_for_people(call.copied, call.local);
    if (valid.size() >= 2) {
        std::string names;
        for (const std::string& id : valid) {
            if (!names.empty()) {
                names += " & ";
            }
            names += _display_name(id);
        }
        Json d = Json::object();
        d["assignee"] = names;
        d["reason"] = "CC_SHARED";
        d["forward_to"] = nullptr;
        d["categories"] = Json::array();
        d["prefix"] = prefix;
        d["move_to_allocated"] = true;
        return d;
    }
    if (valid.size() == 1) {
        _record_ownership(call, valid.front());
        const Json nothing = Json::array();
        Json d = _decision(call, valid.front(), "CC_DIRECT", &nothing);
        d["prefix"] = prefix;
        return d;
    }
    return std::nullopt;
}

std::optional<Json> RoutingEngine::_special_step(Call& call) const
{
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const Json& rule = *rules_[i];
        if (rule_types_[i] != "special" || !rule_enabled(rule)) {
            continue;
        }
        const std::string keyword = _matched_rule_keyword(call, i, false);
        if (keyword.empty()) {
            continue;
        }
        std::string name = trim(read_text(rule, "name"));
        if (name.empty()) {
            name = "UNNAMED";
        }
        const SpecialMode mode = special_mode(rule);
        if (mode == SpecialMode::Single) {
            const std::string target = trim(read_text(rule, "target"));
            if (target.empty() || !_is_configured(target) || !call.available_or_active(target)) {
                continue;
            }
            _record_ownership(call, target);
            return _decision(call, target, "SPECIAL:" + name, nullptr, name, keyword);
        }
        if (mode != SpecialMode::RoundRobin) {
            continue;
        }
        std::vector<std::string> group;
        for (const std::string& member : read_string_list(rule, "target_group")) {
            if (_is_configured(member) && call.available_or_active(member)) {
                group.push_back(member);
            }
        }
        if (group.empty()) {
            continue;
        }
        Json* groups = nullptr;
        if (auto it = call.state.find("rr_groups"); it == call.state.end() || it->is_null()) {
            call.state["rr_groups"] = Json::object();
            groups = &call.state["rr_groups"];
        } else if (!it->is_object()) {
            throw RoutingError("The routing state's rr_groups is not an object");
        } else {
            groups = &*it;
        }
        long long p = 0;
        if (const Json* stored = find_key(*groups, name)) {
            const auto whole = as_whole_number(*stored);
            if (!whole) {
                throw RoutingError("The routing state's rr_groups entry of '" + name + "' is not a whole number");
            }
            p = *whole;
        }
        const auto n = static_cast<long long>(group.size());
        const long long index = non_negative_mod(p, n);
        (*groups)[name] = (index + 1) % n;
        const std::string assignee = group[static_cast<std::size_t>(index)];
        _record_ownership(call, assignee);
        return _decision(call, assignee, "SPECIAL_RR:" + name, nullptr, name, keyword);
    }
    return std::nullopt;
}

std::optional<Json> RoutingEngine::_sticky_step(Call& call) const
{
    const Json& store = call.sticky();
    const auto& object = store.get_ref<const Json::object_t&>();
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const Json& rule = *rules_[i];
        if (rule_types_[i] != "sticky_thread" || !rule_enabled(rule)) {
            continue;
        }
        long long hours = DEFAULT_TTL_HOURS;
        if (const Json* ttl = find_key(rule, "ttl_hours")) {
            if (const auto whole = read_whole(*ttl); whole && *whole >= 1) {
                hours = *whole;
            }
        }
        const double ttl_seconds = static_cast<double>(hours) * 3600.0;
        struct Candidate
        {
            std::string assignee;
            double ts;
            const char* label;
        };
        std::optional<Candidate> best;
        const std::pair<long long, const char*> keys[] = {{call.thread_pos, "THREAD"}, {call.sender_pos, "SENDER"}};
        for (const auto& [pos, label] : keys) {
            if (pos < 0) {
                continue;
            }
            const Json& record = (object.begin() + pos)->second;
            double ts = 0;
            if (const Json* t = find_key(record, "ts"); t && t->is_number()) {
                ts = t->get<double>();
            }
            if (!(call.epoch - ts <= ttl_seconds)) {
                continue;
            }
            const std::string assignee = read_text(record, "assignee");
            if (contains(call.active, assignee)) {
                if (!best || ts > best->ts) {
                    best = Candidate{assignee, ts, label};
                }
            } else if (const Json* a = find_key(record, "assignee"); a && a->is_string() && _is_configured(assignee)) {
                call.state["_sticky_skipped_inactive"] = true;
            }
        }
        if (best) {
            return _decision(call, best->assignee,
                             std::string("STICKY_") + best->label + ":" + std::to_string(hours) + "h");
        }
    }
    return std::nullopt;
}

Json RoutingEngine::_general_rotation(Call& call) const
{
    std::vector<std::string> pool;
    for (const std::string& id : call.active) {
        if (!contains(call.special_only, id)) {
            pool.push_back(id);
        }
    }
    if (pool.empty()) {
        call.state["rr_next_general"] = "";
        const Json* flag = find_key(call.state, "_sticky_skipped_inactive");
        const bool skipped = flag && truthy(*flag);
        call.state["_sticky_skipped_inactive"] = false;
        Json d = hold("NO_GENERAL_RR_USERS");
        d["sticky_skipped_inactive"] = skipped;
        return d;
    }
    std::string assignee;
    _rotate(call, pool, assignee);
    _record_ownership(call, assignee);
    return _decision(call, assignee, "RR");
}

void RoutingEngine::_find_sticky_keys(Call& call) const
{
    const std::string extracted = _extract_for_message(call);
    const auto platforms = platform_senders(ConfigView(config_).extract_sticky());
    std::string effective = extracted;
    if (effective.empty() && !contains(platforms, call.sender)) {
        effective = call.sender;
    }
    if (!extracted.empty()) {
        call.thread_key = "thread:extracted:" + extracted;
    } else if (!call.conv_id.empty()) {
        call.thread_key = "thread:" + call.conv_id;
    } else if (!effective.empty()) {
        call.thread_key = "thread:" + subject_root(call.subject) + "|" + effective;
    }
    if (!effective.empty()) {
        call.sender_key = "sender:" + effective;
    }
    std::vector<std::string> ignore;
    for (const std::string& pattern : ConfigView(config_).sticky_ignore()) {
        if (auto cleaned = clean_key(pattern); !cleaned.empty()) {
            ignore.push_back(std::move(cleaned));
        }
    }
    if (_sticky_ignore_matches(effective.empty() ? call.sender : effective, ignore)) {
        call.thread_key.clear();
        call.sender_key.clear();
    }
}

std::vector<std::string> RoutingEngine::sticky_keys(const Json& message) const
{
    std::vector<std::string> keys;
    if (!message.is_object()) {
        return keys;
    }
    Json scratch = Json::object();
    Call call(message, scratch, clock_.now_local(), clock_.now_epoch());
    try {
        _prepare_message_facts(call);
        _find_sticky_keys(call);
    } catch (const RoutingError&) {
        throw;
    } catch (const std::exception& e) {
        throw RoutingError(std::string("Routing failed: ") + e.what());
    }
    for (const std::string* key : {&call.thread_key, &call.sender_key}) {
        if (!key->empty()) {
            keys.push_back(*key);
        }
    }
    // A hand-back records ownership for the original conversation and sender.
    const Json* ret = find_key(message, "return_rotation");
    if (ret && ret->is_object() && read_flag(*ret, "validated", false)) {
        if (const std::string conversation = trim(read_text(*ret, "original_conversation_id")); !conversation.empty()) {
            keys.push_back("thread:" + conversation);
        }
        if (const std::string sender = clean_key(read_text(*ret, "original_sender")); !sender.empty()) {
            keys.push_back("sender:" + sender);
        }
    }
    return keys;
}

void RoutingEngine::_prepare_message_facts(Call& call) const
{
    call.subject = read_text(call.message, "subject");
    call.conv_id = trim(read_text(call.message, "conversationId"));
    if (const Json* from = find_key(call.message, "from")) {
        call.sender = address_of(*from);
    }
}

// --- process ----------------------------------------------------------------------------------

Json RoutingEngine::process(const Json& message, Json& state)
{
    if (!message.is_object()) {
        throw RoutingError("The message is not a JSON object");
    }
    if (state.is_null()) {
        state = Json::object();
    }
    if (!state.is_object()) {
        throw RoutingError("The routing state is not a JSON object");
    }
    try {
        Call call(message, state, clock_.now_local(), clock_.now_epoch());
        if (auto reason = _schedule_hold(call.local)) {
            return hold(*reason);
        }

        // Preparation.
        _prepare_message_facts(call);
        call.active = _people_with("active", call.local);
        call.available = _people_with("available", call.local);
        if (const Json* sticky = find_key(state, "sticky"); !sticky || !sticky->is_object()) {
            state["sticky"] = Json::object();
        }
        state["_sticky_skipped_inactive"] = false;

        _find_sticky_keys(call);
        if (!call.thread_key.empty() || !call.sender_key.empty()) {
            // One pass over the store finds both records.
            const auto& object = call.sticky().get_ref<const Json::object_t&>();
            const std::size_t count = object.size();
            for (std::size_t i = 0; i < count; ++i) {
                // Keys live on the heap; fetch a few entries ahead so the scan is not bound by
                // one cache miss per record.
                if (i + 8 < count) {
                    __builtin_prefetch((object.begin() + static_cast<std::ptrdiff_t>(i + 8))->first.data());
                }
                const std::string& key = (object.begin() + static_cast<std::ptrdiff_t>(i))->first;
                if (call.thread_pos < 0 && same_key(key, call.thread_key)) {
                    call.thread_pos = static_cast<long long>(i);
                } else if (call.sender_pos < 0 && same_key(key, call.sender_key)) {
                    call.sender_pos = static_cast<long long>(i);
                }
            }
        }

        // Copied team members.
        const std::vector<std::string> recipients = message_recipients(message);
        for (const auto& [id, person] : people_) {
            if (!person) {
                continue;
            }
            const std::string email = person_email(*person);
            if (!email.empty() && contains(recipients, email)) {
                call.copied.push_back(id);
            }
        }
        if (call.active.empty() && call.available.empty()) {
            return hold("NO_EFFECTIVE_ACTIVE_USERS");
        }

        for (std::size_t i = 0; i < rules_.size(); ++i) {
            if (rule_types_[i] != "special" || !rule_enabled(*rules_[i])) {
                continue;
            }
            for (const std::string& id : read_string_list(*rules_[i], "special_only_members")) {
                if (contains(call.active, id) && !contains(call.special_only, id)) {
                    call.special_only.push_back(id);
                }
            }
        }

        const ConfigView options(config_);
        const bool prefer_cc = options.prefer_cc_over_sticky();
        const bool special_first = options.special_overrides_sticky();

        if (auto d = _return_to_rotation(call)) {
            return *d;
        }
        if (auto d = _filters(call)) {
            return *d;
        }
        if (prefer_cc) {
            if (auto d = _handle_direct_members(call)) {
                return *d;
            }
        }
        if (special_first) {
            if (auto d = _special_step(call)) {
                return *d;
            }
            if (auto d = _sticky_step(call)) {
                return *d;
            }
        } else {
            if (auto d = _sticky_step(call)) {
                return *d;
            }
            if (auto d = _special_step(call)) {
                return *d;
            }
        }
        if (!prefer_cc) {
            if (auto d = _handle_direct_members(call)) {
                return *d;
            }
        }
        return _general_rotation(call);
    } catch (const RoutingError&) {
        throw;
    } catch (const std::exception& e) {
        throw RoutingError(std::string("Routing failed: ") + e.what());
    }
}

} // namespace core
