#pragma once

#include "core/JsonIo.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// Generic readers of JSON trees with the document conventions: a key whose value is
// null counts as absent, flags are read by truthiness, and nothing throws on a value
// of the wrong type.

// false, null, 0, "", [] and {} are false; everything else is true.
bool truthy(const Json& value);

// The value of key in obj, or nullptr when obj is not an object, or the key is absent or null.
const Json* find_key(const Json& obj, std::string_view key);

// Truthiness of obj[key], or fallback when absent or null.
bool read_flag(const Json& obj, std::string_view key, bool fallback);

// obj[key] when it is a string, else fallback.
std::string read_text(const Json& obj, std::string_view key, std::string_view fallback = "");

// The string members of obj[key] when it is an array (other members skipped), else empty.
std::vector<std::string> read_string_list(const Json& obj, std::string_view key);

// A whole number: an integer, or a float with no fraction inside the range of long long.
std::optional<long long> as_whole_number(const Json& value);

// Typed read access to a configuration document (`Config`), one accessor per key with
// the key's default. The view borrows the tree; it never changes it.
class ConfigView final
{
public:
    explicit ConfigView(const Json& config)
        : cfg_(config)
    {
    }

    const Json& json() const { return cfg_; }

    std::string shared_inbox() const;      // trimmed
    std::string azure_client_id() const;   // trimmed
    std::string azure_tenant_id() const;   // trimmed
    bool dry_run(bool fallback) const;     // the default depends on the reader
    bool special_overrides_sticky() const; // false
    bool prefer_cc_over_sticky() const;    // true
    bool cc_off_hold() const;              // cc_off_behaviour is "hold" (trimmed, any case)
    bool special_overrides_copied() const; // any of the three equivalent switches
    bool move_to_allocated(bool fallback) const;
    bool colour_code_original() const;     // true
    bool routing_header_enabled() const;   // true
    std::vector<std::string> sticky_ignore() const;

    // extract_sticky, with an empty object standing in for a missing or malformed one.
    const Json& extract_sticky() const;

    // People in stored order: (person id, Person). Non-object values are skipped.
    std::vector<std::pair<std::string, const Json*>> people() const;
    const Json* person(std::string_view id) const;

    // Elements of `rules` that are objects, in list order, with their index in the list.
    std::vector<std::pair<std::size_t, const Json*>> rules() const;

private:
    const Json& cfg_;
};

// Readers of one Person.
std::string person_name(const std::string& id, const Json& person); // falls back to the id
std::string person_email(const Json& person);                       // trimmed, lower-cased
std::string person_dot(const Json& person);

// Readers of one Rule.
std::string rule_type(const Json& rule); // trimmed, lower-cased
bool rule_enabled(const Json& rule);     // default true

} // namespace core
