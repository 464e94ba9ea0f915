#include "core/EngineLock.h"

#include "core/JsonIo.h"
#include "core/Text.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace core {

EngineLock::~EngineLock()
{
    release();
}

std::optional<pid_t> EngineLock::read_pid(const std::filesystem::path& path)
{
    const std::optional<std::string> text = read_file(path);
    if (!text) {
        return std::nullopt;
    }
    const std::string digits = trim(*text);
    long long value = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (ec != std::errc() || ptr != end || value <= 0 || value > 0x7fffffffLL) {
        return std::nullopt;
    }
    return static_cast<pid_t>(value);
}

bool EngineLock::process_alive(pid_t pid)
{
    if (pid <= 0) {
        return false;
    }
    if (::kill(pid, 0) == 0) {
        return true;
    }
    return errno == EPERM;
}

EngineLock::Result EngineLock::try_acquire(const std::filesystem::path& path)
{
    if (held_) {
        return Result::Acquired;
    }
    error_.clear();
    holder_pid_ = 0;
    // A few rounds: each stale file removed gives another try; a competitor that wins the
    // race in between is then seen as the live holder.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const std::string text = std::to_string(::getpid());
            const ssize_t written = ::write(fd, text.data(), text.size());
            const int write_errno = errno;
            ::close(fd);
            if (written != static_cast<ssize_t>(text.size())) {
                ::unlink(path.c_str());
                error_ = "cannot write " + path.string() + ": " + std::strerror(write_errno);
                return Result::Failed;
            }
            path_ = path;
            held_ = true;
            return Result::Acquired;
        }
        if (errno != EEXIST) {
            error_ = "cannot create " + path.string() + ": " + std::strerror(errno);
            return Result::Failed;
        }
        const std::optional<pid_t> pid = read_pid(path);
        if (pid && process_alive(*pid)) {
            holder_pid_ = *pid;
            return Result::AlreadyRunning;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error_ = "cannot remove stale " + path.string() + ": " + std::strerror(errno);
            return Result::Failed;
        }
    }
    error_ = "cannot take " + path.string();
    return Result::Failed;
}

void EngineLock::release()
{
    if (!held_) {
        return;
    }
    held_ = false;
    // Remove the file only while it still names this process: a lock that was taken over
    // after being judged stale belongs to someone else now.
    const std::optional<pid_t> pid = read_pid(path_);
    if (!pid || *pid == ::getpid()) {
        ::unlink(path_.c_str());
    }
}

} // namespace core
