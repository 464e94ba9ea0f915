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

#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

namespace engine {

using core::Json;

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

extern "C" void on_stop_signal(int)
{
    g_stop.store(true);
}

void install_stop_handlers()
{
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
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
        if (end && *end == '\0' && std::isfinite(target)) {
            return std::make_unique<OffsetClock>(target - core::SystemClock().now_epoch());
        }
    }
    return std::make_unique<core::SystemClock>();
}

struct FileStamp
{
    bool exists = false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
    long long mtime_ns = 0;
};

FileStamp stamp_of(const std::filesystem::path& path)
{
    FileStamp stamp;
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) {
        return stamp;
    }
    stamp.exists = true;
    stamp.device = static_cast<unsigned long long>(st.st_dev);
    stamp.inode = static_cast<unsigned long long>(st.st_ino);
    stamp.size = static_cast<long long>(st.st_size);
#if defined(__APPLE__)
    stamp.mtime_ns = static_cast<long long>(st.st_mtimespec.tv_sec) * 1000000000LL + st.st_mtimespec.tv_nsec;
#else
    stamp.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#endif
    return stamp;
}

// The routing state kept between cycles: re-read only when the file changed on disk, and
// written only when a cycle changed it. A large state file keeps its sticky records on disk:
// only the records the cycle's decisions use are read, and a save copies the others.
class StateCache final
{
public:
    // The state in memory; filled by load().
    Json& state() { return state_; }

    void load(bool dry_run)
    {
        const auto path = core::state_path(dry_run);
        const FileStamp stamp = stamp_of(path);
        if (valid_ && dry_run_ == dry_run && matches(stamp)) {
            return;
        }
        valid_ = false;
        streamed_ = false;
        fetched_.clear();
        dry_run_ = dry_run;
        if (stamp.exists && stamp.size > KEEP_IN_MEMORY_BYTES) {
            // A file this process wrote needs no syntax check; any other is checked whole.
            const bool ours = written_.exists && same_file(written_, stamp);
            if (auto partial = core::load_state_without_sticky(path, &token_, !ours)) {
                state_ = std::move(*partial);
                streamed_ = true;
                valid_ = true;
                return;
            }
        }
        state_ = core::load_state_file(path, &token_);
        valid_ = true;
    }

    // Puts the records under these keys into the state when they stay on disk.
    void need_sticky(Json& state, const std::vector<std::string>& keys)
    {
        if (!streamed_) {
            return;
        }
        std::set<std::string> missing;
        for (const auto& key : keys) {
            if (fetched_.insert(key).second) {
                missing.insert(key);
            }
        }
        if (missing.empty()) {
            return;
        }
        if (!state["sticky"].is_object()) {
            state["sticky"] = Json::object();
        }
        Json& sticky = state["sticky"];
        for (auto& [key, record] : core::read_sticky_records(core::state_path(dry_run_), missing)) {
            if (!sticky.contains(key)) {
                sticky[key] = std::move(record);
            }
        }
    }

    // A large state is not kept between cycles: most polls find nothing to route and need
    // no state at all, and memory matters more than the parse of a rare busy cycle.
    void release_if_large()
    {
        if (valid_ && (streamed_ || token_.size > KEEP_IN_MEMORY_BYTES)) {
            state_ = Json();
            fetched_.clear();
            valid_ = false;
#if defined(__GLIBC__)
            malloc_trim(0);
#endif
        }
    }

    // Saves with the panel's rotation changes merged in; throws EngineError on failure.
    void save()
    {
        std::string error;
        const auto path = core::state_path(dry_run_);
        const bool saved = streamed_ ? core::save_state_merged_partial(state_, token_, path, &error)
                                     : core::save_state_merged(state_, token_, path, &error);
        if (!saved) {
            valid_ = false;
            throw EngineError("Could not save routing state: " + error);
        }
        // What is on disk now is what we hold; remember it so the next cycle need not re-read.
        token_ = core::state_load_token(state_);
        const FileStamp stamp = stamp_of(path);
        token_.had_file = stamp.exists;
        token_.device = stamp.device;
        token_.inode = stamp.inode;
        token_.size = stamp.size;
        token_.mtime_ns = stamp.mtime_ns;
        written_ = stamp;
    }

    void invalidate() { valid_ = false; }

private:
    static constexpr long long KEEP_IN_MEMORY_BYTES = 2 * 1024 * 1024;

    static bool same_file(const FileStamp& a, const FileStamp& b)
    {
        return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns;
    }

    bool matches(const FileStamp& stamp) const
    {
        if (!token_.had_file || !stamp.exists) {
            return token_.had_file == stamp.exists;
        }
        return stamp.device == token_.device && stamp.inode == token_.inode && stamp.size == token_.size &&
               stamp.mtime_ns == token_.mtime_ns;
    }

    bool valid_ = false;
    bool dry_run_ = false;
    bool streamed_ = false;          // the sticky records stay on disk
    std::set<std::string> fetched_;  // sticky keys already looked up on disk
    FileStamp written_;              // the file as this process last wrote it
    Json state_;
    core::StateLoadToken token_;
};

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
        seconds = value->is_number_unsigned()
                      ? static_cast<long long>(std::min<unsigned long long>(
                            value->get<unsigned long long>(), static_cast<unsigned long long>(INT32_MAX)))
                      : value->get<long long>();
    } else if (value->is_number_float()) {
        const double d = value->get<double>();
        if (!std::isfinite(d)) {
            return DEFAULT_POLL_SECONDS;
        }
        seconds = static_cast<long long>(std::trunc(std::clamp(d, -1e9, 1e9)));
    } else if (value->is_string()) {
        const std::string text = core::trim(value->get<std::string>());
        if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
            return DEFAULT_POLL_SECONDS;
        }
        seconds = std::stoll(text);
    } else {
        return DEFAULT_POLL_SECONDS;
    }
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

    auto note_stopping = [] {
        write_status(Json{{"engine_state", "stopping"},
                          {"engine_note", "Sorvanta is stopping"},
                          {"stopping_ts", core::unix_now()}});
    };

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
                if (g_stop.load()) {
                    break;
                }
                if (!token) {
                    throw EngineError(token.error().message);
                }
                if (*token != client.rejected_token()) {
                    client.clear_rejected_token();
                }

                Json& state = cache.state();
                BatchEnvironment env;
                env.client = &client;
                env.clock = clock.get();
                env.stop = &g_stop;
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
                first_cycle = false;
                // A stopped batch has undone its unfinished message, so what it holds is complete.
                if (batch_changed_state) {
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
                    try {
                        cache.save();
                    } catch (const std::exception&) {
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
            _sleep_until_next_poll(_poll_seconds_from_config(config));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::fflush(stderr);
        exit_status = 1;
    }
    if (g_stop.load()) {
        note_stopping();
    }
    write_status(Json{{"engine_state", "stopped"}, {"engine_note", "Sorvanta stopped"}, {"stopped_ts", core::unix_now()}});
    say("Sorvanta engine stopped.");
    return exit_status;
}

int run_engine()
{
    std::atexit(remove_lock_at_exit);
    const char* guard = std::getenv("SORVANTA_OK");
    if (!guard || std::strcmp(guard, "1") != 0) {
        say("❌ Sorvanta safety guard: set SORVANTA_OK=1 to run. Exiting.");
        return 1;
    }
    install_stop_handlers();
    return live_forward_safe();
}

} // namespace engine
