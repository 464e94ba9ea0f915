/*
 * Runs the engine-side configuration check and prints its result line by line. run_check_config
 * first takes the engine lock, so the check is refused while the engine already holds it.
 * check_config_file then reads config.json from the data directory and passes its text to
 * check_config_text. That function parses the text and collects problems through problems_of.
 * problems_of stops at the first bad required or top-level key, then fills the engine defaults and
 * normalises special rules on its own copy before it reports every problem
 * validate_config_for_engine finds.
 */
#include "core/ConfigCheck.h"

#include "core/Config.h"
#include "core/ConfigValidation.h"
#include "core/DataDir.h"
#include "core/EngineLock.h"
#include "core/JsonIo.h"
#include "core/Text.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace core {

namespace {

void say(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Each line is flushed at once, so the report appears in order even when stdout is a pipe.
    std::fflush(stdout);
}

// The checks after the lock is taken. Returns the exit status.
int check_config_file()
{
    const std::filesystem::path path = config_path();
    std::error_code ec;
    // The error_code overload keeps an inaccessible path from throwing; it is reported as missing
    // instead.
    if (!std::filesystem::exists(path, ec)) {
        say("❌ Config missing: " + path.string());
        return 1;
    }
    std::string error;
    const std::optional<std::string> text = read_file(path, &error);
    if (!text) {
        say("❌ Config invalid JSON: " + error);
        return 1;
    }
    const ConfigCheckReport report = check_config_text(*text);
    for (const auto& line : report.lines) {
        say(line);
    }
    if (!report.ok) {
        return 1;
    }
    // The start line with the process id is printed only when the check passed.
    say("Sorvanta start | pid=" + std::to_string(::getpid()));
    return 0;
}

// The report of a parsed document; empty when it passes.
std::vector<std::string> problems_of(Json cfg)
{
    if (!cfg.is_object()) {
        // Without an object there is no key to find.
        return {"❌ Config missing required key: shared_inbox"};
    }

    // A shared_inbox that is missing, null, not a string or blank stops the check with this one
    // line.
    const Json* inbox = find_key(cfg, "shared_inbox");
    if (!inbox || !inbox->is_string() || is_blank(inbox->get_ref<const std::string&>())) {
        return {"❌ Config missing required key: shared_inbox"};
    }
    if (const Json* passes = find_key(cfg, "passes")) {
        // Both numbers and digit text are accepted, so 3 and " 3 " pass, while 0, -1, "abc" and
        // true fail.
        const auto value = as_whole_number_or_digits(*passes);
        if (!value || *value < 1) {
            return {"❌ Config key \"passes\" must be an integer >= 1"};
        }
    }
    if (const Json* sleep = find_key(cfg, "sleep_seconds")) {
        const auto value = as_whole_number_or_digits(*sleep);
        if (!value || *value < 0) {
            return {"❌ Config key \"sleep_seconds\" must be an integer >= 0"};
        }
    }

    // These changes go to the local copy that was moved in, never to the file. After the fill,
    // dry_run is either the default false or the user's own value, so only a user value such as
    // "yes" or 1 fails the next test.
    fill_engine_config_defaults(cfg);
    if (!cfg["dry_run"].is_boolean()) {
        return {"❌ Config key \"dry_run\" must be true or false"};
    }

    // Special rules are normalised before validation, so check_special sees them in their
    // rewritten form, for example with route_mode derived when it was missing.
    normalise_special_rules(cfg);
    const std::vector<std::string> problems = validate_config_for_engine(cfg);
    if (problems.empty()) {
        return {};
    }
    std::vector<std::string> lines = {"❌ Config validation failed:"};
    for (const auto& problem : problems) {
        lines.push_back(" - " + problem);
    }
    return lines;
}

} // namespace

ConfigCheckReport check_config_text(std::string_view text)
{
    ConfigCheckReport report;
    // Any std::exception raised while parsing or checking becomes a one-line report with ok left
    // false.
    try {
        ParseResult parsed = parse_json(text);
        if (!parsed.value) {
            report.lines = {"❌ Config invalid JSON: " + parsed.error};
            return report;
        }
        report.lines = problems_of(std::move(*parsed.value));
    } catch (const std::exception& e) {
        report.lines = {std::string("❌ ") + e.what()};
        return report;
    }
    // Passing means problems_of returned no lines; only then is the success line put in their
    // place.
    report.ok = report.lines.empty();
    if (report.ok) {
        report.lines = {"✅ loaded config OK"};
    }
    return report;
}

int run_check_config()
{
    EngineLock lock;
    // Every outcome other than Acquired returns 1 before the configuration file is touched.
    switch (lock.try_acquire(lock_path())) {
    case EngineLock::Result::Acquired:
        break;
    case EngineLock::Result::AlreadyRunning:
        say("❌ Sorvanta already running.");
        return 1;
    case EngineLock::Result::Failed:
        say("❌ " + lock.error());
        return 1;
    }
    // status starts at 1, so an exception caught below still ends in failure.
    int status = 1;
    try {
        status = check_config_file();
    } catch (const std::exception& e) {
        say(std::string("❌ ") + e.what());
        status = 1;
    }
    // The lock is released on both the normal and the exception path, because the exception is
    // caught above.
    lock.release();
    return status;
}

} // namespace core
