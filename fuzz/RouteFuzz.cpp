// Drives arbitrary bytes through the route command's path: the input is split at the first
// two NUL bytes into a configuration, a routing-state file and a message; the state goes
// through the state file loader, as the command reads it.

#include "core/Clock.h"
#include "core/JsonIo.h"
#include "core/RouteCommand.h"
#include "core/RoutingEngine.h"
#include "core/RoutingState.h"

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

const std::filesystem::path& state_path()
{
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("sorvanta-route-fuzz-" + std::to_string(::getpid()) + ".json");
    static const bool cleanup_registered = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove(state_path(), ec);
    }) == 0;
    (void)cleanup_registered;
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto first = input.find('\0');
    const auto second = first == std::string_view::npos ? first : input.find('\0', first + 1);
    if (second == std::string_view::npos) {
        return 0;
    }
    const auto config = core::parse_json(input.substr(0, first));
    const auto message = core::parse_json(input.substr(second + 1));
    if (!config.value || !message.value) {
        return 0;
    }
    {
        std::ofstream out(state_path(), std::ios::binary | std::ios::trunc);
        out << input.substr(first + 1, second - first - 1);
    }
    const core::Json state = core::load_state_file(state_path());
    // A Wednesday morning, and a Sunday night for the overnight windows.
    for (const char* when : {"2026-12-16T10:00:00", "2026-12-20T23:30:00"}) {
        const auto clock = core::FixedClock::parse(when);
        try {
            const core::Json out = core::route_one(*config.value, state, *message.value, *clock);
            (void)core::dump_utf8(out, -1);
        } catch (const core::RoutingError&) {
            // A decision that cannot be made is a valid outcome.
        }
    }
    return 0;
}
