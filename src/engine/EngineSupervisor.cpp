#include "engine/EngineSupervisor.h"

#include "core/Config.h"
#include "core/DataDir.h"
#include "core/EngineLock.h"
#include "core/JsonIo.h"
#include "core/Text.h"
#include "core/ProcessInfo.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace engine {

namespace fs = std::filesystem;

namespace {

// How far apart two readings of one process's start time may lie.
constexpr double START_TIME_TOLERANCE = 1.0;
// A process that holds the lock must have started before the lock file was written.
constexpr double LOCK_START_SLACK = 2.0;
constexpr std::size_t TAIL_WINDOW = 64 * 1024;

fs::path identity_path()
{
    return core::logs_dir() / "router.identity.json";
}

// The data directory an engine launched from here works on, as recorded beside it.
std::string data_dir_label()
{
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(core::data_dir(), ec);
    return (ec ? core::data_dir() : canonical).string();
}

// The identity record of the engine launched from here, when it can be read as an object.
std::optional<core::Json> read_identity_record()
{
    const auto text = core::read_file(identity_path());
    if (!text) {
        return std::nullopt;
    }
    auto parsed = core::parse_json(*text);
    if (!parsed.value || !parsed.value->is_object()) {
        return std::nullopt;
    }
    return std::move(*parsed.value);
}

bool record_names_pid(const core::Json& record, long long pid)
{
    const core::Json* recorded_pid = core::find_key(record, "pid");
    const auto whole = recorded_pid ? core::as_whole_number(*recorded_pid) : std::nullopt;
    return whole && *whole == pid;
}

// True when the record was written for another data directory: the files were copied from a
// folder whose engine it names. (Records of older versions name no folder.)
bool record_of_another_folder(const core::Json& record)
{
    const std::string recorded_dir = core::read_text(record, "data_dir");
    return !recorded_dir.empty() && recorded_dir != data_dir_label();
}

std::optional<long long> read_pid(const fs::path& path)
{
    const auto pid = core::EngineLock::read_pid(path);
    return pid ? std::optional<long long>(*pid) : std::nullopt;
}

std::optional<double> mtime_of(const fs::path& path)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
#if defined(__APPLE__)
    return static_cast<double>(st.st_mtimespec.tv_sec) + st.st_mtimespec.tv_nsec / 1e9;
#else
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
#endif
}

void write_small_file(const fs::path& path, const std::string& text)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

std::string local_timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm = {};
    localtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

std::string pid_text(const std::optional<long long>& pid)
{
    return pid ? std::to_string(*pid) : std::string("none");
}

std::size_t count_code_points(const std::string& text)
{
    std::size_t n = 0;
    for (char c : text) {
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

// The last max_chars characters of text.
std::string last_code_points(const std::string& text, std::size_t max_chars)
{
    std::size_t pos = text.size();
    std::size_t n = 0;
    while (pos > 0 && n < max_chars) {
        --pos;
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
            ++n;
        }
    }
    return text.substr(pos);
}

bool send_signal(long long pid, int sig)
{
    if (::kill(static_cast<pid_t>(-pid), sig) == 0) {
        return true;
    }
    return ::kill(static_cast<pid_t>(pid), sig) == 0;
}

// Collects the exit status of our own child so that it is never counted as alive.
bool reaped(long long pid)
{
    int status = 0;
    return ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == static_cast<pid_t>(pid);
}

} // namespace

EngineSupervisor::Launch EngineSupervisor::default_launch()
{
    Launch launch;
    launch.program = core::executable_path();
    launch.environment = {{"SORVANTA_RUN_ENGINE", "1"}};
    if (core::is_development_tree()) {
#ifdef SORVANTA_SOURCE_DIR
        launch.working_directory = SORVANTA_SOURCE_DIR;
#endif
    } else if (!launch.program.empty()) {
        launch.working_directory = launch.program.parent_path().parent_path().parent_path();
    }
    return launch;
}

EngineSupervisor::EngineSupervisor()
    : EngineSupervisor(default_launch())
{
}

EngineSupervisor::EngineSupervisor(Launch launch)
    : launch_(std::move(launch))
{
    std::error_code ec;
    fs::create_directories(core::logs_dir(), ec);
}

