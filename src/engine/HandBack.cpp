/*
 * Matches returned mail to an earlier routing by two routes, both kept in the shared state. The
 * first is a "rotate" marker: a 40-hex SHA-1 token of the message id that _register_rotate_marker
 * stores under rotate_registry, and that _validated_return_rotation later finds as the last marker
 * in a reply's body. The second is a direct-copy record, one per configured person who was in CC
 * or directly assigned, keyed by a normalised subject. _validated_direct_copy_return matches those
 * records by sender, subject key, age and body text. Both validators accept mail only from a
 * configured person and return an empty object when nothing matches.
 */
#include "engine/HandBack.h"

#include "core/Config.h"
#include "core/RoutingState.h"
#include "core/Text.h"
#include "engine/EngineOutput.h"
#include "engine/RoutedEmail.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace engine {

using core::Json;

namespace {

// The prefix is lower case because it is compared against lower-cased text, and 40 is the length
// of a SHA-1 digest in hex.
constexpr std::string_view MARKER_PREFIX = "sv-rotate:";
constexpr std::size_t TOKEN_LENGTH = 40;

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The token of the last marker in text, lower case, or empty.
std::string last_marker_token(std::string_view text)
{
    // Lower-cases the text so the prefix and the hex digits match in any case. The search moves
    // past each prefix, so the last valid marker wins. With a broken marker followed by a valid
    // one, the valid one is returned.
    const std::string lower = core::ascii_lower(text);
    std::string found;
    std::size_t pos = 0;
    while ((pos = lower.find(MARKER_PREFIX, pos)) != std::string::npos) {
        if (rotate_marker_length_at(lower, pos) != 0) {
            found = lower.substr(pos + MARKER_PREFIX.size(), TOKEN_LENGTH);
        }
        pos += MARKER_PREFIX.size();
    }
    return found;
}

// Steps over whole UTF-8 code points that core::is_unicode_space accepts, so multi-byte spaces are
// skipped as well as ASCII ones.
std::size_t skip_spaces(std::string_view text, std::size_t pos)
{
    while (pos < text.size()) {
        char32_t cp = 0;
        const std::size_t len = core::decode_utf8_at(text, pos, cp);
        if (!core::is_unicode_space(cp)) {
            break;
        }
        pos += len;
    }
    return pos;
}

// Removes one leading "[label]" with the white space around it; unchanged when there is none.
std::string strip_leading_tag(const std::string& text)
{
    std::size_t pos = skip_spaces(text, 0);
    if (pos >= text.size() || text[pos] != '[') {
        return text;
    }
    const std::size_t close = text.find(']', pos + 1);
    // An unclosed bracket or an empty "[]" is not treated as a label.
    if (close == std::string::npos || close == pos + 1) {
        return text;
    }
    return text.substr(skip_spaces(text, close + 1));
}

// Removes one leading "re:", "fw:" or "fwd:" (any case, white space around the colon).
bool strip_reply_prefix(std::string& text)
{
    // Only the first three characters are lower-cased, which is enough for the longest word.
    // Example: "RE : Fwd: Hello" becomes "Fwd: Hello", then "Hello" on the next call.
    const std::string lower = core::ascii_lower(text.substr(0, 3));
    for (std::string_view word : {"fwd", "fw", "re"}) {
        if (lower.compare(0, word.size(), word) != 0) {
            continue;
        }
        std::size_t pos = skip_spaces(text, word.size());
        if (pos < text.size() && text[pos] == ':') {
            text = core::trim(text.substr(skip_spaces(text, pos + 1)));
            return true;
        }
    }
    return false;
}

// Takes a whole-number reading first, then a truncated double, and falls back to 0 when the field
// is missing or not numeric.
long long created_ts(const Json& entry)
{
    if (const Json* ts = core::find_key(entry, "created_ts")) {
        if (auto whole = core::as_whole_number(*ts)) {
            return *whole;
        }
        if (ts->is_number()) {
            return static_cast<long long>(ts->get<double>());
        }
    }
    return 0;
}

Json string_array(const std::vector<std::string>& items)
{
    Json out = Json::array();
    for (const auto& item : items) {
        out.push_back(item);
    }
    return out;
}

// Wraps core::read_text's result as a Json value for the returned records.
Json text_or_empty(const Json& entry, std::string_view key)
{
    return core::read_text(entry, key);
}

// The decision's text field, else the fallback.
std::string decided_or(const Json& decision, std::string_view key, const std::string& fallback)
{
    std::string value = core::read_text(decision, key);
    return value.empty() ? fallback : value;
}

// The person a decision that assigned someone directly names: by id, else by display name.
std::string person_for_assignee(const Json& config, const std::string& assignee)
{
    if (assignee.empty()) {
        return {};
    }
    const core::ConfigView view(config);
    const auto people = view.people();
    for (const auto& [id, person] : people) {
        if (id == assignee) {
            return id;
        }
    }
    for (const auto& [id, person] : people) {
        if (core::trim(core::person_name(id, *person)) == assignee) {
            return id;
        }
    }
    return {};
}

} // namespace

