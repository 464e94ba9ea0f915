/*
 * Runs EngineSupervisor against small shell scripts and the test's own stray processes inside a
 * temporary data directory, then checks the status it reports, the pid and lock files it writes or
 * clears, and the lines it adds to the supervisor log. Each test builds a supervisor over a
 * `/bin/sh -c` launch whose body acts out one engine behaviour: printing, trapping SIGTERM,
 * ignoring it or exiting. The test then drives start, get_status, stop or tail_last_error and
 * inspects the files afterwards. Tests that spawn processes of their own reap or kill them before
 * returning, so none outlives its test.
 */
#include "core/DataDir.h"
#include "engine/EngineSupervisor.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The test's own environment, passed unchanged to posix_spawn so spawned helpers see the same
// variables.
extern char** environ;

namespace {

using engine::EngineSupervisor;
namespace fs = std::filesystem;

// Each test gets a fresh data directory, so pid, lock, identity and log files never carry over
// from one test to the next.
class SupervisorTest : public testing::Test
{
protected:
    // Declared before data_dir, because members are built in declaration order and data_dir reads
    // this path.
    support::TempDir dir;
    // Points the supervisor's file paths (pid, lock, logs) into the temporary directory for the
    // fixture's lifetime.
    support::ScopedEnv data_dir{"SORVANTA_DATA_DIR", dir.path().string()};

    // Turns a shell body into a launch, so each test states the engine's behaviour (output, signal
    // traps, exit code) in one line.
    static EngineSupervisor::Launch script(const std::string& body)
    {
        EngineSupervisor::Launch launch;
        launch.program = "/bin/sh";
        launch.arguments = {"-c", body};
        return launch;
    }

    // A process of the test's own, unrelated to any engine.
    static pid_t spawn(std::vector<std::string> args)
    {
        // The pointers refer into `args`, which is held by value and lives until posix_spawn
        // returns, so they stay valid for the call.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        // posix_spawn needs a null-terminated argument vector.
        argv.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawn does not search PATH, so callers pass absolute paths such as `/bin/true`.
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
        EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        return pid;
    }

    // The supervisor's own log, where START and STOP lines are appended.
    static std::string log_text() { return support::read_text(core::supervisor_log_path()); }

