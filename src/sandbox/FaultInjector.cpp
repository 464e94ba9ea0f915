/*
 * Keeps the sandbox's planned failures: explicit rules added through add(), and a random chaos
 * mode. Each rule matches requests by method, path substring and path regex; take() hands out the
 * first matching rule in the order rules were added, counts it down and removes it when its count
 * is used up. Chaos mode, set by set_chaos(), draws from its own seeded generator on each
 * draw_chaos() call and picks a failure kind, so the same seed and request sequence give the same
 * failures. A failure carries a status with a Graph-style error body, headers, a delay or a drop;
 * list() and chaos_report() expose rules, settings and counters.
 */
#include "sandbox/FaultInjector.h"

#include "core/Config.h"
#include "core/Text.h"
#include "sandbox/ApiError.h"
#include "sandbox/Encoding.h"

#include <algorithm>
#include <cctype>

namespace sandbox {

namespace {

// Seconds a random throttling answer asks the client to wait.
constexpr int CHAOS_RETRY_AFTER_SECONDS = 1;

// Graph error shape: an "error" object holding "code" and "message".
core::Json graph_error(const std::string& code, const std::string& message)
{
    core::Json inner = core::Json::object();
    inner["code"] = code;
    inner["message"] = message;
    core::Json out = core::Json::object();
    out["error"] = inner;
    return out;
}

// The service's usual answer for a status, used when the rule names no body.
core::Json default_body(int status)
{
    switch (status) {
    case 400:
        return graph_error("BadRequest", "The request is invalid.");
    case 401:
        return graph_error("InvalidAuthenticationToken", "Access token validation failure.");
    case 403:
        return graph_error("ErrorAccessDenied", "Access is denied. Check credentials and try again.");
    case 404:
        return graph_error("ErrorItemNotFound", "The specified object was not found in the store.");
    case 409:
        return graph_error("ErrorIrresolvableConflict", "The send or update operation could not be performed.");
    case 412:
        return graph_error("ErrorIrresolvableConflict",
                           "The send or update operation could not be performed because the change key passed in "
                           "the request does not match the current change key for the item.");
    case 413:
        return graph_error("ErrorRequestEntityTooLarge", "The request exceeds the maximum supported size.");
    case 429:
        return graph_error("ApplicationThrottled", "Application is over its MailboxConcurrency limit.");
    case 503:
        return graph_error("ServiceUnavailable", "The service is temporarily unavailable. Please retry later.");
    case 504:
        return graph_error("GatewayTimeout", "The gateway did not receive a response in time.");
    default:
        // Any other status gets a generic body whose code depends only on whether the status is
        // 5xx.
        return graph_error(status >= 500 ? "InternalServerError" : "UnknownError",
                           "An internal server error occurred. The operation failed.");
    }
}

} // namespace

core::Json FaultInjector::add(const core::Json& spec)
{
    if (!spec.is_object()) {
        throw ApiError(400, "BadRequest", "A failure rule must be a JSON object.");
    }
    Fault fault;
    fault.id = next_id_;
    // An empty method matches any request method; the stored value is upper-cased.
    fault.method = core::read_text(spec, "method");
    fault.method = core::ascii_upper(fault.method);
    fault.path_contains = core::read_text(spec, "path_contains");
    fault.path_regex = core::read_text(spec, "path_regex");
    if (!fault.path_regex.empty()) {
        // Compiled once here so take() need not; a bad pattern is a 400 and no rule is added.
        try {
            fault.regex.emplace(fault.path_regex);
        } catch (const std::regex_error&) {
            throw ApiError(400, "BadRequest", "path_regex is not a valid regular expression.");
        }
    }
    if (const core::Json* count = core::find_key(spec, "count")) {
        const auto n = core::as_whole_number(*count);
        // Capped at one million; the value becomes the rule's remaining uses.
        if (!n || *n < 1 || *n > 1000000) {
            throw ApiError(400, "BadRequest", "count must be a whole number of at least 1.");
        }
        fault.remaining = static_cast<int>(*n);
    }
    if (const core::Json* status = core::find_key(spec, "status")) {
        const auto n = core::as_whole_number(*status);
        if (!n || *n < 100 || *n > 599) {
            throw ApiError(400, "BadRequest", "status must be an HTTP status.");
        }
        fault.status = static_cast<int>(*n);
    }
    if (const core::Json* delay = core::find_key(spec, "delay_ms")) {
        const auto n = core::as_whole_number(*delay);
        if (!n || *n < 0 || *n > 600000) {
            throw ApiError(400, "BadRequest", "delay_ms must be between 0 and 600000.");
        }
        fault.delay_ms = static_cast<int>(*n);
    }
    fault.drop = core::read_flag(spec, "drop", false);
    fault.after = core::read_flag(spec, "after", false);
    // A rule must do something: a status, a delay or a drop; a delay alone is accepted.
    if (fault.status == 0 && !fault.drop && fault.delay_ms == 0) {
        throw ApiError(400, "BadRequest", "A failure rule needs a status, a delay_ms or drop.");
    }
    // Body precedence: an explicit body as given, else code with message (falling back to the
    // status's usual message), else the usual body; without a status no body is stored.
    if (fault.status != 0) {
        if (const core::Json* body = core::find_key(spec, "body")) {
            fault.body = *body;
        } else if (!core::read_text(spec, "code").empty()) {
            fault.body = graph_error(core::read_text(spec, "code"),
                                     core::read_text(spec, "message", default_body(fault.status)["error"]["message"]
                                                                          .get<std::string>()));
        } else {
            fault.body = default_body(fault.status);
        }
    }
    if (const core::Json* headers = core::find_key(spec, "headers"); headers != nullptr && headers->is_object()) {
        for (const auto& [name, value] : headers->items()) {
            // Non-string header values are stored as their JSON text, e.g. 5 becomes "5".
            fault.headers[name] = value.is_string() ? value.get<std::string>() : value.dump();
        }
    }
    // Applied after the headers object, so it replaces a Retry-After given there.
    if (const core::Json* retry = core::find_key(spec, "retry_after")) {
        fault.headers["Retry-After"] = retry->is_string() ? retry->get<std::string>() : retry->dump();
    }
    // The id is used up only once every check has passed, so rejected rules leave no gaps in the
    // numbering.
    ++next_id_;
    faults_.push_back(fault);
    return to_json(fault);
}

std::optional<FaultInjector::Fault> FaultInjector::take(const std::string& method, const std::string& path)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->method.empty() && it->method != method) {
            continue;
        }
        if (!it->path_contains.empty() && path.find(it->path_contains) == std::string::npos) {
            continue;
        }
        if (it->regex && !std::regex_search(path, *it->regex)) {
            continue;
        }
        // The returned copy carries the updated matched count but the remaining count from before
        // this use; a rule with remaining 1 is erased right after it fires.
        ++it->matched;
        Fault taken = *it;
        if (--it->remaining <= 0) {
            faults_.erase(it);
        }
        return taken;
    }
    return std::nullopt;
}