// The written prefix is upper case. Matching ignores case, so the lower-case MARKER_PREFIX still
// finds it.
std::string rotate_marker_text(std::string_view token)
{
    return "SV-ROTATE:" + std::string(token);
}

// Returns 50 (the prefix plus 40 hex digits) or 0. The pos > size test avoids an unsigned wrap in
// size − pos. Characters after the 40th digit are not checked.
std::size_t rotate_marker_length_at(std::string_view text, std::size_t pos)
{
    const std::size_t length = MARKER_PREFIX.size() + TOKEN_LENGTH;
    if (pos > text.size() || text.size() - pos < length) {
        return 0;
    }
    for (std::size_t i = 0; i < MARKER_PREFIX.size(); ++i) {
        const char c = text[pos + i];
        if (core::ascii_lower(c) != MARKER_PREFIX[i]) {
            return 0;
        }
    }
    for (std::size_t i = MARKER_PREFIX.size(); i < length; ++i) {
        if (!is_hex(text[pos + i])) {
            return 0;
        }
    }
    return length;
}

// Returns the first configured person whose email equals the given address after core::clean_key.
// An address that cleans to empty matches no one.
std::string _configured_person_for_email(const Json& config, std::string_view email)
{
    const std::string wanted = core::clean_key(email);
    if (wanted.empty()) {
        return {};
    }
    for (const auto& [id, person] : core::ConfigView(config).people()) {
        if (core::clean_key(core::read_text(*person, "email")) == wanted) {
            return id;
        }
    }
    return {};
}

// The trimmed internet message id is preferred, with the graph id as a fallback. The result is the
// SHA-1 digest as 40 lower-case hex characters; for example, byte 0xA7 becomes "a7". No id, or a
// failed digest, gives "".
std::string _rotate_token_for_routed_msg(const Json& routed_msg)
{
    std::string source = core::trim(core::read_text(routed_msg, "internet_message_id"));
    if (source.empty()) {
        source = core::read_text(routed_msg, "graph_id");
    }
    if (source.empty()) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(source.data(), source.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
        return {};
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0x0F];
    }
    return out;
}

// The HTML body is searched first, and the plain-text body only when the HTML has no valid marker.
std::string _find_rotate_token(const Json& routed_msg)
{
    for (const char* key : {"body_html", "body_text"}) {
        const std::string body = core::read_text(routed_msg, key);
        if (body.empty()) {
            continue;
        }
        std::string token = last_marker_token(body);
        if (!token.empty()) {
            return token;
        }
    }
    return {};
}

std::string _normalise_return_subject(std::string_view subject)
{
    // One leading label is removed, then any number of reply prefixes. A label after a prefix, as
    // in "Re: [Ext] x", stays.
    std::string text = strip_leading_tag(core::trim(subject));
    while (strip_reply_prefix(text)) {
    }
    // Runs of spaces become one space. A space is written only before a following character, so no
    // leading or trailing space remains. Example: "[Ext]  RE: FW:  Budget   Q3 " gives "budget
    // q3".
    std::string collapsed;
    bool in_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t len = core::decode_utf8_at(text, pos, cp);
        if (core::is_unicode_space(cp)) {
            in_space = true;
        } else {
            if (in_space && !collapsed.empty()) {
                collapsed += ' ';
            }
            in_space = false;
            collapsed.append(text, pos, len);
        }
        pos += len;
    }
    return core::to_lower(collapsed);
}