void EngineSupervisor::log(const std::string& message)
{
    std::error_code ec;
    fs::create_directories(core::logs_dir(), ec);
    std::ofstream out(core::supervisor_log_path(), std::ios::app | std::ios::binary);
    if (out) {
        out << local_timestamp() << " | " << message << "\n";
    }
}

void EngineSupervisor::record_identity(long long pid)
{
    core::Json record = core::Json::object();
    record["pid"] = pid;
    record["data_dir"] = data_dir_label();
    if (auto identity = core::process_identity(static_cast<pid_t>(pid))) {
        record["executable"] = identity->executable;
        record["start_time"] = identity->start_time;
    }
    write_small_file(identity_path(), core::dump_ascii(record, 2) + "\n");
}

bool EngineSupervisor::is_engine_alive(long long pid, std::optional<double> reference_time)
{
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
        return false;
    }
    if (reaped(pid)) {
        return false;
    }
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        return false; // gone, or a process of another user, which is never our engine
    }
    const auto identity = core::process_identity(static_cast<pid_t>(pid));
    if (!identity) {
        return true; // the system does not let us look closer; trust the signal test
    }
    if (identity->zombie) {
        return false;
    }
    // The engine this supervisor (or an earlier control panel) launched: same program, same start.
    if (const auto record = read_identity_record(); record && record_names_pid(*record, pid)) {
        // A copied data directory carries the original's files; the engine they name routes
        // for the original folder and is never this folder's to adopt or stop.
        if (record_of_another_folder(*record)) {
            return false;
        }
        const std::string exe = core::read_text(*record, "executable");
        const core::Json* start = core::find_key(*record, "start_time");
        const bool same_program = exe.empty() || identity->executable.empty() || exe == identity->executable;
        const bool same_start = start && start->is_number() &&
                                std::fabs(start->get<double>() - identity->start_time) < START_TIME_TOLERANCE;
        return same_program && same_start;
    }
    // Otherwise it must run our program and have started before the file naming it was written.
    std::error_code ec;
    const fs::path expected = fs::weakly_canonical(launch_.program, ec);
    if (!identity->executable.empty() && identity->executable != expected.string()) {
        return false;
    }
    if (reference_time && identity->start_time > *reference_time + LOCK_START_SLACK) {
        return false;
    }
    return true;
}

void EngineSupervisor::remove_process_files()
{
    remove_quietly(core::pid_path());
    remove_quietly(core::lock_path());
}

EngineStatus EngineSupervisor::get_status()
{
    EngineStatus status;
    status.last_error = tail_last_error();

    const fs::path lock = core::lock_path();
    std::error_code ec;
    if (fs::exists(lock, ec)) {
        const auto started_at = mtime_of(lock);
        const auto lock_pid = read_pid(lock);
        if (lock_pid && is_engine_alive(*lock_pid, started_at)) {
            write_small_file(core::pid_path(), std::to_string(*lock_pid));
            status.state = "running";
            status.pid = lock_pid;
            status.started_at = started_at;
            return status;
        }
        remove_quietly(lock);
        status.stale_lock_cleared = true;
    }

    const auto pid = read_pid(core::pid_path());
    if (!pid) {
        status.state = "stopped";
        return status;
    }
    if (const auto record = read_identity_record();
        record && record_names_pid(*record, *pid) && record_of_another_folder(*record)) {
        // Copied along with the folder: nothing of this folder ever ran, so nothing crashed.
        remove_quietly(core::pid_path());
        status.state = "stopped";
        return status;
    }
    status.pid = pid;
    status.state = is_engine_alive(*pid, mtime_of(core::pid_path())) ? "running" : "crashed";
    if (status.state == "crashed") {
        // Its last words may have been written after the read above, just before it ended;
        // now that it has ended, the log holds them.
        status.last_error = tail_last_error();
    }
    return status;
}

