/*
 * Turns a parsed update feed and the running build into what the update check shows.
 * evaluate_update_feed compares latest_version with the app's version through compare_versions,
 * which splits each side with _version_tuple. Only for a newer version does it gather release
 * notes and pick a download address, trying the architecture's own downloads first, then
 * download_url, then the download page. _installed_build_arch and _installed_build_label turn the
 * uname machine type into an architecture key and its display name, and last_checked_text formats
 * the time since the last check.
 */
#include "core/UpdateFeed.h"

#include "core/Text.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>

namespace core {

namespace {

// The text as a Python-style literal in single quotes, as the error message shows it.
std::string quoted(std::string_view text)
{
    // Double quotes are used only when the text holds a single quote and no double quote, so it's
    // becomes "it's"; otherwise single quotes are used, and each backslash and single quote gets a
    // backslash before it.
    const bool single = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
    const char q = single ? '"' : '\'';
    std::string out(1, q);
    for (char c : text) {
        if (c == '\\' || c == q) {
            out += '\\';
        }
        out += c;
    }
    out += q;
    return out;
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// A non-object, a missing key and a non-string value all give nothing, so callers treat the three
// alike; found text comes back trimmed.
std::optional<std::string> text_member(const Json& object, const char* key)
{
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return trim(it->get_ref<const std::string&>());
}

} // namespace

std::vector<std::string> _version_tuple(std::string_view text)
{
    std::string rest = trim(text);
    // Every leading v or V goes, so "vV1.2" becomes "1.2"; a text made only of them leaves
    // nothing, which is invalid.
    std::size_t start = rest.find_first_not_of("vV");
    rest = start == std::string::npos ? std::string() : rest.substr(start);
    std::vector<std::string> groups;
    std::string group;
    bool valid = !rest.empty();
    for (std::size_t i = 0; i <= rest.size() && valid; ++i) {
        // A dot supplied past the end closes the last group through the same branch as a real
        // separator; "1.2." fails, because that extra dot finds the group already empty.
        const char c = i < rest.size() ? rest[i] : '.';
        if (c >= '0' && c <= '9') {
            group += c;
        } else if (c == '.' && !group.empty()) {
            // Leading zeros are dropped so that a group's length orders it: "007" becomes "7" and
            // "000" becomes "0".
            const auto nz = group.find_first_not_of('0');
            groups.push_back(nz == std::string::npos ? "0" : group.substr(nz));
            group.clear();
        } else {
            valid = false;
        }
    }
    if (!valid) {
        throw VersionError("Invalid version: " + quoted(text));
    }
    return groups;
}

int compare_versions(std::string_view a, std::string_view b)
{
    const auto left = _version_tuple(a);
    const auto right = _version_tuple(b);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        // Groups carry no leading zeros, so a longer group is the larger number and equal lengths
        // compare as text: "1.10" against "1.9" gives 1 because "10" is longer than "9".
        if (left[i].size() != right[i].size()) {
            return left[i].size() < right[i].size() ? -1 : 1;
        }
        if (const int c = left[i].compare(right[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    if (left.size() == right.size()) {
        return 0;
    }
    return left.size() < right.size() ? -1 : 1;
}

std::string _installed_build_arch(std::string_view machine)
{
    const std::string m = lower_ascii(trim(machine));
    if (m == "arm64") {
        return "apple_silicon";
    }
    if (m == "amd64" || m == "x86_64") {
        return "intel";
    }
    // Any other machine type comes back trimmed and lower-cased as it is, so " PPC64LE " gives
    // "ppc64le".
    return m.empty() ? "unknown" : m;
}

std::string _installed_build_label(std::string_view arch)
{
    if (arch == "apple_silicon") {
        return "Apple Silicon";
    }
    if (arch == "intel") {
        return "Intel";
    }
    return arch.empty() ? "Unknown" : std::string(arch);
}

std::string machine_type()
{
    struct utsname name {};
    // A failing uname gives an empty text, which _installed_build_arch turns into "unknown".
    if (::uname(&name) != 0) {
        return {};
    }
    return name.machine;
}

bool is_safe_download_url(std::string_view url)
{
    if (url.size() < 9 || lower_ascii(url.substr(0, 8)) != "https://") {
        return false;
    }
    // Any byte up to 0x20, spaces included, or 0x7F anywhere in the address rejects it.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    std::string_view authority = url.substr(8);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    // A bracketed host needs a closing "]" with something between the brackets: "[::1]" passes,
    // while "[]" and "[::1" fail.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return close != std::string_view::npos && close > 1;
    }
    const std::string_view host = authority.substr(0, authority.find(':'));
    return !host.empty();
}

std::string _download_url_for_current_build(const Json& feed, std::string_view arch, std::string_view download_page)
{
    // Any other architecture leaves the list empty, so only download_url and the download page are
    // tried.
    std::vector<const char*> keys;
    if (arch == "apple_silicon") {
        keys = {"macos_apple_silicon_dmg", "macos_apple_silicon_zip"};
    } else if (arch == "intel") {
        keys = {"macos_intel_dmg", "macos_intel_zip"};
    }
    if (feed.is_object()) {
        if (const auto downloads = feed.find("downloads"); downloads != feed.end() && downloads->is_object()) {
            for (const char* key : keys) {
                if (const auto url = text_member(*downloads, key); url && is_safe_download_url(*url)) {
                    return *url;
                }
            }
        }
        if (const auto url = text_member(feed, "download_url"); url && is_safe_download_url(*url)) {
            return *url;
        }
    }
    // Reached for a non-object feed too, or when no candidate passes the https test.
    return trim(download_page);
}

std::vector<std::string> release_note_lines(const Json& feed)
{
    std::vector<std::string> lines;
    if (!feed.is_object()) {
        return lines;
    }
    auto it = feed.find("release_notes");
    // A null release_notes counts as absent and falls back to notes; any other type of
    // release_notes is used as it is, so a number there gives no lines rather than falling back.
    if (it == feed.end() || it->is_null()) {
        it = feed.find("notes");
    }
    if (it == feed.end()) {
        return lines;
    }
    if (it->is_string()) {
        std::string line = trim(it->get_ref<const std::string&>());
        if (!line.empty()) {
            lines.push_back(std::move(line));
        }
    } else if (it->is_array()) {
        for (const auto& element : *it) {
            if (!element.is_string()) {
                continue;
            }
            std::string line = trim(element.get_ref<const std::string&>());
            if (!line.empty()) {
                lines.push_back(std::move(line));
            }
        }
    }
    return lines;
}

UpdateVerdict evaluate_update_feed(const Json& feed, std::string_view app_version, std::string_view arch,
                                   std::string_view download_page)
{
    if (!feed.is_object()) {
        throw std::runtime_error("Update information must be a JSON object.");
    }
    UpdateVerdict verdict;
    const auto it = feed.find("latest_version");
    // A missing or non-string latest_version becomes empty, which _version_tuple rejects, so such
    // a feed throws VersionError instead of reporting no update.
    verdict.latest = it != feed.end() && it->is_string() ? trim(it->get_ref<const std::string&>()) : std::string();
    // The comparison runs on the trimmed text with any "v" still in place, since _version_tuple
    // removes it itself; the prefix is erased only afterwards, for display.
    const bool newer = compare_versions(verdict.latest, app_version) > 0;
    // min keeps the erase count within the string when find_first_not_of returns npos.
    verdict.latest.erase(0, std::min(verdict.latest.find_first_not_of("vV"), verdict.latest.size()));
    if (newer) {
        verdict.available = true;
        verdict.notes = release_note_lines(feed);
        verdict.download_url = _download_url_for_current_build(feed, arch, download_page);
    }
    return verdict;
}

std::string last_checked_text(std::optional<double> last_check, double now)
{
    if (!last_check) {
        return "Last checked: Never";
    }
    // Elapsed time is floored: 59.9 s is 59 and so "Just now", 150 s gives "2 minutes ago" by
    // integer division, and 7300 s gives "2 hours ago".
    const double elapsed = std::floor(now - *last_check);
    const long long s = elapsed > 0 ? static_cast<long long>(elapsed) : 0;
    std::string label;
    if (s < 60) {
        label = "Just now";
    } else if (s < 120) {
        label = "1 minute ago";
    } else if (s < 3600) {
        label = std::to_string(s / 60) + " minutes ago";
    } else if (s < 7200) {
        label = "1 hour ago";
    } else {
        label = std::to_string(s / 3600) + " hours ago";
    }
    return "Last checked: " + label;
}

} // namespace core
