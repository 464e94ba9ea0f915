#pragma once

#include <string>

namespace core {

// What the program says about itself: its version and the maker's addresses. The addresses
// are build settings (CMake cache: SORVANTA_UPDATE_HOST, SORVANTA_DOWNLOAD_PAGE_URL,
// SORVANTA_SUPPORT_EMAIL, SORVANTA_HELP_URL).

// The project version, as `sorvanta --version`, the window title and the package show it.
std::string app_version();

std::string update_host();
std::string download_page_url();
std::string support_email();
std::string help_centre_url();

// SORVANTA_UPDATE_FEED_URL, trimmed, when set and not blank; otherwise
// https://{update host}/latest.json.
std::string update_feed_url();

} // namespace core
