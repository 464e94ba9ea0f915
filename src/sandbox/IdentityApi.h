#pragma once

#include "sandbox/SandboxState.h"

#include <httplib.h>

namespace sandbox {

// The identity platform's endpoints: {tenant}/oauth2/v2.0/devicecode and /token, and the
// page at /devicelogin where a person enters a user code.
class IdentityApi final
{
public:
    explicit IdentityApi(SandboxState& state)
        : state_(state)
    {
    }

    // Runs with the state's lock held.
    void handle_oauth(const httplib::Request& req, httplib::Response& res);
    void handle_device_login(const httplib::Request& req, httplib::Response& res);

private:
    SandboxState& state_;
};

} // namespace sandbox
