/*
 * Loads a JSON list of bearer-token digests with their allowed domains, then decides for each
 * request whether the token in an Authorization header is listed and may lease a given inbox.
 * parse checks every entry and builds a map from lower-case SHA-256 hex to a set of domains. _find
 * takes the token out of a "Bearer" header and looks up its digest. check_token, token_sha256 and
 * check all go through _find.
 */
#include "lease/TokenList.h"

#include "core/JsonIo.h"
#include "core/Text.h"
#include "lease/Sha256.h"

#include <stdexcept>

namespace lease {

namespace {

// Accepts lower-case digits only; parse lowers the value before it calls this.
bool is_sha256_hex(const std::string& text)
{
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace

TokenList TokenList::load(const std::filesystem::path& path)
{
    std::string error;
    const auto text = core::read_file(path, &error);
    if (!text) {
        throw std::runtime_error("cannot read " + path.string() + ": " + error);
    }
    try {
        return parse(*text);
    } catch (const std::runtime_error& e) {
        // Puts the file path in front of parse's message, as in "<path>: tokens[2] is not an
        // object".
        throw std::runtime_error(path.string() + ": " + e.what());
    }
}

TokenList TokenList::parse(std::string_view text)
{
    const auto parsed = core::parse_json(text);
    if (!parsed.value || !parsed.value->is_object() || !parsed.value->contains("tokens")
        || !(*parsed.value)["tokens"].is_array()) {
        throw std::runtime_error("expected a JSON object with a \"tokens\" list");
    }
    TokenList list;
    std::size_t index = 0;
    for (const auto& item : (*parsed.value)["tokens"]) {
        // Counted from 0 and used in every error about this entry.
        const std::string place = "tokens[" + std::to_string(index++) + "]";
        if (!item.is_object()) {
            throw std::runtime_error(place + " is not an object");
        }
        const auto hash = item.find("sha256");
        if (hash == item.end() || !hash->is_string() || !is_sha256_hex(core::ascii_lower(hash->get<std::string>()))) {
            throw std::runtime_error(place + ".sha256 must be 64 hexadecimal digits (the SHA-256 of the token)");
        }
        Entry entry;
        const auto domains = item.find("domains");
        if (domains == item.end() || !domains->is_array() || domains->empty()) {
            throw std::runtime_error(place + ".domains must list at least one domain");
        }
        for (const auto& domain : *domains) {
            if (!domain.is_string() || core::is_blank(domain.get<std::string>())) {
                throw std::runtime_error(place + ".domains holds an entry that is not a domain");
            }
            // Domains are stored in their clean_key form, and repeats within one entry collapse in
            // the set.
            entry.domains.insert(core::clean_key(domain.get<std::string>()));
        }
        // Keyed by the lowered digest, so the same digest given in upper and in lower case counts
        // as a repeat.
        if (!list.tokens_.emplace(core::ascii_lower(hash->get<std::string>()), std::move(entry)).second) {
            throw std::runtime_error(place + " repeats a token listed before");
        }
    }
    return list;
}

TokenList::Entries::const_iterator TokenList::_find(std::string_view authorization) const
{
    const std::string header = core::trim(authorization);
    const auto space = header.find(' ');
    // The scheme is compared without regard to case, so "bearer abc" and "Bearer abc" both pass; a
    // header with no space is rejected.
    if (space == std::string::npos || core::ascii_lower(header.substr(0, space)) != "bearer") {
        return tokens_.end();
    }
    const std::string token = core::trim(header.substr(space + 1));
    if (token.empty()) {
        return tokens_.end();
    }
    // Looked up by its digest, so the comparison never runs over the token itself.
    return tokens_.find(sha256_hex(token));
}

TokenList::Verdict TokenList::check_token(std::string_view authorization) const
{
    return _find(authorization) != tokens_.end() ? Verdict::Allowed : Verdict::Unauthorized;
}

std::string TokenList::token_sha256(std::string_view authorization) const
{
    const auto found = _find(authorization);
    return found == tokens_.end() ? std::string() : found->first;
}

TokenList::Verdict TokenList::check(std::string_view authorization, std::string_view shared_inbox) const
{
    const auto found = _find(authorization);
    if (found == tokens_.end()) {
        return Verdict::Unauthorized;
    }
    const Entry* entry = &found->second;
    if (entry->domains.count("*")) {
        return Verdict::Allowed;
    }
    const auto at = shared_inbox.rfind('@');
    if (at == std::string_view::npos) {
        return Verdict::Forbidden;
    }
    return entry->domains.count(std::string(shared_inbox.substr(at + 1))) ? Verdict::Allowed : Verdict::Forbidden;
}

} // namespace lease