Json _validated_return_rotation(const Json& routed_msg, const Json& config, const Json& state)
{
    const std::string token = _find_rotate_token(routed_msg);
    if (token.empty()) {
        return Json::object();
    }
    const std::string from_email = core::read_text(routed_msg, "from_email");
    const std::string person = _configured_person_for_email(config, from_email);
    if (person.empty()) {
        say("RETURN MARKER IGNORED → sender is not a configured Sorvanta user");
        return Json::object();
    }
    const Json* entry = nullptr;
    // A rotate_registry value that is neither an object nor null ends the check without a log
    // line. A missing or null registry leaves entry null and is reported as unregistered.
    if (state.is_object() && state.contains("rotate_registry")) {
        const Json& registry = state["rotate_registry"];
        if (!registry.is_object() && !registry.is_null()) {
            return Json::object();
        }
        entry = core::find_key(registry, token);
    }
    if (!entry || !entry->is_object()) {
        say("RETURN MARKER IGNORED → marker is not registered");
        return Json::object();
    }
    // The returned record copies the registered routing, so the caller can send the mail back
    // where it was first routed.
    Json record = Json::object();
    record["validated"] = true;
    record["token"] = token;
    record["returned_by"] = person;
    record["returned_by_email"] = from_email;
    record["original_assignee"] = text_or_empty(*entry, "original_assignee");
    const Json* forward_to = core::find_key(*entry, "original_forward_to");
    record["original_forward_to"] = forward_to ? *forward_to : Json();
    record["original_reason"] = text_or_empty(*entry, "original_reason");
    record["special_rule"] = text_or_empty(*entry, "special_rule");
    record["special_keyword"] = text_or_empty(*entry, "special_keyword");
    record["original_sender"] = text_or_empty(*entry, "original_sender");
    record["original_conversation_id"] = text_or_empty(*entry, "original_conversation_id");
    record["original_subject"] = text_or_empty(*entry, "original_subject");
    record["original_reply_target"] = text_or_empty(*entry, "original_reply_target");
    record["original_cc"] = string_array(core::read_string_list(*entry, "original_cc"));
    return record;
}

Json _validated_direct_copy_return(const Json& routed_msg, const Json& config, const Json& state, long long now)
{
    const std::string from_email = core::read_text(routed_msg, "from_email");
    const std::string person = _configured_person_for_email(config, from_email);
    if (person.empty()) {
        return Json::object();
    }
    const std::string subject_key = _normalise_return_subject(core::read_text(routed_msg, "subject"));
    if (subject_key.empty()) {
        return Json::object();
    }
    const Json* registry = core::find_key(state, "direct_copy_registry");
    if (!registry || !registry->is_array()) {
        return Json::object();
    }
    // The sender stored in a record must appear somewhere in the lower-cased bodies, for example
    // in the quoted original.
    const std::string search =
        core::to_lower(core::read_text(routed_msg, "body_html") + "\n" + core::read_text(routed_msg, "body_text"));
    const Json* best = nullptr;
    long long best_ts = 0;
    for (const auto& entry : *registry) {
        if (!entry.is_object()) {
            continue;
        }
        const long long ts = created_ts(entry);
        // Records older than DIRECT_COPY_MAX_AGE_SECONDS are skipped. A record without created_ts
        // reads as 0 and so only counts when now itself is within that age.
        if (static_cast<double>(ts) < static_cast<double>(now) - core::DIRECT_COPY_MAX_AGE_SECONDS) {
            continue;
        }
        const std::string sender = core::read_text(entry, "original_sender");
        if (core::read_text(entry, "original_assignee") != person ||
            core::read_text(entry, "subject_key") != subject_key || sender.empty() ||
            search.find(sender) == std::string::npos) {
            continue;
        }
        // The newest matching record wins. On equal times, the first one found is kept.
        if (!best || ts > best_ts) {
            best = &entry;
            best_ts = ts;
        }
    }
    if (!best) {
        return Json::object();
    }
    std::string reason = core::read_text(*best, "original_reason");
    Json record = Json::object();
    record["validated"] = true;
    // A direct-copy return has no marker token and no forward target, so those fields are empty
    // and null.
    record["token"] = "";
    record["return_source"] = "direct_copy";
    record["returned_by"] = person;
    record["returned_by_email"] = from_email;
    record["original_assignee"] = text_or_empty(*best, "original_assignee");
    record["original_forward_to"] = nullptr;
    record["original_reason"] = reason.empty() ? std::string("DIRECT_COPY") : reason;
    record["special_rule"] = "";
    record["special_keyword"] = "";
    record["original_sender"] = text_or_empty(*best, "original_sender");
    record["original_conversation_id"] = text_or_empty(*best, "original_conversation_id");
    record["original_subject"] = text_or_empty(*best, "original_subject");
    record["original_reply_target"] = text_or_empty(*best, "original_reply_target");
    record["original_cc"] = string_array(core::read_string_list(*best, "original_cc"));
    return record;
}

