#pragma once

#include <filesystem>

namespace core {

// Where the persistent files live.
//
// SORVANTA_DATA_DIR wins when set. Otherwise a program built inside its source tree and
// run from there is a development tree and uses that tree's `app` folder; an installed copy
// (see is_installed_layout), wherever it lies, and any copy outside the source tree use the
// per-user folder (~/Library/Application Support/Sorvanta on macOS, $XDG_DATA_HOME/Sorvanta
// or ~/.local/share/Sorvanta elsewhere).
std::filesystem::path data_dir();

// True when the running executable belongs to its own source tree and is not an installed
// copy (see data_dir()).
bool is_development_tree();

// The folder holding config.template.json for an installed executable at `exe`: inside a
// macOS bundle (.../Contents/MacOS/sorvanta) it is .../Contents/Resources/app, otherwise
// {prefix}/share/sorvanta/app for {prefix}/bin/sorvanta. A function of the path alone.
std::filesystem::path program_app_dir_for(const std::filesystem::path& exe);

// True when `exe` sits where an installation puts it ({prefix}/bin or a bundle's
// Contents/MacOS) and its program folder holds config.template.json.
bool is_installed_layout(const std::filesystem::path& exe);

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
