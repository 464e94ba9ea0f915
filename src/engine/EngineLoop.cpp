/*
 * Runs the engine role: a guard check, SIGTERM and SIGINT handlers that only set an atomic flag,
 * then a polling loop that rereads config.json, gets an access token, hands one batch to
 * _process_batch and saves the state cache when the batch changed it. The stop flag is shared by
 * the signal handler, a watcher thread, the Graph client, the token fetch and the batch, so each
 * can end early. Between cycles the loop reads config.json again for sleep_seconds and waits in
 * slices. Runtime status moves through starting, running, error, stopping and stopped.
 */
#include "engine/EngineLoop.h"

#include "core/Clock.h"
#include "core/Config.h"
#include "core/DataDir.h"
#include "core/EngineLock.h"
#include "core/RoutingEngine.h"
#include "core/RoutingState.h"
#include "core/RuntimeStatus.h"
#include "core/StopWait.h"
#include "core/Text.h"
#include "engine/BatchProcessor.h"
#include "engine/EngineOutput.h"
#include "engine/StateCache.h"
#include "engine/graph/CurlTransport.h"
#include "engine/graph/GraphClient.h"
#include "engine/graph/SignIn.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

namespace engine {

using core::Json;

namespace {

// Written only by on_stop_signal; read by the loop, the watcher thread and everything given
// &g_stop.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

extern "C" void on_stop_signal(int)
{
    // Only an atomic store, because file writes and allocation are not async-signal-safe; the
    // watcher thread records the stop in the status file.
    g_stop.store(true);
}

void install_stop_handlers()
{
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a blocking call interrupted by the signal returns with EINTR instead of
    // resuming.
    action.sa_flags = 0;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Removes the lock file at exit when it names this process or one that no longer runs; a
// lock of another live process (a configuration check, say) is left alone.
void remove_lock_at_exit()
{
    const auto path = core::lock_path();
    const auto pid = core::EngineLock::read_pid(path);
    // A lock file whose id cannot be read counts as stale and is removed as well.
    if (!pid || *pid == ::getpid() || !core::EngineLock::process_alive(*pid)) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
}

// The machine's clock moved to a chosen starting moment, from which time runs on.
class OffsetClock final : public core::Clock
{
public:
    explicit OffsetClock(double offset)
        : offset_(offset)
    {
    }
    // The offset is fixed at construction, so the shifted clock advances at real speed.
    double now_epoch() const override { return system_.now_epoch() + offset_; }
    core::LocalTime now_local() const override { return core::local_time_of(now_epoch()); }

private:
    core::SystemClock system_;
    double offset_;
};

// Test hook: SORVANTA_FAKE_NOW (Unix seconds) makes the engine's routing clock start at that
// moment, so end-to-end tests can check time limits of days without waiting for them.
std::unique_ptr<core::Clock> make_clock()
{
    if (const char* fake = std::getenv("SORVANTA_FAKE_NOW"); fake && *fake) {
        char* end = nullptr;
        const double target = std::strtod(fake, &end);
        // The whole string must parse as a finite number; "12abc" or "inf" fall back to the real
        // clock.
        if (end && *end == '\0' && std::isfinite(target)) {
            // Example: SORVANTA_FAKE_NOW=2000000000 while the real time is 1700000000 gives an
            // offset of 300000000 seconds.
            return std::make_unique<OffsetClock>(target - core::SystemClock().now_epoch());
        }
    }
    return std::make_unique<core::SystemClock>();
}

void write_status(Json updates)
{
    core::write_runtime_status(updates);
}

} // namespace

std::atomic<bool>& stop_flag()
{
    return g_stop;
}

Json load_runtime_config()
{
    const auto path = core::config_path();
    std::string error;
    auto text = core::read_file(path, &error);
    // The exists check only chooses between the "not found" and "could not read" messages.
    if (!text) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            throw EngineError("Config not found: " + path.string());
        }
        throw EngineError("Could not read config.json: " + error);
    }
    auto parsed = core::parse_json(*text);
    if (!parsed.value) {
        throw EngineError("Could not read config.json: " + parsed.error);
    }
    if (!parsed.value->is_object()) {
        throw EngineError("Could not read config.json: the document is not a JSON object");
    }
    return std::move(*parsed.value);
}

