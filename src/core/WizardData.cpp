/*
 * Turns what the setup wizard collected into the first configuration, writes it to disk, and
 * checks the wizard's GUID and e-mail inputs. build_config puts fixed defaults around the wizard's
 * answers and calls build_people for the team. write_config_atomically saves the result: it first
 * copies any existing file to backup_path and to a timestamped file under backups/, then writes a
 * fresh ".tmp" file and renames it over the target. Errors surface as std::runtime_error messages
 * that name the path and give the system's error text.
 */
#include "core/WizardData.h"

#include "core/ConfigStore.h"
#include "core/Text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace core {

namespace fs = std::filesystem;

const std::vector<std::string> DEFAULT_DOTS = {"🔴", "🔵", "🟡", "🟢", "🟣", "🟠", "⚫", "⚪"};

std::string slugify_name(std::string_view name)
{
    std::string out;
    for (const char raw : name) {
        const auto c = static_cast<unsigned char>(raw);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
        }
    }
    // Only ASCII letters and digits survive, so "Ann-Marie O'Neil" gives "annmarieoneil"; a name
    // made wholly of other characters, such as one written in another script, gives "user".
    return out.empty() ? std::string("user") : out;
}

namespace {

Json weekdays()
{
    return Json::array({"mon", "tue", "wed", "thu", "fri"});
}

} // namespace

Json build_people(const std::vector<TeamMember>& team_members)
{
    Json people = Json::object();
    for (std::size_t i = 0; i < team_members.size(); ++i) {
        const TeamMember& member = team_members[i];
        const std::string base = slugify_name(member.name);
        std::string key = base;
        // Each clash tries base2, base3 and so on: members named "Sam", "sam" and "S.A.M." get
        // "sam", "sam2" and "sam3".
        for (int n = 2; people.contains(key); ++n) {
            key = base + std::to_string(n);
        }
        Json person = Json::object();
        person["name"] = member.name;
        person["email"] = member.email;
        person["active"] = member.active;
        // An empty colour counts as none; the default dot follows the list position, not the id,
        // so the ninth member gets the first dot again.
        person["dot"] = member.colour && !member.colour->empty() ? *member.colour : DEFAULT_DOTS[i % DEFAULT_DOTS.size()];
        person["auto_hours_enabled"] = false;
        Json hours = Json::object();
        hours["days"] = weekdays();
        hours["start"] = "09:00";
        hours["end"] = "17:00";
        person["work_hours"] = std::move(hours);
        people[key] = std::move(person);
    }
    return people;
}

Json build_config(const WizardData& data)
{
    Json cfg = Json::object();
    cfg["mode"] = "live";
    Json azure = Json::object();
    // The Azure ids are trimmed here, while shared_inbox is stored exactly as given.
    azure["client_id"] = trim(data.azure_client_id);
    azure["tenant_id"] = trim(data.azure_tenant_id);
    cfg["azure"] = std::move(azure);
    cfg["shared_inbox"] = data.shared_inbox;
    cfg["passes"] = 1;
    cfg["sleep_seconds"] = 0;
    cfg["dry_run"] = true;
    Json master = Json::object();
    master["enabled"] = false;
    master["days"] = weekdays();
    master["start"] = "09:00";
    master["end"] = "17:30";
    cfg["master_control"] = std::move(master);
    cfg["special_overrides_sticky"] = false;
    cfg["prefer_cc_over_sticky"] = true;
    cfg["cc_off_behaviour"] = "ignore";
    Json extract = Json::object();
    extract["enabled"] = true;
    extract["only_if_sender_contains"] = Json::array();
    extract["only_if_subject_contains"] = Json::array();
    extract["ignore_domains"] = Json::array();
    cfg["extract_sticky"] = std::move(extract);
    cfg["sticky_ignore"] = Json::array();
    cfg["people"] = build_people(data.team_members);
    Json rules = Json::array();
    rules.push_back(Json::object({{"type", "direct_override"}}));
    Json sticky = Json::object();
    sticky["type"] = "sticky_thread";
    sticky["ttl_hours"] = 48;
    sticky["enabled"] = true;
    rules.push_back(std::move(sticky));
    rules.push_back(Json::object({{"type", "round_robin"}}));
    cfg["rules"] = std::move(rules);
    cfg["move_to_allocated"] = data.move_to_allocated;
    cfg["colour_code_original"] = data.colour_code_original;
    return cfg;
}

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err)
{
    // The message reads like "Could not write /folder/config.json.tmp: File exists", with the
    // system text from strerror.
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}