core::Json FaultInjector::list() const
{
    core::Json out = core::Json::array();
    for (const auto& fault : faults_) {
        out.push_back(to_json(fault));
    }
    return out;
}

const std::vector<std::string>& FaultInjector::chaos_kinds()
{
    // Valid chaos kind names; numeric ones are statuses, and drop_after is a drop with after set.
    static const std::vector<std::string> KINDS = {"429", "503", "500", "412", "drop", "drop_after"};
    return KINDS;
}

core::Json FaultInjector::set_chaos(const core::Json& spec)
{
    if (!spec.is_object()) {
        throw ApiError(400, "BadRequest", "A chaos setting must be a JSON object.");
    }
    const core::Json* rate = core::find_key(spec, "rate");
    // rate 0 switches chaos off and 1 fails every drawn request.
    if (rate == nullptr || !rate->is_number() || rate->get<double>() < 0 || rate->get<double>() > 1) {
        throw ApiError(400, "BadRequest", "rate must be a number from 0 to 1.");
    }
    // Defaults to 1 when no seed is given.
    std::uint64_t seed = 1;
    if (const core::Json* s = core::find_key(spec, "seed")) {
        const auto n = core::as_whole_number(*s);
        if (!n || *n < 0) {
            throw ApiError(400, "BadRequest", "seed must be a whole number.");
        }
        seed = static_cast<std::uint64_t>(*n);
    }
    std::vector<std::string> kinds = chaos_kinds();
    // A given list replaces the default of all kinds; duplicates are kept and so raise that kind's
    // share.
    if (const core::Json* list = core::find_key(spec, "kinds")) {
        kinds.clear();
        if (!list->is_array() || list->empty()) {
            throw ApiError(400, "BadRequest", "kinds must be a non-empty array.");
        }
        for (const auto& item : *list) {
            // Non-string items become empty text and are rejected as unknown.
            const std::string kind = item.is_string() ? item.get<std::string>() : std::string();
            if (std::find(chaos_kinds().begin(), chaos_kinds().end(), kind) == chaos_kinds().end()) {
                std::string message = "Unknown chaos kind '";
                message.append(kind).append("'.");
                throw ApiError(400, "BadRequest", message);
            }
            kinds.push_back(kind);
        }
    }
    // Members change only after every check, so a rejected setting leaves the current mode as it
    // was; a valid one reseeds the generator and clears the counters.
    chaos_rate_ = rate->get<double>();
    chaos_seed_ = seed;
    chaos_kinds_ = std::move(kinds);
    chaos_rng_.seed(seed);
    chaos_requests_ = 0;
    chaos_failed_.clear();
    return chaos_report();
}

