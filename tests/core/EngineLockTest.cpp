#include "core/EngineLock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using core::EngineLock;

TEST(EngineLockTest, AcquireWritesPidAndReleaseRemovesTheFile)
{
    support::TempDir dir;
    const fs::path path = dir / ".sorvanta.lock";
    {
        EngineLock lock;
        ASSERT_EQ(lock.try_acquire(path), EngineLock::Result::Acquired);
        EXPECT_TRUE(lock.held());
        EXPECT_EQ(support::read_text(path), std::to_string(::getpid()));
        // A second holder in the same process sees a live owner.
        EngineLock other;
        EXPECT_EQ(other.try_acquire(path), EngineLock::Result::AlreadyRunning);
        EXPECT_EQ(other.holder_pid(), ::getpid());
        other.release();
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(EngineLockTest, ReleaseLeavesALockTakenOverBySomeoneElse)
{
    support::TempDir dir;
    const fs::path path = dir / ".sorvanta.lock";
    EngineLock lock;
    ASSERT_EQ(lock.try_acquire(path), EngineLock::Result::Acquired);
    support::write_text(path, "1");
    lock.release();
    EXPECT_EQ(support::read_text(path), "1");
}

// A lock names a process by its id only; ids are reused (after a reboot, say). A live
// process counts as the holder only if it was already running when the lock was written.
TEST(EngineLockTest, HolderMustPredateTheLockFile)
{
    support::TempDir dir;
    const fs::path path = dir / ".sorvanta.lock";
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    struct Row
    {
        const char* name;
        std::chrono::seconds age; // of the lock file
        EngineLock::Result expected;
    };
    const Row rows[] = {
        {"written after the process started", std::chrono::seconds(0), EngineLock::Result::AlreadyRunning},
        {"written an hour before it started", std::chrono::hours(1), EngineLock::Result::Acquired},
    };
    for (const auto& row : rows) {
        support::write_text(path, std::to_string(child));
        fs::last_write_time(path, fs::file_time_type::clock::now() - row.age);
        EngineLock lock;
        EXPECT_EQ(lock.try_acquire(path), row.expected) << row.name;
    }
    // A process that ended but was not yet collected holds nothing either.
    ::kill(child, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    support::write_text(path, std::to_string(child));
    EngineLock lock;
    EXPECT_EQ(lock.try_acquire(path), EngineLock::Result::Acquired);
    ::waitpid(child, nullptr, 0);
}

TEST(EngineLockTest, FailsWhenTheFolderIsMissing)
{
    support::TempDir dir;
    EngineLock lock;
    EXPECT_EQ(lock.try_acquire(dir / "missing" / ".sorvanta.lock"), EngineLock::Result::Failed);
    EXPECT_FALSE(lock.error().empty());
    EXPECT_FALSE(lock.held());
}

TEST(EngineLockTest, OnlyOneOfManyProcessesWins)
{
    support::TempDir dir;
    const fs::path path = dir / ".sorvanta.lock";
    support::write_text(path, "999999999"); // stale, so every contender starts by removing it
    // go starts every contender at once; each reports on tried after its attempt; a winner
    // keeps the lock until every contender has tried (the parent closes release), so a slow
    // starter on a loaded machine cannot arrive after the winner has let go.
    int go[2], tried[2], release[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(tried), 0);
    ASSERT_EQ(::pipe(release), 0);
    constexpr int contenders = 8;
    std::vector<pid_t> children;
    for (int i = 0; i < contenders; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            char byte = 0;
            ::close(go[1]);
            ::close(tried[0]);
            ::close(release[1]);
            (void)::read(go[0], &byte, 1);
            EngineLock lock;
            const bool won = lock.try_acquire(path) == EngineLock::Result::Acquired;
            (void)::write(tried[1], "x", 1);
            (void)::read(release[0], &byte, 1);
            lock.release();
            ::_exit(won ? 0 : 1);
        }
        children.push_back(child);
    }
    ::close(go[0]);
    ::close(tried[1]);
    ::close(release[0]);
    ::close(go[1]); // releases every child at once
    int reports = 0;
    char byte = 0;
    while (reports < contenders && ::read(tried[0], &byte, 1) == 1) {
        ++reports;
    }
    ::close(tried[0]);
    ::close(release[1]);
    EXPECT_EQ(reports, contenders);
    int winners = 0;
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        winners += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
    }
    EXPECT_EQ(winners, 1);
    EXPECT_FALSE(fs::exists(path));
}

} // namespace
