#pragma once

#include "core/DataDir.h"
#include "core/JsonIo.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace core {

// The configuration store's error: its message is shown to the user as it is.
struct ConfigError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// A validator looks at a configuration and either returns a result that
// _coerce_validation_result() understands or throws ConfigError itself (whose message
// is then passed on unchanged).
using ConfigValidator = std::function<Json(const Json&)>;

struct ValidationVerdict
{
    bool ok = true;
    std::vector<std::string> problems;
};

// Turns whatever a validator returned into a verdict:
//   null                  -> acceptable
//   [flag, problems]      -> flag's truthiness; problems as texts (a non-list gives one text)
//   array                 -> acceptable when empty; elements as texts
//   object                -> its "ok" (true when absent); its "errors" as texts
//   boolean               -> the boolean
//   anything else         -> acceptable
// A two-element array whose first element is a boolean is read as the pair form.
ValidationVerdict _coerce_validation_result(const Json& result);

// The store's default validator: validate_config_for_panel(), failing with ConfigError
// whose message is every problem joined by line feeds.
Json default_config_validator(const Json& cfg);

struct ConfigLoadOptions
{
    ConfigValidator validator = default_config_validator;
    // When the file is missing and copy_template is set and template_file exists, the
    // template is copied into place (keeping its timestamps) before loading.
    bool copy_template = false;
    std::filesystem::path template_file;
};

// The options load_config() uses: the template copy only in an installed application.
ConfigLoadOptions default_config_load_options();

// Loads and validates config.json. Throws ConfigError: "Config not found: {path}", the
// parser's message, the validator's own message, or the problems joined by line feeds
// ("Config invalid" when the validator gave none).
Json load_config(const std::filesystem::path& path = config_path());
Json load_config(const std::filesystem::path& path, const ConfigLoadOptions& options);

// Validates cfg, copies the previous file to backups/config.json.bak.YYYYMMDD-HHMMSS-ffffff
// (local time) and atomically replaces the file with cfg (2-space indent, stored key
// order, \u escapes, no final line feed). Returns the backup path, also when there was
// no previous file to copy. Throws ConfigError when invalid (nothing written) and
// std::filesystem::filesystem_error when a folder or file cannot be written; a failed
// save leaves the previous file and no new backup.
std::filesystem::path save_config(const Json& cfg, const std::filesystem::path& path = config_path());
std::filesystem::path save_config(const Json& cfg, const std::filesystem::path& path, const ConfigValidator& validator);

// The exact text save_config() writes.
std::string config_file_text(const Json& cfg);

// "YYYYMMDD-HHMMSS-ffffff" of a point in time, in local time.
std::string backup_timestamp(std::chrono::system_clock::time_point when);

} // namespace core
