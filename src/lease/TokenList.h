#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace lease {

// The callers a maker lets in: each bearer token, kept only as its SHA-256, with the inbox
// domains it may lease. The file is a JSON object:
//
//   {"tokens": [{"name": "Example Ltd", "sha256": "<64 hex digits>", "domains": ["example.com"]}]}
//
// "name" is optional, a note for the maker; the domain "*" allows every domain.
class TokenList final
{
public:
    enum class Verdict
    {
        Allowed,
        Unauthorized, // no token, or one that is not listed
        Forbidden // a listed token, another customer's domain
    };

    // Reads the file; throws std::runtime_error naming the problem.
    static TokenList load(const std::filesystem::path& path);
    static TokenList parse(std::string_view text);

    // Checks an Authorization header value ("Bearer {token}"). The domain is checked only when
    // shared_inbox is given (the body has been read).
    Verdict check_token(std::string_view authorization) const;
    Verdict check(std::string_view authorization, std::string_view shared_inbox) const;

    // The SHA-256 (hex) of a listed token in the header; empty when there is none.
    std::string token_sha256(std::string_view authorization) const;

    std::size_t size() const { return tokens_.size(); }

private:
    struct Entry
    {
        std::set<std::string> domains;
    };
    using Entries = std::map<std::string, Entry, std::less<>>;
    Entries::const_iterator _find(std::string_view authorization) const;

    Entries tokens_; // by SHA-256 hex
};

} // namespace lease