std::optional<FaultInjector::Fault> FaultInjector::draw_chaos()
{
    // Disabled chaos neither counts requests nor advances the generator.
    if (chaos_rate_ <= 0 || chaos_kinds_.empty()) {
        return std::nullopt;
    }
    ++chaos_requests_;
    // One uniform draw decides whether to fail, e.g. with rate 0.25 about one request in four
    // fails; a second draw picks the kind.
    if (std::uniform_real_distribution<double>(0.0, 1.0)(chaos_rng_) >= chaos_rate_) {
        return std::nullopt;
    }
    const std::string& kind = chaos_kinds_[chaos_rng_() % chaos_kinds_.size()];
    ++chaos_failed_[kind];
    Fault fault;
    fault.chaos = kind;
    if (kind == "drop" || kind == "drop_after") {
        fault.drop = true;
        fault.after = kind == "drop_after";
    } else {
        // Numeric kinds are parsed back into a status, e.g. "503" gives 503 with its usual body.
        fault.status = std::stoi(kind);
        fault.body = default_body(fault.status);
        // Only throttling answers get Retry-After, set to CHAOS_RETRY_AFTER_SECONDS.
        if (fault.status == 429) {
            fault.headers.insert_or_assign("Retry-After", std::to_string(CHAOS_RETRY_AFTER_SECONDS));
        }
    }
    return fault;
}

core::Json FaultInjector::chaos_report() const
{
    core::Json out = core::Json::object();
    out["rate"] = chaos_rate_;
    out["seed"] = chaos_seed_;
    out["kinds"] = chaos_kinds_;
    out["requests"] = chaos_requests_;
    core::Json failed = core::Json::object();
    for (const auto& [kind, count] : chaos_failed_) {
        failed[kind] = count;
    }
    out["failed"] = failed;
    return out;
}

// Serializes a rule for list() and for the answer to add(); headers become an object of strings.
core::Json FaultInjector::to_json(const Fault& fault)
{
    core::Json out = core::Json::object();
    out["id"] = fault.id;
    out["method"] = fault.method;
    out["path_contains"] = fault.path_contains;
    out["path_regex"] = fault.path_regex;
    out["remaining"] = fault.remaining;
    out["matched"] = fault.matched;
    out["status"] = fault.status;
    out["body"] = fault.body;
    out["headers"] = core::Json::object();
    for (const auto& [name, value] : fault.headers) {
        out["headers"][name] = value;
    }
    out["delay_ms"] = fault.delay_ms;
    out["drop"] = fault.drop;
    out["after"] = fault.after;
    return out;
}

} // namespace sandbox
