// Sticky ownership, copied team members and special rules.

#include "core/RoutingEngine.h"
#include "core/RegexPattern.h"
#include "core/RoutingEngineParts.h"

#include <memory>

namespace core {

using namespace routing_parts;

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

// An empty address never matches, whatever the patterns hold.
bool _sticky_ignore_matches(std::string_view address, const std::vector<std::string>& patterns)
{
    if (address.empty()) {
        return false;
    }
    // With no at sign in the address the domain is empty, so a bare-domain pattern cannot match
    // it.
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
    // The first drop_tag removes a leading "[...]" tag that comes before any reply prefixes.
    std::string text = drop_tag(trim(subject));
    // Each pass tries every prefix once, in listed order, ASCII case-insensitively. "Re: Fwd: RE:
    // hello" loses "re:" and "fwd:" in pass one, "re:" in pass two, and stops at pass three. With
    // at most six passes, a longer chain can keep some prefixes.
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
    // The second drop_tag removes a tag that sat behind the prefixes, so "RE: [abc] Hi" becomes
    // "hi".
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
    // Per-thread cache of one compiled pattern, reused while the trimmed source text is unchanged.
    thread_local std::unique_ptr<RegexPattern> cached;
    if (!cached || cached_source != source) {
        std::string error;
        cached = RegexPattern::compile(source, &error);
        // On failure the cache holds no pattern and no source, so the next call compiles again
        // instead of reusing a stale pattern.
        if (!cached) {
            cached_source.clear();
            throw RoutingError("extract_sticky.regex is not a valid regular expression: " + error);
        }
        cached_source = source;
    }
    // Ignored domains are cleaned once per call, because candidates are compared in their cleaned
    // form.
    std::vector<std::string> ignored;
    for (const std::string& d : ignore_domains) {
        if (auto cleaned = clean_key(d); !cleaned.empty()) {
            ignored.push_back(std::move(cleaned));
        }
    }
    const std::string own = clean_key(sender);
    std::string result;
    // Texts are searched in order: an accepted match in an earlier text wins over any match in a
    // later one.
    for (const std::string& text : texts) {
        // The callback returns true to skip a candidate and go on, false to stop at the accepted
        // one.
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
        // An empty result means no candidate in this text was accepted, so the next text is tried.
        if (!result.empty()) {
            return result;
        }
    }
    return {};
}

// --- ownership and special rules in the engine ------------------------------------------------

void RoutingEngine::_record_ownership(Call& call, const std::string& id) const
{
    // The same assignee and epoch go to both records. put_record stores an appended record's
    // position back into the call, so a later write in this call replaces it in place. An empty
    // key, from a missing sender or a sticky_ignore match, writes nothing.
    if (!call.thread_key.empty()) {
        put_record(call.sticky(), call.thread_key, call.thread_pos, id, call.epoch);
    }
    if (!call.sender_key.empty()) {
        put_record(call.sticky(), call.sender_key, call.sender_pos, id, call.epoch);
    }
}

std::string RoutingEngine::_extract_for_message(const Call& call) const
{
    const Json& settings = ConfigView(config_).extract_sticky();
    if (!read_flag(settings, "enabled", false)) {
        return {};
    }
    const auto sender_rules = read_string_list(settings, "only_if_sender_contains");
    const auto subject_rules = read_string_list(settings, "only_if_subject_contains");
    // With neither trigger list configured, no message qualifies for extraction.
    if (sender_rules.empty() && subject_rules.empty()) {
        return {};
    }
    // A sender rule matches as a substring of the sender, so a bare domain rule still triggers
    // extraction.
    const bool sender_match = std::any_of(sender_rules.begin(), sender_rules.end(), [&](const std::string& rule) {
        const std::string r = clean_key(rule);
        return !r.empty() && call.sender.find(r) != std::string::npos;
    });
    const std::string subject = clean_key(call.subject);
    // Subject rules must equal the whole cleaned subject: a rule "order received" does not match
    // "re: order received".
    const bool subject_match = std::any_of(subject_rules.begin(), subject_rules.end(),
                                           [&](const std::string& rule) { return clean_key(rule) == subject; });
    if (!sender_match && !subject_match) {
        return {};
    }
    std::vector<std::string> texts;
    // The full body, HTML included, is searched before the preview; blank texts are left out.
    for (std::string text : {body_content(call.message, false), read_text(call.message, "bodyPreview")}) {
        if (!is_blank(text)) {
            texts.push_back(std::move(text));
        }
    }
    if (texts.empty()) {
        return {};
    }
    // Passing the sender and the platform senders keeps extraction from returning the mailbox that
    // sent the message.
    return _extract_email_from_body(texts, read_string_list(settings, "ignore_domains"),
                                    read_text(settings, "regex"), call.sender, platform_senders(settings));
}

std::optional<std::pair<std::string, std::string>> RoutingEngine::_active_specialist_override(
    Call& call, const std::vector<std::string>& valid_members) const
{
    // Special rules are tried in stored order. A rule that matches but yields no single copied
    // member falls through to the next one.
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
        // A single-target rule overrides only when its target is one of the copied members that is
        // active or available.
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
            // A rotating rule overrides only when exactly one of its group is a valid copied
            // member. With two or more, this rule yields nothing, and no rotation pointer is read
            // or advanced.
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
        // Copied members are kept, in copied order, only when active or available.
        if (call.available_or_active(id)) {
            valid.push_back(id);
        }
    }
    // When every copied member is off, the message is held only if cc_off_hold is set. Otherwise
    // the step yields nothing and later steps decide.
    if (valid.empty() && ConfigView(config_).cc_off_hold()) {
        return hold("CC_OFF_HOLD");
    }
    if (ConfigView(config_).special_overrides_copied()) {
        if (const auto specialist = _active_specialist_override(call, valid)) {
            _record_ownership(call, specialist->first);
            return _decision(call, specialist->first, "SPECIAL_CC_OVERRIDE:" + specialist->second);
        }
    }
    // The prefix is built from all copied ids; _prefix_for_people itself leaves out those who are
    // off.
    const std::string prefix = _prefix_for_people(call.copied, call.local);
    // Two or more valid members share the message: the assignee is their joined display names, for
    // example "Ann & Bo". No ownership is recorded and no rotation is used.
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
    // A single valid member owns the message. An empty array is passed as the forward override,
    // and the copied-members prefix replaces the decision's own.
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
            // A target that is not configured, or that is off, skips this rule so the next
            // matching rule can route.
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
        // When no group member is configured and active or available, the next rule is tried and
        // the pointer is left unchanged.
        if (group.empty()) {
            continue;
        }
        Json* groups = nullptr;
        // A missing or null rr_groups is created; any other non-object is an error rather than
        // being overwritten.
        if (auto it = call.state.find("rr_groups"); it == call.state.end() || it->is_null()) {
            call.state["rr_groups"] = Json::object();
            groups = &call.state["rr_groups"];
        } else if (!it->is_object()) {
            throw RoutingError("The routing state's rr_groups is not an object");
        } else {
            groups = &*it;
        }
        long long p = 0;
        // Pointers are keyed by the trimmed rule name, and an absent entry starts at 0.
        if (const Json* stored = find_key(*groups, name)) {
            const auto whole = as_whole_number(*stored);
            if (!whole) {
                throw RoutingError("The routing state's rr_groups entry of '" + name + "' is not a whole number");
            }
            p = *whole;
        }
        // The pointer is taken modulo the current group size. With pointer 5 and three members,
        // the third member (index 2) is chosen and 0 is stored; a pointer of -1 also picks index
        // 2.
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
    // Each enabled sticky_thread rule is checked with its own time-to-live; the first rule that
    // finds a live, active owner decides.
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const Json& rule = *rules_[i];
        if (rule_types_[i] != "sticky_thread" || !rule_enabled(rule)) {
            continue;
        }
        // The default is 48 hours; a value that is unreadable or below 1 keeps it, so "12" gives
        // 12 but 0 gives 48.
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
            // A record without a numeric ts is treated as written at epoch 0.
            if (const Json* t = find_key(record, "ts"); t && t->is_number()) {
                ts = t->get<double>();
            }
            // The negated comparison counts a NaN age as expired. A timestamp later than now
            // counts as live.
            if (!(call.epoch - ts <= ttl_seconds)) {
                continue;
            }
            const std::string assignee = read_text(record, "assignee");
            // Only active owners qualify, not merely available ones. The newer record wins, and on
            // equal timestamps the thread record, since it is checked first.
            if (contains(call.active, assignee)) {
                if (!best || ts > best->ts) {
                    best = Candidate{assignee, ts, label};
                }
            } else if (const Json* a = find_key(record, "assignee"); a && a->is_string() && _is_configured(assignee)) {
                call.state["_sticky_skipped_inactive"] = true;
            }
        }
        if (best) {
            // The reason carries the key kind and hours, for example "STICKY_THREAD:48h".
            // Ownership is not rewritten here.
            return _decision(call, best->assignee,
                             std::string("STICKY_") + best->label + ":" + std::to_string(hours) + "h");
        }
    }
    return std::nullopt;
}

void RoutingEngine::_find_sticky_keys(Call& call) const
{
    const std::string extracted = _extract_for_message(call);
    const auto platforms = platform_senders(ConfigView(config_).extract_sticky());
    std::string effective = extracted;
    // Without an extracted address, the sender serves as the customer identity unless it is a
    // platform sender.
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
    // The ignore test uses the identity, or the raw sender when there is none; a match clears both
    // keys, so nothing sticky is read or recorded.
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
    // A scratch state keeps key computation from touching the caller's state.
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
    // Hand-back keys are appended after the message's own keys, even if they repeat one. The
    // conversation id is only trimmed, while the sender is also lower-cased.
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

} // namespace core
