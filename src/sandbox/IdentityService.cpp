/*
 * Simulates the identity platform's device code flow and token endpoint in memory. device_code
 * stores a pending DeviceCode, and resolve_device_code moves it to approved, declined or expired.
 * A client polls token with the device code; once the code is approved, token marks it redeemed
 * and calls issue. issue records the access token and, when offline_access is asked for, a refresh
 * token. check_access_token later maps a bearer token back to its user, while revoke and
 * expire_access_tokens cut tokens off by user.
 */
#include "sandbox/IdentityService.h"

#include "core/Config.h"
#include "sandbox/Encoding.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace sandbox {

namespace {

// token compares the grant type against this value exactly; any other value except "refresh_token"
// is rejected as unsupported.
const char* const DEVICE_CODE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";
// A space-separated Graph permission list that granted_scopes puts in place of any scope ending in
// "/.default".
const char* const GRAPH_SCOPES = "https://graph.microsoft.com/Mail.ReadWrite https://graph.microsoft.com/Mail.ReadWrite.Shared "
                                 "https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/MailboxSettings.ReadWrite "
                                 "https://graph.microsoft.com/User.Read";
// The tenant id put into tokens when no tenant is configured and the request names an alias or a
// value that is not 36 characters long.
const char* const DEFAULT_TENANT = "5f1c7a0e-0b6d-4c8e-9f3a-5a2d7c1e0b11";

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Returns the first value for the name in multimap order, or empty when the name is absent, so
// callers cannot tell a missing field from an empty one.
std::string param(const IdentityService::Params& form, const std::string& name)
{
    const auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
}

std::vector<std::string> split_scopes(const std::string& scope)
{
    // Splits on single spaces and skips empty pieces, so "a  b " yields {"a","b"} and a scope of
    // only blanks yields nothing.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < scope.size()) {
        std::size_t end = scope.find(' ', start);
        if (end == std::string::npos) {
            end = scope.size();
        }
        if (end > start) {
            out.push_back(scope.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

bool has_scope(const std::string& scope, const std::string& wanted)
{
    const auto list = split_scopes(scope);
    return std::find(list.begin(), list.end(), wanted) != list.end();
}

// The scopes granted for a request: reserved OpenID scopes are reported as granted when asked
// for; ".default" stands for every consented Graph permission.
std::string granted_scopes(const std::string& requested)
{
    // Example: "openid X/.default offline_access" gives "openid " followed by the full Graph list.
    // offline_access is never echoed back, and other scopes pass through in request order.
    std::string out;
    for (const auto& s : split_scopes(requested)) {
        if (s == "offline_access") {
            continue;
        }
        std::string add = s;
        if (s.size() >= 9 && s.substr(s.size() - 9) == "/.default") {
            add = GRAPH_SCOPES;
        }
        out += (out.empty() ? "" : " ") + add;
    }
    return out;
}

std::string user_code(std::mt19937_64& rng)
{
    // There are 32 symbols, so rng() % 32 gives each the same weight; nine draws make one code.
    static const char* LETTERS = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string code;
    for (int i = 0; i < 9; ++i) {
        code.push_back(LETTERS[rng() % 32]);
    }
    return code;
}

std::string unsigned_jwt(const core::Json& claims)
{
    core::Json header = core::Json::object();
    header["typ"] = "JWT";
    header["alg"] = "none";
    // Both parts are base64url text joined by dots, with an empty third part after the trailing
    // dot.
    return base64url_encode(header.dump()) + "." + base64url_encode(claims.dump()) + ".";
}

} // namespace

void IdentityService::reset()
{
    // Clears device codes and both token tables but keeps settings_ and the user lookup.
    codes_.clear();
    access_.clear();
    refresh_.clear();
}

IdentityService::Reply IdentityService::error(int status, const std::string& code, int aadsts,
                                              const std::string& description) const
{
    // One random GUID-shaped value serves as both the trace id and the correlation id.
    const std::string trace = core::random_hex(8) + "-" + core::random_hex(4) + "-" + core::random_hex(4) + "-" +
                              core::random_hex(4) + "-" + core::random_hex(12);
    const std::string timestamp = iso_time(now_seconds());
    Reply reply;
    reply.status = status;
    reply.body = core::Json::object();
    reply.body["error"] = code;
    // The AADSTS number comes first, then CRLF-separated trace, correlation and timestamp lines,
    // e.g. "AADSTS70011: ...\r\nTrace ID: ...".
    reply.body["error_description"] = "AADSTS" + std::to_string(aadsts) + ": " + description + "\r\nTrace ID: " + trace +
                                      "\r\nCorrelation ID: " + trace + "\r\nTimestamp: " + timestamp;
    reply.body["error_codes"] = core::Json::array({aadsts});
    reply.body["timestamp"] = timestamp;
    reply.body["trace_id"] = trace;
    reply.body["correlation_id"] = trace;
    return reply;
}

std::string IdentityService::effective_tenant(const std::string& tenant) const
{
    // A configured tenant always wins, whatever tenant the request path named.
    if (!settings_.tenant_id.empty()) {
        return settings_.tenant_id;
    }
    if (tenant == "common" || tenant == "organizations" || tenant == "consumers" || tenant.size() != 36) {
        return DEFAULT_TENANT;
    }
    return tenant;
}

std::optional<IdentityService::Reply> IdentityService::check_app(const std::string& tenant,
                                                                 const std::string& client_id) const
{
    if (client_id.empty()) {
        return error(400, "invalid_request", 900144, "The request body must contain the following parameter: 'client_id'.");
    }
    // With a tenant configured, the path tenant passes if it matches case-insensitively or is
    // "organizations" or "common"; "consumers" or any other id fails with 90002. Without a
    // configured tenant, any tenant passes.
    if (!settings_.tenant_id.empty() && lower_ascii(tenant) != lower_ascii(settings_.tenant_id) &&
        tenant != "organizations" && tenant != "common") {
        return error(400, "invalid_request", 90002, "Tenant '" + tenant + "' not found.");
    }
    // The client id is only enforced when one is configured, and is compared case-insensitively.
    // The checks run in order: missing client id, wrong tenant, unknown client.
    if (!settings_.client_id.empty() && lower_ascii(client_id) != lower_ascii(settings_.client_id)) {
        return error(400, "unauthorized_client", 700016,
                     "Application with identifier '" + client_id + "' was not found in the directory.");
    }
    return std::nullopt;
}

IdentityService::Reply IdentityService::device_code(const std::string& tenant, const Params& form,
                                                    const std::string& login_base)
{
    const std::string client_id = param(form, "client_id");
    if (auto failure = check_app(tenant, client_id)) {
        return *failure;
    }
    const std::string scope = param(form, "scope");
    // A scope made only of blanks counts as missing.
    if (split_scopes(scope).empty()) {
        return error(400, "invalid_scope", 70011, "The provided value for the input parameter 'scope' is not valid.");
    }
    // 15 hex digits are 60 bits, which fits in what stoull returns; this engine is used only for
    // the user code.
    std::mt19937_64 rng(std::stoull(core::random_hex(15), nullptr, 16));
    DeviceCode code;
    code.device_code = "DAQABAAEAAAD" + core::random_hex(96);
    code.user_code = user_code(rng);
    code.client_id = client_id;
    code.tenant = tenant;
    code.scope = scope;
    code.created_ms = now_ms();
    // The lifetime in seconds becomes an absolute deadline in ms; e.g. 900 s gives created_ms +
    // 900000.
    code.expires_ms = code.created_ms + settings_.device_code_lifetime * 1000LL;
    // Auto-approval needs a signed_in_user. When it applies, the first poll of the code already
    // redeems it.
    if (settings_.auto_approve && !settings_.signed_in_user.empty()) {
        code.state = "approved";
        code.user = settings_.signed_in_user;
    }
    // Codes are only appended and are removed only by reset, so token and resolve_device_code
    // search the whole history.
    codes_.push_back(code);

    const std::string uri = login_base + "/devicelogin";
    Reply reply;
    reply.body = core::Json::object();
    reply.body["user_code"] = code.user_code;
    reply.body["device_code"] = code.device_code;
    reply.body["verification_uri"] = uri;
    reply.body["expires_in"] = settings_.device_code_lifetime;
    reply.body["interval"] = settings_.device_code_interval;
    reply.body["message"] = "To sign in, use a web browser to open the page " + uri + " and enter the code " +
                            code.user_code + " to authenticate.";
    return reply;
}

core::Json IdentityService::issue(const std::string& user, const std::string& client_id, const std::string& tenant,
                                  const std::string& scope, const std::string& login_base, std::optional<int> lifetime)
{
    const std::int64_t now = now_seconds();
    const int seconds = lifetime.value_or(settings_.access_token_lifetime);
    const std::string tid = effective_tenant(tenant);
    // With no lookup set, or for an unknown address, oid is empty and the display name falls back
    // to the address itself.
    const core::Json* graph_user = lookup_ ? lookup_(user) : nullptr;
    const std::string oid = graph_user != nullptr ? core::read_text(*graph_user, "id") : std::string();
    const std::string name = graph_user != nullptr ? core::read_text(*graph_user, "displayName") : user;

    core::Json claims = core::Json::object();
    claims["aud"] = "https://graph.microsoft.com";
    claims["iss"] = "https://sts.sandbox.local/" + tid + "/";
    claims["iat"] = now;
    claims["exp"] = now + seconds;
    // scp and the reply's scope field both come from granted_scopes, so they always agree.
    claims["scp"] = granted_scopes(scope);
    claims["tid"] = tid;
    claims["oid"] = oid;
    claims["upn"] = user;
    claims["uti"] = core::random_hex(22);
    // The signature part is random so that a token cannot be forged from its readable claims.
    const std::string access_token =
        unsigned_jwt(claims).substr(0, unsigned_jwt(claims).size() - 1) + "." + core::random_hex(43);
    // The token is the unsigned JWT's header and claims followed by 43 random hex digits. access_
    // is keyed by the whole token string and stores the user lower-cased, which is the form
    // check_access_token returns.
    access_[access_token] = AccessToken{lower_ascii(user), now_ms() + seconds * 1000LL};

    core::Json body = core::Json::object();
    body["token_type"] = "Bearer";
    body["scope"] = granted_scopes(scope);
    body["expires_in"] = seconds;
    body["ext_expires_in"] = seconds;
    body["access_token"] = access_token;
    // A refresh token is issued only when offline_access was requested. It keeps the original
    // scope string, offline_access included.
    if (has_scope(scope, "offline_access")) {
        const std::string refresh_token = "1.ASbx" + core::random_hex(120);
        refresh_[refresh_token] = RefreshToken{lower_ascii(user), client_id, scope, false};
        body["refresh_token"] = refresh_token;
    }
    if (has_scope(scope, "openid")) {
        core::Json id = core::Json::object();
        id["aud"] = client_id;
        id["iss"] = login_base + "/" + tid + "/v2.0";
        id["iat"] = now;
        id["nbf"] = now;
        // The id token's expiry is fixed at one hour, whatever the access token's lifetime.
        id["exp"] = now + 3600;
        id["name"] = name;
        id["oid"] = oid;
        id["preferred_username"] = user;
        // sub is the first 43 characters of base64url("oid/client_id"), so it stays the same for
        // one user and app pair.
        id["sub"] = base64url_encode(oid + "/" + client_id).substr(0, 43);
        id["tid"] = tid;
        id["ver"] = "2.0";
        body["id_token"] = unsigned_jwt(id);
    }
    core::Json info = core::Json::object();
    info["uid"] = oid;
    info["utid"] = tid;
    // client_info is always built here; token removes it unless the form asked for it.
    body["client_info"] = base64url_encode(info.dump());
    return body;
}

IdentityService::Reply IdentityService::token(const std::string& tenant, const Params& form,
                                              const std::string& login_base)
{
    const std::string grant = param(form, "grant_type");
    const std::string client_id = param(form, "client_id");
    // grant_type is checked before the tenant and client, so a request missing both is told about
    // grant_type.
    if (grant.empty()) {
        return error(400, "invalid_request", 900144,
                     "The request body must contain the following parameter: 'grant_type'.");
    }
    if (auto failure = check_app(tenant, client_id)) {
        return *failure;
    }
    // Only the exact value "1" keeps client_info in the reply.
    const bool wants_client_info = param(form, "client_info") == "1";
    Reply reply;
    if (grant == DEVICE_CODE_GRANT) {
        const std::string device_code = param(form, "device_code");
        if (device_code.empty()) {
            return error(400, "invalid_request", 900144,
                         "The request body must contain the following parameter: 'device_code'.");
        }
        const auto it = std::find_if(codes_.begin(), codes_.end(),
                                     [&](const DeviceCode& c) { return c.device_code == device_code; });
        if (it == codes_.end()) {
            return error(400, "bad_verification_code", 70019, "Verification code is invalid or unknown.");
        }
        // The device code must be polled with the same client id it was issued to.
        if (it->client_id != client_id) {
            return error(400, "invalid_grant", 70000, "The device code was issued to another application.");
        }
        const std::int64_t now = now_ms();
        // The poll time is stored before any state check, so even a rejected poll restarts the
        // interval.
        const std::int64_t previous = it->last_poll_ms;
        it->last_poll_ms = now;
        // The order matters: redeemed first, then expiry (which also marks the code expired), then
        // declined, then polling rate, then pending. An approved code past its deadline is
        // therefore refused as expired.
        if (it->state == "redeemed") {
            return error(400, "invalid_grant", 54005, "OAuth2 Authorization code was already redeemed.");
        }
        if (it->state == "expired" || now >= it->expires_ms) {
            it->state = "expired";
            return error(400, "expired_token", 70020, "The provided value for the input parameter 'device_code' is "
                                                      "not valid. This device code has expired.");
        }
        if (it->state == "declined") {
            return error(400, "authorization_declined", 70000, "The user declined the authorization request.");
        }
        // A small allowance for timer jitter; polling clearly faster than the interval is refused.
        const std::int64_t interval_ms = settings_.device_code_interval * 1000LL;
        // With a 5 s interval the limit is 4750 ms: a poll 4800 ms after the previous one passes,
        // and one at 4700 ms gets slow_down. The first poll (previous 0) and a zero interval skip
        // this check. An approved code polled too fast is also told to slow down.
        if (previous != 0 && interval_ms > 0 && now - previous < interval_ms - 250) {
            return error(400, "slow_down", 70016, "OAuth 2.0 device flow error. Polling too frequently; slow down.");
        }
        if (it->state == "pending") {
            return error(400, "authorization_pending", 70016,
                         "OAuth 2.0 device flow error. Authorization is pending. Continue polling.");
        }
        // The code is marked redeemed before tokens are issued, so any later poll fails with
        // 54005.
        it->state = "redeemed";
        reply.body = issue(it->user, client_id, tenant, it->scope, login_base, std::nullopt);
    } else if (grant == "refresh_token") {
        const std::string token = param(form, "refresh_token");
        const auto it = refresh_.find(token);
        // Empty and unknown refresh tokens get the same error.
        if (token.empty() || it == refresh_.end()) {
            return error(400, "invalid_grant", 9002313, "Invalid request. Request is malformed or invalid.");
        }
        // Revocation is checked before the client id, so a revoked token reports 50173 even when
        // polled by another app.
        if (it->second.revoked) {
            return error(400, "invalid_grant", 50173,
                         "The provided grant has expired due to it being revoked, a fresh auth token is needed. "
                         "The user might have changed or reset their password.");
        }
        if (it->second.client_id != client_id) {
            return error(400, "invalid_grant", 70000, "The refresh token was issued to another application.");
        }
        std::string scope = param(form, "scope");
        // Leaving scope out reuses the scope stored with the refresh token.
        if (scope.empty()) {
            scope = it->second.scope;
        }
        // A refresh keeps offline access: the platform always returns a new refresh token.
        if (!has_scope(scope, "offline_access")) {
            scope += " offline_access";
        }
        // The stored user is already lower-cased. The old refresh token stays in refresh_
        // unchanged.
        const std::string user = it->second.user;
        reply.body = issue(user, client_id, tenant, scope, login_base, std::nullopt);
    } else {
        return error(400, "unsupported_grant_type", 70003, "The app requested an unsupported grant type '" + grant + "'.");
    }
    // Error replies return before this point and so never carry client_info.
    if (!wants_client_info) {
        reply.body.erase("client_info");
    }
    return reply;
}

IdentityService::TokenCheck IdentityService::check_access_token(const std::string& token, std::string* user)
{
    // Checks run in order: empty, unknown, expired. Only a valid token fills *user, and user may
    // be null when only the status is wanted.
    if (token.empty()) {
        return TokenCheck::Missing;
    }
    const auto it = access_.find(token);
    if (it == access_.end()) {
        return TokenCheck::Unknown;
    }
    if (now_ms() >= it->second.expires_ms) {
        return TokenCheck::Expired;
    }
    if (user != nullptr) {
        *user = it->second.user;
    }
    return TokenCheck::Valid;
}

core::Json IdentityService::device_codes() const
{
    const std::int64_t now = now_ms();
    core::Json list = core::Json::array();
    for (const auto& c : codes_) {
        core::Json item = core::Json::object();
        item["user_code"] = c.user_code;
        // Pending or approved codes past their deadline are shown as expired, but the stored state
        // is left as it is. expires_in rounds toward zero and never goes below 0.
        item["state"] = (c.state == "pending" || c.state == "approved") && now >= c.expires_ms ? "expired" : c.state;
        item["client_id"] = c.client_id;
        item["tenant"] = c.tenant;
        item["scope"] = c.scope;
        item["user"] = c.user;
        item["expires_in"] = std::max<std::int64_t>(0, (c.expires_ms - now) / 1000);
        item["polled"] = c.last_poll_ms != 0;
        list.push_back(item);
    }
    return list;
}

std::optional<core::Json> IdentityService::resolve_device_code(const std::string& action, const std::string& user_code,
                                                               const std::string& user)
{
    const std::int64_t now = now_ms();
    // Searches newest first. With a user code, only the newest match counts: if it is not pending
    // or has expired, the call returns nullopt even when an older code has the same text. Without
    // a user code, non-pending codes are skipped until the newest pending one is found.
    for (auto it = codes_.rbegin(); it != codes_.rend(); ++it) {
        if (!user_code.empty() && lower_ascii(it->user_code) != lower_ascii(user_code)) {
            continue;
        }
        if (it->state != "pending" || now >= it->expires_ms) {
            if (!user_code.empty()) {
                return std::nullopt;
            }
            continue;
        }
        // Approval stores the given user, or else signed_in_user, lower-cased. Any action other
        // than approve or decline expires the code at once by moving its deadline to now.
        if (action == "approve") {
            it->state = "approved";
            it->user = lower_ascii(user.empty() ? settings_.signed_in_user : user);
        } else if (action == "decline") {
            it->state = "declined";
        } else {
            it->state = "expired";
            it->expires_ms = now;
        }
        core::Json out = core::Json::object();
        out["user_code"] = it->user_code;
        out["state"] = it->state;
        out["user"] = it->user;
        return out;
    }
    return std::nullopt;
}

int IdentityService::revoke(const std::string& user, bool access_tokens)
{
    const std::string wanted = lower_ascii(user);
    int count = 0;
    for (auto& [token, entry] : refresh_) {
        // An empty user matches every refresh token; tokens already revoked are not counted again.
        if ((wanted.empty() || entry.user == wanted) && !entry.revoked) {
            entry.revoked = true;
            ++count;
        }
    }
    if (access_tokens) {
        // The result adds revoked refresh tokens to expired access tokens, e.g. 2 refresh and 3
        // live access tokens give 5.
        count += expire_access_tokens(user);
    }
    return count;
}

int IdentityService::expire_access_tokens(const std::string& user)
{
    const std::string wanted = lower_ascii(user);
    const std::int64_t now = now_ms();
    int count = 0;
    for (auto& [token, entry] : access_) {
        // Setting the deadline to now makes check_access_token report Expired, since it tests now
        // >= expires_ms. Tokens already expired are neither touched nor counted.
        if ((wanted.empty() || entry.user == wanted) && entry.expires_ms > now) {
            entry.expires_ms = now;
            ++count;
        }
    }
    return count;
}

} // namespace sandbox
