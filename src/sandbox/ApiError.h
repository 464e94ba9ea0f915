#pragma once

#include <stdexcept>
#include <string>

namespace sandbox {

// A failure answered to the client in Graph's error shape: {"error": {"code", "message"}}.
// Thrown by the model and the request handlers; the dispatcher turns it into the response.
class ApiError final : public std::runtime_error
{
public:
    ApiError(int status, std::string code, const std::string& message)
        : std::runtime_error(message)
        , status_(status)
        , code_(std::move(code))
    {
    }

    int status() const { return status_; }
    const std::string& code() const { return code_; }

private:
    int status_;
    std::string code_;
};

} // namespace sandbox