    // Polls the file that collects the engine's output: 100 tries at 20 ms give the script about
    // two seconds to print.
    static void wait_for_log_line(const std::string& needle)
    {
        for (int i = 0; i < 100; ++i) {
            if (support::read_text(core::router_errors_log_path()).find(needle) != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // FAIL marks the test failed but only returns from this helper; the caller carries on.
        FAIL() << "engine output never showed " << needle;
    }
};

// No pid file means stopped; a pid file whose text is not a number is also treated as stopped and
// yields no pid.
TEST_F(SupervisorTest, StoppedWhenNoFilesOrUnreadablePid)
{
    EngineSupervisor supervisor(script("exit 0"));
    EXPECT_EQ(supervisor.get_status().state, "stopped");
    support::write_text(core::pid_path(), "abc");
    const auto status = supervisor.get_status();
    EXPECT_EQ(status.state, "stopped");
    EXPECT_FALSE(status.pid.has_value());
}

TEST_F(SupervisorTest, StartPassesGuardAndOutputThenStopsWithSigterm)
{
    // The echo shows whether the supervisor set SORVANTA_OK in the child's environment; the TERM
    // trap prints "bye" and exits 0, so a graceful stop leaves a visible last line.
    EngineSupervisor supervisor(
        script("echo \"guard=$SORVANTA_OK\"; trap 'echo bye; exit 0' TERM; while :; do sleep 0.05; done"));
    const auto started = supervisor.start();
    ASSERT_EQ(started.state, "running");
    ASSERT_TRUE(started.pid.has_value());
    // The pid file holds exactly the decimal pid, with no newline or other text.
    EXPECT_EQ(support::read_text(core::pid_path()), std::to_string(*started.pid));
    wait_for_log_line("guard=1");

    // A second start neither launches nor logs anything.
    const std::string log_before = log_text();
    // Starting while the engine runs returns the same pid, and the unchanged log proves no second
    // START was recorded.
    EXPECT_EQ(supervisor.start().pid, started.pid);
    EXPECT_EQ(log_text(), log_before);

    // 3.0 gives the trap ample time, so the stop must finish through SIGTERM without a forced
    // kill.
    const auto stopped = supervisor.stop(3.0);
    EXPECT_EQ(stopped.state, "stopped");
    EXPECT_FALSE(stopped.stop_forced);
    EXPECT_FALSE(fs::exists(core::pid_path()));
    // last_error is the last line of the engine's output, here the "bye" printed by the trap.
    EXPECT_EQ(stopped.last_error, "bye");
    const std::string log = log_text();
    // Each log line ends with the text after a " | " separator and a newline, so these searches
    // match whole lines.
    EXPECT_NE(log.find(" | START requested\n"), std::string::npos);
    EXPECT_NE(log.find(" | START ok | pid=" + std::to_string(*started.pid) + "\n"), std::string::npos);
    EXPECT_NE(log.find(" | STOP requested | pid=" + std::to_string(*started.pid) + " | state=running\n"),
              std::string::npos);
    EXPECT_NE(log.find(" | STOP ok (SIGTERM) | pid=" + std::to_string(*started.pid) + "\n"), std::string::npos);
}

TEST_F(SupervisorTest, EngineIgnoringSigtermIsKilled)
{
    // "armed" is printed only after the empty trap is installed; waiting for it keeps stop from
    // sending SIGTERM before the shell ignores it, in which case the shell would just exit and
    // stop_forced would be false.
    EngineSupervisor supervisor(script("trap '' TERM; echo armed; while :; do sleep 0.05; done"));
    const auto started = supervisor.start();
    ASSERT_EQ(started.state, "running");
    wait_for_log_line("armed");
    const auto begin = std::chrono::steady_clock::now();
    const auto stopped = supervisor.stop(0.5);
    // Ten seconds bounds the run, showing SIGKILL follows the short 0.5 wait instead of stop
    // hanging on a process that ignores SIGTERM.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(stopped.state, "stopped");
    EXPECT_TRUE(stopped.stop_forced);
    // Signal 0 only probes for the process; a zombie would still answer, so failure here also
    // shows the supervisor reaped its child.
    EXPECT_NE(::kill(static_cast<pid_t>(*started.pid), 0), 0) << "engine survived";
    EXPECT_NE(log_text().find("STOP forced (SIGKILL) | pid=" + std::to_string(*started.pid)), std::string::npos);
}

TEST_F(SupervisorTest, ExitedChildIsReapedAndReportedCrashed)
{
    // The script prints a line and exits with code 3 on its own, with no stop requested.
    EngineSupervisor supervisor(script("echo 'fatal: boom'; exit 3"));
    const auto started = supervisor.start();
    ASSERT_TRUE(started.pid.has_value());
    engine::EngineStatus status;
    // Polls up to about two seconds until the status leaves "running"; the child's exit is noticed
    // only when get_status is called.
    for (int i = 0; i < 100; ++i) {
        status = supervisor.get_status();
        if (status.state != "running") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An engine that ended without a stop counts as crashed; the pid is still reported and
    // last_error is its last output line.
    EXPECT_EQ(status.state, "crashed");
    EXPECT_EQ(status.pid, started.pid);
    EXPECT_EQ(status.last_error, "fatal: boom");
    // Stopping an engine that already crashed still returns "stopped".
    EXPECT_EQ(supervisor.stop().state, "stopped");
}

TEST_F(SupervisorTest, LockFileOfDeadProcessIsClearedAndPidFileDecides)
{
    // Spawning /bin/true and reaping it yields a pid that is certain to be dead; without the
    // waitpid the zombie would still answer a probe.
    const pid_t dead = spawn({"/bin/true"});
    int status = 0;
    ::waitpid(dead, &status, 0);
    // A lock file naming a dead process counts as stale.
    support::write_text(core::lock_path(), std::to_string(dead));
    EngineSupervisor supervisor(script("exit 0"));
    const auto result = supervisor.get_status();
    // The stale lock is removed during get_status, and with no pid file the state falls back to
    // stopped.
    EXPECT_TRUE(result.stale_lock_cleared);
    EXPECT_FALSE(fs::exists(core::lock_path()));
    EXPECT_EQ(result.state, "stopped");
}

TEST_F(SupervisorTest, LiveLockFileOfOurEngineReportsRunning)
{
    EngineSupervisor supervisor(script("while :; do sleep 0.05; done"));
    const auto started = supervisor.start();
    // With the pid file gone and only a lock naming the live child, the supervisor must find its
    // engine through the lock alone.
    fs::remove(core::pid_path());
    support::write_text(core::lock_path(), std::to_string(*started.pid));
    const auto status = supervisor.get_status();
    EXPECT_EQ(status.state, "running");
    EXPECT_EQ(status.pid, started.pid);
    EXPECT_TRUE(status.started_at.has_value());
    // Adopting the engine from the lock rewrites the pid file with the same pid.
    EXPECT_EQ(support::read_text(core::pid_path()), std::to_string(*started.pid));
    EXPECT_EQ(supervisor.stop().state, "stopped");
    // Stopping removes the lock file as well as the pid file.
    EXPECT_FALSE(fs::exists(core::lock_path()));
}

TEST_F(SupervisorTest, UnrelatedProcessWithRecordedIdIsNeverSignalled)
{
    // A live process of the test, so both files below name a running pid that is not an engine.
    const pid_t stranger = spawn({"/bin/sleep", "30"});
    support::write_text(core::pid_path(), std::to_string(stranger));
    support::write_text(core::lock_path(), std::to_string(stranger));
    // A default-constructed supervisor looks for the real engine program, so the sleeping process
    // does not match it.
    EngineSupervisor supervisor; // the real engine program: sleep is not it

    const auto status = supervisor.get_status();
    EXPECT_TRUE(status.stale_lock_cleared);
    // The pid file names a process that is not the engine, so the status is crashed and the lock
    // is cleared as stale.
    EXPECT_EQ(status.state, "crashed");
    const auto stopped = supervisor.stop(0.3);
    EXPECT_EQ(stopped.state, "stopped");
    EXPECT_FALSE(stopped.stop_forced);
    // Signal 0 succeeding shows the stranger still exists after stop.
    EXPECT_EQ(::kill(stranger, 0), 0) << "an unrelated process was signalled";
    int wstatus = 0;
    // WNOHANG returns 0 while the child is still running, proving stop neither killed it nor left
    // it to exit.
    EXPECT_EQ(::waitpid(stranger, &wstatus, WNOHANG), 0) << "an unrelated process ended";
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, &wstatus, 0);
}

TEST_F(SupervisorTest, RestartedProcessWithReusedIdIsNotTheEngine)
{
    // A recorded identity whose start time differs stands for a process that reused the id.
    const pid_t stranger = spawn({"/bin/sleep", "30"});
    // The pid file names a live process whose recorded identity was written below.
    support::write_text(core::pid_path(), std::to_string(stranger));
    // The executable matches the sleeping process but the start time of 1 does not, which is how a
    // reused pid shows up.
    support::write_text(core::logs_dir() / "router.identity.json",
                        "{\"pid\": " + std::to_string(stranger) + ", \"executable\": \"/bin/sleep\", \"start_time\": 1}");
    EngineSupervisor supervisor(script("exit 0"));
    // The identity mismatch makes the supervisor treat the recorded engine as gone, hence crashed.
    EXPECT_EQ(supervisor.get_status().state, "crashed");
    ::kill(stranger, SIGKILL);
    int wstatus = 0;
    ::waitpid(stranger, &wstatus, 0);
}

TEST_F(SupervisorTest, CopiedDataDirectoryNeverAdoptsOrStopsTheOriginalsEngine)
{
    // A real engine started from the original directory, with a lock naming it.
    EngineSupervisor original(script("while :; do sleep 0.05; done"));
    const auto started = original.start();
    ASSERT_EQ(started.state, "running");
    support::write_text(core::lock_path(), std::to_string(*started.pid));

    // The whole folder copied elsewhere, process files included (a second panel tried on one machine).
    support::TempDir copy;
    // overwrite_existing is needed because TempDir has already created the target directory.
    fs::copy(dir.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    {
        // Scoped to this block, so the data directory variable reverts to the original one
        // afterwards.
        support::ScopedEnv copy_dir{"SORVANTA_DATA_DIR", copy.path().string()};
        EngineSupervisor second(script("exit 0"));
        // The copied pid and lock files name the original's live engine, yet the second supervisor
        // reports stopped and its stop signals nothing.
        EXPECT_EQ(second.get_status().state, "stopped");
        EXPECT_EQ(second.stop(0.3).state, "stopped");
        EXPECT_EQ(::kill(static_cast<pid_t>(*started.pid), 0), 0) << "the original's engine was stopped";
    }
    // Back under the original directory, the engine is still found and can be stopped.
    EXPECT_EQ(original.get_status().state, "running");
    EXPECT_EQ(original.stop().state, "stopped");
}

TEST_F(SupervisorTest, TailLastError)
{
    EngineSupervisor supervisor(script("exit 0"));
    // With no output file, the last error is empty.
    EXPECT_EQ(supervisor.tail_last_error(), "");
    // Trailing spaces, blank lines and whitespace-only lines are skipped; the lone 0xFF byte is
    // removed while the multi-byte prefix is kept as it is.
    support::write_text(core::router_errors_log_path(), "first\n  \xE2\x9A\xA0\xEF\xB8\x8F Engine issue: x\xFF  \n\n  \n");
    EXPECT_EQ(supervisor.tail_last_error(), "\xE2\x9A\xA0\xEF\xB8\x8F Engine issue: x");
    // A 1000-character line, 600 of 'a' then 400 of 'b'.
    const std::string long_line = std::string(600, 'a') + std::string(400, 'b');
    support::write_text(core::router_errors_log_path(), "x\n" + long_line + "\n");
    // A long last line is cut to its last 400 characters with an ellipsis in front.
    EXPECT_EQ(supervisor.tail_last_error(), "…" + std::string(400, 'b'));
    // A last line far back in a large file is still found.
    support::write_text(core::router_errors_log_path(), "old line\n" + std::string(100000, '\n'));
    EXPECT_EQ(supervisor.tail_last_error(), "old line");
}

TEST_F(SupervisorTest, MissingProgramFailsAfterStartRequested)
{
    EngineSupervisor::Launch launch;
    // A path inside the temporary directory that is never created.
    launch.program = dir.path() / "no-such-engine";
    EngineSupervisor supervisor(launch);
    // start logs the request first and then throws when the program cannot be launched, so no
    // "START ok" follows.
    EXPECT_THROW(supervisor.start(), std::runtime_error);
    const std::string log = log_text();
    EXPECT_NE(log.find("START requested"), std::string::npos);
    EXPECT_EQ(log.find("START ok"), std::string::npos);
}

} // namespace
