#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core {

// `sorvanta check-config`: the engine-side configuration check of the data directory.
// Writes its report on standard output and returns the exit status (0 or 1).
int run_check_config();

// The same check of one configuration document's text, without the data directory or its
// lock: the report's lines (the problems, each starting with "❌", or "✅ loaded config OK")
// and whether it passed.
struct ConfigCheckReport
{
    bool ok = false;
    std::vector<std::string> lines;
};
ConfigCheckReport check_config_text(std::string_view text);

} // namespace core
