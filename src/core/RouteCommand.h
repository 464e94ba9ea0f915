#pragma once

namespace core {

// `sorvanta route ...`: decides one message offline. argv[0] is "route".
int run_route_command(int argc, char** argv);

} // namespace core
