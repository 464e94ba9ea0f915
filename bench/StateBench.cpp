#include "core/RoutingState.h"
#include "engine/StateCache.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A routing state with 150,000 ownership records, half by thread and half by sender.
core::Json big_state()
{
    // Built from text: inserting 150,000 keys one by one into an ordered object is quadratic.
    std::string text = R"({"schema_version": 1, "active": null, "ptr": 3, "rr_next_general": "bo", "sticky": {)";
    for (int i = 0; i < 75000; ++i) {
        text += "\"thread:AAQkAGI2TG93AAA" + std::to_string(i * 7919) + R"(": {"assignee": "ann", "ts": )"
            + std::to_string(1765000000 + i) + ".25}, ";
        text += "\"sender:customer" + std::to_string(i) + R"(@example.com": {"assignee": "zoë", "ts": )"
            + std::to_string(1765000000 + i) + ".5}";
        text += i + 1 < 75000 ? ", " : "}}";
    }
    return *core::parse_json(text).value;
}

struct Folder
{
    fs::path path;
    Folder()
    {
        std::string pattern = (fs::temp_directory_path() / "sorvanta-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path); }
};

void BM_SaveState150k(benchmark::State& state)
{
    Folder folder;
    const core::Json doc = big_state();
    const fs::path file = folder.path / "state.json";
    for (auto _ : state) {
        benchmark::DoNotOptimize(core::save_state(doc, file));
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_SaveState150k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SaveStateMerged150k(benchmark::State& state)
{
    Folder folder;
    const fs::path file = folder.path / "state.json";
    core::save_state(big_state(), file);
    core::StateLoadToken token;
    core::Json doc = core::load_state_file(file, &token);
    for (auto _ : state) {
        benchmark::DoNotOptimize(core::save_state_merged(doc, token, file));
        state.PauseTiming();
        doc = core::load_state_file(file, &token);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SaveStateMerged150k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadState150k(benchmark::State& state)
{
    Folder folder;
    const fs::path file = folder.path / "state.json";
    core::save_state(big_state(), file);
    for (auto _ : state) {
        benchmark::DoNotOptimize(core::load_state_file(file));
    }
}
BENCHMARK(BM_LoadState150k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The engine's cycle with a large state, sticky records left on disk: the load (with and
// without the syntax check of a file it did not write), the lookup of a message's two
// records, and the save of two changed records.
void BM_LoadWithoutSticky150k(benchmark::State& state)
{
    Folder folder;
    const fs::path file = folder.path / "state.json";
    core::save_state(big_state(), file);
    const bool check = state.range(0) != 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(core::load_state_without_sticky(file, nullptr, check));
    }
}
BENCHMARK(BM_LoadWithoutSticky150k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StickyLookup150k(benchmark::State& state)
{
    Folder folder;
    const fs::path file = folder.path / "state.json";
    core::save_state(big_state(), file);
    const std::set<std::string> keys = {"thread:AAQkAGI2TG93AAA" + std::to_string(70000 * 7919),
                                        "sender:customer12@example.com"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(core::read_sticky_records(file, keys));
    }
}
BENCHMARK(BM_StickyLookup150k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PartialSave150k(benchmark::State& state)
{
    Folder folder;
    const fs::path file = folder.path / "state.json";
    core::save_state(big_state(), file);
    core::StateLoadToken token;
    core::Json doc = *core::load_state_without_sticky(file, &token, false);
    doc["sticky"]["thread:new"] = core::Json{{"assignee", "ann"}, {"ts", 1.5}};
    doc["sticky"]["sender:new@example.com"] = core::Json{{"assignee", "ann"}, {"ts", 1.5}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(core::save_state_merged_partial(doc, token, file));
        state.PauseTiming();
        doc = *core::load_state_without_sticky(file, &token, false);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PartialSave150k)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

namespace {

// The ownership records of a batch of 100 new messages (a thread and a sender record each),
// looked up as the engine does: the state without its records, then every record of the batch
// in one pass over the file.
std::vector<std::string> batch_keys()
{
    std::vector<std::string> keys;
    for (int i = 0; i < 100; ++i) {
        keys.push_back("thread:AAQkAGI2TG93AAA" + std::to_string((i * 701) * 7919));
        keys.push_back("sender:customer" + std::to_string(i * 701) + "@example.com");
    }
    return keys;
}

// The lookups alone, as at every cycle that brings new mail: the state is held without its
// records (loaded at an earlier cycle, outside the timing).
void BM_BatchStickyLookup150k(benchmark::State& state)
{
    Folder folder;
    ::setenv("SORVANTA_DATA_DIR", folder.path.c_str(), 1);
    core::save_runtime_state(big_state(), false);
    const std::vector<std::string> keys = batch_keys();
    for (auto _ : state) {
        state.PauseTiming();
        engine::StateCache cache;
        cache.load(false);
        state.ResumeTiming();
        cache.need_sticky(cache.state(), keys);
        benchmark::DoNotOptimize(cache.state());
    }
    ::unsetenv("SORVANTA_DATA_DIR");
}
BENCHMARK(BM_BatchStickyLookup150k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The first cycle after the engine starts: the load of a file it did not write (checked whole
// for valid JSON) and then the batch's lookups.
void BM_FirstBatchAfterStart150k(benchmark::State& state)
{
    Folder folder;
    ::setenv("SORVANTA_DATA_DIR", folder.path.c_str(), 1);
    core::save_runtime_state(big_state(), false);
    const std::vector<std::string> keys = batch_keys();
    for (auto _ : state) {
        engine::StateCache cache;
        cache.load(false);
        cache.need_sticky(cache.state(), keys);
        benchmark::DoNotOptimize(cache.state());
    }
    ::unsetenv("SORVANTA_DATA_DIR");
}
BENCHMARK(BM_FirstBatchAfterStart150k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same records looked up one message at a time (how a batch read them before).
void BM_PerMessageStickyLookup150k(benchmark::State& state)
{
    Folder folder;
    const fs::path file = folder.path / "state.json";
    core::save_state(big_state(), file);
    const std::vector<std::string> keys = batch_keys();
    for (auto _ : state) {
        for (std::size_t i = 0; i < keys.size(); i += 2) {
            benchmark::DoNotOptimize(core::read_sticky_records(file, {keys[i], keys[i + 1]}));
        }
    }
}
BENCHMARK(BM_PerMessageStickyLookup150k)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
