#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace core {

// Which file a path named when it was looked at, and how it was then: device, inode, size
// and modification time. Two equal identities mean nobody replaced or rewrote the file in
// between (every writer of the data directory replaces files whole or appends to them).
struct FileIdentity
{
    bool exists = false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
    long long mtime_ns = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what stat or fstat reported.
FileIdentity file_identity(const struct stat& st);
// The identity of the file behind an open descriptor (exists false when fstat fails).
FileIdentity file_identity_of_fd(int fd);
// The identity of the file at a path now (exists false when there is none).
FileIdentity file_identity(const std::filesystem::path& path);

} // namespace core
