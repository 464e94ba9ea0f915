#pragma once

#include "sandbox/SandboxState.h"

#include <httplib.h>

namespace sandbox {

// The control interface under /_sandbox/ for tests and the demo: seeding, simulated mail,
// sign-in decisions, token revocation, planned failures and the request log (docs/sandbox.md).
class ControlApi final
{
public:
    explicit ControlApi(SandboxState& state)
        : state_(state)
    {
    }

    // Runs with the state's lock held.
    void handle(const httplib::Request& req, httplib::Response& res);

private:
    SandboxState& state_;
};

} // namespace sandbox
