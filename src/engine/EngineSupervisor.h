#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine {

// What the supervisor knows of the engine process.
struct EngineStatus
{
    std::string state;                  // "running", "stopped" or "crashed"
    std::optional<long long> pid;       // the engine's process id, when known
    std::string last_error;             // last non-blank line of logs/router_errors.log
    std::optional<double> started_at;   // lock file time, when the status came from a live lock file
    bool stale_lock_cleared = false;    // a lock file naming a dead process was removed
    bool stop_forced = false;           // stop had to send SIGKILL
};

// Starts the engine as a detached child in its own session, tells whether it runs, and stops
// it. Everything it knows comes from the process files of the data directory and from the
// operating system, so a control panel that was closed and reopened finds a running engine.
class EngineSupervisor final
{
public:
    // How the engine is launched. The default is this same executable in its engine role.
    struct Launch
    {
        std::filesystem::path program;
        std::vector<std::string> arguments;
        std::vector<std::pair<std::string, std::string>> environment; // added to the inherited one
        std::filesystem::path working_directory;
    };

    EngineSupervisor();
    explicit EngineSupervisor(Launch launch);

    EngineStatus get_status();
    // Throws std::runtime_error when the child cannot be launched.
    EngineStatus start();
    EngineStatus stop(double timeout_sec = 3.0);
    std::string tail_last_error(std::size_t max_chars = 400);
    void open_logs_folder();

    static Launch default_launch();

private:
    void log(const std::string& message);
    // True when pid is a live process that is the engine this supervisor started or that
    // holds the lock written at reference_time; collects the child when it has exited.
    bool is_engine_alive(long long pid, std::optional<double> reference_time);
    void record_identity(long long pid);
    void remove_process_files();

    Launch launch_;
};

} // namespace engine