int _poll_seconds_from_config(const Json& config)
{
    const Json* value = core::find_key(config, "sleep_seconds");
    if (!value) {
        return DEFAULT_POLL_SECONDS;
    }
    long long seconds = 0;
    if (value->is_number_integer()) {
        // Unsigned values are capped at INT32_MAX first, so a huge value cannot wrap to a negative
        // long long.
        seconds = value->is_number_unsigned()
                      ? static_cast<long long>(std::min<unsigned long long>(
                            value->get<unsigned long long>(), static_cast<unsigned long long>(INT32_MAX)))
                      : value->get<long long>();
    } else if (value->is_number_float()) {
        const double d = value->get<double>();
        if (!std::isfinite(d)) {
            return DEFAULT_POLL_SECONDS;
        }
        // Floats are clamped to ±1e9 and truncated: 2.9 gives 2, while 0.5 gives 0 and so the
        // default.
        seconds = static_cast<long long>(std::trunc(std::clamp(d, -1e9, 1e9)));
    } else if (value->is_string()) {
        const std::string text = core::trim(value->get<std::string>());
        // At most nine digits, so stoll cannot overflow; a sign or decimal point, as in "-3" or
        // "2.5", gives the default.
        if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
            return DEFAULT_POLL_SECONDS;
        }
        seconds = std::stoll(text);
    } else {
        return DEFAULT_POLL_SECONDS;
    }
    // Zero and negative values give the default as well.
    if (seconds < 1) {
        return DEFAULT_POLL_SECONDS;
    }
    return static_cast<int>(std::min<long long>(seconds, INT32_MAX));
}

void _sleep_until_next_poll(double seconds)
{
    core::wait_unless_stopped(std::max(1.0, seconds), &g_stop, SLEEP_SLICE_SECONDS);
}

