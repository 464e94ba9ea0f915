/*
 * Loads, validates and saves config.json and keeps timestamped backups of it. load_config may
 * first copy a template into place, then reads and parses the file and runs the chosen validator.
 * Whatever shape the validator returns goes through _coerce_validation_result into a verdict, and
 * a failed verdict throws ConfigError. save_config validates first, then saves the current file
 * under a unique backups/ name, and only then writes the new content. If that write fails, the
 * backup it just made is deleted.
 */
#include "core/ConfigStore.h"

#include "core/Config.h"
#include "core/ConfigValidation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace core {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> as_texts(const Json& value)
{
    std::vector<std::string> out;
    // Values that are not strings are written as JSON text, so a number or an object still gives a
    // readable problem; a value that is not an array becomes a one-element list.
    auto text = [](const Json& item) { return item.is_string() ? item.get<std::string>() : dump_utf8(item, -1); };
    if (value.is_array()) {
        for (const Json& item : value) {
            out.push_back(text(item));
        }
    } else {
        out.push_back(text(value));
    }
    return out;
}

std::string join_lines(const std::vector<std::string>& lines)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += lines[i];
    }
    return out;
}

void validate_or_throw(const Json& cfg, const ConfigValidator& validator)
{
    // An empty std::function means the configuration is accepted without any check.
    if (!validator) {
        return;
    }
    const ValidationVerdict verdict = _coerce_validation_result(validator(cfg));
    if (!verdict.ok) {
        // The problems are joined with line feeds; a failing verdict that gave no problems gets
        // the generic message instead.
        throw ConfigError(verdict.problems.empty() ? std::string("Config invalid") : join_lines(verdict.problems));
    }
}

// Copies the template into place keeping its access and modification times.
void copy_template(const fs::path& from, const fs::path& to)
{
    if (to.has_parent_path()) {
        fs::create_directories(to.parent_path());
    }
    // copy_options::none makes the copy fail when the destination already exists; load_config
    // turns that failure into ConfigError.
    fs::copy_file(from, to, fs::copy_options::none);
    struct stat st {};
    // Timestamps are copied only when the source can be stat-ed, and the result of utimensat is
    // not checked, so the copy may keep its own times.
    if (::stat(from.c_str(), &st) == 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, to.c_str(), times, 0);
    }
}

// Creates the backup file exclusively; when the name is taken (two saves within one
// microsecond), the next microsecond is used so that names stay unique and in time order.
fs::path write_backup(const fs::path& folder, std::chrono::system_clock::time_point when, const std::string* content)
{
    // Each retry moves one microsecond later, for up to 1000 names, before the search gives up.
    for (int attempt = 0; attempt < 1000; ++attempt, when += std::chrono::microseconds(1)) {
        const fs::path candidate = folder / ("config.json.bak." + backup_timestamp(when));
        // With no previous file, nothing is written; only a free name is chosen, so the returned
        // path does not exist.
        if (!content) {
            std::error_code ec;
            if (!fs::exists(candidate, ec)) {
                return candidate;
            }
            continue;
        }
        const int err = write_new_file(candidate, *content);
        // EEXIST means the name is already taken, so the next microsecond is tried.
        if (err == EEXIST) {
            continue;
        }
        if (err != 0) {
            throw fs::filesystem_error("cannot write backup", candidate, std::error_code(err, std::generic_category()));
        }
        return candidate;
    }
    throw fs::filesystem_error("no free backup name", folder, std::make_error_code(std::errc::file_exists));
}

} // namespace

ValidationVerdict _coerce_validation_result(const Json& result)
{
    ValidationVerdict verdict;
    // The pair form is tested first, so [true, []] is read as a flag with problems. Read as a
    // plain list, it is non-empty and would fail. For example, [false, "bad"] gives not ok with
    // problems {"bad"}.
    if (result.is_array() && result.size() == 2 && result[0].is_boolean()) {
        verdict.ok = truthy(result[0]);
        if (!result[1].is_null()) {
            verdict.problems = as_texts(result[1]);
        }
    } else if (result.is_array()) {
        // A plain list passes only when empty: ["x"] fails with the problem "x".
        verdict.ok = result.empty();
        verdict.problems = as_texts(result);
    } else if (result.is_object()) {
        const auto ok = result.find("ok");
        // An object without "ok" passes even when it has errors: {"errors": ["x"]} gives ok with
        // one problem, and validate_or_throw accepts it.
        verdict.ok = ok == result.end() || truthy(*ok);
        const auto errors = result.find("errors");
        if (errors != result.end() && !errors->is_null()) {
            verdict.problems = as_texts(*errors);
        }
    } else if (result.is_boolean()) {
        verdict.ok = result.get<bool>();
    }
    // null, numbers and strings fall through with ok at its default of true.
    return verdict;
}

