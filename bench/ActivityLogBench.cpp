/*
 * Measures how long core::ActivityLogReader takes to poll a generated JSON-lines activity log of
 * 200,000 entries in three cases: a first full read by a fresh reader, a repeat poll when nothing
 * was added, and a poll after 1, 10, 100 or 1000 entries are appended through
 * core::append_log_entry. Each benchmark builds its own LogFile fixture outside the timed loop.
 * The fixture writes the log into a fresh temporary folder and deletes that folder when it goes
 * out of scope.
 */
#include "core/ActivityLog.h"
#include "core/ActivityLogReader.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Builds entry i as one newline-terminated JSON object; the timestamp and message id carry i so
// every line differs, e.g. i = 3 gives ts 1765000003 and an id ending in 3.
std::string log_line(int i)
{
    return R"({"ts":)" + std::to_string(1765000000 + i)
        + R"(,"message_id":"AAMkAGI2TG93AAA)" + std::to_string(i)
        + R"(","conversationId":"AAQkAGI2","from":{"emailAddress":{"address":"customer@example.com"}},)"
          R"("display_sender":"customer@example.com","original_sender":"customer@example.com","extracted_sender":"",)"
          R"("subject":"[🔴 Ann] Refund for order 12345","summary":"Assigned to Ann by general rotation",)"
          R"("matched_rule":"RR","special_rule":"","special_keyword":"","return_to_rotation":false,"returned_by":"",)"
          R"("returned_by_email":"","original_assignee":"","original_reason":"","rotate_token":"","assignee":"Ann",)"
          R"("forward_to":null,"action_warnings":[],"dry_run":false,"ptr_before":0,"ptr_after":1})"
          "\n";
}

struct LogFile
{
    fs::path folder;
    fs::path path;
    explicit LogFile(int lines)
    {
        std::string pattern = (fs::temp_directory_path() / "sorvanta-bench-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer;
        // the returned path becomes the folder.
        folder = ::mkdtemp(pattern.data());
        path = folder / "sorvanta.log.jsonl";
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < lines; ++i) {
            out << log_line(i);
        }
    }
    // Removing the whole folder also deletes the log, so no run leaves files behind.
    ~LogFile() { fs::remove_all(folder); }
};

// The first read of a 200,000-line log.
void BM_LogFirstRead200k(benchmark::State& state)
{
    LogFile log(200000);
    for (auto _ : state) {
        core::ActivityLogReader reader(log.path);
        benchmark::DoNotOptimize(reader.poll());
    }
}
BENCHMARK(BM_LogFirstRead200k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Later reads when nothing was added.
void BM_LogPollIdle200k(benchmark::State& state)
{
    LogFile log(200000);
    core::ActivityLogReader reader(log.path);
    // The untimed first poll consumes the existing 200,000 lines, so the timed polls see only what
    // changed since then.
    reader.poll();
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.poll());
    }
}
BENCHMARK(BM_LogPollIdle200k)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Later reads after range(0) new entries were appended.
void BM_LogPollAppended200k(benchmark::State& state)
{
    LogFile log(200000);
    core::ActivityLogReader reader(log.path);
    reader.poll();
    const auto added = static_cast<int>(state.range(0));
    // Numbering continues after the initial lines so appended entries get fresh ids and
    // timestamps.
    int next = 200000;
    for (auto _ : state) {
        // Appending runs with the timer paused; only the poll that picks up the `added` new lines
        // is measured.
        state.PauseTiming();
        for (int i = 0; i < added; ++i) {
            core::append_log_entry(core::Json::parse(log_line(next++)), log.path);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(reader.poll());
    }
}
BENCHMARK(BM_LogPollAppended200k)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace
