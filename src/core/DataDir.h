#pragma once

#include <filesystem>

namespace core {

// Where the persistent files live.
//
// SORVANTA_DATA_DIR wins when set. Otherwise a program whose executable lies inside
// the source tree it was built from is a development tree and uses that tree's `app`
// folder; any other copy is an installed application and uses the per-user folder
// (~/Library/Application Support/Sorvanta on macOS, $XDG_DATA_HOME/Sorvanta or
// ~/.local/share/Sorvanta elsewhere).
std::filesystem::path data_dir();

// True when the running executable belongs to its own source tree (see data_dir()).
bool is_development_tree();

// The folder that ships with the program and holds config.template.json: the source
// tree's `app` folder, or the installed copy beside the executable
// (../share/sorvanta/app, or ../Resources/app inside a macOS bundle).
std::filesystem::path program_app_dir();

std::filesystem::path config_path();
std::filesystem::path template_path();
std::filesystem::path backups_dir();
std::filesystem::path state_path(bool dry_run);
std::filesystem::path runtime_status_path();
std::filesystem::path token_cache_path();
std::filesystem::path lock_path();
std::filesystem::path logs_dir();
std::filesystem::path activity_log_path();
std::filesystem::path pid_path();
std::filesystem::path router_errors_log_path();
std::filesystem::path supervisor_log_path();
std::filesystem::path instance_id_path();
std::filesystem::path exports_dir();

// Path of the running executable (empty when it cannot be found).
std::filesystem::path executable_path();

} // namespace core
