/*
 * Shared base for the batch tests: each test gets a temporary data directory named by the
 * data-directory environment variable, a fake transport that the fake mailbox answers on, a Graph
 * client over that transport, a fixed clock, and the config and state that _process_batch reads
 * and updates in place. run() installs the mailbox on its first call, wires the environment and
 * calls the batch. Repeated run() calls within one test therefore share state, seen and held, as
 * successive polls would. log_entries() and request_trace() read back what the runs left: the
 * activity log lines and the method and path of every request.
 */
#pragma once

// The batch against a small fake shared inbox, with a fixed clock, a fresh data directory and
// the state each checkpoint saved: what the batch's tests share.

#include "core/ActivityLog.h"
#include "core/Clock.h"
#include "core/DataDir.h"
#include "engine/BatchProcessor.h"
#include "FakeMailbox.h"
#include "support/FakeTransport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace support {

using core::Json;

// Fixed epoch seconds the clock starts at; tests move it on with clock.advance.
inline constexpr double NOW = 1'800'000'000.0;

// Two active people with dots A and B and a single round-robin rule. With the pointer at 0, the
// first routed message goes to ana and the pointer becomes 1.
inline Json team_config()
{
    return Json{{"shared_inbox", MAILBOX},
                {"dry_run", false},
                {"move_to_allocated", true},
                {"master_control", {{"enabled", false}}},
                {"people",
                 {{"ana", {{"name", "Ana"}, {"email", "ana@shop.example"}, {"availability", "active"}, {"dot", "A"}}},
                  {"ben", {{"name", "Ben"}, {"email", "ben@shop.example"}, {"availability", "active"}, {"dot", "B"}}}}},
                {"rules", Json::array({Json{{"type", "round_robin"}}})}};
}

class BatchFixture : public testing::Test
{
protected:
    support::TempDir dir;
    // Declared after dir because members are built in declaration order, so the directory exists
    // before the variable points at it.
    support::ScopedEnv data_dir{"SORVANTA_DATA_DIR", dir.path().string()};
    support::FakeTransport transport;
    FakeMailbox mailbox;
    core::FixedClock clock{NOW};
    std::atomic<bool> stop{false};
    // Built after transport and stop, whose addresses it keeps. The base URL ends in "/v1.0",
    // which request_trace strips; the first callback returns true for any number and the second
    // ignores its text.
    graph::GraphClient client{transport, graph::GraphClientOptions{"https://graph.test/v1.0", &stop,
                                                                  [](double) { return true; }, [](const std::string&) {}}};
    Json config = team_config();
    // Fresh schema-1 state: no sticky entries, nothing active, pointer at 0.
    Json state = Json{{"schema_version", 1}, {"sticky", Json::object()}, {"active", nullptr}, {"ptr", 0}};
    std::set<std::string> seen;
    // Message id to the signature of its last hold, so an unchanged hold is not logged again on a
    // later run.
    std::map<std::string, std::string> held;
    // Counts checkpoint callbacks over every run of one test.
    int checkpoints = 0;
    Json at_checkpoint; // the state as the last checkpoint saved it
    double forwards_due = 0;

    // Stdout is captured around the batch and appended to output even when the batch throws, so a
    // failing test still shows what was printed; the exception is rethrown unchanged.
    engine::BatchResult run(bool dry_run = false, bool first_cycle = false)
    {
        if (!installed_) {
            mailbox.install(transport);
            installed_ = true;
        }
        engine::BatchEnvironment env;
        env.client = &client;
        env.clock = &clock;
        env.stop = &stop;
        // Copies the state as handed over, so at_checkpoint keeps the last save and a test can
        // restore it to act out a process killed right after that save.
        env.checkpoint = [this](Json& held_state) {
            ++checkpoints;
            at_checkpoint = held_state;
        };
        env.first_cycle = first_cycle;
        env.forwards_due = &forwards_due;
        testing::internal::CaptureStdout();
        engine::BatchResult result;
        try {
            result = engine::_process_batch("token", MAILBOX, config, state, dry_run, seen, held, env);
        } catch (...) {
            output += testing::internal::GetCapturedStdout();
            throw;
        }
        output += testing::internal::GetCapturedStdout();
        return result;
    }

    std::vector<Json> log_entries() const
    {
        std::vector<Json> out;
        // Reads the activity log as JSON lines; any line that does not parse is skipped rather
        // than failing the test.
        std::istringstream in(support::read_text(core::activity_log_path()));
        std::string line;
        while (std::getline(in, line)) {
            if (auto parsed = core::parse_json(line); parsed.value) {
                out.push_back(*parsed.value);
            }
        }
        return out;
    }

    std::vector<std::string> request_trace() const
    {
        std::vector<std::string> out;
        for (const auto& r : transport.requests()) {
            std::string path = r.url.substr(r.url.find("/v1.0") + 5);
            path = path.substr(0, path.find('?'));
            out.push_back(r.method + " " + path);
        }
        return out;
    }

    std::string output;

private:
    bool installed_ = false;
};

} // namespace support
