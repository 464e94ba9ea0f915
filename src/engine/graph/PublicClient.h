#pragma once

#include "engine/graph/Expected.h"
#include "engine/graph/GraphClient.h"
#include "engine/graph/HttpTransport.h"
#include "engine/graph/TokenCache.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace graph {

// Default sign-in endpoint; SORVANTA_LOGIN_URL overrides it.
inline constexpr std::string_view LOGIN_BASE_URL = "https://login.microsoftonline.com";
// Asked for on every sign-in so that the answer carries an id token and a refresh token.
inline constexpr std::string_view RESERVED_SCOPES = "openid profile offline_access";
// A cached access token is used only while it stays valid for longer than this.
inline constexpr long long ACCESS_TOKEN_MARGIN_SECONDS = 300;
inline constexpr long TOKEN_TIMEOUT_MS = 30000;

// A started device-code sign-in: the code the user types and where.
struct DeviceFlow
{
    std::string user_code;
    std::string verification_uri;
    std::string message;
    std::string device_code; // secret of the flow; never shown
    double interval = 5;
    long long expires_at = 0;
    std::vector<std::string> scopes;
};

struct PublicClientOptions
{
    std::string login_url;                    // empty: SORVANTA_LOGIN_URL, else LOGIN_BASE_URL
    const std::atomic<bool>* stop = nullptr;  // cuts device-flow polling short
    WaitFunction wait;                        // empty: sleep in short slices, cut short by *stop
    std::function<long long()> now;           // empty: the system clock
};

// An OAuth 2.0 public client of the identity platform (v2.0 endpoints) over one token cache.
// Failures of the token endpoint carry `error` as code and `error_description` as message;
// no token ever appears in an error.
class PublicClient final
{
public:
    PublicClient(HttpTransport& transport, std::string client_id, std::string tenant_id, TokenCache& cache,
                 PublicClientOptions options = {});

    const std::string& authority() const { return authority_; }
    std::vector<CachedAccount> get_accounts() const;

    // A cached access token valid for more than five minutes, without any request; else the
    // refresh token is redeemed (a rotated refresh token replaces the old one). Fails with
    // code "no_token" when the account has no refresh token, or the endpoint's error.
    // `rejected`: an access token the service refused although the cache holds it as valid
    // (revoked, or the local clock runs behind); it is not used again, the refresh token is.
    Expected<std::string> acquire_token_silent(const std::vector<std::string>& scopes, const CachedAccount& account,
                                               const std::string& rejected = {});

    // Asks the devicecode endpoint for a user code.
    Expected<DeviceFlow> initiate_device_flow(const std::vector<std::string>& scopes);

    // Polls the token endpoint until the user finishes, declines, the code expires or a
    // stop is requested (code "stopped"). On success the tokens go into the cache.
    Expected<std::string> acquire_token_by_device_flow(const DeviceFlow& flow);

private:
    Expected<core::Json> _token_request(const std::string& path, const std::string& body);
    long long _now() const;
    bool _wait(double seconds);

    HttpTransport& transport_;
    std::string client_id_;
    std::string tenant_id_;
    TokenCache& cache_;
    PublicClientOptions options_;
    std::string authority_;
    std::string environment_;
};

// {"error": ..., "error_description": ...} of a failed sign-in, as one line of JSON text.
std::string auth_result_text(const GraphError& error);

} // namespace graph