Json default_config_validator(const Json& cfg)
{
    const std::vector<std::string> problems = validate_config_for_panel(cfg);
    if (!problems.empty()) {
        throw ConfigError(join_lines(problems));
    }
    // Returning null means the configuration is acceptable once it goes through
    // _coerce_validation_result.
    return nullptr;
}

ConfigLoadOptions default_config_load_options()
{
    ConfigLoadOptions options;
    // The template copy is chosen by is_development_tree(): it is off when that returns true.
    options.copy_template = !is_development_tree();
    options.template_file = template_path();
    return options;
}

Json load_config(const fs::path& path)
{
    return load_config(path, default_config_load_options());
}

Json load_config(const fs::path& path, const ConfigLoadOptions& options)
{
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        // The template is copied only when it is a regular file; otherwise a missing config throws
        // "Config not found".
        if (options.copy_template && !options.template_file.empty() && fs::is_regular_file(options.template_file, ec)) {
            try {
                copy_template(options.template_file, path);
            } catch (const std::exception& e) {
                // Copy failures, including a destination that appeared in the meantime, are passed
                // on as ConfigError with their message.
                throw ConfigError(e.what());
            }
        } else {
            throw ConfigError("Config not found: " + path.string());
        }
    }
    std::string read_error;
    const std::optional<std::string> text = read_file(path, &read_error);
    if (!text) {
        throw ConfigError(read_error);
    }
    ParseResult parsed = parse_json(*text);
    if (!parsed.value) {
        throw ConfigError(parsed.error);
    }
    // An invalid document throws here, so callers never receive a configuration that failed its
    // validator.
    validate_or_throw(*parsed.value, options.validator);
    return std::move(*parsed.value);
}

std::string backup_timestamp(std::chrono::system_clock::time_point when)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    // Integer division truncates toward zero, so times before the epoch get a negative remainder.
    // The step below borrows one second: -1 µs gives seconds -1 and fraction 999999.
    long long seconds = micros / 1000000;
    long long fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local {};
    localtime_r(&t, &local);
    char buffer[64];
    // The year, the date and time fields, and the six-digit fraction are zero-padded, so names
    // sort in time order.
    std::snprintf(buffer, sizeof(buffer), "%04d%02d%02d-%02d%02d%02d-%06lld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction);
    return buffer;
}

std::string config_file_text(const Json& cfg)
{
    return dump_ascii(cfg, 2);
}

fs::path save_config(const Json& cfg, const fs::path& path)
{
    return save_config(cfg, path, default_config_validator);
}

fs::path save_config(const Json& cfg, const fs::path& path, const ConfigValidator& validator)
{
    validate_or_throw(cfg, validator);
    const std::string content = config_file_text(cfg);

    // A bare file name saves into the current directory, and its backups go to ./backups.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path backups = folder / "backups";
    fs::create_directories(backups);

    std::optional<std::string> previous;
    std::error_code ec;
    // The old content is read before anything is written, so the backup holds the file exactly as
    // it was.
    if (fs::exists(path, ec)) {
        std::string error;
        previous = read_file(path, &error);
        if (!previous) {
            throw fs::filesystem_error(error, path, std::make_error_code(std::errc::io_error));
        }
    }
    // The backup is written before the replacement, so the previous content already sits in
    // backups/ while the new file is being written.
    const fs::path backup = write_backup(backups, std::chrono::system_clock::now(), previous ? &*previous : nullptr);

    std::string error;
    AtomicWriteOptions options;
    options.temp_prefix = ".config_";
    options.temp_suffix = ".json.tmp";
    // When the write fails, the backup just made is deleted. Without a previous file, no backup
    // file was created in the first place.
    if (!write_file_atomic(path, content, &error, options)) {
        if (previous) {
            ::unlink(backup.c_str());
        }
        throw fs::filesystem_error(error, path, std::make_error_code(std::errc::io_error));
    }
    return backup;
}

} // namespace core
