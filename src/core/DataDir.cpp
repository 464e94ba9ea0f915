/*
 * Works out the program's two folders, the shipped one holding config.template.json and the
 * per-user data folder, and builds every persistent file path from them. Nothing is cached: each
 * call reads the environment and the filesystem again, so a change to SORVANTA_DATA_DIR, HOME or
 * XDG_DATA_HOME shows up on the next call. The development-tree test combines a build-time source
 * folder, the running executable's real location and the installed-layout check. Both
 * program_app_dir and data_dir consult that test before falling back to installed or per-user
 * places.
 */
#include "core/DataDir.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace core {

namespace {

namespace fs = std::filesystem;

fs::path home_dir()
{
    const char* home = std::getenv("HOME");
    // An unset or empty HOME falls back to /tmp rather than to a relative path.
    return home && *home ? fs::path(home) : fs::path("/tmp");
}

fs::path source_dir()
{
#ifdef SORVANTA_SOURCE_DIR
    return fs::path(SORVANTA_SOURCE_DIR);
#else
    // Without the build-time definition the empty path makes is_development_tree false.
    return {};
#endif
}

// Compares whole components, so /a/bc is not inside /a/b as a string prefix test would claim, and
// a path counts as inside itself. If either side resolves to empty, for example when
// executable_path failed, the child counts as outside.
bool is_inside(const fs::path& child, const fs::path& parent)
{
    std::error_code ec;
    const fs::path c = fs::weakly_canonical(child, ec);
    const fs::path p = fs::weakly_canonical(parent, ec);
    if (c.empty() || p.empty()) {
        return false;
    }
    auto pi = p.begin();
    auto ci = c.begin();
    for (; pi != p.end(); ++pi, ++ci) {
        if (ci == c.end() || *pi != *ci) {
            return false;
        }
    }
    return true;
}

} // namespace

fs::path executable_path()
{
#if defined(__APPLE__)
    // _NSGetExecutablePath returns nonzero when the buffer is too small; the result is then empty.
    char buffer[4096];
    uint32_t size = sizeof(buffer);
    if (_NSGetExecutablePath(buffer, &size) == 0) {
        std::error_code ec;
        // The reported path may contain symlinks or dot segments; canonicalising gives the real
        // location that is_inside compares.
        return fs::weakly_canonical(fs::path(buffer), ec);
    }
    return {};
#else
    std::error_code ec;
    // /proc/self/exe links to the running binary; where it cannot be read, the result is empty.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
#endif
}

fs::path program_app_dir_for(const fs::path& exe)
{
    const fs::path bin = exe.parent_path();
    if (bin.filename() == "MacOS" && bin.parent_path().filename() == "Contents") {
        return bin.parent_path() / "Resources" / "app";
    }
    return bin.parent_path() / "share" / "sorvanta" / "app";
}

bool is_installed_layout(const fs::path& exe)
{
    const fs::path bin = exe.parent_path();
    const bool bundle = bin.filename() == "MacOS" && bin.parent_path().filename() == "Contents";
    // Location alone is not enough: a build folder named bin still counts as development unless
    // ../share/sorvanta/app holds the template.
    if (!bundle && bin.filename() != "bin") {
        return false;
    }
    std::error_code ec;
    return fs::is_regular_file(program_app_dir_for(exe) / "config.template.json", ec);
}

bool is_development_tree()
{
    const fs::path src = source_dir();
    if (src.empty()) {
        return false;
    }
    std::error_code ec;
    if (!fs::is_directory(src / "app", ec)) {
        return false;
    }
    const fs::path exe = executable_path();
    // An installed copy placed under the source tree is excluded, so it behaves like any other
    // installation.
    return is_inside(exe, src) && !is_installed_layout(exe);
}

fs::path program_app_dir()
{
    if (is_development_tree()) {
        return source_dir() / "app";
    }
    return program_app_dir_for(executable_path());
}

fs::path data_dir()
{
    // The variable wins even over a development tree; an empty value is ignored.
    if (const char* env = std::getenv("SORVANTA_DATA_DIR"); env && *env) {
        return fs::path(env);
    }
    if (is_development_tree()) {
        return source_dir() / "app";
    }
#if defined(__APPLE__)
    return home_dir() / "Library" / "Application Support" / "Sorvanta";
#else
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        return fs::path(xdg) / "Sorvanta";
    }
    return home_dir() / ".local" / "share" / "Sorvanta";
#endif
}

fs::path config_path() { return data_dir() / "config.json"; }
fs::path template_path() { return program_app_dir() / "config.template.json"; }
fs::path backups_dir() { return data_dir() / "backups"; }
// Dry runs keep their own state file, so they never overwrite the real routing state.
fs::path state_path(bool dry_run) { return data_dir() / (dry_run ? "state.dry_run.json" : "state.json"); }
fs::path runtime_status_path() { return data_dir() / "runtime_status.json"; }
fs::path token_cache_path() { return data_dir() / "token_cache.json"; }
fs::path lock_path() { return data_dir() / ".sorvanta.lock"; }
fs::path logs_dir() { return data_dir() / "logs"; }
fs::path activity_log_path() { return logs_dir() / "sorvanta.log.jsonl"; }
fs::path pid_path() { return logs_dir() / "router.pid"; }
fs::path router_errors_log_path() { return logs_dir() / "router_errors.log"; }
fs::path supervisor_log_path() { return logs_dir() / "supervisor.log"; }
fs::path instance_id_path() { return data_dir() / "router_instance_id.txt"; }
fs::path exports_dir() { return data_dir() / "exports"; }

} // namespace core
