#pragma once

#include "core/UpdateFeed.h"
#include "engine/graph/HttpTransport.h"

#include <cstddef>
#include <string>

namespace engine {

inline constexpr long UPDATE_CHECK_TIMEOUT_MS = 5000;
inline constexpr std::size_t UPDATE_FEED_MAX_BYTES = 1024 * 1024;

struct UpdateCheckResult
{
    bool ok = false;
    core::UpdateVerdict verdict; // when ok
    std::string error;           // when not ok
};

// Fetches the update feed (GET, 5 s for the whole request, at most 1 MiB of body; only
// status 200 counts), parses it as UTF-8 JSON and judges it against app_version. Never
// throws: every failure is a result with the reason in `error`. Blocks for up to the
// time-out, so the control panel calls it off the GUI thread.
UpdateCheckResult check_update_feed(graph::HttpTransport& transport, const std::string& feed_url,
                                    const std::string& app_version, const std::string& arch,
                                    const std::string& download_page);

} // namespace engine
