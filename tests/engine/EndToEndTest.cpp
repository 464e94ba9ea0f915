// The engine as a real process: started by the supervisor, talking over loopback HTTP to a
// small mailbox, stopped and killed with real signals.

#include "FakeMailbox.h"
#include "TestPaths.h"
#include "core/DataDir.h"
#include "core/FileIdentity.h"
#include "core/RoutingState.h"
#include "core/RuntimeStatus.h"
#include "engine/EngineSupervisor.h"
#include "engine/graph/SignIn.h"
#include "engine/graph/TokenCache.h"
#include "support/TempDir.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <sys/wait.h>

namespace {

using core::Json;
using engine::EngineSupervisor;
using support::FakeMailbox;
using support::MAILBOX;
using clock_type = std::chrono::steady_clock;

// client_info sent in both the cached token and the freshly issued one, so both describe the same
// account.
constexpr const char* CLIENT_INFO = "eyJ1aWQiOiJ1MSIsInV0aWQiOiJ0ZW5hbnQtMSJ9"; // {"uid":"u1","utid":"tenant-1"}

// Polls every 20 ms until the predicate holds or the deadline passes, then checks once more, so a
// condition that turns true at the deadline still counts. It returns false instead of failing,
// letting the caller attach the engine's output to its assertion.
template <class Predicate>
bool wait_until(Predicate predicate, double seconds = 15.0)
{
    const auto deadline = clock_type::now() + std::chrono::duration<double>(seconds);
    while (clock_type::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

// Graph and the sign-in endpoint on a loopback port, answered by the fake mailbox.
class LoopbackGraph final
{
public:
    LoopbackGraph()
    {
        // GET, POST and PATCH all reach this handler, which rebuilds the request with the loopback
        // base URL and hands it to the fake transport, so the engine's real HTTP traffic meets the
        // same routes as in-process tests.
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            graph::HttpRequest request;
            request.method = req.method;
            request.url = base() + req.path;
            request.body = req.body;
            // Held for the whole request, so test-thread reads and changes of the mailbox never
            // interleave with one; the recursive mutex lets a thread that already holds it lock it
            // again.
            std::lock_guard<std::recursive_mutex> lock(mailbox.mutex);
            const graph::HttpResponse answer = transport.perform(request);
            // A transport status of 0 is sent as 500, since an HTTP reply needs a real status
            // code.
            res.status = answer.status == 0 ? 500 : static_cast<int>(answer.status);
            for (const auto& [name, value] : answer.headers) {
                res.set_header(name, value);
            }
            res.set_content(answer.body, "application/json");
        };
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        server_.Patch(".*", handler);
        // As a real server would: answers are not held back for the client's delayed
        // acknowledgement, and a connection serves many requests.
        server_.set_tcp_nodelay(true);
        server_.set_keep_alive_max_count(100000);
        // Binding to any free port avoids clashes between concurrent test runs; base() builds
        // every URL from this port, and listening runs on its own thread.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // The answer to every token request; the long expiry keeps the issued token valid for the
        // whole test.
        transport.on("POST", "/oauth2/v2.0/token",
                     support::json_response(200, Json{{"access_token", "fresh"},
                                                      {"token_type", "Bearer"},
                                                      {"expires_in", 36000},
                                                      {"refresh_token", "rt"},
                                                      {"client_info", CLIENT_INFO}}));
    }

    ~LoopbackGraph()
    {
        // stop makes listen_after_bind return, so the join that follows cannot hang.
        server_.stop();
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    support::FakeTransport transport;
    FakeMailbox mailbox;

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

class EndToEndTest : public testing::Test
{
protected:
    // Members are built in this order: the folder, then the environment variable naming it, then
    // the loopback server whose port the token cache and launch settings use.
    support::TempDir dir;
    support::ScopedEnv data_dir{"SORVANTA_DATA_DIR", dir.path().string()};
    LoopbackGraph graph;
    Json config = Json{{"shared_inbox", MAILBOX},
                       {"dry_run", false},
                       {"sleep_seconds", 1},
                       {"azure", {{"client_id", "client-1"}, {"tenant_id", "tenant-1"}}},
                       {"master_control", {{"enabled", false}}},
                       {"people",
                        {{"ana", {{"name", "Ana"}, {"email", "ana@shop.example"}, {"availability", "active"}, {"dot", "A"}}},
                         {"ben", {{"name", "Ben"}, {"email", "ben@shop.example"}, {"availability", "active"}, {"dot", "B"}}}}},
                       {"rules", Json::array({Json{{"type", "round_robin"}}})}};

    void SetUp() override
    {
        write_config();
        graph::TokenCache cache;
        cache.add_token_response(Json{{"access_token", "cached"},
                                      {"token_type", "Bearer"},
                                      {"expires_in", 36000},
                                      {"refresh_token", "rt"},
                                      {"client_info", CLIENT_INFO}},
                                 "client-1", "127.0.0.1:" + graph.base().substr(graph.base().rfind(':') + 1),
                                 "tenant-1", graph::engine_scopes(), core::unix_now());
        ASSERT_TRUE(cache.save(core::token_cache_path()));
    }

    // Runs the optional setup and installs the mailbox routes under one lock, so the server thread
    // never sees a half-built mailbox.
    void install(std::function<void()> before = {})
    {
        std::lock_guard<std::recursive_mutex> lock(graph.mailbox.mutex);
        if (before) {
            before();
        }
        graph.mailbox.install(graph.transport);
    }

    void write_config() { support::write_text(core::config_path(), config.dump(2)); }

    // Launches the real binary in engine mode, with both base URLs pointed at the loopback server.
    // A non-empty fake_now adds SORVANTA_FAKE_NOW for tests that move the engine's clock.
    EngineSupervisor supervisor(const std::string& fake_now = {})
    {
        EngineSupervisor::Launch launch;
        launch.program = SORVANTA_BIN;
        launch.environment = {{"SORVANTA_RUN_ENGINE", "1"},
                              {"SORVANTA_GRAPH_URL", graph.base() + "/v1.0"},
                              {"SORVANTA_LOGIN_URL", graph.base()}};
        if (!fake_now.empty()) {
            launch.environment.emplace_back("SORVANTA_FAKE_NOW", fake_now);
        }
        return EngineSupervisor(launch);
    }

    // The engine's text log, read whole on each call; tests scan it for progress and stop lines.
    static std::string output() { return support::read_text(core::router_errors_log_path()); }

    static std::size_t count_of(const std::string& text, const std::string& needle)
    {
        std::size_t n = 0;
        // Each search restarts one past the last match, so overlapping matches count: "aa" in
        // "aaa" gives 2.
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
            ++n;
        }
        return n;
    }

    // Lines that do not parse are skipped, so a line still being written is not counted yet.
    static std::vector<Json> log_entries()
    {
        std::vector<Json> out;
        std::istringstream in(support::read_text(core::activity_log_path()));
        std::string line;
        while (std::getline(in, line)) {
            if (auto parsed = core::parse_json(line); parsed.value) {
                out.push_back(*parsed.value);
            }
        }
        return out;
    }

    // True once every message has isRead set (also true for an empty mailbox); tests use it as the
    // sign that a batch has been handled.
    bool all_read()
    {
        std::lock_guard<std::recursive_mutex> lock(graph.mailbox.mutex);
        for (const auto& m : graph.mailbox.messages) {
            if (!m["isRead"].get<bool>()) {
                return false;
            }
        }
        return true;
    }

    std::size_t sent_count()
    {
        std::lock_guard<std::recursive_mutex> lock(graph.mailbox.mutex);
        return graph.mailbox.sent.size();
    }

    // Ends the engine with a signal and returns its exit status (-signal when killed).
    static int end_with(long long pid, int sig)
    {
        ::kill(static_cast<pid_t>(pid), sig);
        int status = 0;
        ::waitpid(static_cast<pid_t>(pid), &status, 0);
        // A negative value keeps a death by signal apart from ordinary exit codes: SIGKILL gives
        // -9.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
};

TEST_F(EndToEndTest, RoutesLiveThenStopsDuringThePauseOnTheSignal)
{
    // A pause far longer than any machine needs to stop: ending well inside it shows the
    // signal cut the pause short, without holding the test to a machine's speed.
    config["sleep_seconds"] = 120;
    write_config();
    install([&] { graph.mailbox.add("m1", "ann@customer.example", "Broken widget"); });
    auto sup = supervisor();
    const auto started = sup.start();
    // The engine is signalled directly below, outside the supervisor, so the pid from this start
    // is kept.
    ASSERT_EQ(started.state, "running");
    ASSERT_TRUE(wait_until([&] { return all_read() && log_entries().size() == 1U; })) << output();
    EXPECT_EQ(sent_count(), 1U);
    EXPECT_EQ(log_entries()[0]["assignee"], "Ana");

    std::this_thread::sleep_for(std::chrono::seconds(1)); // the cycle ends; the pause begins

    const auto begin = clock_type::now();
    // end_with also reaps the process, so the measured time covers the whole shutdown.
    const int status = end_with(*started.pid, SIGTERM);
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    EXPECT_EQ(status, 0);
    EXPECT_LT(seconds, 60.0) << "the engine slept out its pause before stopping";
    const std::string out = output();
    // The log must end with the stop line, showing the engine shut down normally after its pause
    // was cut short.
    EXPECT_EQ(out.substr(out.size() - std::string("Sorvanta engine stopped.\n").size()), "Sorvanta engine stopped.\n");
    const Json status_doc = core::load_runtime_status();
    EXPECT_EQ(status_doc["engine_state"], "stopped");
    EXPECT_TRUE(status_doc.contains("stopping_ts"));
    EXPECT_EQ(sup.get_status().state, "crashed") << "ended outside the supervisor, the pid file stays";
    // stop on an engine that has already ended still settles the supervisor on stopped.
    EXPECT_EQ(sup.stop().state, "stopped");
}

TEST_F(EndToEndTest, SupervisorStopsRealEngineWithSigterm)
{
    install();
    auto sup = supervisor();
    ASSERT_EQ(sup.start().state, "running");
    ASSERT_TRUE(wait_until([&] { return output().find("No new emails.") != std::string::npos; })) << output();
    // With a 3-second budget, stop_forced false means the signal alone ended the engine.
    const auto stopped = sup.stop(3.0);
    EXPECT_EQ(stopped.state, "stopped");
    EXPECT_FALSE(stopped.stop_forced);
    EXPECT_EQ(stopped.last_error, "Sorvanta engine stopped.");
}

// A stop asked for while a request is in flight shows as "stopping" at once, not when the
// request has ended.
TEST_F(EndToEndTest, StoppingIsWrittenWhileARequestIsInFlight)
{
    std::atomic<bool> in_flight{false};
    std::atomic<bool> release{false};
    install([&] {
        // The inbox listing blocks for up to 4 s (200 × 20 ms) until the test sets release,
        // keeping one request in flight.
        graph.transport.on(
            "GET", "/mailFolders/inbox/messages",
            [&](const graph::HttpRequest&) {
                in_flight = true;
                for (int i = 0; i < 200 && !release.load(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                return support::json_response(200, Json{{"value", Json::array()}});
            },
            1);
    });
    auto sup = supervisor();
    const auto started = sup.start();
    ASSERT_EQ(started.state, "running");
    ASSERT_TRUE(wait_until([&] { return in_flight.load(); })) << output();
    // A short wait so the engine is inside the request and not about to send it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(static_cast<pid_t>(*started.pid), SIGTERM);
    const bool stopping_shown = wait_until(
        [&] { return core::load_runtime_status().value("engine_state", std::string()) == "stopping"; }, 2.0);
    // Taken before release: the request is still held and the process is alive (signal 0 only
    // tests existence), so stopping was written before the request ended.
    const bool still_waiting = !release.load() && ::kill(static_cast<pid_t>(*started.pid), 0) == 0;
    release = true;
    EXPECT_TRUE(stopping_shown) << core::load_runtime_status().dump();
    EXPECT_TRUE(still_waiting);
    int status = 0;
    ::waitpid(static_cast<pid_t>(*started.pid), &status, 0);
    EXPECT_EQ(core::load_runtime_status()["engine_state"], "stopped");
}

TEST_F(EndToEndTest, KilledMidBatchThenRestartedSendsNothingTwiceAndLosesNoMarker)
{
    // The kill lands while the fifth message's attachments are fetched: four routed e-mails
    // have gone out in this batch and the batch has not ended.
    std::atomic<int> fetches{0};
    install([&] {
        for (int i = 0; i < 12; ++i) {
            graph.mailbox.add("m" + std::to_string(i), "c" + std::to_string(i) + "@customer.example",
                              "Question " + std::to_string(i));
        }
        // Called for each mailbox operation; from the fifth attachment fetch onwards each is
        // slowed by 300 ms, giving the kill time to land mid-fetch.
        graph.mailbox.on_request = [&fetches](const std::string& op) {
            if (op == "attachments" && ++fetches >= 5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        };
    });
    auto sup = supervisor();
    const auto first = sup.start();
    ASSERT_TRUE(wait_until([&] { return fetches.load() >= 5; }));
    EXPECT_EQ(end_with(*first.pid, SIGKILL), -SIGKILL);
    // Four sends reached the mailbox before the kill; the restart must not repeat them.
    EXPECT_EQ(sent_count(), 4U);
    {
        std::lock_guard<std::recursive_mutex> lock(graph.mailbox.mutex);
        // Cleared under the lock so the server thread never runs the hook halfway through the
        // change, and the restarted engine runs at full speed.
        graph.mailbox.on_request = nullptr;
    }
    ASSERT_EQ(sup.start().state, "running");
    ASSERT_TRUE(wait_until([&] { return all_read(); })) << output();
    sup.stop();

    std::lock_guard<std::recursive_mutex> lock(graph.mailbox.mutex);
    std::map<std::string, int> sends;
    for (const auto& mail : graph.mailbox.sent) {
        ++sends[mail["subject"].get<std::string>()];
    }
    // Twelve distinct subjects, each sent exactly once: the restart neither resent nor dropped any
    // message.
    EXPECT_EQ(sends.size(), 12U);
    for (const auto& [subject, n] : sends) {
        EXPECT_EQ(n, 1) << subject << " was sent " << n << " times";
    }
    const Json state = core::load_runtime_state(false);
    EXPECT_EQ(state["rotate_registry"].size(), 12U) << "every routed e-mail can be handed back";
    EXPECT_EQ(log_entries().size(), 12U) << "every routing is logged once";
}

TEST_F(EndToEndTest, DirectCopyHandBackHonouredAt47HoursNotAt49)
{
    install([&] {
        graph.mailbox.add("m1", "ann@customer.example", "Quote please", "Hi", Json::array({"ben@shop.example"}));
    });
    // Real time as the first run's fake clock; the hand-backs run at fixed offsets from it.
    const long long t0 = core::unix_now();
    {
        auto sup = supervisor(std::to_string(t0));
        sup.start();
        ASSERT_TRUE(wait_until([&] { return all_read(); })) << output();
        sup.stop();
    }
    EXPECT_EQ(log_entries().back()["matched_rule"], "CC_DIRECT");

    // Adds a forward from the copied colleague, runs a fresh engine at t0 + offset and returns the
    // newest activity log entry.
    auto hand_back = [&](const std::string& id, long long offset) {
        {
            std::lock_guard<std::recursive_mutex> lock(graph.mailbox.mutex);
            graph.mailbox.add(id, "ben@shop.example", "FW: Quote please", "From: ann@customer.example<br>Hi");
        }
        auto sup = supervisor(std::to_string(t0 + offset));
        sup.start();
        EXPECT_TRUE(wait_until([&] { return all_read(); })) << output();
        sup.stop();
        return log_entries().back();
    };
    // 47 × 3600 = 169,200 s after the first routing, inside the window for handing back.
    const Json at47 = hand_back("h1", 47 * 3600);
    EXPECT_EQ(at47["matched_rule"], "RETURN_TO_ROTATION");
    EXPECT_EQ(at47["returned_by"], "ben");
    // The hand-back sends nothing new: the total stays at the single send so far.
    EXPECT_EQ(sent_count(), 1U);
    // 49 × 3600 = 176,400 s, past the window, so the forward is not taken as a hand-back.
    const Json at49 = hand_back("h2", 49 * 3600);
    EXPECT_EQ(at49["return_to_rotation"], false);
}

TEST_F(EndToEndTest, ThrottledSendIsWaitedOutAndSentOnce)
{
    install([&] {
        // The first send is answered 429 with Retry-After of 1 s; the engine must wait and retry,
        // not log a failure or send twice.
        graph.transport.on("POST", "/sendMail",
                           support::text_response(429, "slow down", graph::HttpHeaders{{"Retry-After", "1"}}), 1);
        graph.mailbox.add("m1", "ann@customer.example", "Busy day");
    });
    auto sup = supervisor();
    sup.start();
    ASSERT_TRUE(wait_until([&] { return all_read(); })) << output();
    sup.stop();
    EXPECT_EQ(sent_count(), 1U);
    EXPECT_EQ(log_entries().size(), 1U);
    EXPECT_EQ(output().find("Routed send failed"), std::string::npos);
}

TEST_F(EndToEndTest, ConfigurationMadeInvalidWhileRunningEndsTheEngine)
{
    install();
    auto sup = supervisor();
    const auto started = sup.start();
    ASSERT_TRUE(wait_until([&] { return output().find("No new emails.") != std::string::npos; }));
    // Invalid JSON written while the engine runs; it must notice and exit, and the supervisor must
    // report a crash with an error.
    support::write_text(core::config_path(), "{ not json");
    ASSERT_TRUE(wait_until([&] { return sup.get_status().state == "crashed"; })) << output();
    const auto status = sup.get_status();
    EXPECT_FALSE(status.last_error.empty());
    EXPECT_NE(output().find("Sorvanta engine stopped."), std::string::npos);
    EXPECT_EQ(core::load_runtime_status()["engine_state"], "stopped");
    sup.stop();
}

TEST_F(EndToEndTest, SafetyGuardRefusesToRunWithoutTheFlag)
{
    // env -u removes SORVANTA_OK even if the test runner has it set; stdout goes to a file that is
    // compared byte for byte.
    const std::string command = "env -u SORVANTA_OK SORVANTA_RUN_ENGINE=1 " + std::string(SORVANTA_BIN) + " > " +
                                (dir.path() / "out.txt").string();
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(support::read_text(dir.path() / "out.txt"),
              "❌ Sorvanta safety guard: set SORVANTA_OK=1 to run. Exiting.\n");
    // The guard exits before the engine writes any status file.
    EXPECT_FALSE(std::filesystem::exists(core::runtime_status_path()));
}

// Reads utime and stime, fields 14 and 15 of /proc/pid/stat, in clock ticks. Parsing starts two
// characters past the last ')', so a command name with spaces or brackets is skipped and the first
// token read is field 3.
long long cpu_ticks(long long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoll(field);
        } else if (i == 15) {
            stime = std::stoll(field);
        }
    }
    return utime + stime;
}

// The process's CPU time in milliseconds: the scheduler's nanosecond count summed over its
// threads where the kernel keeps it, else the clock ticks of /proc/{pid}/stat (10 ms steps).
double cpu_ms(long long pid)
{
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    long long ns = 0;
    bool found = false;
    // The first number in each thread's schedstat is its time on the CPU in nanoseconds. If the
    // process is gone, the iterator sets ec and yields nothing, and the tick count is used instead
    // (for example, 250 ticks at 100 Hz give 2500 ms).
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "schedstat");
        long long on_cpu = 0;
        if (in >> on_cpu) {
            ns += on_cpu;
            found = true;
        }
    }
    if (found) {
        return static_cast<double>(ns) / 1e6;
    }
    return 1000.0 * static_cast<double>(cpu_ticks(pid)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Returns the number after "Field:" in /proc/pid/status, or 0 if that field is absent: for "VmRSS:
// 12345 kB" stoll skips the spaces, stops at " kB" and gives 12345.
long long status_kb(long long pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoll(line.substr(field.size() + 1));
        }
    }
    return 0;
}

long long rss_kb(long long pid)
{
    return status_kb(pid, "VmRSS");
}

// A state with many ownership records, as a busy team gathers them.
Json large_state(int records)
{
    Json state = core::default_routing_state();
    // Works on the object's storage directly; inserting 150,000 records by key would search the
    // existing keys each time.
    auto& sticky = state["sticky"].get_ref<Json::object_t&>();
    for (int i = 0; i < records; ++i) {
        // Appended directly: the keys are known to be new.
        sticky.emplace_back("thread:AAQkADAwATM3ZmYAZS1hNGQ0LTk5ZDktMDACLTAwCgAQAGzH" + std::to_string(i),
                            Json{{"assignee", i % 2 ? "ana" : "ben"}, {"ts", 1797410993.5 + i}});
    }
    return state;
}

TEST_F(EndToEndTest, IdleCycleWithLargeStateIsCheap)
{
    ASSERT_TRUE(core::save_runtime_state(large_state(150000), false));
    install([&] {
        for (int i = 0; i < 100; ++i) {
            graph.mailbox.add("r" + std::to_string(i), "c@customer.example", "Old " + std::to_string(i));
            // Marked read so they are not new mail; each cycle must pass over them cheaply.
            graph.mailbox.messages.back()["isRead"] = true;
        }
    });
    auto sup = supervisor();
    const auto started = sup.start();
    // Two idle cycles come first, so start-up work falls outside the measured window.
    ASSERT_TRUE(wait_until([&] { return count_of(output(), "No new emails.") >= 2; }));
    const double cpu_before = cpu_ms(*started.pid);
    const std::size_t cycles_before = count_of(output(), "No new emails.");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double cpu_after = cpu_ms(*started.pid);
    const std::size_t cycles = count_of(output(), "No new emails.") - cycles_before;
    const long long rss = rss_kb(*started.pid);
    sup.stop();
    // More than two cycles are required, which also keeps the division below from dividing by
    // zero.
    ASSERT_GT(cycles, 2U);
    const double ms_per_cycle = (cpu_after - cpu_before) / static_cast<double>(cycles);
    std::printf("idle cycle: %.2f ms CPU per cycle over %zu cycles; resident memory %lld KB\n", ms_per_cycle, cycles,
                rss);
    // The figures are reported, not asserted: CPU time and memory depend on the machine and the build.
    EXPECT_EQ(core::load_runtime_state(false)["sticky"].size(), 150000U);
}

// Mail held at every poll (nobody is available) with a large state: the state file is
// neither rewritten nor, after the first poll, read again. Prints the engine's CPU per poll.
TEST_F(EndToEndTest, HeldMailWithLargeStateRewritesNothing)
{
    ASSERT_TRUE(core::save_runtime_state(large_state(150000), false));
    for (auto& [id, person] : config["people"].items()) {
        (void)id;
        // With everyone off, no message can be assigned, so each poll holds all 100 of them.
        person["availability"] = "off";
    }
    write_config();
    install([&] {
        for (int i = 0; i < 100; ++i) {
            graph.mailbox.add("h" + std::to_string(i), "c" + std::to_string(i) + "@customer.example",
                              "Waiting " + std::to_string(i));
        }
    });
    auto sup = supervisor();
    const auto started = sup.start();
    // Two polls done: the first decides and logs every message, the second finds them the same.
    ASSERT_TRUE(wait_until([&] { return count_of(output(), "Decision: ") >= 200; }, 60.0)) << output();
    const core::FileIdentity before = core::file_identity(core::state_path(false));
    const double cpu_before = cpu_ms(*started.pid);
    const std::size_t decisions_before = count_of(output(), "Decision: ");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double cpu_after = cpu_ms(*started.pid);
    // Each poll logs one decision per held message, so new decision lines divided by 100 gives the
    // polls in the window.
    const std::size_t polls = (count_of(output(), "Decision: ") - decisions_before) / 100;
    const long long rss = rss_kb(*started.pid);
    sup.stop();
    ASSERT_GE(polls, 2U);
    // The same file identity shows the state file was not replaced or rewritten during the held
    // polls.
    EXPECT_EQ(core::file_identity(core::state_path(false)), before);
    // "Held in inbox" appears once per message in total, not once per poll.
    EXPECT_EQ(count_of(output(), "Held in inbox"), 100U);
    const double ms_per_poll = (cpu_after - cpu_before) / static_cast<double>(polls);
    std::printf("held mail: %.2f ms CPU per poll of 100 held messages over %zu polls; resident memory %lld KB\n",
                ms_per_poll, polls, rss);
}

TEST_F(EndToEndTest, HundredNewMessagesInOneBatch)
{
    install([&] {
        for (int i = 0; i < 100; ++i) {
            graph.mailbox.add("n" + std::to_string(i), "c" + std::to_string(i) + "@customer.example",
                              "New " + std::to_string(i));
        }
    });
    auto sup = supervisor();
    const auto begin = clock_type::now();
    sup.start();
    // A 60-second limit, as routing 100 messages includes a send per message.
    ASSERT_TRUE(wait_until([&] { return all_read(); }, 60)) << output();
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    sup.stop();
    std::printf("100 new messages routed in %.2f s (process start included)\n", seconds);
    EXPECT_EQ(sent_count(), 100U);
    EXPECT_EQ(log_entries().size(), 100U);
}

// With a large state the engine reads only the ownership records its decisions use, and
// its save keeps every other record as it was.
TEST_F(EndToEndTest, BusyCycleWithLargeStateKeepsEveryRecord)
{
    // The ten-year lifetime (87,600 hours) keeps every planted ownership record in force for the
    // sticky rule.
    config["rules"] = Json::array({Json{{"type", "sticky_thread"}, {"ttl_hours", 24 * 365 * 10}}, Json{{"type", "round_robin"}}});
    write_config();
    Json state = large_state(150000);
    // Conversation 7 belongs to ana ("conv-old7" below), and its customer to nobody yet.
    state["sticky"]["thread:conv-old7"] = Json{{"assignee", "ana"}, {"ts", core::unix_now() - 3600}};
    state["ptr"] = 1; // the rotation would give ben next
    ASSERT_TRUE(core::save_runtime_state(state, false));
    const Json before = core::load_runtime_state(false);
    install([&] {
        for (int i = 0; i < 10; ++i) {
            graph.mailbox.add("m" + std::to_string(i), "c" + std::to_string(i) + "@customer.example",
                              "Question " + std::to_string(i));
        }
        // Message 7 joins ana's existing conversation, so the sticky rule, not the rotation,
        // routes it.
        graph.mailbox.messages[7]["conversationId"] = "conv-old7";
    });
    auto sup = supervisor();
    const auto started = sup.start();
    ASSERT_TRUE(wait_until([&] { return all_read(); }, 60)) << output();
    // Waiting for an idle cycle means the busy cycle has ended and its state has been saved.
    ASSERT_TRUE(wait_until([&] { return count_of(output(), "No new emails.") >= 1; }, 30)) << output();
    // VmHWM is the peak resident size over the process's life, so it covers the busy cycle.
    const long long peak = status_kb(*started.pid, "VmHWM");
    sup.stop();
    std::printf("busy cycle with 150,000 ownership records: peak resident memory %lld KB\n", peak);

    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 10U);
    {
        std::lock_guard<std::recursive_mutex> lock(graph.mailbox.mutex);
        ASSERT_EQ(graph.mailbox.sent.size(), 10U);
    }
    const Json after = core::load_runtime_state(false);
    // (Lookups in a document object are linear: index the records first.)
    std::map<std::string, Json> records;
    for (auto it = after["sticky"].begin(); it != after["sticky"].end(); ++it) {
        records.emplace(it.key(), it.value());
    }
    // Every earlier record is still there, unchanged (an ownership found is not rewritten).
    const Json& old_records = before["sticky"];
    for (auto it = old_records.begin(); it != old_records.end(); ++it) {
        const auto found = records.find(it.key());
        ASSERT_NE(found, records.end()) << it.key();
        ASSERT_EQ(found->second, it.value()) << it.key();
    }
    // Each message routed by rotation added its conversation and its sender.
    EXPECT_EQ(records.size(), old_records.size() + 18);
    EXPECT_EQ(records.count("thread:conv-m3"), 1U);
    EXPECT_EQ(records.count("sender:c3@customer.example"), 1U);
    EXPECT_EQ(records.count("sender:c7@customer.example"), 0U);
    for (const auto& entry : entries) {
        if (entry["subject"] == "Question 7") {
            EXPECT_EQ(entry["assignee"], "ana");
        }
    }
    // The saved file matches the library's serialisation of the reloaded state exactly, so the
    // partial save wrote the whole file in the standard form.
    EXPECT_EQ(support::read_text(core::state_path(false)), core::state_file_text(after));
}

} // namespace
