/*
 * Reads one process's executable path, start time and zombie state from the operating system:
 * through libproc on Apple systems and through /proc elsewhere. Under /proc the start time is
 * stored in clock ticks since boot, so it is added to the boot time from /proc/stat to give Unix
 * seconds.
 */
#include "core/ProcessInfo.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>
#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc_info.h>
#endif

namespace core {

#if defined(__APPLE__)

std::optional<ProcessIdentity> process_identity(pid_t pid)
{
    struct proc_bsdinfo info = {};
    // A short read means the process is gone or cannot be inspected.
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof(info)) != static_cast<int>(sizeof(info))) {
        return std::nullopt;
    }
    ProcessIdentity identity;
    // Seconds plus microseconds: 1000 s and 500000 µs give 1000.5.
    identity.start_time = static_cast<double>(info.pbi_start_tvsec) + info.pbi_start_tvusec / 1e6;
    identity.zombie = info.pbi_status == SZOMB;
    char path[PROC_PIDPATHINFO_MAXSIZE];
    if (proc_pidpath(pid, path, sizeof(path)) > 0) {
        identity.executable = path;
    }
    return identity;
}

#else

namespace {

// Gives 0 when no btime line is found, which leaves start_time counted from boot rather than in
// Unix seconds.
double boot_time()
{
    std::ifstream stat("/proc/stat");
    std::string key;
    while (stat >> key) {
        if (key == "btime") {
            double value = 0;
            stat >> value;
            return value;
        }
        // Skips the rest of the line, so the next token read is the key of the following line.
        stat.ignore(1 << 20, '\n');
    }
    return 0;
}

} // namespace

std::optional<ProcessIdentity> process_identity(pid_t pid)
{
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat_file(base + "/stat");
    std::string stat;
    if (!stat_file || !std::getline(stat_file, stat)) {
        return std::nullopt;
    }
    // The command name in parentheses may hold blanks; the fields after it are fixed.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // Parsing after the last ')' keeps a name such as "a) b" from shifting fields; the first token
    // is then field 3.
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    fields >> state;
    std::string field;
    // Field 3 is the state; the start time is field 22, in clock ticks since boot.
    for (int i = 4; i < 22 && fields >> field; ++i) {
    }
    // The loop has consumed fields 4 to 21. On a shorter line it stops early and this read fails.
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) {
        return std::nullopt;
    }
    ProcessIdentity identity;
    const long hz = sysconf(_SC_CLK_TCK);
    // At 100 Hz, 250000 ticks add 2500 s to the boot time; 100 is used when sysconf gives no
    // positive rate.
    identity.start_time = boot_time() + static_cast<double>(ticks) / static_cast<double>(hz > 0 ? hz : 100);
    identity.zombie = state == "Z" || state == "X";
    char path[4096];
    const ssize_t n = readlink((base + "/exe").c_str(), path, sizeof(path) - 1);
    if (n > 0) {
        identity.executable.assign(path, static_cast<std::size_t>(n));
        // A program replaced on disk while running keeps its old path with this suffix.
        const std::string deleted = " (deleted)";
        // "/opt/app (deleted)" becomes "/opt/app"; a path that is only the suffix is kept as it
        // is.
        if (identity.executable.size() > deleted.size() &&
            identity.executable.compare(identity.executable.size() - deleted.size(), deleted.size(), deleted) == 0) {
            identity.executable.resize(identity.executable.size() - deleted.size());
        }
    }
    return identity;
}

#endif

} // namespace core
