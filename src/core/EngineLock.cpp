#include "core/EngineLock.h"

#include "core/JsonIo.h"
#include "core/ProcessInfo.h"
#include "core/Text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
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
    return parse_pid(*text);
}

std::optional<pid_t> EngineLock::parse_pid(std::string_view text)
{
    const std::string digits = trim(text);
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

namespace {

// Whether the live process with this id can be the one that wrote the lock file: a process
// that started after the file was last written received a reused id (after a reboot, say),
// and a zombie has ended. When the system cannot tell, the process counts as the writer.
bool may_have_written(pid_t pid, const std::filesystem::path& path)
{
    struct stat st {};
    const auto identity = process_identity(pid);
    if (!identity || ::stat(path.c_str(), &st) != 0) {
        return true;
    }
    if (identity->zombie) {
        return false;
    }
#if defined(__APPLE__)
    const double written = static_cast<double>(st.st_mtimespec.tv_sec) + st.st_mtimespec.tv_nsec / 1e9;
#else
    const double written = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
#endif
    // Start times are coarser than file times, and on Linux they are derived from the boot
    // time as the wall clock now sees it, which a clock adjustment since the write shifts:
    // allow a wide margin, erring towards a live holder.
    return identity->start_time <= written + 120.0;
}

// Serialises lock takers of one folder: the test for a stale lock and its removal must not
// interleave with another taker's fresh lock. flock() on the folder itself needs no extra file.
class FolderGuard final
{
public:
    explicit FolderGuard(const std::filesystem::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderGuard()
    {
        if (fd_ >= 0) {
            ::close(fd_); // also drops the flock
        }
    }
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;

private:
    int fd_;
};

// Creates path holding text, failing with EEXIST when it exists. The text is written to a
// private file first and linked into place, so nobody ever reads an empty lock.
int create_with_text(const std::filesystem::path& path, const std::string& text)
{
    const std::filesystem::path temp = path.string() + "." + random_hex(12) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    int err = written == static_cast<ssize_t>(text.size()) ? 0 : (written < 0 ? errno : EIO);
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && ::link(temp.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    ::unlink(temp.c_str());
    return err;
}

} // namespace

EngineLock::Result EngineLock::try_acquire(const std::filesystem::path& path)
{
    if (held_) {
        return Result::Acquired;
    }
    error_.clear();
    holder_pid_ = 0;
    const FolderGuard guard(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int err = create_with_text(path, std::to_string(::getpid()));
        if (err == 0) {
            path_ = path;
            held_ = true;
            return Result::Acquired;
        }
        if (err != EEXIST) {
            error_ = "cannot create " + path.string() + ": " + std::strerror(err);
            return Result::Failed;
        }
        const std::optional<pid_t> pid = read_pid(path);
        if (pid && process_alive(*pid) && may_have_written(*pid, path)) {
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
