/*
 * Keeps the sign-in token cache as one JSON document in memory, split into five credential
 * sections, and answers lookups against it. load() parses token_cache.json or starts with an empty
 * document. The find and account lookups scan one section entry by entry, comparing home account,
 * environment and client id without regard to ASCII case. add_token_response() writes the account,
 * id, access and refresh tokens and app metadata from one token-endpoint answer. save() writes the
 * file only when the serialized text differs from saved_text_, the baseline that the constructor,
 * load() and each successful save() set.
 */
#include "engine/graph/TokenCache.h"

#include "core/Config.h"
#include "core/Text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <system_error>

namespace graph {

namespace {

// Section order walked by empty_document() and remove_account(); the latter skips AppMetadata,
// which is recorded per app rather than per account.
constexpr const char* SECTIONS[] = {"Account", "IdToken", "AccessToken", "RefreshToken", "AppMetadata"};

// Decodes base64url (or standard base64) without padding requirements.
std::string base64url_decode(std::string text)
{
    // URL-safe characters are mapped to the standard alphabet, so EVP_DecodeBlock, which reads
    // only standard base64, accepts both forms.
    for (char& c : text) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
    }
    // JWT segments and client_info come without padding; the text is padded to a multiple of four,
    // e.g. "QQ" becomes "QQ==".
    while (text.size() % 4 != 0) {
        text.push_back('=');
    }
    // EVP_DecodeBlock writes three bytes for every four characters, padding included, so this size
    // always holds its output.
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Invalid input yields an empty string, which decode_json_segment() turns into an empty
    // object.
    if (n < 0) {
        return {};
    }
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts a zero byte for each '=' it decodes, so one byte is dropped per
    // trailing '='. For "QQ==" it reports 3, and 1 byte is kept.
    if (!text.empty() && text.back() == '=') {
        --size;
        if (text.size() > 1 && text[text.size() - 2] == '=') {
            --size;
        }
    }
    // min keeps the resize from ever growing the buffer past what was decoded into it.
    out.resize(std::min(size, out.size()));
    return out;
}

// A segment that does not decode to a JSON object becomes an empty object, so callers read absent
// claims as empty text instead of handling errors.
core::Json decode_json_segment(const std::string& segment)
{
    auto parsed = core::parse_json(base64url_decode(segment));
    if (parsed.value && parsed.value->is_object()) {
        return std::move(*parsed.value);
    }
    return core::Json::object();
}

// Claims of an id token (the middle part of the JWT); empty when it cannot be read.
// The token comes straight from the token endpoint over a verified connection.
core::Json id_token_claims(const std::string& id_token)
{
    const auto first = id_token.find('.');
    const auto second = first == std::string::npos ? std::string::npos : id_token.find('.', first + 1);
    // Fewer than two dots leaves no payload segment to cut out, so the claims are an empty object.
    if (second == std::string::npos) {
        return core::Json::object();
    }
    // The payload is the text between the first and second dot; whatever follows the second dot is
    // ignored.
    return decode_json_segment(id_token.substr(first + 1, second - first - 1));
}

std::vector<std::string> split_scopes(const std::string& text)
{
    // Splits on whitespace; an empty or all-blank target gives an empty list.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string scope;
    while (in >> scope) {
        out.push_back(scope);
    }
    return out;
}

bool is_reserved_scope(const std::string& scope)
{
    // openid, profile and offline_access, in any ASCII case, are left out of every scope
    // comparison and every stored target.
    const std::string s = core::ascii_lower(scope);
    return s == "openid" || s == "profile" || s == "offline_access";
}

std::set<std::string> scope_set(const std::vector<std::string>& scopes)
{
    // Lower-cased, sorted, reserved scopes removed and duplicates merged, so std::includes in
    // find_access_token() can compare two sets directly.
    std::set<std::string> out;
    for (const auto& scope : scopes) {
        if (!is_reserved_scope(scope)) {
            out.insert(core::ascii_lower(scope));
        }
    }
    return out;
}

std::string text_or_number(const core::Json& entry, std::string_view key)
{
    // Values may be strings, as this file writes them, or JSON numbers; both come back as text,
    // and anything else as empty.
    const core::Json* value = core::find_key(entry, key);
    if (!value) {
        return {};
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    if (value->is_number()) {
        return std::to_string(value->get<long long>());
    }
    return {};
}

long long read_epoch(const core::Json& entry, std::string_view key)
{
    const std::string text = text_or_number(entry, key);
    // An absent or unparsable time reads as 0, which find_access_token() treats as already
    // expired.
    try {
        return text.empty() ? 0 : std::stoll(text);
    } catch (...) {
        return 0;
    }
}

bool same(const std::string& a, const std::string& b)
{
    // ASCII case-insensitive equality, used for every id, environment and client comparison.
    return core::ascii_lower(a) == core::ascii_lower(b);
}

core::Json& section(core::Json& doc, const char* name)
{
    // A missing or non-object section is replaced by an empty object, so writers can index into it
    // without checking its type.
    core::Json& value = doc[name];
    if (!value.is_object()) {
        value = core::Json::object();
    }
    return value;
}

core::Json empty_document()
{
    // All five sections present and empty.
    core::Json doc = core::Json::object();
    for (const char* name : SECTIONS) {
        doc[name] = core::Json::object();
    }
    return doc;
}

} // namespace

TokenCache::TokenCache()
    : doc_(empty_document())
{
    // The baseline is the empty document's own text, so an untouched new cache reports no change
    // and save() writes nothing.
    saved_text_ = serialize();
}

Expected<TokenCache> TokenCache::load(const std::filesystem::path& file)
{
    TokenCache cache;
    std::error_code ec;
    // A missing file is not an error: the cache starts empty. exists() with an error code also
    // returns false when the check itself fails, which gives the same empty cache.
    if (!std::filesystem::exists(file, ec)) {
        return cache;
    }
    std::string error;
    const auto text = core::read_file(file, &error);
    if (!text) {
        return make_error(error);
    }
    auto parsed = core::parse_json(*text);
    if (!parsed.value) {
        return make_error(parsed.error);
    }
    // A valid JSON value that is not an object is rejected, since every lookup expects top-level
    // sections.
    if (!parsed.value->is_object()) {
        return make_error("token cache is not a JSON object: " + file.string());
    }
    // Unknown keys and sections stay in doc_ and go back out unchanged on save.
    cache.doc_ = std::move(*parsed.value);
    // The baseline is the re-serialized text, not the file's bytes, so differences in formatting
    // alone never count as a change.
    cache.saved_text_ = cache.serialize();
    return cache;
}

std::string TokenCache::serialize() const
{
    return core::dump_ascii(doc_, 4);
}

bool TokenCache::has_state_changed() const
{
    return serialize() != saved_text_;
}

Status TokenCache::save(const std::filesystem::path& file)
{
    const std::string text = serialize();
    // Unchanged content is not rewritten, so the file and its timestamp stay as they were.
    if (text == saved_text_) {
        return success();
    }
    std::error_code ec;
    if (file.has_parent_path()) {
        // A failure to create the folder is not reported here; the write below then fails with its
        // own error.
        std::filesystem::create_directories(file.parent_path(), ec);
    }
    core::AtomicWriteOptions options;
    // Owner-only permissions, since the file holds refresh tokens.
    options.mode = 0600;
    options.temp_prefix = ".token_cache.";
    std::string error;
    if (!core::write_file_atomic(file, text, &error, options)) {
        return make_error("Could not save token cache: " + error);
    }
    // The baseline moves only after a successful write, so after a failed save has_state_changed()
    // still returns true.
    saved_text_ = text;
    return success();
}

std::vector<CachedAccount> TokenCache::accounts() const
{
    std::vector<CachedAccount> out;
    const core::Json* accounts = core::find_key(doc_, "Account");
    if (!accounts || !accounts->is_object()) {
        return out;
    }
    for (const auto& [key, entry] : accounts->items()) {
        if (!entry.is_object()) {
            continue;
        }
        CachedAccount account;
        account.home_account_id = core::read_text(entry, "home_account_id");
        account.environment = core::read_text(entry, "environment");
        account.realm = core::read_text(entry, "realm");
        account.username = core::read_text(entry, "username");
        // Entries without a home_account_id are skipped, since no token could be matched to them.
        if (!account.home_account_id.empty()) {
            out.push_back(std::move(account));
        }
    }
    return out;
}

std::optional<std::string> TokenCache::find_access_token(const CachedAccount& account, const std::string& client_id,
                                                         const std::vector<std::string>& scopes, long long now,
                                                         long long min_valid_seconds) const
{
    const core::Json* tokens = core::find_key(doc_, "AccessToken");
    if (!tokens || !tokens->is_object()) {
        return std::nullopt;
    }
    // Wanted scopes are normalized the same way as each entry's target, so ".Default" matches
    // ".default" and openid never has to be held.
    const auto wanted = scope_set(scopes);
    for (const auto& [key, entry] : tokens->items()) {
        // The entry must belong to the account and the client; the realm is compared only when the
        // account has one, so an account without a realm matches tokens of any tenant.
        if (!same(core::read_text(entry, "home_account_id"), account.home_account_id) ||
            !same(core::read_text(entry, "environment"), account.environment) ||
            !same(core::read_text(entry, "client_id"), client_id) ||
            (!account.realm.empty() && !same(core::read_text(entry, "realm"), account.realm))) {
            continue;
        }
        const auto held = scope_set(split_scopes(core::read_text(entry, "target")));
        // Held must contain every wanted scope, and extra held scopes do no harm: wanted {a} with
        // held {a, b} passes, wanted {a, c} fails.
        if (!std::includes(held.begin(), held.end(), wanted.begin(), wanted.end())) {
            continue;
        }
        // Expiry is checked against now plus the margin. With now 1000 and a margin of 300, a
        // token that expires at 1300 or earlier is skipped, and one that expires at 1301 is
        // returned.
        if (read_epoch(entry, "expires_on") <= now + min_valid_seconds) {
            continue;
        }
        const std::string secret = core::read_text(entry, "secret");
        // A matching entry with an empty secret is passed over; the first usable entry in document
        // order wins.
        if (!secret.empty()) {
            return secret;
        }
    }
    return std::nullopt;
}

std::optional<std::string> TokenCache::find_refresh_token(const CachedAccount& account,
                                                          const std::string& client_id) const
{
    const core::Json* tokens = core::find_key(doc_, "RefreshToken");
    if (!tokens || !tokens->is_object()) {
        return std::nullopt;
    }
    // Refresh tokens are matched without realm or scope, since this file stores one per account,
    // environment and client.
    for (const auto& [key, entry] : tokens->items()) {
        if (same(core::read_text(entry, "home_account_id"), account.home_account_id) &&
            same(core::read_text(entry, "environment"), account.environment) &&
            same(core::read_text(entry, "client_id"), client_id)) {
            const std::string secret = core::read_text(entry, "secret");
            if (!secret.empty()) {
                return secret;
            }
        }
    }
    return std::nullopt;
}

CachedAccount TokenCache::add_token_response(const core::Json& response, const std::string& client_id,
                                             const std::string& environment, const std::string& realm,
                                             const std::vector<std::string>& requested_scopes, long long now,
                                             const std::string& fallback_home_account_id)
{
    const std::string client_info_text = core::read_text(response, "client_info");
    // client_info is itself base64url JSON carrying uid and utid; when it is absent, an empty
    // object stands for it.
    const core::Json client_info = client_info_text.empty() ? core::Json::object() : decode_json_segment(client_info_text);
    const std::string id_token = core::read_text(response, "id_token");
    const core::Json claims = id_token.empty() ? core::Json::object() : id_token_claims(id_token);

    CachedAccount account;
    account.environment = environment;
    const std::string tid = core::read_text(claims, "tid");
    // The tenant from the id token's tid claim takes precedence over the realm the caller passed.
    account.realm = tid.empty() ? realm : tid;
    const std::string uid = core::read_text(client_info, "uid");
    const std::string utid = core::read_text(client_info, "utid");
    // Home account id in order of preference: uid.utid from client_info, then the caller's
    // fallback, then the oid (or sub) claim joined to the realm; with none of these it stays
    // empty.
    if (!uid.empty() && !utid.empty()) {
        account.home_account_id = uid + "." + utid;
    } else if (!fallback_home_account_id.empty()) {
        account.home_account_id = fallback_home_account_id;
    } else {
        const std::string oid = core::read_text(claims, "oid", core::read_text(claims, "sub"));
        account.home_account_id = oid.empty() ? std::string() : oid + "." + account.realm;
    }
    account.username = core::read_text(claims, "preferred_username");
    const std::string home = account.home_account_id;

    // Without claims or client_info nothing describes the account, so no Account entry is written;
    // the tokens below are still stored under the derived home id.
    if (!claims.empty() || !client_info.empty()) {
        core::Json& accounts = section(doc_, "Account");
        const std::string key = core::ascii_lower(home + "-" + environment + "-" + account.realm);
        // An existing entry is updated in place, so members this code does not set are kept.
        core::Json& entry = accounts[key];
        if (!entry.is_object()) {
            entry = core::Json::object();
        }
        entry["home_account_id"] = home;
        entry["environment"] = environment;
        entry["realm"] = account.realm;
        entry["local_account_id"] = core::read_text(claims, "oid", core::read_text(claims, "sub"));
        // Only a non-empty username replaces the stored one, so a later answer without an id token
        // does not blank the stored name.
        if (!account.username.empty() || !entry.contains("username")) {
            entry["username"] = account.username;
        }
        entry["authority_type"] = "MSSTS";
        if (const std::string name = core::read_text(claims, "name"); !name.empty()) {
            entry["name"] = name;
        }
        if (!client_info_text.empty()) {
            entry["client_info"] = client_info_text;
        }
        // The returned account falls back to the username already stored for that entry.
        if (account.username.empty()) {
            account.username = core::read_text(entry, "username");
        }
    }

    if (!id_token.empty()) {
        core::Json& ids = section(doc_, "IdToken");
        // The trailing '-' leaves the target empty, so each new id token for the account, client
        // and realm replaces the old one.
        const std::string key = core::ascii_lower(home + "-" + environment + "-idtoken-" + client_id + "-" + account.realm + "-");
        core::Json entry = core::Json::object();
        entry["credential_type"] = "IdToken";
        entry["secret"] = id_token;
        entry["home_account_id"] = home;
        entry["environment"] = environment;
        entry["realm"] = account.realm;
        entry["client_id"] = client_id;
        ids[key] = std::move(entry);
    }

    const std::string access_token = core::read_text(response, "access_token");
    if (!access_token.empty()) {
        // The target is what was granted; a requested ".default" scope is never echoed
        // back, so it is recorded too, or the next silent request would not find it.
        std::vector<std::string> target = split_scopes(core::read_text(response, "scope"));
        // Example: requested ".default" and openid, granted "User.Read": the target becomes
        // "User.Read .default", and openid is left out.
        auto held = scope_set(target);
        for (const auto& scope : requested_scopes) {
            if (!is_reserved_scope(scope) && !held.count(core::ascii_lower(scope))) {
                target.push_back(scope);
                held.insert(core::ascii_lower(scope));
            }
        }
        // Reserved scopes echoed by the server are dropped here too, so neither the key nor the
        // target carries them.
        std::string target_text;
        for (const auto& scope : target) {
            if (is_reserved_scope(scope)) {
                continue;
            }
            target_text += (target_text.empty() ? "" : " ") + scope;
        }
        core::Json& tokens = section(doc_, "AccessToken");
        // An older token of the same account whose scopes overlap is replaced.
        for (auto it = tokens.begin(); it != tokens.end();) {
            const core::Json& entry = it.value();
            const auto other = scope_set(split_scopes(core::read_text(entry, "target")));
            bool overlap = false;
            // One shared scope is enough: a new token for {b, c} removes an old one for {a, b},
            // even though a was held only by the old one.
            for (const auto& scope : other) {
                overlap = overlap || held.count(scope) > 0;
            }
            if (overlap && same(core::read_text(entry, "home_account_id"), home) &&
                same(core::read_text(entry, "environment"), environment) &&
                same(core::read_text(entry, "client_id"), client_id) &&
                same(core::read_text(entry, "realm"), account.realm)) {
                // erase returns the next iterator, which keeps the loop valid while entries are
                // removed.
                it = tokens.erase(it);
            } else {
                ++it;
            }
        }
        const core::Json* expires_in = core::find_key(response, "expires_in");
        // Without a usable expires_in the token is taken to live 3600 seconds. expires_in may be a
        // whole number or a numeric string; a string that does not parse leaves 3600.
        long long lifetime = 3600;
        if (expires_in) {
            if (auto whole = core::as_whole_number(*expires_in)) {
                lifetime = *whole;
            } else if (expires_in->is_string()) {
                try {
                    lifetime = std::stoll(expires_in->get<std::string>());
                } catch (...) {
                }
            }
        }
        // ext_expires_in is read only as a whole number; otherwise it equals the lifetime.
        long long ext_lifetime = lifetime;
        if (const core::Json* ext = core::find_key(response, "ext_expires_in")) {
            if (auto whole = core::as_whole_number(*ext)) {
                ext_lifetime = *whole;
            }
        }
        // The key includes the normalized target, so tokens for disjoint scope sets are kept side
        // by side.
        const std::string key = core::ascii_lower(home + "-" + environment + "-accesstoken-" + client_id + "-" +
                                            account.realm + "-" + target_text);
        core::Json entry = core::Json::object();
        entry["credential_type"] = "AccessToken";
        entry["secret"] = access_token;
        entry["home_account_id"] = home;
        entry["environment"] = environment;
        entry["client_id"] = client_id;
        entry["target"] = target_text;
        entry["realm"] = account.realm;
        entry["token_type"] = core::read_text(response, "token_type", "Bearer");
        // Times are stored as decimal strings of epoch seconds; read_epoch() reads them back.
        entry["cached_at"] = std::to_string(now);
        entry["expires_on"] = std::to_string(now + lifetime);
        entry["extended_expires_on"] = std::to_string(now + ext_lifetime);
        tokens[key] = std::move(entry);
    }

    const std::string refresh_token = core::read_text(response, "refresh_token");
    if (!refresh_token.empty()) {
        core::Json& tokens = section(doc_, "RefreshToken");
        // Realm and target are empty in the key, so one refresh token is kept per account,
        // environment and client, and each new one replaces the old.
        const std::string key = core::ascii_lower(home + "-" + environment + "-refreshtoken-" + client_id + "--");
        core::Json entry = core::Json::object();
        entry["credential_type"] = "RefreshToken";
        entry["secret"] = refresh_token;
        entry["home_account_id"] = home;
        entry["environment"] = environment;
        entry["client_id"] = client_id;
        entry["last_modification_time"] = std::to_string(now);
        // family_id is written only when the answer carries foci.
        if (const std::string foci = core::read_text(response, "foci"); !foci.empty()) {
            entry["family_id"] = foci;
        }
        tokens[key] = std::move(entry);
    }

    // App metadata is written on every call, even when the answer held no token.
    core::Json& apps = section(doc_, "AppMetadata");
    const std::string app_key = core::ascii_lower("appmetadata-" + environment + "-" + client_id);
    core::Json& app = apps[app_key];
    if (!app.is_object()) {
        app = core::Json::object();
    }
    app["client_id"] = client_id;
    app["environment"] = environment;
    if (const std::string foci = core::read_text(response, "foci"); !foci.empty()) {
        app["family_id"] = foci;
    }
    return account;
}

std::optional<CachedAccount> TokenCache::account_of_access_token(const std::string& access_token) const
{
    const core::Json* tokens = core::find_key(doc_, "AccessToken");
    // An empty token returns nothing, so an entry with an empty secret can never be matched.
    if (access_token.empty() || !tokens || !tokens->is_object()) {
        return std::nullopt;
    }
    // The secret must match exactly. The account must also exist in the Account section; otherwise
    // the scan moves on to the next token.
    for (const auto& [key, entry] : tokens->items()) {
        if (core::read_text(entry, "secret") != access_token) {
            continue;
        }
        const std::string home = core::read_text(entry, "home_account_id");
        const std::string environment = core::read_text(entry, "environment");
        for (const CachedAccount& account : accounts()) {
            if (same(account.home_account_id, home) && same(account.environment, environment)) {
                return account;
            }
        }
    }
    return std::nullopt;
}

void TokenCache::remove_account(const CachedAccount& account)
{
    for (const char* name : SECTIONS) {
        // AppMetadata and any missing or non-object section are skipped; contains() is tested
        // first so that operator[] does not add a section.
        if (std::string_view(name) == "AppMetadata" || !doc_.contains(name) || !doc_[name].is_object()) {
            continue;
        }
        core::Json& entries = doc_[name];
        // Keys are collected first and erased afterwards, because erasing inside items() would
        // break the iteration.
        std::vector<std::string> doomed;
        for (const auto& [key, entry] : entries.items()) {
            if (same(core::read_text(entry, "home_account_id"), account.home_account_id) &&
                same(core::read_text(entry, "environment"), account.environment)) {
                doomed.push_back(key);
            }
        }
        for (const auto& key : doomed) {
            entries.erase(key);
        }
    }
}

} // namespace graph
