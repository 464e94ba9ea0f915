/*
 * Times core::dump_ascii on a 1000-entry object whose strings include non-ASCII text, an umlaut
 * and an emoji.
 */
#include "core/JsonIo.h"

#include <benchmark/benchmark.h>

namespace {

void BM_DumpAscii(benchmark::State& state)
{
    core::Json doc = core::Json::object();
    for (int i = 0; i < 1000; ++i) {
        doc["key" + std::to_string(i)] = {{"assignee", "ann"}, {"ts", 1765000000.5}, {"name", "Rückerstattung 🔴"}};
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(core::dump_ascii(doc));
    }
}
BENCHMARK(BM_DumpAscii);

} // namespace
