#include "engine/graph/SignIn.h"

#include "core/Config.h"
#include "core/DataDir.h"
#include "core/RuntimeStatus.h"
#include "core/Text.h"
#include "engine/graph/CurlTransport.h"
#include "engine/graph/PublicClient.h"
#include "engine/graph/TokenCache.h"

#include <iostream>
#include <system_error>

namespace graph {

std::vector<std::string> engine_scopes()
{
    return {std::string(GRAPH_DEFAULT_SCOPE)};
}

std::vector<std::string> wizard_scopes()
{
    return {"User.Read", "Mail.ReadWrite", "Mail.ReadWrite.Shared", "Mail.Send", "MailboxSettings.ReadWrite"};
}

void write_runtime_status(const core::Json& updates)
{
    core::write_runtime_status_signin(updates);
}

namespace {

struct Settings
{
    std::string client_id;
    std::string tenant_id;
};

Expected<Settings> read_settings()
{
    const std::filesystem::path path = core::config_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return make_error("Config not found: " + path.string());
    }
    std::string error;
    const auto text = core::read_file(path, &error);
    if (!text) {
        return make_error("Could not read config.json: " + error);
    }
    auto parsed = core::parse_json(*text);
    if (!parsed.value) {
        return make_error("Could not read config.json: " + parsed.error);
    }
    if (!parsed.value->is_object()) {
        return make_error("Could not read config.json: the document is not a JSON object");
    }
    const core::ConfigView view(*parsed.value);
    Settings settings{view.azure_client_id(), view.azure_tenant_id()};
    if (settings.client_id.empty()) {
        return make_error("Missing Azure client_id in app/config.json under azure.client_id");
    }
    if (settings.tenant_id.empty()) {
        return make_error("Missing Azure tenant_id in app/config.json under azure.tenant_id");
    }
    return settings;
}

// The answer of the token endpoint says the cached sign-in is no longer usable (as opposed
// to the endpoint being unreachable or failing), so only a new sign-in can help.
bool needs_new_sign_in(const GraphError& error)
{
    return error.code == "no_token" || (error.status >= 400 && error.status < 500 && error.status != 429);
}

// The saved sign-in: the configuration's app registration and the token cache.
struct SavedSignIn
{
    Settings settings;
    std::filesystem::path cache_path;
    TokenCache cache;
};

Expected<SavedSignIn> load_saved_sign_in()
{
    auto settings = read_settings();
    if (!settings) {
        return settings.error();
    }
    SavedSignIn saved;
    saved.settings = std::move(*settings);
    saved.cache_path = core::token_cache_path();
    auto cache = TokenCache::load(saved.cache_path);
    if (!cache) {
        return cache.error();
    }
    saved.cache = std::move(*cache);
    return saved;
}

PublicClientOptions client_options(const AccessTokenOptions& options)
{
    PublicClientOptions o;
    o.login_url = options.login_url;
    o.stop = options.stop;
    o.wait = options.wait;
    return o;
}

// A token from the first cached account without asking the user. SIGN_IN_REQUIRED when there
// is no account or the service refused it for good; otherwise "Token refresh failed" (the
// network or the service failed, so the cached sign-in may still be good).
Expected<std::string> acquire_silently(PublicClient& app, const std::vector<CachedAccount>& accounts,
                                       const std::string& rejected_token)
{
    if (accounts.empty()) {
        return make_error("Microsoft sign-in required: no signed-in account was found", 0,
                          std::string(SIGN_IN_REQUIRED));
    }
    auto token = app.acquire_token_silent(engine_scopes(), accounts.front(), rejected_token);
    if (token) {
        return token;
    }
    const GraphError& error = token.error();
    const std::string reason = error.message.empty() ? error.code : error.message;
    if (needs_new_sign_in(error)) {
        return make_error("Microsoft sign-in required: " + reason, error.status, std::string(SIGN_IN_REQUIRED));
    }
    return make_error("Token refresh failed: " + reason, error.status, error.code);
}

} // namespace

