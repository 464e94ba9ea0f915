#pragma once

#include "sandbox/SandboxState.h"

#include <httplib.h>

namespace sandbox {

// The Graph v1.0 mail endpoints under /v1.0 and the attachment upload URLs under /upload.
class GraphApi final
{
public:
    // Requests larger than this are refused with 413, as Graph does.
    static constexpr std::size_t MAX_REQUEST_BYTES = 4 * 1024 * 1024;
    static constexpr std::size_t MAX_UPLOAD_BYTES = 150 * 1024 * 1024;

    explicit GraphApi(SandboxState& state)
        : state_(state)
    {
    }

    // Both run with the state's lock held and throw ApiError for answers other than success.
    void handle(const httplib::Request& req, httplib::Response& res);
    void handle_upload(const httplib::Request& req, httplib::Response& res);

private:
    SandboxState& state_;
};

} // namespace sandbox
