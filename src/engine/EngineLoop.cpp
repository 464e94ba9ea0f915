#include "engine/EngineLoop.h"

#include <cstdio>

namespace engine {

int run_engine()
{
    std::puts("engine: not available yet");
    return 1;
}

} // namespace engine
