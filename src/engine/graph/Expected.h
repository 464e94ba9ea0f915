#pragma once

#include <string>
#include <utility>
#include <variant>

namespace graph {

// Why a Graph or sign-in request failed. `message` is the text the caller shows or logs;
// it never carries an access or refresh token.
struct GraphError
{
    long status = 0;          // HTTP status, 0 when no response arrived (transport failure)
    std::string code;         // Graph's or the token endpoint's error code when known
    std::string message;      // the operation's own failure text
    double retry_after = -1;  // seconds the service asked us to wait, -1 when not given
};

struct Unit
{
};

// A value or a GraphError: the result of every Graph and sign-in operation.
template <class T>
class Expected final
{
public:
    Expected(T value)
        : data_(std::move(value))
    {
    }
    Expected(GraphError error)
        : data_(std::move(error))
    {
    }

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { return std::get<0>(data_); }
    const T& value() const { return std::get<0>(data_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const GraphError& error() const { return std::get<1>(data_); }

private:
    std::variant<T, GraphError> data_;
};

// The result of an operation that gives nothing back on success.
using Status = Expected<Unit>;

inline Status success()
{
    return Status(Unit{});
}

inline GraphError make_error(std::string message, long status = 0, std::string code = {})
{
    GraphError error;
    error.status = status;
    error.code = std::move(code);
    error.message = std::move(message);
    return error;
}

} // namespace graph
