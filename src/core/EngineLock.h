#pragma once

#include "core/DataDir.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// The engine lock file (.sorvanta.lock): created exclusively, holding the owner's
// process id as decimal text. A lock whose process is gone, or whose content cannot be
// read as a process id, is stale and is removed before trying again. The lock is
// released (the file removed) by release() or when the object goes away.
class EngineLock final
{
public:
    enum class Result
    {
        Acquired,       // the file is ours now
        AlreadyRunning, // a live process holds it (see holder_pid())
        Failed,         // the file could not be created (see error())
    };

    EngineLock() = default;
    ~EngineLock();
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;

    Result try_acquire(const std::filesystem::path& path = lock_path());

    // Removes the lock file when this object holds it. Safe to call more than once.
    void release();

    bool held() const { return held_; }
    pid_t holder_pid() const { return holder_pid_; }
    const std::string& error() const { return error_; }

    // The process id stored in a lock file, when it holds one.
    static std::optional<pid_t> read_pid(const std::filesystem::path& path);
    // A process id as a pid file holds it: decimal digits only (no sign), white space around
    // them allowed, 1 to 2147483647. The one reading of the lock file and logs/router.pid.
    static std::optional<pid_t> parse_pid(std::string_view text);

    // kill(pid, 0) liveness test: true when the process exists (also when it belongs to
    // another user).
    static bool process_alive(pid_t pid);

private:
    std::filesystem::path path_;
    bool held_ = false;
    pid_t holder_pid_ = 0;
    std::string error_;
};

} // namespace core
