#include "core/RouteCommand.h"

#include <cstdio>

namespace core {

int run_route_command(int, char**)
{
    std::fputs("route: not available yet\n", stderr);
    return 1;
}

} // namespace core
