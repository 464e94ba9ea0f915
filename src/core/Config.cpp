/*
 * Reads settings out of a JSON configuration tree without throwing on values of the wrong type.
 * find_key is the shared lookup, and it treats a null value like a missing key. read_flag,
 * read_text and read_string_list build on it, and each returns its fallback when the key is
 * absent, null or of the wrong kind. ConfigView wraps one borrowed document and gives every
 * setting its default through these readers. The person_ and rule_ helpers read single entries
 * that people() and rules() hand out as pointers into that same tree, so the tree must outlive
 * those pointers.
 */
#include "core/Config.h"

#include "core/Text.h"

#include <cmath>
#include <limits>

namespace core {

bool truthy(const Json& value)
{
    // Each JSON kind is judged by its own value, and containers and binary data count as true only
    // when non-empty, so [] and {} read as false while [0] reads as true.
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return false;
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<long long>() != 0;
    case Json::value_t::number_unsigned:
        return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
        return value.get<double>() != 0.0;
    case Json::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
        return !value.empty();
    }
    // Gives a value for any enumerator outside the cases listed above, and treats it as false.
    return false;
}

const Json* find_key(const Json& obj, std::string_view key)
{
    if (!obj.is_object()) {
        return nullptr;
    }
    const auto it = obj.find(key);
    // A key stored with null is handled exactly like an absent key, so {"dry_run": null} gives the
    // caller's default rather than false.
    if (it == obj.end() || it->is_null()) {
        return nullptr;
    }
    // Points into obj itself, so it is valid only as long as obj lives and is not restructured.
    return &*it;
}

bool read_flag(const Json& obj, std::string_view key, bool fallback)
{
    const Json* value = find_key(obj, key);
    // Any present value is judged by truthy(), so the string "false" reads as true because it is
    // non-empty, and 0 reads as false.
    return value ? truthy(*value) : fallback;
}

std::string read_text(const Json& obj, std::string_view key, std::string_view fallback)
{
    const Json* value = find_key(obj, key);
    // A value of another type, such as 42, is not converted to text; the fallback is returned
    // instead.
    if (value && value->is_string()) {
        return value->get<std::string>();
    }
    return std::string(fallback);
}

std::vector<std::string> read_string_list(const Json& obj, std::string_view key)
{
    std::vector<std::string> out;
    const Json* value = find_key(obj, key);
    if (value && value->is_array()) {
        for (const auto& item : *value) {
            // Members that are not strings are skipped without a report, so ["a", 1, "b"] gives
            // {"a", "b"}.
            if (item.is_string()) {
                out.push_back(item.get<std::string>());
            }
        }
    }
    return out;
}

std::optional<long long> as_whole_number(const Json& value)
{
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<unsigned long long>();
            // An unsigned value above the long long maximum has no signed equivalent, so it counts
            // as not whole rather than wrapping to a negative number.
            if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
                return std::nullopt;
            }
            return static_cast<long long>(u);
        }
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The ±9.2e18 bounds stay just inside the long long range, so the cast cannot overflow:
        // 3.0 gives 3, while 3.5, NaN and 1e19 give nullopt.
        if (std::isfinite(d) && std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18) {
            return static_cast<long long>(d);
        }
    }
    return std::nullopt;
}

std::string ConfigView::shared_inbox() const
{
    return trim(read_text(cfg_, "shared_inbox"));
}

std::string ConfigView::azure_client_id() const
{
    const Json* azure = find_key(cfg_, "azure");
    // A missing or null "azure" section gives an empty id, as does a client_id that is not a
    // string.
    return azure ? trim(read_text(*azure, "client_id")) : std::string();
}

std::string ConfigView::azure_tenant_id() const
{
    const Json* azure = find_key(cfg_, "azure");
    return azure ? trim(read_text(*azure, "tenant_id")) : std::string();
}

bool ConfigView::dry_run(bool fallback) const
{
    return read_flag(cfg_, "dry_run", fallback);
}

bool ConfigView::special_overrides_sticky() const
{
    return read_flag(cfg_, "special_overrides_sticky", false);
}

bool ConfigView::prefer_cc_over_sticky() const
{
    return read_flag(cfg_, "prefer_cc_over_sticky", true);
}

bool ConfigView::cc_off_hold() const
{
    // The default "ignore" and every other value read as false; only text that cleans to "hold"
    // turns this on.
    return clean_key(read_text(cfg_, "cc_off_behaviour", "ignore")) == "hold";
}

bool ConfigView::special_overrides_copied() const
{
    // The three keys are OR-ed, so one key set to false cannot turn off another key that is set to
    // true.
    return read_flag(cfg_, "special_overrides_copied", false) || read_flag(cfg_, "special_overrides_cc", false)
        || read_flag(cfg_, "specialist_overrides_cc", false);
}

bool ConfigView::move_to_allocated(bool fallback) const
{
    return read_flag(cfg_, "move_to_allocated", fallback);
}

bool ConfigView::colour_code_original() const
{
    return read_flag(cfg_, "colour_code_original", true);
}

bool ConfigView::routing_header_enabled() const
{
    return read_flag(cfg_, "routing_header_enabled", true);
}

std::vector<std::string> ConfigView::sticky_ignore() const
{
    return read_string_list(cfg_, "sticky_ignore");
}

const Json& ConfigView::extract_sticky() const
{
    // A static empty object keeps the returned reference valid after the call returns, even when
    // the key is missing.
    static const Json empty = Json::object();
    const Json* value = find_key(cfg_, "extract_sticky");
    return value && value->is_object() ? *value : empty;
}

std::vector<std::pair<std::string, const Json*>> ConfigView::people() const
{
    std::vector<std::pair<std::string, const Json*>> out;
    const Json* people = find_key(cfg_, "people");
    if (people && people->is_object()) {
        // Entries come in the JSON object's own iteration order, and an id whose value is not an
        // object is left out.
        for (auto it = people->begin(); it != people->end(); ++it) {
            if (it->is_object()) {
                out.emplace_back(it.key(), &*it);
            }
        }
    }
    return out;
}

const Json* ConfigView::person(std::string_view id) const
{
    const Json* people = find_key(cfg_, "people");
    // find_key returns nullptr when "people" is not an object, so this also covers a malformed
    // people section.
    const Json* p = people ? find_key(*people, id) : nullptr;
    return p && p->is_object() ? p : nullptr;
}

std::vector<std::pair<std::size_t, const Json*>> ConfigView::rules() const
{
    std::vector<std::pair<std::size_t, const Json*>> out;
    const Json* rules = find_key(cfg_, "rules");
    if (rules && rules->is_array()) {
        // i is the position in the full list, counting skipped non-objects, so it matches the
        // rules[i] index used in validation messages.
        for (std::size_t i = 0; i < rules->size(); ++i) {
            if ((*rules)[i].is_object()) {
                out.emplace_back(i, &(*rules)[i]);
            }
        }
    }
    return out;
}

std::string person_name(const std::string& id, const Json& person)
{
    std::string name = read_text(person, "name");
    // A name that is missing, null, not a string or empty falls back to the id.
    return name.empty() ? id : name;
}

std::string person_email(const Json& person)
{
    return to_lower(trim(read_text(person, "email")));
}

std::string person_dot(const Json& person)
{
    return read_text(person, "dot");
}

std::string rule_type(const Json& rule)
{
    return clean_key(read_text(rule, "type"));
}

bool rule_enabled(const Json& rule)
{
    return read_flag(rule, "enabled", true);
}

} // namespace core
