#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace core {

// What the operating system says about one process, enough to tell a process apart from
// another one that later received the same id.
struct ProcessIdentity
{
    std::string executable; // absolute path of the running program; empty when it cannot be read
    double start_time = 0;  // Unix seconds when the process started
    bool zombie = false;    // ended but not yet collected by its parent
};

// The identity of a live (or zombie) process, or nullopt when no such process exists
// or it cannot be inspected.
std::optional<ProcessIdentity> process_identity(pid_t pid);

} // namespace core
