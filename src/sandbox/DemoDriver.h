#pragma once

#include "sandbox/SandboxState.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace sandbox {

// The demo's stream of mail: every few seconds a customer writes to the shared inbox (some
// in existing conversations, one for a filter), and once a team member forwards a routed
// e-mail back. The order of events depends only on the random seed.
class DemoDriver final
{
public:
    // seed_team: replace the tenant with the demo team first (see docs/sandbox.md).
    DemoDriver(SandboxState& state, double interval_seconds, bool seed_team);
    ~DemoDriver();
    DemoDriver(const DemoDriver&) = delete;
    DemoDriver& operator=(const DemoDriver&) = delete;

    static core::Json demo_seed();

    void start();
    void stop();
    // One event, with the state's lock held by the caller.
    void step();

private:
    void run();
    bool hand_back();
    void customer_writes(std::size_t index, bool reply);

    SandboxState& state_;
    double interval_;
    std::mt19937_64 rng_;
    std::size_t steps_ = 0;
    bool handed_back_ = false;
    std::size_t next_scripted_ = 0;
    std::thread thread_;
    std::mutex wait_mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

} // namespace sandbox
