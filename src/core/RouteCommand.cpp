/*
 * Runs the offline "route" subcommand. It parses the four required options and turns --now into a
 * FixedClock, so every clock reading in the run sees the same moment. It reads the configuration
 * and message as JSON objects and loads the state file. route_one then runs a single
 * RoutingEngine::process and packs the decision, the mutated state and a log entry into one
 * object. Every failure path ends in fail(), which writes one "route: " line on stderr and yields
 * exit code 1. Success writes indented JSON on stdout.
 */
#include "core/RouteCommand.h"

#include "core/ActivityLog.h"
#include "core/Config.h"
#include "core/RoutingEngine.h"
#include "core/RoutingState.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

namespace {

constexpr const char* USAGE = "Usage: sorvanta route --config C.json --state S.json --message M.json "
                              "--now YYYY-MM-DDTHH:MM:SS\n";

constexpr const char* HELP =
    "Decides who would receive one message, without touching a mailbox or the data directory.\n"
    "\n"
    "  --config FILE    the configuration, as stored (config.json)\n"
    "  --state FILE     a routing-state file; a missing file means a fresh rotation\n"
    "  --message FILE   the message, as an engine message JSON object\n"
    "  --now TIME       local wall-clock time used for every clock reading, e.g. 2026-12-16T10:00:00\n"
    "\n"
    "Prints one JSON object {\"decision\": ..., \"state\": ..., \"log_entry\": ...} and exits with 0;\n"
    "on any failure prints one line on standard error and exits with 1.\n";

// Error texts go on one line whatever they quote.
std::string one_line(std::string text)
{
    // Each CR or LF becomes a space, so the text keeps its length but never splits the single
    // stderr line.
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

int fail(const std::string& message)
{
    // The text goes through sanitise_utf8 first, and one_line then joins it onto one line.
    const std::string line = "route: " + one_line(sanitise_utf8(message)) + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
}

// Each option is optional so that both a missing flag and a repeated flag can be detected.
struct Options
{
    std::optional<std::string> config;
    std::optional<std::string> state;
    std::optional<std::string> message;
    std::optional<std::string> now;
    bool help = false;
};

// Returns an error text, or "" when the arguments are complete.
std::string parse_options(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Help ends parsing at once, so later arguments are never checked and the required-flag
        // check is skipped.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return {};
        }
        std::string_view name = arg;
        std::optional<std::string> value;
        // Accepts both "--name value" and "--name=value". Only arguments starting with "--" are
        // split at '=', so "--config=c.json" gives name "--config" and value "c.json", while
        // "-x=1" stays whole and is reported as unknown.
        if (const auto eq = arg.find('='); arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = std::string(arg.substr(eq + 1));
        }
        std::optional<std::string>* slot = nullptr;
        if (name == "--config") {
            slot = &options.config;
        } else if (name == "--state") {
            slot = &options.state;
        } else if (name == "--message") {
            slot = &options.message;
        } else if (name == "--now") {
            slot = &options.now;
        } else {
            return "unknown argument '" + std::string(arg) + "'";
        }
        if (!value) {
            // A flag given as the last argument with no "=value" has nothing to read, for example
            // "--state needs a value".
            if (i + 1 >= argc) {
                return std::string(name) + " needs a value";
            }
            value = argv[++i];
        }
        // A repeat is rejected even when it carries the same value.
        if (*slot) {
            return std::string(name) + " given twice";
        }
        *slot = *value;
    }
    // Runs only after every argument is consumed, and reports the first missing flag in the order
    // config, state, message, now.
    for (const auto& [slot, name] : {std::pair{&options.config, "--config"}, std::pair{&options.state, "--state"},
                                     std::pair{&options.message, "--message"}, std::pair{&options.now, "--now"}}) {
        if (!*slot) {
            return std::string(name) + " is required";
        }
    }
    return {};
}

