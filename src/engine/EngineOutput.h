#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace engine {

// A failure of one engine step that ends the current cycle; the loop records its message.
class EngineError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Writes one diagnostic line to standard output and flushes it, so that the supervisor's
// log file holds every line even when the process is killed right after.
void say(std::string_view line);

} // namespace engine
