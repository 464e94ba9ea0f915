/*
 * Turns lease requests into replies for the HTTP front. handle() checks the token, parses and
 * validates the JSON body into a LeaseRequest, applies the token's domain rule and then calls the
 * store's claim, heartbeat or release, journalling each outcome. The instance id is replaced by
 * its SHA-256 digest during parsing, so only the digest reaches the store and the journal. Store
 * failures become 503 replies. health() and report_expired() run on different threads and log a
 * database outage only when its state changes, using atomic flags.
 */
#include "lease/LeaseService.h"

#include "core/Text.h"
#include "lease/Sha256.h"

namespace lease {

namespace {

// Produces the same {"error": text} shape as the server's own error replies.
LeaseReply error_reply(int status, const std::string& message)
{
    core::Json body = core::Json::object();
    body["error"] = message;
    return LeaseReply { status, std::move(body) };
}

// The first max_chars characters of UTF-8 text (the text is valid UTF-8: the JSON reader
// accepts nothing else).
std::string cut_chars(const std::string& text, std::size_t max_chars)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Counts lead bytes (those not of the form 10xxxxxx) and cuts before the lead byte of
        // character max_chars + 1, so a character is never split. With max 2, "héllo" returns
        // "hé", which is 3 bytes, cut at the first "l".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == max_chars) {
            return text.substr(0, i);
        }
    }
    return text;
}

// Characters that have no place in a name shown to people or written to the journal: the
// control characters, and the line and paragraph separators.
bool is_unprintable(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// Advances by the byte count decode_utf8_at reports for each code point and stops at the first
// unprintable one.
bool has_unprintable(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        i += core::decode_utf8_at(text, i, c);
        if (is_unprintable(c)) {
            return true;
        }
    }
    return false;
}

// The common start of every refusal of the inbox's shape.
const char* const NOT_ONE_ADDRESS = "shared_inbox must be one e-mail address";

// Why a (trimmed, lower-cased) inbox holds characters no address has; empty when it does not.
std::string character_problem(std::string_view inbox)
{
    // Control characters are tested before white space in each character, so the first offending
    // character decides which of the two messages is given.
    for (std::size_t i = 0; i < inbox.size();) {
        char32_t c = 0;
        i += core::decode_utf8_at(inbox, i, c);
        if (is_unprintable(c)) {
            return std::string(NOT_ONE_ADDRESS) + "; it holds a control character";
        }
        if (core::is_unicode_space(c)) {
            return std::string(NOT_ONE_ADDRESS) + "; it holds white space";
        }
    }
    return "";
}

// Whether an inbox is a name and a domain around one @.
bool has_one_at(std::string_view inbox)
{
    // "a@b" passes, while "@b", "a@" and "a@b@c" fail. Nothing else about the address is checked.
    const auto at = inbox.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < inbox.size()
        && inbox.find('@', at + 1) == std::string_view::npos;
}

// An empty error means the request is complete; otherwise the request may be only partly filled.
struct Parsed
{
    LeaseRequest request;
    std::string error;
};

// A member that must be a non-blank string.
bool required_text(
    const core::Json& body, const char* name, std::size_t max_bytes, std::string* out, std::string* error)
{
    // Null counts as missing. The limit is in bytes after trimming, and a longer value is refused,
    // whereas optional_text cuts by characters.
    const auto found = body.find(name);
    if (found == body.end() || found->is_null()) {
        *error = std::string(name) + " is missing";
        return false;
    }
    if (!found->is_string()) {
        *error = std::string(name) + " must be a string";
        return false;
    }
    *out = core::trim(found->get<std::string>());
    if (out->empty()) {
        *error = std::string(name) + " is blank";
        return false;
    }
    if (out->size() > max_bytes) {
        *error = std::string(name) + " is longer than " + std::to_string(max_bytes) + " bytes";
        return false;
    }
    return true;
}

// A member that may be absent (or null) but is a string when given.
bool optional_text(
    const core::Json& body, const char* name, std::size_t max_chars, std::string* out, std::string* error)
{
    // Absent or null clears out, so no earlier value survives. A long value is cut to max_chars
    // characters rather than refused, but control characters are refused.
    const auto found = body.find(name);
    if (found == body.end() || found->is_null()) {
        out->clear();
        return true;
    }
    if (!found->is_string()) {
        *error = std::string(name) + " must be a string";
        return false;
    }
    *out = core::trim(found->get<std::string>());
    if (has_unprintable(*out)) {
        *error = std::string(name) + " holds a control character";
        return false;
    }
    *out = cut_chars(*out, max_chars);
    return true;
}

