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

namespace core {

namespace {

void say(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The checks after the lock is taken. Returns the exit status.
int check_config_file()
{
    const std::filesystem::path path = config_path();
    std::error_code ec;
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
    ParseResult parsed = parse_json(*text);
    if (!parsed.value) {
        say("❌ Config invalid JSON: " + parsed.error);
        return 1;
    }
    Json cfg = std::move(*parsed.value);
    if (!cfg.is_object()) {
        // Without an object there is no key to find.
        say("❌ Config missing required key: shared_inbox");
        return 1;
    }

    const Json* inbox = find_key(cfg, "shared_inbox");
    if (!inbox || !inbox->is_string() || is_blank(inbox->get_ref<const std::string&>())) {
        say("❌ Config missing required key: shared_inbox");
        return 1;
    }
    if (const Json* passes = find_key(cfg, "passes")) {
        const auto value = as_whole_number_or_digits(*passes);
        if (!value || *value < 1) {
            say("❌ Config key \"passes\" must be an integer >= 1");
            return 1;
        }
    }
    if (const Json* sleep = find_key(cfg, "sleep_seconds")) {
        const auto value = as_whole_number_or_digits(*sleep);
        if (!value || *value < 0) {
            say("❌ Config key \"sleep_seconds\" must be an integer >= 0");
            return 1;
        }
    }

    fill_engine_config_defaults(cfg);
    if (!cfg["dry_run"].is_boolean()) {
        say("❌ Config key \"dry_run\" must be true or false");
        return 1;
    }

    normalise_special_rules(cfg);
    const std::vector<std::string> problems = validate_config_for_engine(cfg);
    if (!problems.empty()) {
        say("❌ Config validation failed:");
        for (const auto& problem : problems) {
            say(" - " + problem);
        }
        return 1;
    }

    say("✅ loaded config OK");
    say("Sorvanta start | pid=" + std::to_string(::getpid()));
    return 0;
}

} // namespace

int run_check_config()
{
    EngineLock lock;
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
    int status = 1;
    try {
        status = check_config_file();
    } catch (const std::exception& e) {
        say(std::string("❌ ") + e.what());
        status = 1;
    }
    lock.release();
    return status;
}

} // namespace core
