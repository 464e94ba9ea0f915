#pragma once

#include "core/Clock.h"
#include "core/JsonIo.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

class KeywordMatcher;

// A routing decision that cannot be made: an invalid custom address pattern, or a
// state or configuration value that the decision cannot read and has no default for.
struct RoutingError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The address pattern used when `extract_sticky.regex` is absent or blank.
inline constexpr std::string_view BUILTIN_EMAIL_PATTERN = "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}";

// Customer-address search shared by the routing decision and the engine's intake: the first
// match of `pattern` (blank: the built-in pattern; always case-insensitive, Unicode-aware) in
// the texts, in order, lower-cased and trimmed, that is not empty, not in one of the
// ignored domains (the text after the match's last at sign, or all of it without one),
// not the sender and not a platform sender. ignore_domains are trimmed and lower-cased
// here, blank ones dropped. "" when there is none. Throws RoutingError when the pattern
// is not a valid regular expression, or when matching it exceeds PCRE2's match limit.
std::string _extract_email_from_body(const std::vector<std::string>& texts,
                                     const std::vector<std::string>& ignore_domains, std::string_view pattern,
                                     std::string_view sender = {},
                                     const std::vector<std::string>& platform_senders = {});

// Platform senders of `extract_sticky`: the `only_if_sender_contains` strings that, trimmed,
// are non-empty and contain an at sign; trimmed and lower-cased.
std::vector<std::string> platform_senders(const Json& extract_sticky);

// Sticky exclusion test of one address (already lower-cased) against patterns that are
// trimmed and lower-cased: "a@b" exact, "@b" suffix, "a@" prefix, "b" exact domain.
bool _sticky_ignore_matches(std::string_view address, const std::vector<std::string>& patterns);

// The subject without its tag and reply/forward prefixes, lower-cased: the conversation
// stand-in of messages without a conversation id.
std::string subject_root(std::string_view subject);

// An address of `from` or of one recipient element: an object whose `emailAddress` object
// holds `address`, or a plain string; trimmed and lower-cased; "" for anything else.
std::string address_of(const Json& value);

// The addresses of toRecipients and ccRecipients (arrays of address elements, or one string),
// trimmed and lower-cased, empty ones dropped.
std::vector<std::string> message_recipients(const Json& message);

// The phrase by which the decision's filter rule `name` (a "FILTER:{name}" reason) caught the
// message: the first enabled filter rule of that name whose phrases match the message's
// filter text, and its first matching phrase as written, trimmed; "" when none.
std::string matched_filter_phrase(const Json& config, const Json& message, std::string_view name);

// The operating-schedule gate of `config` at local time `now`: a hold reason
// (MASTER_INVALID_HOURS, MASTER_OFF_DAY, MASTER_OFF_HOURS), or nullopt when routing may go on.
// The hours after midnight of an overnight window belong to the day on which it opened.
std::optional<std::string> schedule_hold(const Json& config, const LocalTime& now);

// Decides, for one message, who handles it and why, and updates the routing state
// (rotation pointers, ownership records) in place. One engine lives for one polling cycle.
class RoutingEngine final
{
public:
    RoutingEngine(const Json& config, const Clock& clock);
    ~RoutingEngine();
    RoutingEngine(RoutingEngine&&) noexcept;
    RoutingEngine& operator=(RoutingEngine&&) = delete;
    RoutingEngine(const RoutingEngine&) = delete;
    RoutingEngine& operator=(const RoutingEngine&) = delete;

    // The Decision for one EngineMessage. `state` is the RoutingState in memory (an object;
    // null is turned into one). Throws only RoutingError.
    Json process(const Json& message, Json& state);

    // The keys of the sticky records process(message, …) may read or write: the message's
    // thread and sender keys and, for a validated hand-back, the original conversation and
    // sender. A caller that keeps the sticky store elsewhere puts these records into the
    // state first. Throws only RoutingError (as process would for the same message).
    std::vector<std::string> sticky_keys(const Json& message) const;

    // Availability of one Person ("off", "active" or "available"); a value that is not an
    // object counts as an empty person.
    std::string _raw_availability(const Json& person) const;
    std::string _effective_availability(const Json& person) const;
    // Person ids by effective availability, in the stored order of `people`.
    std::vector<std::string> _get_active_people() const;
    std::vector<std::string> _get_available_people() const;

    // The operating-schedule gate: a hold reason (MASTER_INVALID_HOURS, MASTER_OFF_DAY,
    // MASTER_OFF_HOURS), or nullopt when routing may go on.
    std::optional<std::string> _schedule_hold() const;

    // "[🔴 Ann + 🔵 Bo] " for the ids whose effective availability is active or available.
    std::string _prefix_for_people(const std::vector<std::string>& ids) const;

    const Json& config() const { return config_; }

private:
    struct Call;

    std::string _effective_availability(const Json& person, const LocalTime& now) const;
    std::vector<std::string> _people_with(std::string_view availability, const LocalTime& now) const;
    std::optional<std::string> _schedule_hold(const LocalTime& now) const;
    std::string _prefix_for_people(const std::vector<std::string>& ids, const LocalTime& now) const;
    std::string _display_name(const std::string& id) const;
    const Json* _person(const std::string& id) const;
    bool _is_configured(const std::string& id) const;

    Json _decision(Call& call, const std::string& id, const std::string& reason, const Json* forward_override = nullptr,
                   const std::string& special_rule = {}, const std::string& special_keyword = {}) const;
    void _record_ownership(Call& call, const std::string& id) const;
    std::string _extract_for_message(const Call& call) const;
    void _prepare_message_facts(Call& call) const;
    void _find_sticky_keys(Call& call) const;
    std::optional<Json> _return_to_rotation(Call& call) const;
    std::optional<Json> _filters(Call& call) const;
    std::optional<Json> _handle_direct_members(Call& call) const;
    std::optional<std::pair<std::string, std::string>> _active_specialist_override(
        Call& call, const std::vector<std::string>& valid_members) const;
    std::optional<Json> _special_step(Call& call) const;
    std::optional<Json> _sticky_step(Call& call) const;
    Json _general_rotation(Call& call) const;
    std::string _matched_rule_keyword(Call& call, std::size_t rule_pos, bool filter_text) const;
    void _rotate(Call& call, const std::vector<std::string>& pool, std::string& assignee) const;

    Json config_;
    const Clock& clock_;
    std::vector<std::pair<std::string, const Json*>> people_; // objects only, stored order
    std::vector<const Json*> rules_;                          // objects only, stored order
    std::vector<std::string> rule_types_;                     // rule_type() of rules_
    std::vector<long long> keyword_lists_;                    // matcher list of each rule, -1 for none
    std::unique_ptr<KeywordMatcher> matcher_;
};

} // namespace core