EngineStatus EngineSupervisor::start()
{
    EngineStatus current = get_status();
    if (current.state == "running") {
        return current;
    }
    log("START requested");

    std::vector<std::string> env_strings;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = name == "SORVANTA_OK";
        for (const auto& [key, value] : launch_.environment) {
            replaced = replaced || key == name;
        }
        if (!replaced) {
            env_strings.push_back(entry);
        }
    }
    for (const auto& [key, value] : launch_.environment) {
        env_strings.push_back(key + "=" + value);
    }
    env_strings.emplace_back("SORVANTA_OK=1");

    std::vector<std::string> arg_strings{launch_.program.string()};
    arg_strings.insert(arg_strings.end(), launch_.arguments.begin(), launch_.arguments.end());
    std::vector<char*> argv;
    for (auto& a : arg_strings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    std::error_code ec;
    fs::create_directories(core::logs_dir(), ec);
    const std::string log_path = core::router_errors_log_path().string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!launch_.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, launch_.working_directory.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: closing the panel's terminal or process group leaves the engine alone,
    // and the engine leads a process group that stop() can signal as a whole.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    pid_t child = 0;
    const int rc = posix_spawn(&child, launch_.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        throw std::runtime_error("Could not start the engine (" + launch_.program.string() +
                                 "): " + std::strerror(rc));
    }
    record_identity(child);
    write_small_file(core::pid_path(), std::to_string(child));
    log("START ok | pid=" + std::to_string(child));
    return get_status();
}

EngineStatus EngineSupervisor::stop(double timeout_sec)
{
    const EngineStatus current = get_status();
    log("STOP requested | pid=" + pid_text(current.pid) + " | state=" + current.state);

    // Only a process that really is our engine is ever signalled; a crashed engine's id may
    // already belong to an unrelated process.
    if (!current.pid || current.state != "running") {
        remove_process_files();
        return get_status();
    }
    const long long pid = *current.pid;
    send_signal(pid, SIGTERM);

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(std::max(0.0, timeout_sec));
    while (true) {
        if (!is_engine_alive(pid, std::nullopt)) {
            remove_process_files();
            log("STOP ok (SIGTERM) | pid=" + std::to_string(pid));
            return get_status();
        }
        if (clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    const bool killed = send_signal(pid, SIGKILL);
    if (killed) {
        // Collect the child so that it does not linger as a zombie.
        for (int i = 0; i < 50 && is_engine_alive(pid, std::nullopt); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    remove_process_files();
    log(killed ? "STOP forced (SIGKILL) | pid=" + std::to_string(pid)
               : "STOP attempted but process still alive | pid=" + std::to_string(pid));
    EngineStatus after = get_status();
    after.stop_forced = killed;
    return after;
}

std::string EngineSupervisor::tail_last_error(std::size_t max_chars)
{
    const fs::path path = core::router_errors_log_path();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg()));
    const std::size_t window = std::min(size, TAIL_WINDOW);
    auto read_from = [&in](std::size_t offset, std::size_t length) {
        std::string data(length, '\0');
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(data.data(), static_cast<std::streamsize>(length));
        data.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
        return data;
    };
    auto last_line = [](const std::string& raw, bool& was_first) {
        const auto lines = core::split_lines(core::drop_invalid_utf8(raw));
        for (std::size_t i = lines.size(); i > 0; --i) {
            std::string trimmed = core::trim(lines[i - 1]);
            if (!trimmed.empty()) {
                was_first = i == 1;
                return trimmed;
            }
        }
        return std::string();
    };
    bool was_first = false;
    std::string line = last_line(read_from(size - window, window), was_first);
    // The window may have cut the line short; read everything when that could matter.
    if (window < size && (line.empty() || (was_first && count_code_points(line) <= max_chars))) {
        line = last_line(read_from(0, size), was_first);
    }
    if (count_code_points(line) > max_chars) {
        return "…" + last_code_points(line, max_chars);
    }
    return line;
}

void EngineSupervisor::open_logs_folder()
{
    std::error_code ec;
    fs::create_directories(core::logs_dir(), ec);
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    const std::string folder = core::logs_dir().string();
    std::vector<char*> argv{const_cast<char*>(opener), const_cast<char*>(folder.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    if (posix_spawnp(&child, opener, &actions, &attributes, argv.data(), environ) == 0) {
        // The opener returns at once; collect it later without blocking the window.
        std::thread([child] {
            int status = 0;
            ::waitpid(child, &status, 0);
        }).detach();
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
}

} // namespace engine
