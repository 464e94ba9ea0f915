/*
 * Returns the program's version and addresses, which are fixed at build time. Each address has a
 * default when the build sets none, and the default download page is built from the update host.
 * The update feed can be overridden at run time.
 */
#include "core/ProductInfo.h"

#include "core/Text.h"

#include <cstdlib>

#ifndef SORVANTA_UPDATE_HOST
#define SORVANTA_UPDATE_HOST "updates.sorvanta.example"
#endif
#ifndef SORVANTA_DOWNLOAD_PAGE_URL
#define SORVANTA_DOWNLOAD_PAGE_URL "https://" SORVANTA_UPDATE_HOST "/download"
#endif
#ifndef SORVANTA_SUPPORT_EMAIL
#define SORVANTA_SUPPORT_EMAIL "support@sorvanta.example"
#endif
#ifndef SORVANTA_HELP_URL
#define SORVANTA_HELP_URL "https://help.sorvanta.example"
#endif

namespace core {

// The version macro has no fallback here, so the build must define it.
std::string app_version() { return SORVANTA_VERSION; }
std::string update_host() { return SORVANTA_UPDATE_HOST; }
std::string download_page_url() { return SORVANTA_DOWNLOAD_PAGE_URL; }
std::string support_email() { return SORVANTA_SUPPORT_EMAIL; }
std::string help_centre_url() { return SORVANTA_HELP_URL; }

std::string update_feed_url()
{
    // A variable that is set but blank after trimming is ignored, and the default feed under the
    // update host is used.
    if (const char* env = std::getenv("SORVANTA_UPDATE_FEED_URL"); env != nullptr) {
        std::string url = trim(env);
        if (!url.empty()) {
            return url;
        }
    }
    return "https://" + update_host() + "/latest.json";
}

} // namespace core
