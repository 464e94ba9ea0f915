/*
 * Captures a file's device, inode, size and nanosecond modification time so that two snapshots can
 * later be compared for equality. The path and descriptor lookups both go through the stat-based
 * builder, and either returns a default identity (exists false) when the call fails.
 */
#include "core/FileIdentity.h"

namespace core {

FileIdentity file_identity(const struct stat& st)
{
    FileIdentity id;
    id.exists = true;
    id.device = static_cast<unsigned long long>(st.st_dev);
    id.inode = static_cast<unsigned long long>(st.st_ino);
    id.size = static_cast<long long>(st.st_size);
#if defined(__APPLE__)
    // Seconds and nanoseconds are folded into one nanosecond count.
    id.mtime_ns = static_cast<long long>(st.st_mtimespec.tv_sec) * 1000000000LL + st.st_mtimespec.tv_nsec;
#else
    id.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#endif
    return id;
}

FileIdentity file_identity_of_fd(int fd)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        return {};
    }
    return file_identity(st);
}

FileIdentity file_identity(const std::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return {};
    }
    return file_identity(st);
}

} // namespace core