// Writes text to a new file that must not exist yet; false when the name is taken.
bool write_new_file(const fs::path& path, const std::string& text)
{
    // core::write_new_file reports an errno value, 0 on success; only EEXIST becomes false so that
    // callers can try another name, and any other error throws.
    const int err = core::write_new_file(path, text);
    if (err == EEXIST) {
        return false;
    }
    if (err != 0) {
        fail("Could not write", path, err);
    }
    return true;
}

// A copy of the previous configuration in backups/, named as the store names its backups.
void keep_in_backups(const fs::path& folder, const std::string& text)
{
    const fs::path backups = folder / "backups";
    std::error_code ec;
    fs::create_directories(backups, ec);
    if (ec) {
        fail("Could not create", backups, ec.value());
    }
    auto when = std::chrono::system_clock::now();
    // Up to 1000 names are tried, each for a time one microsecond after the last, so a backup made
    // in the same instant as an earlier one still finds a free name; after that the function
    // throws.
    for (int attempt = 0; attempt < 1000; ++attempt, when += std::chrono::microseconds(1)) {
        if (write_new_file(backups / ("config.json.bak." + backup_timestamp(when)), text)) {
            return;
        }
    }
    throw std::runtime_error("Could not find a free backup name in " + backups.string());
}

} // namespace

void write_config_atomically(const Json& config, const fs::path& path, const fs::path& backup_path)
{
    // A bare file name has no parent, so its folder is the current directory.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        fail("Could not create", folder, ec.value());
    }
    if (fs::exists(path, ec)) {
        std::string error;
        const auto previous = read_file(path, &error);
        if (!previous) {
            throw std::runtime_error("Could not read " + path.string() + ": " + error);
        }
        std::string backup_error;
        AtomicWriteOptions backup_options;
        // The backup's own temporary file is named "." plus the backup's file name plus ".",
        // beside the backup.
        backup_options.temp_prefix = "." + backup_path.filename().string() + ".";
        if (!write_file_atomic(backup_path, *previous, &backup_error, backup_options)) {
            throw std::runtime_error("Could not write " + backup_path.string() + ": " + backup_error);
        }
        // The same previous text also goes under backups/: backup_path holds only the last
        // version, while each save of an existing file adds one file to backups/.
        keep_in_backups(folder, *previous);
    }

    const fs::path temp = fs::path(path.string() + ".tmp");
    std::string text = dump_utf8(config, 2);
    text.push_back('\n');
    // The ".tmp" name is fixed, so a leftover of an earlier crash is simply replaced.
    fs::remove(temp, ec);
    // write_new_file refuses an existing name; after the removal above, a false here means the
    // ".tmp" name was taken again in the meantime, and it is reported as EEXIST.
    if (!write_new_file(temp, text)) {
        fail("Could not write", temp, EEXIST);
    }
    // On POSIX, rename replaces the target in one step when both names are on one file system, as
    // they are here with the temporary file beside the target; on failure the temporary file is
    // unlinked and the old file remains.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        fail("Could not replace", path, err);
    }
}

namespace {

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

bool is_guid(std::string_view text)
{
    // Group lengths of a GUID; a hyphen is required before every group but the first.
    static constexpr std::size_t GROUPS[] = {8, 4, 4, 4, 12};
    std::size_t pos = 0;
    for (std::size_t g = 0; g < 5; ++g) {
        if (g > 0) {
            if (pos >= text.size() || text[pos] != '-') {
                return false;
            }
            ++pos;
        }
        for (std::size_t i = 0; i < GROUPS[g]; ++i, ++pos) {
            if (pos >= text.size() || !is_hex(text[pos])) {
                return false;
            }
        }
    }
    // The text must end exactly after the twelfth digit of the last group, so anything after it,
    // even a newline, fails.
    return pos == text.size();
}

bool is_email_address(std::string_view text)
{
    const auto at = text.find('@');
    if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    for (const char c : text) {
        if (is_blank(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    // After "@": one or more characters, ".", one or more characters (any "." will do).
    const std::string_view domain = text.substr(at + 1);
    for (std::size_t dot = domain.find('.'); dot != std::string_view::npos; dot = domain.find('.', dot + 1)) {
        if (dot > 0 && dot + 1 < domain.size()) {
            return true;
        }
    }
    return false;
}

} // namespace core
