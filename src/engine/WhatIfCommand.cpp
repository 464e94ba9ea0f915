/*
 * Runs the what-if command from start to finish. It parses the arguments, reads the edited file,
 * runs it through the configuration check and loads the saved inputs beside it. Only then does it
 * fetch a token silently, run the comparison and print the JSON. Each failure leaves through
 * fail() with exit code 1, and exceptions from any step are caught at the end, so nothing escapes
 * to the caller.
 */
#include "engine/WhatIfCommand.h"

#include "core/ConfigCheck.h"
#include "core/JsonIo.h"
#include "engine/WhatIf.h"
#include "engine/graph/SignIn.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

namespace {

// The trailing newline is cut off when USAGE is appended to an error text, and kept when it is
// printed with the help.
constexpr const char* USAGE = "Usage: sorvanta what-if --config EDITED.json [--last N]\n";

constexpr const char* HELP =
    "Tries an edited configuration on recent mail before it is saved: which of the shared inbox's\n"
    "last messages would be handled differently from the saved configuration, and how.\n"
    "\n"
    "  --config FILE    the edited configuration (a whole config.json); it must pass the\n"
    "                   configuration check\n"
    "  --last N         how many of the newest messages to try, 1 to 1000 (default 200)\n"
    "\n"
    "The messages are the newest of the shared inbox and its \"Allocated\" folder, read through\n"
    "Microsoft Graph without changing anything. Each is decided twice, in arrival order, with\n"
    "the saved configuration of the data directory and with FILE, both starting from the same\n"
    "routing state: today's, without the ownership these messages created, and with the rotation\n"
    "where the activity log says it stood before the first of them. The labels Sorvanta put in\n"
    "front of subjects are left out; hand-backs and mail the shared inbox sent itself are left\n"
    "out and counted, as are messages that could not be read. No file, log entry or mailbox\n"
    "changes; the saved Microsoft sign-in is used, and a sign-in that has to be renewed is\n"
    "reported, not started.\n"
    "\n"
    "Prints one JSON object {\"summary\", \"counts\", \"changes\": [{\"kind\", \"received\", \"from\",\n"
    "\"subject\", \"was\", \"would_be\"}]} and exits with 0; kinds are now_filtered,\n"
    "no_longer_filtered, now_special, no_longer_special, other_person and now_held. On any\n"
    "failure prints the reason on standard error and exits with 1.\n";

// The message is sanitised before printing. Callers write `return fail(...)` to get the exit code
// 1.
int fail(const std::string& message)
{
    const std::string text = "what-if: " + core::sanitise_utf8(message) + "\n";
    std::fputs(text.c_str(), stderr);
    return 1;
}

// `config` is optional so that both a missing --config and a second one can be detected.
struct Options
{
    std::optional<std::string> config;
    int last = WHAT_IF_DEFAULT_LAST;
    bool help = false;
};

// Returns an error text, or "" when the arguments are complete.
std::string parse_options(int argc, char** argv, Options& options)
{
    // `last` already holds a default, so a separate flag is needed to catch a repeated --last.
    bool last_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Help wins over anything after it, even invalid arguments. Arguments before it have
        // already been checked.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return {};
        }
        std::string_view name = arg;
        std::optional<std::string> value;
        // Only arguments starting with "--" split at '='. For example, "--last=50" gives the name
        // "--last" and the value "50". Otherwise the value is the next argument, even one that
        // itself starts with "--".
        if (const auto eq = arg.find('='); arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = std::string(arg.substr(eq + 1));
        }
        if (name != "--config" && name != "--last") {
            return "unknown argument '" + std::string(arg) + "'";
        }
        if (!value) {
            if (i + 1 >= argc) {
                return std::string(name) + " needs a value";
            }
            value = argv[++i];
        }
        if (name == "--config") {
            if (options.config) {
                return "--config given twice";
            }
            options.config = *value;
            continue;
        }
        if (last_given) {
            return "--last given twice";
        }
        last_given = true;
        const std::string& text = *value;
        // The length limit of four digits keeps std::stoi from overflowing. "12345" is refused
        // before any conversion, while "0050" passes and becomes 50. The || stops at the first
        // failing test, so std::stoi only ever sees digits.
        if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(text) < 1 || std::stoi(text) > WHAT_IF_MAX_LAST) {
            return "--last must be a whole number from 1 to " + std::to_string(WHAT_IF_MAX_LAST) + ", not '" +
                   text + "'";
        }
        options.last = std::stoi(text);
    }
    if (!options.config) {
        return "--config is required";
    }
    return {};
}

} // namespace

int run_what_if_command(int argc, char** argv)
{
    try {
        Options options;
        if (const std::string error = parse_options(argc, argv, options); !error.empty()) {
            // Gives, for example, "what-if: --config is required. Usage: sorvanta what-if --config
            // EDITED.json [--last N]".
            return fail(error + ". " + std::string(USAGE).substr(0, std::string(USAGE).size() - 1));
        }
        if (options.help) {
            std::fputs(USAGE, stdout);
            std::fputs(HELP, stdout);
            return 0;
        }
        std::string error;
        const auto text = core::read_file(*options.config, &error);
        if (!text) {
            return fail("cannot read the configuration file " + *options.config + ": " + error);
        }
        // The edit is checked before the data directory is touched. Its report lines are appended
        // one per line.
        const core::ConfigCheckReport check = core::check_config_text(*text);
        if (!check.ok) {
            std::string lines;
            for (const auto& line : check.lines) {
                lines += "\n" + line;
            }
            return fail("the edited configuration does not pass the configuration check:" + lines);
        }
        // The parsed value is dereferenced directly, relying on the check having accepted the same
        // text. load_what_if_inputs throws when config.json is missing, and the catch below
        // reports that.
        WhatIfInputs inputs = load_what_if_inputs(*core::parse_json(*text).value);

        // The sign-in is used only after every local step has succeeded.
        auto token = graph::get_access_token_silently();
        if (!token) {
            // Only a sign-in that must be renewed gets the reconnect hint. Other errors are passed
            // on as they are.
            if (token.error().code == graph::SIGN_IN_REQUIRED) {
                return fail(token.error().message +
                            ". Sign in again in the control panel (\"Reconnect Microsoft\"), then try again.");
            }
            return fail(token.error().message);
        }
        WhatIfRun run;
        run.access_token = *token;
        run.last = options.last;
        // Transport, URL, progress and cancel stay at their defaults: libcurl, the usual Graph
        // address, no progress reports and no cancelling.
        const WhatIfResult result = run_what_if(inputs, run);
        if (!result.error.empty()) {
            return fail(result.error);
        }
        const std::string out = core::dump_utf8(what_if_json(result), 2) + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        // A failed flush, such as on a closed pipe, turns into exit code 1 with no message.
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("unexpected failure");
    }
}

} // namespace engine
