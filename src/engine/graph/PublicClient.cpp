/*
 * Implements an OAuth 2.0 public client on the sign-in service's v2.0 token and devicecode
 * endpoints, storing answers in a TokenCache owned by the caller. The constructor fixes the
 * authority (login base plus tenant) and the cache environment (its host) once. Every request then
 * goes through _token_request, which posts a form body, waits out throttling and yields a JSON
 * object or a GraphError. Silent acquisition prefers a cached access token, else redeems the
 * refresh token; a device flow must be started with initiate_device_flow before
 * acquire_token_by_device_flow polls it.
 */
#include "engine/graph/PublicClient.h"

#include "core/Config.h"
#include "core/StopWait.h"
#include "core/Text.h"
#include "engine/graph/HttpFields.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace graph {

namespace {

// Names and values are percent-encoded and pairs joined by '&', e.g.
// {{"client_id","x"},{"scope","y"}} gives "client_id=x&scope=y"; an empty list gives "".
std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields)
{
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) {
            out += '&';
        }
        out += percent_encode(name);
        out += '=';
        out += percent_encode(value);
    }
    return out;
}

std::string scope_text(const std::vector<std::string>& scopes)
{
    std::string out;
    for (const auto& scope : scopes) {
        out += scope;
        out += ' ';
    }
    return out + std::string(RESERVED_SCOPES);
}

// host[:port] of an address: the cache's `environment`.
std::string host_of(const std::string& url)
{
    const auto sep = url.find("://");
    const std::size_t start = sep == std::string::npos ? 0 : sep + 3;
    const auto end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Accepts a JSON number or a string strtod consumes entirely ("5", not "5s" or ""); otherwise, or
// when the key is missing, the fallback. Zero or negative values pass through.
double read_seconds(const core::Json& doc, std::string_view key, double fallback)
{
    const core::Json* value = core::find_key(doc, key);
    if (!value) {
        return fallback;
    }
    if (value->is_number()) {
        return value->get<double>();
    }
    if (value->is_string()) {
        char* end = nullptr;
        const std::string text = value->get<std::string>();
        const double parsed = std::strtod(text.c_str(), &end);
        if (end && *end == '\0' && !text.empty()) {
            return parsed;
        }
    }
    return fallback;
}

} // namespace

std::string auth_result_text(const GraphError& error)
{
    core::Json result = core::Json::object();
    result["error"] = error.code.empty() ? std::string("unknown_error") : error.code;
    result["error_description"] = error.message;
    return core::dump_ascii(result, -1);
}

PublicClient::PublicClient(HttpTransport& transport, std::string client_id, std::string tenant_id, TokenCache& cache,
                           PublicClientOptions options)
    : transport_(transport)
    , client_id_(std::move(client_id))
    , tenant_id_(std::move(tenant_id))
    , cache_(cache)
    , options_(std::move(options))
{
    // An explicit login_url wins; an unset or empty environment variable falls back to
    // LOGIN_BASE_URL.
    std::string login = options_.login_url;
    if (login.empty()) {
        const char* env = std::getenv("SORVANTA_LOGIN_URL");
        login = (env && *env) ? std::string(env) : std::string(LOGIN_BASE_URL);
    }
    while (!login.empty() && login.back() == '/') {
        login.pop_back();
    }
    authority_ = login + "/" + tenant_id_;
    environment_ = host_of(login);
}

