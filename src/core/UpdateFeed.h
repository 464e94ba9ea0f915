#pragma once

#include "core/JsonIo.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Reading the maker's update feed: versions, release notes and the download address for this
// build. Pure functions; fetching the feed is engine::fetch_update_feed().

// A version text that is not digit groups separated by single dots.
class VersionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The digit groups of a version: trimmed, every leading "v"/"V" removed, then one or more
// groups of digits separated by single dots. Each group is returned as its digits without
// leading zeros ("0" for zero), so groups of any length compare without overflow.
// Throws VersionError "Invalid version: '{text}'".
std::vector<std::string> _version_tuple(std::string_view text);

// <0, 0 or >0 as a is older than, equal to or newer than b, element by element from the
// left; a version that is a prefix of the other is the older (1.2 < 1.2.0). Throws
// VersionError for an invalid version on either side.
int compare_versions(std::string_view a, std::string_view b);

// The build architecture from the machine type the operating system reports (trimmed,
// lower-cased): "arm64" -> "apple_silicon", "amd64"/"x86_64" -> "intel", otherwise as it is,
// "unknown" when empty.
std::string _installed_build_arch(std::string_view machine);
// "Apple Silicon", "Intel", otherwise the architecture text ("Unknown" when empty).
std::string _installed_build_label(std::string_view arch);
// The machine type of this computer (uname), e.g. "x86_64".
std::string machine_type();

// True for an absolute https address with a host and no white space or control characters:
// the only kind of download address handed to the system's opener.
bool is_safe_download_url(std::string_view url);

// The download address for this build: on "apple_silicon" downloads.macos_apple_silicon_dmg,
// then ..._zip; on "intel" downloads.macos_intel_dmg, then ..._zip; then download_url; then
// the download page. Candidates are trimmed, and one that is not a safe https address (see
// is_safe_download_url) is passed over.
std::string _download_url_for_current_build(const Json& feed, std::string_view arch,
                                             std::string_view download_page);

// Release notes: `release_notes`, or `notes` when absent (or null). A text gives one line when
// not blank; an array gives one trimmed line per non-blank text element (other elements are
// dropped); anything else gives none.
std::vector<std::string> release_note_lines(const Json& feed);

struct UpdateVerdict
{
    bool available = false;
    std::string latest;                // latest_version, trimmed, without its leading "v"
    std::vector<std::string> notes;    // only when available
    std::string download_url;          // only when available
};

// Judges a fetched feed against the running version. Throws std::runtime_error with
// "Update information must be a JSON object." for a non-object, VersionError for an invalid
// version on either side.
UpdateVerdict evaluate_update_feed(const Json& feed, std::string_view app_version, std::string_view arch,
                                   std::string_view download_page);

// "Last checked: Never" before any check, else "Last checked: " and "Just now" below 60 s,
// "1 minute ago" below 120 s, "{n} minutes ago" below 3600 s, "1 hour ago" below 7200 s,
// "{n} hours ago" beyond (whole seconds since the check; a clock that went back counts as 0).
std::string last_checked_text(std::optional<double> last_check, double now);

} // namespace core
