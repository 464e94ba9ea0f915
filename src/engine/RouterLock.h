#pragma once

// The routing lease client: before the control panel starts the engine it claims the lease on
// the shared inbox from the lease service, renews it every minute while the engine runs and
// gives it back when routing stops, so that one inbox is never routed from two computers.
//
// Wire format (all three calls are the same apart from the last path segment):
//
//   POST {base}/claim | {base}/heartbeat | {base}/release
//   Content-Type: application/json
//   Authorization: Bearer {token}            (only when a lease token is configured)
//   {"shared_inbox":"…","instance_id":"…","machine_label":"…","app_version":"1.0.0"}
//
// The body is one line of JSON with non-ASCII characters as \u escapes, members in exactly
// that order. {base} is SORVANTA_LEASE_URL when set (the whole base address, ending in
// "/api/router-lock"), else ROUTER_LOCK_BASE_URL fixed at build time. Plain http is accepted
// only for loopback hosts (graph::CurlTransport). Every call has a limit of 15 s.
//
// Answers the client relies on (a JSON object with status 2xx): a claim's `allowed` and, on a
// refusal, `active_router` {`machine_label`, `last_seen_at`}; a heartbeat's `held`. Both flags
// are read by truthiness (core::truthy). A release's answer is not read.
//
// Nothing here uses Qt; the calls block, so the control panel makes them off its GUI thread.

#include "core/JsonIo.h"
#include "engine/graph/HttpTransport.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace engine {

inline constexpr long ROUTER_LOCK_TIMEOUT_SECONDS = 15;
inline constexpr std::size_t MACHINE_LABEL_MAX_CHARS = 120;
// The application version sent with every lease call.
inline constexpr const char* APP_VERSION = SORVANTA_VERSION;

// A lease call that got no usable answer: no connection, a timeout, a status other than
// success, or a body that is not JSON. The message says which, for the panel's diagnostics;
// it never carries the instance id or the token.
struct RouterLockError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The lease service's base address (see above).
std::string router_lock_base_url();

// The bearer token for the lease service: SORVANTA_LEASE_TOKEN when set and not blank, else
// the trimmed content of lease_token.txt in the data directory; empty when neither exists.
std::string router_lock_token();

// This installation's id: the UUID (version 4) kept in router_instance_id.txt in the data
// directory, made on first use (file mode 0600). When the file cannot be written, the id
// made for the first request serves every later request of this process.
std::string router_instance_id();

// The machine label: the network host name, trimmed and cut to its first 120 characters;
// "this Mac" when it is empty.
std::string router_machine_label();
std::string _machine_label_from(std::string_view host_name);

// The request body for `config` (a Config): shared_inbox trimmed and lower-cased, then
// instance_id, machine_label and app_version.
core::Json router_lock_payload(const core::Json& config);

// Truthiness of the grant members; false when the answer is not an object or lacks them.
bool lease_allowed(const core::Json& claim_answer);
bool lease_held(const core::Json& heartbeat_answer);

// The three calls over one transport. When no config is given, config.json is loaded from
// the data directory (core::ConfigError when it cannot be). Failures throw RouterLockError.
class RouterLockClient final
{
public:
    // graph::CurlTransport and router_lock_base_url().
    RouterLockClient();
    RouterLockClient(std::shared_ptr<graph::HttpTransport> transport, std::string base_url);

    core::Json claim_router_lock(const std::optional<core::Json>& config = std::nullopt);
    core::Json heartbeat_router_lock(const std::optional<core::Json>& config = std::nullopt);
    core::Json release_router_lock(const std::optional<core::Json>& config = std::nullopt);

    // One POST of payload to {base}{path}; returns the decoded answer.
    core::Json _post_router_lock(std::string_view path, const core::Json& payload);

    const std::string& base_url() const { return base_url_; }

private:
    core::Json call(std::string_view path, const std::optional<core::Json>& config);

    std::shared_ptr<graph::HttpTransport> transport_;
    std::string base_url_;
};

} // namespace engine
