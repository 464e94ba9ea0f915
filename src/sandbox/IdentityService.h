#pragma once

#include "core/JsonIo.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// The identity platform's side of the sign-in: device codes, access and refresh tokens,
// their expiry and revocation. Not thread-safe; the server serialises access.
class IdentityService final
{
public:
    using Params = std::multimap<std::string, std::string>;

    struct Reply
    {
        int status = 200;
        core::Json body;
    };

    struct Settings
    {
        std::string signed_in_user;        // address the device flow signs in by default
        std::string tenant_id;             // empty: any tenant is accepted
        std::string client_id;             // empty: any client id is accepted
        int device_code_interval = 5;      // seconds between polls
        int device_code_lifetime = 900;    // seconds
        int access_token_lifetime = 3599;  // seconds
        bool auto_approve = false;         // new device codes are approved for signed_in_user at once
    };

    enum class TokenCheck
    {
        Valid,
        Missing,
        Unknown,
        Expired
    };

    Settings& settings() { return settings_; }
    void reset();

    // POST {tenant}/oauth2/v2.0/devicecode and /token; login_base is the server's own address.
    Reply device_code(const std::string& tenant, const Params& form, const std::string& login_base);
    Reply token(const std::string& tenant, const Params& form, const std::string& login_base);

    // Issues tokens directly (the control interface), as a successful sign-in would.
    core::Json issue(const std::string& user, const std::string& client_id, const std::string& tenant,
                     const std::string& scope, const std::string& login_base, std::optional<int> lifetime);

    // The user an access token belongs to (lower-cased address) and whether it is usable.
    TokenCheck check_access_token(const std::string& token, std::string* user);

    core::Json device_codes() const;
    // action: "approve", "decline" or "expire". user_code empty: the newest pending code.
    // Returns the changed code, or nullopt when no such pending code exists.
    std::optional<core::Json> resolve_device_code(const std::string& action, const std::string& user_code,
                                                  const std::string& user);
    // Signs a user out everywhere: refresh tokens stop working; access tokens too when asked.
    int revoke(const std::string& user, bool access_tokens);
    int expire_access_tokens(const std::string& user);
    // Finds the Graph user (id, displayName, ...) of an address; nullptr when unknown.
    void set_user_lookup(std::function<const core::Json*(const std::string&)> lookup) { lookup_ = std::move(lookup); }

private:
    struct DeviceCode
    {
        std::string device_code;
        std::string user_code;
        std::string client_id;
        std::string tenant;
        std::string scope;
        std::int64_t created_ms = 0;
        std::int64_t expires_ms = 0;
        std::int64_t last_poll_ms = 0;
        std::string state = "pending"; // pending approved declined expired redeemed
        std::string user;
    };

    struct AccessToken
    {
        std::string user;
        std::int64_t expires_ms = 0;
    };

    struct RefreshToken
    {
        std::string user;
        std::string client_id;
        std::string scope;
        bool revoked = false;
    };

    Reply error(int status, const std::string& code, int aadsts, const std::string& description) const;
    std::optional<Reply> check_app(const std::string& tenant, const std::string& client_id) const;
    std::string effective_tenant(const std::string& tenant) const;

    Settings settings_;
    std::vector<DeviceCode> codes_;
    std::map<std::string, AccessToken> access_;
    std::map<std::string, RefreshToken> refresh_;
    std::function<const core::Json*(const std::string&)> lookup_;
};

} // namespace sandbox