Parsed parse_request(std::string_view text)
{
    Parsed parsed;
    const core::ParseResult json = core::parse_json(text);
    if (!json.value) {
        parsed.error = "the request body is not valid JSON";
        return parsed;
    }
    if (!json.value->is_object()) {
        parsed.error = "the request body must be a JSON object";
        return parsed;
    }
    const core::Json& body = *json.value;
    std::string instance_id;
    // The checks run in order and stop at the first failure, so a body lacking both ids reports
    // only shared_inbox.
    if (!required_text(body, "shared_inbox", LeaseService::MAX_INBOX_BYTES, &parsed.request.shared_inbox, &parsed.error)
        || !required_text(body, "instance_id", LeaseService::MAX_INSTANCE_ID_BYTES, &instance_id, &parsed.error)
        || !optional_text(
            body, "machine_label", LeaseService::MAX_MACHINE_LABEL_CHARS, &parsed.request.machine_label, &parsed.error)
        || !optional_text(
            body, "app_version", LeaseService::MAX_APP_VERSION_CHARS, &parsed.request.app_version, &parsed.error)) {
        return parsed;
    }
    // The id may hold white space; only control characters are refused, and its length was already
    // capped in bytes.
    if (has_unprintable(instance_id)) {
        parsed.error = "instance_id holds a control character";
        return parsed;
    }
    // Lower-casing comes before the character check, the domain rule and the store, so every later
    // step sees the same lower-cased text.
    parsed.request.shared_inbox = core::to_lower(parsed.request.shared_inbox);
    parsed.error = character_problem(parsed.request.shared_inbox);
    if (!parsed.error.empty()) {
        return parsed;
    }
    // The id is the holder's secret: from here on only its digest exists.
    parsed.request.holder_sha256 = sha256_hex(instance_id);
    return parsed;
}

// A value outside the enum is named "?".
const char* operation_name(LeaseOperation operation)
{
    switch (operation) {
    case LeaseOperation::Claim:
        return "claim";
    case LeaseOperation::Heartbeat:
        return "heartbeat";
    case LeaseOperation::Release:
        return "release";
    }
    return "?";
}

} // namespace

// tokens may be null, which turns token checks off: every caller is authorized and no per-token
// inbox limit is set.
LeaseService::LeaseService(LeaseStore& store, LeaseLog& log, Millis lease, const TokenList* tokens, LeaseLimits limits)
    : store_(store)
    , log_(log)
    , lease_(lease)
    , tokens_(tokens)
    , limits_(limits)
{
}

// With tokens, only a verdict of Allowed passes.
bool LeaseService::is_authorized(std::string_view authorization) const
{
    return !tokens_ || tokens_->check_token(authorization) == TokenList::Verdict::Allowed;
}

LeaseReply LeaseService::unauthorized() { return error_reply(401, "a valid bearer token is required"); }

// Rounds up to whole seconds: 300500 ms gives 301.
int LeaseService::_lease_seconds() const { return static_cast<int>((lease_.count() + 999) / 1000); }