std::string _register_rotate_marker(Json& state, const Json& routed_msg, const Json& decision, const Json& config,
                                    long long now)
{
    // The token comes from the message ids alone, so routing the same message again replaces its
    // registry entry under the same key if add_rotate_registry_entry overwrites.
    const std::string token = _rotate_token_for_routed_msg(routed_msg);
    if (token.empty() || !state.is_object()) {
        return {};
    }
    Json entry = Json::object();
    entry["created_ts"] = now;
    entry["original_assignee"] = core::read_text(decision, "assignee");
    const Json* forward_to = core::find_key(decision, "forward_to");
    entry["original_forward_to"] = forward_to ? *forward_to : Json();
    entry["original_reason"] = core::read_text(decision, "reason");
    entry["special_rule"] = core::read_text(decision, "special_rule");
    entry["special_keyword"] = core::read_text(decision, "special_keyword");
    // Each original_* field given in the decision overrides the value taken from the routed
    // message.
    entry["original_sender"] = decided_or(decision, "original_sender", core::read_text(routed_msg, "from_email"));
    entry["original_conversation_id"] =
        decided_or(decision, "original_conversation_id", core::read_text(routed_msg, "conversation_id"));
    entry["original_subject"] = decided_or(decision, "original_subject", core::read_text(routed_msg, "subject"));
    std::string reply_target = core::read_text(decision, "original_reply_target");
    if (reply_target.empty()) {
        reply_target = _original_reply_target(routed_msg, config);
    }
    entry["original_reply_target"] = reply_target;
    const auto decided_cc = core::read_string_list(decision, "original_cc");
    entry["original_cc"] = string_array(decided_cc.empty() ? _original_cc_list(routed_msg) : decided_cc);

    core::add_rotate_registry_entry(state, token, std::move(entry));
    return token;
}

std::size_t _register_direct_copy_assignment(Json& state, const Json& routed_msg, const Json& decision,
                                             const Json& config, long long now)
{
    if (!state.is_object()) {
        return 0;
    }
    const std::string reason = core::trim(core::read_text(decision, "reason"));
    const std::string reason_upper = core::ascii_upper(reason);
    const std::string sender = core::clean_key(core::read_text(routed_msg, "from_email"));
    const std::string subject = core::trim(core::read_text(routed_msg, "subject"));
    const std::string subject_key = _normalise_return_subject(subject);
    if (sender.empty() || subject_key.empty()) {
        return 0;
    }
    std::vector<std::string> people;
    auto add = [&people](const std::string& id) {
        if (!id.empty() && std::find(people.begin(), people.end(), id) == people.end()) {
            people.push_back(id);
        }
    };
    const auto cc = _original_cc_list(routed_msg);
    // Only a CC_DIRECT decision adds the assignee. Every configured person in CC is added as well,
    // and each is kept once in first-seen order.
    if (reason_upper == "CC_DIRECT") {
        add(person_for_assignee(config, core::trim(core::read_text(decision, "assignee"))));
    }
    for (const auto& address : cc) {
        add(_configured_person_for_email(config, address));
    }
    if (people.empty()) {
        return 0;
    }
    // Writes one record per person, all with the same sender, subject key and time, and returns
    // how many were written. A message with no such person writes nothing and returns 0.
    for (const auto& person : people) {
        Json entry = Json::object();
        entry["created_ts"] = now;
        entry["original_assignee"] = person;
        entry["original_reason"] = reason_upper.empty() ? std::string("DIRECT_COPY") : reason_upper;
        entry["original_sender"] = sender;
        entry["original_subject"] = subject;
        entry["subject_key"] = subject_key;
        entry["original_conversation_id"] = core::read_text(routed_msg, "conversation_id");
        entry["original_reply_target"] = _original_reply_target(routed_msg, config);
        entry["original_cc"] = string_array(cc);
        core::add_direct_copy_entry(state, std::move(entry), static_cast<double>(now));
    }
    return people.size();
}

} // namespace engine