Expected<std::string> get_access_token(const AccessTokenOptions& options)
{
    auto saved = load_saved_sign_in();
    if (!saved) {
        return saved.error();
    }
    const std::filesystem::path& cache_path = saved->cache_path;
    TokenCache& cache = saved->cache;
    CurlTransport own_transport;
    HttpTransport& transport = options.transport ? *options.transport : own_transport;
    PublicClient app(transport, saved->settings.client_id, saved->settings.tenant_id, cache,
                     client_options(options));
    auto out = [&](const std::string& line) {
        if (options.out) {
            options.out(line);
        } else {
            std::cout << line << std::endl;
        }
    };

    // A refresh may have replaced the refresh token: a cache that cannot be saved leaves a
    // spent one on disk for the next start, so the failure is reported, not ignored.
    auto save_cache = [&] {
        if (auto written = cache.save(cache_path); !written) {
            out("⚠️ Engine issue: " + written.error().message);
        }
    };

    const auto accounts = app.get_accounts();
    auto silent = acquire_silently(app, accounts, options.rejected_token);
    if (silent) {
        save_cache();
        return silent;
    }
    if (silent.error().code != SIGN_IN_REQUIRED) {
        return silent.error(); // the next poll tries again
    }
    if (!accounts.empty()) {
        // The service refused this sign-in for good. Left in the cache it would stay first in
        // line and be tried, and refused, again at every poll after the new sign-in below.
        cache.remove_account(accounts.front());
    }

    auto flow = app.initiate_device_flow(engine_scopes());
    if (!flow || flow->user_code.empty()) {
        return make_error("Failed to create device flow");
    }
    core::Json pending = core::Json::object();
    pending["auth_required"] = true;
    pending["auth_url"] = flow->verification_uri;
    pending["auth_code"] = flow->user_code;
    pending["auth_message"] = "Microsoft sign-in required";
    pending["engine_state"] = "auth_required";
    pending["engine_note"] = "Microsoft sign-in required";
    write_runtime_status(pending);

    out("");
    out("LOGIN REQUIRED");
    out("Go to: " + flow->verification_uri);
    out("Enter code: " + flow->user_code);
    out("");

    auto result = app.acquire_token_by_device_flow(*flow);
    if (!result) {
        return make_error("Auth failed: " + auth_result_text(result.error()), result.error().status,
                          result.error().code);
    }
    out("Auth success");
    out("");
    core::Json done = core::Json::object();
    done["auth_required"] = false;
    done["auth_url"] = "";
    done["auth_code"] = "";
    done["auth_message"] = "";
    done["engine_state"] = "running";
    done["engine_note"] = "Authenticated";
    write_runtime_status(done);
    save_cache();
    return std::move(*result);
}

Expected<std::string> get_access_token_silently(const AccessTokenOptions& options)
{
    auto saved = load_saved_sign_in();
    if (!saved) {
        return saved.error();
    }
    CurlTransport own_transport;
    HttpTransport& transport = options.transport ? *options.transport : own_transport;
    PublicClient app(transport, saved->settings.client_id, saved->settings.tenant_id, saved->cache,
                     client_options(options));
    auto token = acquire_silently(app, app.get_accounts(), options.rejected_token);
    if (token) {
        // A redeemed refresh token may have been replaced by a new one: keep it for the engine.
        saved->cache.save(saved->cache_path);
    }
    return token;
}

Expected<DeviceFlow> start_wizard_sign_in(const std::string& client_id, const std::string& tenant_id,
                                          const AccessTokenOptions& options)
{
    auto cache = TokenCache::load(core::token_cache_path());
    if (!cache) {
        return cache.error();
    }
    CurlTransport own_transport;
    HttpTransport& transport = options.transport ? *options.transport : own_transport;
    PublicClient app(transport, core::trim(client_id), core::trim(tenant_id), *cache, client_options(options));
    auto flow = app.initiate_device_flow(wizard_scopes());
    if (!flow) {
        return flow.error(); // the service's error and description, shown to the user
    }
    if (flow->user_code.empty()) {
        return make_error("Failed to create device flow.");
    }
    return flow;
}

Expected<std::string> finish_wizard_sign_in(const std::string& client_id, const std::string& tenant_id,
                                            const DeviceFlow& flow, const AccessTokenOptions& options)
{
    const std::filesystem::path cache_path = core::token_cache_path();
    auto cache = TokenCache::load(cache_path);
    if (!cache) {
        return cache.error();
    }
    CurlTransport own_transport;
    HttpTransport& transport = options.transport ? *options.transport : own_transport;
    PublicClient app(transport, core::trim(client_id), core::trim(tenant_id), *cache, client_options(options));
    auto token = app.acquire_token_by_device_flow(flow);
    if (!token) {
        return token.error();
    }
    // The engine takes the first account of the shared cache: after a new sign-in that must
    // be the user who just signed in, so every other account is forgotten.
    if (const auto signed_in = cache->account_of_access_token(*token)) {
        for (const CachedAccount& account : cache->accounts()) {
            if (account.home_account_id != signed_in->home_account_id ||
                account.environment != signed_in->environment) {
                cache->remove_account(account);
            }
        }
    }
    auto saved = cache->save(cache_path);
    if (!saved) {
        return saved.error();
    }
    return token;
}

Expected<std::string> wizard_access_token(const std::string& client_id, const std::string& tenant_id,
                                          const AccessTokenOptions& options)
{
    const std::filesystem::path cache_path = core::token_cache_path();
    auto cache = TokenCache::load(cache_path);
    if (!cache) {
        return cache.error();
    }
    CurlTransport own_transport;
    HttpTransport& transport = options.transport ? *options.transport : own_transport;
    PublicClient app(transport, core::trim(client_id), core::trim(tenant_id), *cache, client_options(options));
    const auto accounts = app.get_accounts();
    if (accounts.empty()) {
        return make_error("No signed-in account was found. Please sign in to Microsoft again.", 0, "no_token");
    }
    auto token = app.acquire_token_silent(wizard_scopes(), accounts.front(), options.rejected_token);
    if (!token) {
        GraphError error = token.error();
        error.message = "Microsoft sign-in expired: " +
                        (error.message.empty() ? error.code : error.message) +
                        "\n\nPlease sign in to Microsoft again.";
        return error;
    }
    cache->save(cache_path);
    return token;
}

} // namespace graph