LeaseReply LeaseService::handle(LeaseOperation operation, std::string_view body, std::string_view authorization)
{
    // handle() repeats the check made on the head, so it does not rely on its caller having made
    // it.
    if (!is_authorized(authorization)) {
        return unauthorized();
    }
    Parsed parsed = parse_request(body);
    if (!parsed.error.empty()) {
        return error_reply(400, parsed.error);
    }
    LeaseRequest& request = parsed.request;
    // The domain check, the store and the journal all see this one string.
    if (tokens_ && tokens_->check(authorization, request.shared_inbox) != TokenList::Verdict::Allowed) {
        return error_reply(403, "this token may not lease inboxes of that domain");
    }
    // Runs after the token's domain check, so an inbox passing that check without one @ between a
    // name and a domain still gets 400.
    if (!has_one_at(request.shared_inbox)) {
        return error_reply(400, std::string(NOT_ONE_ADDRESS) + ", with one @ between a name and a domain");
    }
    // Without tokens, token_sha256 and max_inboxes keep their defaults from LeaseRequest.
    if (tokens_) {
        request.token_sha256 = tokens_->token_sha256(authorization);
        request.max_inboxes = limits_.max_inboxes_per_token;
    }

    core::Json answer = core::Json::object();
    // The caller as journal events describe it; last seen is 0 because it is not read from the
    // store.
    const LeaseRecord caller { request.shared_inbox, request.holder_sha256, request.machine_label, 0 };
    try {
        switch (operation) {
        case LeaseOperation::Claim: {
            const ClaimOutcome outcome = store_.claim(request, lease_);
            // The limit refusal returns before any expiry or claim event, so such an attempt logs
            // only the limit event.
            if (outcome.over_inbox_limit) {
                log_.event("limit", caller, " max_inboxes=" + std::to_string(request.max_inboxes));
                return error_reply(403,
                    "this token already holds leases on " + std::to_string(request.max_inboxes)
                        + " inboxes, the most it may; release one, or ask the service's operator to raise the limit");
            }
            // A claim may have taken over an expired lease; that expiry is logged before the claim
            // itself.
            if (outcome.expired) {
                log_.event("expiry", *outcome.expired, " last_seen=" + iso_utc(outcome.expired->last_seen_ms));
            }
            answer["allowed"] = outcome.allowed;
            if (outcome.allowed) {
                answer["lease_seconds"] = _lease_seconds();
                log_.event("claim", caller, outcome.renewed ? " renewed" : "");
            } else {
                // A refused claim tells the caller the holder's machine label and last heartbeat,
                // never its digest; only the journal gets a shortened digest.
                core::Json holder = core::Json::object();
                holder["machine_label"] = outcome.lease.machine_label;
                holder["last_seen_at"] = iso_utc(outcome.lease.last_seen_ms);
                answer["active_router"] = std::move(holder);
                log_.event("refusal",
                    caller,
                    " active_machine=" + LeaseLog::quoted(outcome.lease.machine_label)
                        + " active_holder=" + LeaseLog::short_hash(outcome.lease.holder_sha256));
            }
            break;
        }
        case LeaseOperation::Heartbeat:
            // The reply says whether the caller still holds the lease, and lease_seconds is sent
            // either way; heartbeats are not journalled.
            answer["held"] = store_.heartbeat(request, lease_);
            answer["lease_seconds"] = _lease_seconds();
            break;
        case LeaseOperation::Release: {
            const auto released = store_.release(request);
            // An empty result gives released false and logs nothing.
            answer["released"] = released.has_value();
            if (released) {
                log_.event("release", *released);
            }
            break;
        }
        }
    } catch (const LeaseStoreError& e) {
        // Only LeaseStoreError becomes 503 here; other exceptions reach the server's catch and
        // become 500.
        log_.event(std::string("failed ") + operation_name(operation), caller, " error=" + LeaseLog::quoted(e.what()));
        return error_reply(503, "the lease database is unavailable; try again later");
    }
    return LeaseReply { 200, std::move(answer) };
}

LeaseReply LeaseService::health()
{
    try {
        store_.check_health();
    } catch (const LeaseStoreError& e) {
        // Reported once when it starts failing, not at every probe.
        if (healthy_.exchange(false)) {
            log_.notice("health: the database is unavailable: " + LeaseLog::quoted(e.what()));
        }
        core::Json body = core::Json::object();
        body["status"] = "unavailable";
        return LeaseReply { 503, std::move(body) };
    }
    // Logged only when the flag moves from false to true, that is, after an outage was reported.
    if (!healthy_.exchange(true)) {
        log_.notice("health: the database is available again");
    }
    core::Json body = core::Json::object();
    body["status"] = "ok";
    return LeaseReply { 200, std::move(body) };
}

void LeaseService::report_expired()
{
    try {
        for (const LeaseRecord& record : store_.take_expired()) {
            log_.event("expiry", record, " last_seen=" + iso_utc(record.last_seen_ms));
        }
        const std::size_t removed = store_.remove_expired_before(limits_.retention);
        if (removed > 0) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.retention).count();
            // A retention of 30 days (2592000 s) reads "more than 30 days ago"; 90000 s reads
            // "more than 90000 s ago".
            log_.notice("removed " + std::to_string(removed) + (removed == 1 ? " lease" : " leases")
                + " that ran out more than "
                + (seconds % 86400 == 0 ? std::to_string(seconds / 86400) + " days" : std::to_string(seconds) + " s")
                + " ago");
        }
        // Cleared on success, so the next failure after a recovery is logged again.
        expiry_check_failing_ = false;
    } catch (const LeaseStoreError& e) {
        // Reported once while the database stays away, not every few seconds.
        if (!expiry_check_failing_.exchange(true)) {
            log_.notice("expiry check failed: " + LeaseLog::quoted(e.what()));
        }
    }
}

} // namespace lease
