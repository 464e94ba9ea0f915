#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace engine {

// The safe diagnostics ZIP for support: the README, the redacted configuration, status and
// state files of the data directory and every regular file under its logs folder (see
// core/Redaction.h for what is removed). Never packs token_cache.json.
struct DiagnosticsExportOptions
{
    std::filesystem::path data_dir;    // config.json, runtime_status.json, state*.json, router.pid
    std::filesystem::path logs_dir;    // every regular file below it, as logs/{file name}
    std::filesystem::path exports_dir; // where the ZIP goes (created when missing)
    std::string support_email;         // named in the README
    std::time_t now = 0;               // names the file (local time)
};

// The data directory in use (core::data_dir(), logs_dir(), exports_dir()), the build's
// support address and the current time.
DiagnosticsExportOptions default_export_options();

// The fixed README.txt of the ZIP.
std::string diagnostics_readme(const std::string& support_email);

// Writes exports/Sorvanta_Support_Diagnostics_SAFE_{YYYY-MM-DD_HH-MM-SS}.zip (deflated
// entries; "_2", "_3", ... before ".zip" when that name is taken) and returns its path. The
// ZIP is written under a temporary name and renamed when complete; on any failure nothing is
// left behind and std::runtime_error carries the reason. Files are read and compressed one
// line at a time, so memory does not grow with the size of the logs.
std::filesystem::path export_diagnostics_zip(const DiagnosticsExportOptions& options);

// The `sorvanta export-diagnostics` command: prints the ZIP's path and returns 0, or prints
// "EXPORT ERROR: {reason}" and returns 1.
int run_export_diagnostics_command();

} // namespace engine
