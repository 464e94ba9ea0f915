/*
 * Prints one line to standard output, flushing it so none are lost.
 */
#include "engine/EngineOutput.h"

#include <cstdio>

namespace engine {

void say(std::string_view line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace engine