// Reads and parses a JSON object document; "" on success, else the error text.
std::string read_object(const std::string& what, const std::string& path, Json& out)
{
    std::string error;
    // read_file reports its failure through error, which is quoted in the returned text.
    const auto text = read_file(path, &error);
    if (!text) {
        return "cannot read the " + what + " file " + path + ": " + error;
    }
    auto parsed = parse_json(*text);
    if (!parsed.value) {
        return "the " + what + " file " + path + " is not valid JSON: " + parsed.error;
    }
    // Valid JSON that is an array or a scalar is still rejected here.
    if (!parsed.value->is_object()) {
        return "the " + what + " file " + path + " does not hold a JSON object";
    }
    out = std::move(*parsed.value);
    return {};
}

} // namespace

Json route_one(const Json& config, Json state, const Json& message, const Clock& clock)
{
    if (!config.is_object()) {
        throw RoutingError("The configuration is not a JSON object");
    }
    if (!message.is_object()) {
        throw RoutingError("The message is not a JSON object");
    }
    if (!state.is_object()) {
        throw RoutingError("The routing state is not a JSON object");
    }
    // ptr is read before and after processing so the log entry can show how the rotation pointer
    // moved. An absent ptr is recorded as null on either side.
    const Json* before = find_key(state, "ptr");
    const Json ptr_before = before ? *before : Json(nullptr);
    RoutingEngine engine(config, clock);
    Json decision = engine.process(message, state);
    const Json* after = find_key(state, "ptr");
    const Json ptr_after = after ? *after : Json(nullptr);
    // Whole seconds by flooring, so 1700000000.9 gives 1700000000 and -0.5 gives -1.
    const auto ts = static_cast<long long>(std::floor(clock.now_epoch()));
    Json log_entry;
    try {
        // Any exception from building the entry is rethrown as RoutingError so the command prints
        // it through the usual one-line path.
        log_entry = build_log_entry(message, decision, false, ptr_before, ptr_after, ts);
    } catch (const std::exception& e) {
        throw RoutingError(std::string("The log entry could not be built: ") + e.what());
    }
    Json out = Json::object();
    out["decision"] = std::move(decision);
    // This is the state after process() has mutated it in place (pointer, sticky records, flags).
    out["state"] = std::move(state);
    out["log_entry"] = std::move(log_entry);
    return out;
}

int run_route_command(int argc, char** argv)
{
    try {
        Options options;
        // A parse error is followed by the usage text, folded onto the same line.
        if (const std::string error = parse_options(argc, argv, options); !error.empty()) {
            return fail(error + ". " + one_line(USAGE));
        }
        if (options.help) {
            std::fputs(USAGE, stdout);
            std::fputs(HELP, stdout);
            return 0;
        }
        // The parsed clock is passed down by reference, so the engine's local time and epoch both
        // come from --now.
        const auto clock = FixedClock::parse(*options.now);
        if (!clock) {
            return fail("--now must be a local time written YYYY-MM-DDTHH:MM:SS, not '" + *options.now + "'");
        }
        Json config;
        if (const std::string error = read_object("configuration", *options.config, config); !error.empty()) {
            return fail(error);
        }
        Json message;
        if (const std::string error = read_object("message", *options.message, message); !error.empty()) {
            return fail(error);
        }
        // A missing state file is a fresh state; anything else goes through the usual load
        // with its repairs, as the engine would read it.
        Json state = load_state_file(*options.state);
        // route_one throws RoutingError for invalid documents or a failed decision; the catch
        // below turns that into exit code 1.
        const Json out = route_one(config, std::move(state), message, *clock);
        const std::string text = dump_utf8(out, 2) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        // A failed flush of standard output gives exit code 1 without printing any message.
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const RoutingError& e) {
        // A RoutingError's text is printed as is, while other exceptions get an "unexpected
        // failure" prefix.
        return fail(e.what());
    } catch (const std::exception& e) {
        return fail(std::string("unexpected failure: ") + e.what());
    } catch (...) {
        return fail("unexpected failure");
    }
}

} // namespace core
