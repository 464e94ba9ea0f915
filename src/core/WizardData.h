#pragma once

// What the setup wizard collects and how it becomes the first config.json.

#include "core/JsonIo.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// One person entered in the wizard.
struct TeamMember
{
    std::string name;   // as typed, trimmed
    std::string email;  // as typed, trimmed
    bool active = true;
    std::optional<std::string> colour; // the dot; empty: the default dot of the position
};

// Everything the wizard's pages collect.
struct WizardData
{
    std::string signed_in_email;
    std::string shared_inbox;
    std::string azure_client_id;
    std::string azure_tenant_id;
    bool move_to_allocated = true;
    bool colour_code_original = true;
    std::vector<TeamMember> team_members;
};

// The default dots, by position in the team list (repeating after the eighth).
extern const std::vector<std::string> DEFAULT_DOTS;

// Person id from a name: lower case, only a-z and 0-9 kept; "user" when nothing is left.
std::string slugify_name(std::string_view name);

// The `people` object: ids from the names (repeats get 2, 3, ...), default dots by position,
// working hours Monday to Friday 09:00-17:00.
Json build_people(const std::vector<TeamMember>& team_members);

// The whole first configuration: always in test mode, polling at the engine's default pace.
Json build_config(const WizardData& data);

// Writes config.json: creates its folder, keeps the previous file as backup_path and as a
// copy in the store's backups/ folder, then replaces the file through path + ".tmp".
// Throws std::runtime_error with a readable message; a failure leaves the old file intact
// and no temporary file behind.
void write_config_atomically(const Json& config, const std::filesystem::path& path,
                             const std::filesystem::path& backup_path);

// 8-4-4-4-12 hexadecimal digits (either case) joined by "-".
bool is_guid(std::string_view text);

// One or more characters other than "@" and white space, "@", more such characters, ".",
// and more such characters.
bool is_email_address(std::string_view text);

} // namespace core
