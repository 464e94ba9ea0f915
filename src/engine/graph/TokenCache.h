#pragma once

#include "core/JsonIo.h"
#include "engine/graph/Expected.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace graph {

// One signed-in account held by the cache.
struct CachedAccount
{
    std::string home_account_id; // "{uid}.{utid}" from client_info
    std::string environment;     // host of the authority, e.g. login.microsoftonline.com
    std::string realm;           // tenant id
    std::string username;        // preferred_username of the id token
};

// The sign-in token cache in the identity platform's unified schema: top-level maps
// `Account`, `IdToken`, `AccessToken`, `RefreshToken` and `AppMetadata`, keyed as
// "{home_account_id}-{environment}-{credential_type}-{client_id}-{realm}-{target}" (lower
// case). Keys and sections it does not know are kept. Shared by the engine and the
// control panel through token_cache.json.
class TokenCache final
{
public:
    TokenCache();

    // Empty when the file does not exist; fails with the reader's error when it cannot be
    // read or parsed, or is not a JSON object.
    static Expected<TokenCache> load(const std::filesystem::path& file);

    // Writes the cache (mode 0600, atomically) when its content changed since it was
    // loaded or last saved. Creates the folder when needed.
    Status save(const std::filesystem::path& file);

    bool has_state_changed() const;
    std::string serialize() const;
    const core::Json& json() const { return doc_; }

    // Accounts in the order of the cache document.
    std::vector<CachedAccount> accounts() const;

    // An access token of the account for these scopes that is valid beyond now + min_valid_seconds.
    std::optional<std::string> find_access_token(const CachedAccount& account, const std::string& client_id,
                                                 const std::vector<std::string>& scopes, long long now,
                                                 long long min_valid_seconds) const;

    std::optional<std::string> find_refresh_token(const CachedAccount& account, const std::string& client_id) const;

    // Stores a successful token-endpoint answer (access, refresh and id tokens, the
    // account from client_info, else from the id token, else `fallback_home_account_id`).
    // Returns the account it belongs to.
    CachedAccount add_token_response(const core::Json& response, const std::string& client_id,
                                     const std::string& environment, const std::string& realm,
                                     const std::vector<std::string>& requested_scopes, long long now,
                                     const std::string& fallback_home_account_id = {});

    // The account an access token of the cache belongs to.
    std::optional<CachedAccount> account_of_access_token(const std::string& access_token) const;

    // Forgets an account with every token and id token it holds.
    void remove_account(const CachedAccount& account);

private:
    core::Json doc_;
    std::string saved_text_;
};

} // namespace graph
