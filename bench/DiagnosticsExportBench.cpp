/*
 * Measures engine::export_diagnostics_zip over a temporary data directory holding a synthetic
 * activity log of 20,000 or 200,000 lines and a minimal config.json. It reports the log size and
 * the process's peak resident memory as counters. Every line is padded to the same length, so the
 * log size scales exactly with the line count.
 */
#include "engine/DiagnosticsExport.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// One activity-log line of about 565 bytes: 200,000 of them make the 113 MB log.
std::string export_log_line(int i)
{
    std::string line = R"({"ts":)" + std::to_string(1765000000 + i) +
                       R"(.25,"message_id":"AAMkAGI2TG93AAA)" + std::to_string(i) +
                       R"(","conversationId":"AAQkAGI2","display_sender":"customer)" + std::to_string(i % 977) +
                       R"(@example.com","original_sender":"customer@example.com","subject":"[🔴 Ann] Refund for order )" +
                       std::to_string(i) +
                       R"(","summary":"Assigned to Ann by general rotation","matched_rule":"RR","assignee":"Ann",)"
                       R"("forward_to":null,"action_warnings":[],"dry_run":false,"ptr_before":0,"ptr_after":1,"note":")";
    // The prefix plus this padding comes to 562 bytes, and the three closing bytes added next make
    // exactly 565. The prefix must stay shorter than 562 bytes for the count to be meaningful.
    line.append(565 - 3 - line.size(), 'x');
    line += "\"}\n";
    return line;
}

double peak_rss_mb()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // On Linux getrusage reports ru_maxrss in kilobytes, so dividing by 1024 gives megabytes.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Export of a data directory whose activity log has state.range(0) lines. Peak memory is
// the process's (it only grows): run the smaller size first and compare.
void BM_DiagnosticsExport(benchmark::State& state)
{
    std::string pattern = (fs::temp_directory_path() / "sorvanta-export-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    fs::create_directories(dir / "logs");
    {
        std::ofstream out(dir / "logs" / "sorvanta.log.jsonl", std::ios::binary);
        for (int i = 0; i < state.range(0); ++i) {
            out << export_log_line(i);
        }
    }
    // The temporary stream is flushed and closed at the end of this statement, before any export
    // reads the config.
    std::ofstream(dir / "config.json") << R"({"shared_inbox":"team@example.com","people":{},"rules":[]})";
    const auto log_bytes = fs::file_size(dir / "logs" / "sorvanta.log.jsonl");
    engine::DiagnosticsExportOptions options;
    options.data_dir = dir;
    options.logs_dir = dir / "logs";
    options.exports_dir = dir / "exports";
    options.support_email = "support@example.com";
    for (auto _ : state) {
        // A fixed clock value makes every export use the same timestamp.
        options.now = 1765880000;
        const fs::path zip = engine::export_diagnostics_zip(options);
        // Deleting the zip happens with the timer paused, so only the export itself is timed.
        state.PauseTiming();
        fs::remove(zip);
        state.ResumeTiming();
    }
    state.counters["log_MB"] = static_cast<double>(log_bytes) / 1e6;
    // Peak memory covers the whole process since it started, so after the 20,000-line run this
    // value can only stay the same or grow.
    state.counters["peak_rss_MB"] = peak_rss_mb();
    fs::remove_all(dir);
}
BENCHMARK(BM_DiagnosticsExport)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