int live_forward_safe()
{
    // Both live for the whole loop and are passed to every batch, so what one cycle saw is still
    // known to the next.
    std::set<std::string> dry_run_seen_ids;
    std::map<std::string, std::string> held_seen;
    const auto clock = make_clock();

    write_status(Json{{"engine_state", "starting"}, {"engine_note", "Starting engine"}, {"started_ts", core::unix_now()}});
    say("Sorvanta engine started.");

    graph::CurlTransport transport;
    graph::GraphClientOptions client_options;
    client_options.stop = &g_stop;
    graph::GraphClient client(transport, client_options);
    StateCache cache;
    bool first_cycle = true;
    double forwards_due = 0; // see BatchEnvironment::forwards_due
    int exit_status = 0;

    // "stopping" is written as soon as the stop is noticed, even while a request is in flight:
    // a small watcher looks at the flag, since the signal handler may only set it.
    std::atomic<bool> stopping_written{false};
    auto note_stopping = [&stopping_written] {
        // The exchange makes the status write happen once, whether the watcher or the end of the
        // loop calls first.
        if (!stopping_written.exchange(true)) {
            core::write_runtime_status_stopping(Json{{"engine_state", "stopping"},
                                                     {"engine_note", "Sorvanta is stopping"},
                                                     {"stopping_ts", core::unix_now()}});
        }
    };
    std::atomic<bool> loop_over{false};
    // Looks at the flag every 50 ms until loop_over is set, and returns after writing "stopping".
    std::thread stop_watcher([&loop_over, &note_stopping] {
        while (!loop_over.load()) {
            if (g_stop.load()) {
                note_stopping();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    try {
        while (!g_stop.load()) {
            bool state_loaded = false;
            bool batch_changed_state = false;
            try {
                const Json config = load_runtime_config();
                const core::ConfigView view(config);
                const std::string mailbox = view.shared_inbox();
                const bool dry_run = view.dry_run(true);
                write_status(Json{{"engine_state", "running"}, {"engine_note", "Authenticating"}});

                graph::AccessTokenOptions token_options;
                token_options.transport = &transport;
                token_options.stop = &g_stop;
                token_options.rejected_token = client.rejected_token();
                auto token = graph::get_access_token(token_options);
                // A stop during sign-in ends the loop before the token is checked, so a cancelled
                // fetch is not reported as an error.
                if (g_stop.load()) {
                    break;
                }
                if (!token) {
                    throw EngineError(token.error().message);
                }
                // A token equal to the rejected one keeps the client's record of the rejection; a
                // different one clears it.
                if (*token != client.rejected_token()) {
                    client.clear_rejected_token();
                }

                // A reference into the cache; need_state fills it on the batch's first request and
                // sets state_loaded.
                Json& state = cache.state();
                BatchEnvironment env;
                env.client = &client;
                env.clock = clock.get();
                env.stop = &g_stop;
                // Saves mid-batch and clears batch_changed_state, so the save after the batch is
                // skipped unless something changed since; a failed save is only reported and the
                // batch goes on.
                env.checkpoint = [&cache, &batch_changed_state](Json&) {
                    try {
                        cache.save();
                        batch_changed_state = false;
                    } catch (const std::exception& e) {
                        say(std::string("⚠️ Engine issue: ") + e.what());
                    }
                };
                env.state_changed = &batch_changed_state;
                env.need_state = [&cache, &state_loaded, dry_run] {
                    cache.load(dry_run);
                    state_loaded = true;
                };
                env.need_sticky = [&cache](Json& held, const std::vector<std::string>& keys) {
                    cache.need_sticky(held, keys);
                };
                env.first_cycle = first_cycle;
                env.forwards_due = &forwards_due;
                const BatchResult result =
                    _process_batch(*token, mailbox, config, state, dry_run, dry_run_seen_ids, held_seen, env);
                // A batch that throws leaves first_cycle true for the next cycle.
                first_cycle = false;
                // A stopped batch has undone its unfinished message, so what it holds is complete.
                if (batch_changed_state || cache.wants_save()) {
                    cache.save();
                }
                cache.release_if_large();
                if (result.stopped) {
                    break;
                }
            } catch (const std::exception& e) {
                // Messages completed before the failure keep their records; the failed one's
                // changes were undone by the batch.
                if (state_loaded && batch_changed_state) {
                    // Only when state was loaded and changed, so an unloaded cache is never
                    // written.
                    try {
                        cache.save();
                    } catch (const std::exception&) {
                        // If this save also fails, the cache is invalidated rather than kept with
                        // records it could not store.
                        cache.invalidate();
                    }
                }
                cache.release_if_large();
                const std::string text = e.what();
                write_status(Json{{"engine_state", "error"},
                                  {"engine_note", "Engine issue detected"},
                                  {"last_error", text},
                                  {"last_error_ts", core::unix_now()}});
                say("⚠️ Engine issue: " + text);
            }
            if (g_stop.load()) {
                break;
            }
            const Json config = load_runtime_config(); // a failure here ends the engine
            // sleep_seconds is read again each cycle, so a changed value applies from the next
            // pause.
            _sleep_until_next_poll(_poll_seconds_from_config(config));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::fflush(stderr);
        exit_status = 1;
    }
    // A stop the loop saw before the watcher's next 50 ms look still gets its "stopping" status
    // here.
    if (g_stop.load()) {
        note_stopping();
    }
    // The watcher captures locals by reference, so it is ended and joined before they go out of
    // scope.
    loop_over.store(true);
    stop_watcher.join();
    write_status(Json{{"engine_state", "stopped"}, {"engine_note", "Sorvanta stopped"}, {"stopped_ts", core::unix_now()}});
    say("Sorvanta engine stopped.");
    return exit_status;
}

int run_engine()
{
    // Registered before the guard check, so the lock file is looked at on every normal exit,
    // including the guard's refusal.
    std::atexit(remove_lock_at_exit);
    const char* guard = std::getenv("SORVANTA_OK");
    // Only the exact value "1" passes; "true" or "01" do not.
    if (!guard || std::strcmp(guard, "1") != 0) {
        say("❌ Sorvanta safety guard: set SORVANTA_OK=1 to run. Exiting.");
        return 1;
    }
    // Handlers go in only after the guard passes, immediately before the loop.
    install_stop_handlers();
    return live_forward_safe();
}

} // namespace engine
