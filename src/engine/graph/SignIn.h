#pragma once

// The engine's sign-in: get_access_token() reads the app registration from config.json,
// takes a token silently from token_cache.json when it can, and otherwise runs a
// device-code sign-in, announced in runtime_status.json and on standard output, that
// blocks until the user finishes (or a stop is requested).

#include "core/JsonIo.h"
#include "engine/graph/Expected.h"
#include "engine/graph/GraphClient.h"
#include "engine/graph/HttpTransport.h"

#include <atomic>
#include <string>
#include <vector>

namespace graph {

// Graph's ".default" scope: every delegated permission consented for the registration.
inline constexpr std::string_view GRAPH_DEFAULT_SCOPE = "https://graph.microsoft.com/.default";

// The engine's scopes and the setup wizard's scopes.
std::vector<std::string> engine_scopes();
std::vector<std::string> wizard_scopes();

struct AccessTokenOptions
{
    HttpTransport* transport = nullptr;      // empty: a CurlTransport of the calling thread
    const std::atomic<bool>* stop = nullptr; // ends a device-flow wait early
    WaitFunction wait;                       // empty: sleep in short slices
    OutputFunction out;                      // empty: standard output
    std::string login_url;                   // empty: SORVANTA_LOGIN_URL or the default
    std::string rejected_token;              // an access token Graph refused: refresh instead
};

// The engine's access token. Failure messages: "Config not found: {path}", "Could not read
// config.json: {reason}", "Missing Azure client_id in app/config.json under azure.client_id",
// "Missing Azure tenant_id in app/config.json under azure.tenant_id", the cache reader's
// error, "Failed to create device flow", "Auth failed: {result}".
Expected<std::string> get_access_token(const AccessTokenOptions& options = {});

// Code of the failure of get_access_token_silently() when only a new sign-in can help.
inline constexpr std::string_view SIGN_IN_REQUIRED = "sign_in_required";

// The engine's access token for a one-off command, without a device-code sign-in: a cached
// token, else the cached refresh token redeemed (the cache is saved when that changed it).
// Fails with code SIGN_IN_REQUIRED and "Microsoft sign-in required: {reason}" when the cache
// holds no account or the service refused the saved sign-in; with "Token refresh failed:
// {reason}" when the service could not be reached; or as get_access_token() for the settings.
Expected<std::string> get_access_token_silently(const AccessTokenOptions& options = {});

struct DeviceFlow;

// The setup wizard's sign-in, in two steps around its dialogs. Start: loads the token cache
// and asks for a device code with the wizard's scopes (fails with the service's error, or
// "Failed to create device flow." when no user code comes back). Finish: loads the cache again
// from the file, waits for the user to complete the flow, keeps only that user's account in
// the cache, saves it and returns the access token; a failure
// carries the service's `error` as code and `error_description` as message (either may be
// empty). Both block; run them off the GUI thread.
Expected<DeviceFlow> start_wizard_sign_in(const std::string& client_id, const std::string& tenant_id,
                                          const AccessTokenOptions& options = {});
Expected<std::string> finish_wizard_sign_in(const std::string& client_id, const std::string& tenant_id,
                                            const DeviceFlow& flow, const AccessTokenOptions& options = {});

// The sign-in's status writer: merges into runtime_status.json with `updated_ts`.
void write_runtime_status(const core::Json& updates);

// The wizard's token after its sign-in, taken silently from the cache (refreshed when it
// would expire within five minutes). Blocks; run it off the GUI thread.
Expected<std::string> wizard_access_token(const std::string& client_id, const std::string& tenant_id,
                                          const AccessTokenOptions& options = {});

} // namespace graph
