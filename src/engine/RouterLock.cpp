/*
 * A client for a remote lease service that decides which running instance may route the shared
 * inbox. Each of claim, heartbeat and release posts the same JSON payload: the shared inbox, a
 * persistent instance id, the host's label and the app version. The request goes to the base URL
 * plus a path, with a bearer token when one is set. Transport failures, non-2xx statuses and
 * non-JSON answers are all raised as RouterLockError. lease_allowed and lease_held then read the
 * decoded answers.
 */
#include "engine/RouterLock.h"

#include "core/Config.h"
#include "core/ConfigStore.h"
#include "core/DataDir.h"
#include "core/Text.h"
#include "engine/graph/CurlTransport.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <unistd.h>

#ifndef SORVANTA_LEASE_BASE_URL
#define SORVANTA_LEASE_BASE_URL "https://lease.sorvanta.example/api/router-lock"
#endif

namespace engine {

namespace fs = std::filesystem;

namespace {

std::string env_text(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable and an empty one are treated the same.
    return value ? std::string(value) : std::string();
}

// A random UUID of version 4 in its 36-character form.
std::string new_uuid4()
{
    std::string hex = core::random_hex(32);
    // Position 12 is the version digit and position 16 the variant digit of the standard UUID
    // layout. For example, 'e' (14) & 3 = 2 selects 'a'.
    hex[12] = '4';
    static constexpr char VARIANT[] = "89ab";
    const int nibble = hex[16] >= 'a' ? hex[16] - 'a' + 10 : hex[16] - '0';
    hex[16] = VARIANT[nibble & 3];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// First `max_chars` code points of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t max_chars)
{
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) are counted, so a code point
        // is never split. For example, "héllo" with max_chars 2 gives "hé".
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
            if (count == max_chars) {
                return text.substr(0, pos);
            }
            ++count;
        }
    }
    return text;
}

std::string short_body(const std::string& body)
{
    std::string text = core::sanitise_utf8(first_chars(body, 200));
    // Line breaks are flattened so that an error message built from the body stays on one line.
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

} // namespace

std::string router_lock_base_url()
{
    std::string url = core::trim(env_text("SORVANTA_LEASE_URL"));
    if (url.empty()) {
        url = SORVANTA_LEASE_BASE_URL;
    }
    // Trailing slashes are removed because paths beginning with "/" are appended directly.
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

std::string router_lock_token()
{
    // The environment takes precedence over the data-dir file; an empty result means requests are
    // sent without an Authorization header.
    std::string token = core::trim(env_text("SORVANTA_LEASE_TOKEN"));
    if (!token.empty()) {
        return token;
    }
    if (auto text = core::read_file(core::data_dir() / "lease_token.txt")) {
        return core::trim(*text);
    }
    return {};
}

std::string router_instance_id()
{
    // The id of this process when the file cannot hold one; guarded because lease calls run
    // on worker threads.
    static std::mutex mutex;
    static std::string process_id;
    const std::lock_guard lock(mutex);

    const fs::path path = core::instance_id_path();
    // An id already stored in the file takes precedence, so restarts keep the same identity. An
    // empty or unreadable file falls through to the process id.
    if (auto text = core::read_file(path)) {
        std::string id = core::trim(*text);
        if (!id.empty()) {
            return id;
        }
    }
    if (process_id.empty()) {
        // The process id is generated once, and every later call that cannot read the file returns
        // the same value.
        process_id = new_uuid4();
    }
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    core::AtomicWriteOptions options;
    // The file is made readable and writable by its owner only.
    options.mode = 0600;
    // A failed write is not an error: this process keeps using process_id.
    core::write_file_atomic(path, process_id + "\n", nullptr, options);
    return process_id;
}

std::string _machine_label_from(std::string_view host_name)
{
    std::string label = first_chars(core::trim(host_name), MACHINE_LABEL_MAX_CHARS);
    // The host name is trimmed and cut to MACHINE_LABEL_MAX_CHARS code points; a fixed fallback
    // label is used when nothing is left.
    return label.empty() ? std::string("this Mac") : label;
}

std::string router_machine_label()
{
    char buffer[512] = {};
    // One byte is held back so that the zero-initialised buffer always ends in a terminator, even
    // when the name is truncated.
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) {
        buffer[0] = '\0';
    }
    return _machine_label_from(core::sanitise_utf8(buffer));
}

core::Json router_lock_payload(const core::Json& config)
{
    core::Json payload = core::Json::object();
    // The inbox is trimmed and lower-cased, so differences in case or spacing still name the same
    // lease.
    payload["shared_inbox"] = core::to_lower(core::trim(core::read_text(config, "shared_inbox")));
    payload["instance_id"] = router_instance_id();
    payload["machine_label"] = router_machine_label();
    payload["app_version"] = APP_VERSION;
    return payload;
}

bool lease_allowed(const core::Json& claim_answer)
{
    const core::Json* value = core::find_key(claim_answer, "allowed");
    // A missing "allowed" field counts as refused.
    return value && core::truthy(*value);
}

bool lease_held(const core::Json& heartbeat_answer)
{
    const core::Json* value = core::find_key(heartbeat_answer, "held");
    return value && core::truthy(*value);
}

RouterLockClient::RouterLockClient()
    : RouterLockClient(std::make_shared<graph::CurlTransport>(), router_lock_base_url())
{
}

RouterLockClient::RouterLockClient(std::shared_ptr<graph::HttpTransport> transport, std::string base_url)
    : transport_(std::move(transport))
    , base_url_(std::move(base_url))
{
}

core::Json RouterLockClient::claim_router_lock(const std::optional<core::Json>& config)
{
    return call("/claim", config);
}

core::Json RouterLockClient::heartbeat_router_lock(const std::optional<core::Json>& config)
{
    return call("/heartbeat", config);
}

core::Json RouterLockClient::release_router_lock(const std::optional<core::Json>& config)
{
    return call("/release", config);
}

core::Json RouterLockClient::call(std::string_view path, const std::optional<core::Json>& config)
{
    // The configuration is read afresh for every request unless the caller has it.
    const core::Json cfg = config ? *config : core::load_config();
    return _post_router_lock(path, router_lock_payload(cfg));
}

core::Json RouterLockClient::_post_router_lock(std::string_view path, const core::Json& payload)
{
    graph::HttpRequest request;
    request.method = "POST";
    request.url = base_url_ + std::string(path);
    request.headers.emplace_back("Content-Type", "application/json");
    if (const std::string token = router_lock_token(); !token.empty()) {
        request.headers.emplace_back("Authorization", "Bearer " + token);
    }
    // The payload is written as compact ASCII JSON.
    request.body = core::dump_ascii(payload, -1);
    request.timeout_ms = ROUTER_LOCK_TIMEOUT_SECONDS * 1000;

    const graph::HttpResponse response = transport_->perform(request);
    // A status of 0 means no HTTP answer arrived, and the transport's error text is reported
    // instead.
    if (response.status == 0) {
        throw RouterLockError("Lease service unreachable: " + response.error);
    }
    if (response.status < 200 || response.status >= 300) {
        // Only the first 200 code points of the answer's body, on a single line, go into the
        // message.
        throw RouterLockError("Lease service answered HTTP " + std::to_string(response.status) + ": " +
                              short_body(response.body));
    }
    core::ParseResult parsed = core::parse_json(response.body);
    if (!parsed.value) {
        throw RouterLockError("Lease service answer is not JSON: " + parsed.error);
    }
    return std::move(*parsed.value);
}

} // namespace engine