long long PublicClient::_now() const
{
    if (options_.now) {
        return options_.now();
    }
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool PublicClient::_wait(double seconds)
{
    // A false return means the wait was cut short; callers end their retries or polling on it.
    if (options_.wait) {
        return options_.wait(seconds);
    }
    return core::wait_unless_stopped(seconds, options_.stop);
}

std::vector<CachedAccount> PublicClient::get_accounts() const
{
    return cache_.accounts();
}

Expected<core::Json> PublicClient::_token_request(const std::string& path, const std::string& body)
{
    HttpRequest request;
    request.method = "POST";
    request.url = authority_ + path;
    request.timeout_ms = TOKEN_TIMEOUT_MS;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.headers.emplace_back("Accept", "application/json");
    request.body = body;
    HttpResponse res = transport_.perform(request);
    // A throttled sign-in service is waited out like Graph: Retry-After, at most twice.
    for (int retry = 0; retry < MAX_THROTTLE_RETRIES && (res.status == 429 || res.status == 503); ++retry) {
        // With no usable Retry-After the waits are 1 s, then 2 s; each is capped at
        // MAX_RETRY_WAIT_SECONDS. A stopped wait keeps the last throttled answer, handled below
        // like any other.
        double delay = parse_retry_after(res.header("Retry-After"));
        if (delay < 0) {
            delay = retry == 0 ? 1.0 : 2.0;
        }
        if (!_wait(std::min(delay, MAX_RETRY_WAIT_SECONDS))) {
            break;
        }
        res = transport_.perform(request);
    }
    // Status 0 means no HTTP answer arrived; it becomes a network_error with status 0, which
    // device-flow polling treats as passing.
    if (res.status == 0) {
        return make_error(res.error.empty() ? std::string("no response") : res.error, 0, "network_error");
    }
    auto parsed = core::parse_json(res.body);
    // An object carrying error is a failure whatever the status; a 200 without one is success. A
    // non-object body or a non-200 object without error gets a generic message: invalid_response
    // for 200, http_error otherwise.
    if (parsed.value && parsed.value->is_object()) {
        const std::string error = core::read_text(*parsed.value, "error");
        if (res.status == 200 && error.empty()) {
            return std::move(*parsed.value);
        }
        if (!error.empty()) {
            // Only the error and its description are kept: never anything else of the answer.
            return make_error(core::read_text(*parsed.value, "error_description"), res.status, error);
        }
    }
    return make_error("The sign-in service answered with status " + std::to_string(res.status) + ".", res.status,
                      res.status == 200 ? "invalid_response" : "http_error");
}

Expected<std::string> PublicClient::acquire_token_silent(const std::vector<std::string>& scopes,
                                                         const CachedAccount& account, const std::string& rejected)
{
    const long long now = _now();
    // A cached token equal to the one the caller reports as refused is skipped, so the refresh
    // token is redeemed instead.
    if (auto cached = cache_.find_access_token(account, client_id_, scopes, now, ACCESS_TOKEN_MARGIN_SECONDS);
        cached && (rejected.empty() || *cached != rejected)) {
        return *cached;
    }
    const auto refresh = cache_.find_refresh_token(account, client_id_);
    if (!refresh) {
        return make_error("No refresh token for the account.", 0, "no_token");
    }
    const std::string scope = scope_text(scopes);
    auto answer = _token_request("/oauth2/v2.0/token", form({{"client_id", client_id_},
                                                              {"grant_type", "refresh_token"},
                                                              {"refresh_token", *refresh},
                                                              {"scope", scope},
                                                              {"client_info", "1"}}));
    if (!answer) {
        return answer.error();
    }
    const std::string access_token = core::read_text(*answer, "access_token");
    if (access_token.empty()) {
        return make_error("The sign-in service gave no access token.", 200, "invalid_response");
    }
    // Stored under the account's environment and realm, or the client's own when those are empty,
    // with the time read after the request.
    cache_.add_token_response(*answer, client_id_, account.environment.empty() ? environment_ : account.environment,
                              account.realm.empty() ? tenant_id_ : account.realm, scopes, _now(),
                              account.home_account_id);
    return access_token;
}

Expected<DeviceFlow> PublicClient::initiate_device_flow(const std::vector<std::string>& scopes)
{
    const std::string scope = scope_text(scopes);
    auto answer = _token_request("/oauth2/v2.0/devicecode", form({{"client_id", client_id_}, {"scope", scope}}));
    if (!answer) {
        return answer.error();
    }
    DeviceFlow flow;
    flow.user_code = core::read_text(*answer, "user_code");
    flow.device_code = core::read_text(*answer, "device_code");
    flow.verification_uri = core::read_text(*answer, "verification_uri");
    flow.message = core::read_text(*answer, "message");
    // A missing or non-positive interval becomes 5 s; a missing expires_in means 900 s, truncated
    // to whole seconds when added to now.
    flow.interval = read_seconds(*answer, "interval", 5);
    if (flow.interval <= 0) {
        flow.interval = 5;
    }
    flow.expires_at = _now() + static_cast<long long>(read_seconds(*answer, "expires_in", 900));
    flow.scopes = scopes;
    return flow;
}

Expected<std::string> PublicClient::acquire_token_by_device_flow(const DeviceFlow& flow)
{
    // Each round checks expiry, then waits, then polls, so the first poll comes one interval after
    // the start.
    double interval = flow.interval > 0 ? flow.interval : 5;
    for (;;) {
        if (_now() >= flow.expires_at) {
            return make_error("The device code has expired.", 0, "expired_token");
        }
        if (!_wait(interval)) {
            return make_error("Sign-in was stopped.", 0, "stopped");
        }
        auto answer = _token_request("/oauth2/v2.0/token",
                                     form({{"client_id", client_id_},
                                           {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                           {"device_code", flow.device_code},
                                           {"client_info", "1"}}));
        if (answer) {
            const std::string access_token = core::read_text(*answer, "access_token");
            if (access_token.empty()) {
                return make_error("The sign-in service gave no access token.", 200, "invalid_response");
            }
            // Unlike silent acquisition, the answer is stored under the client's own environment
            // and tenant, with no account id given.
            cache_.add_token_response(*answer, client_id_, environment_, tenant_id_, flow.scopes, _now());
            return access_token;
        }
        const GraphError& error = answer.error();
        // slow_down adds 5 s to every later wait: an interval of 5 becomes 10, then 15.
        if (error.code == "authorization_pending") {
            continue;
        }
        if (error.code == "slow_down") {
            interval += 5;
            continue;
        }
        // A lost connection or a server fault does not end the sign-in; the code stays valid.
        if (error.status == 0 || error.status >= 500) {
            continue;
        }
        // Any other error with a status from 1 to 499 ends the flow with the endpoint's code and
        // description.
        return error;
    }
}

} // namespace graph
