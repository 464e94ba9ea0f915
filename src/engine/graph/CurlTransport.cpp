#include "engine/graph/CurlTransport.h"

#include "core/Text.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace graph {

namespace {

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread: libcurl keeps the connections of a handle open between
// transfers, so sequential requests from the same thread reuse them.
struct HandleHolder
{
    HandleHolder() = default;
    HandleHolder(const HandleHolder&) = delete;
    HandleHolder& operator=(const HandleHolder&) = delete;
    CURL* handle = nullptr;
    ~HandleHolder()
    {
        if (handle) {
            curl_easy_cleanup(handle);
        }
    }
};

// Keyed by the extra root bundle, so that a connection verified under one set of trusted
// roots is never reused under another.
CURL* thread_handle(const std::string& extra_roots)
{
    thread_local std::map<std::string, HandleHolder> holders;
    HandleHolder& holder = holders[extra_roots];
    if (!holder.handle) {
        global_init();
        holder.handle = curl_easy_init();
    }
    return holder.handle;
}

// A request body handed out once, with no way back.
struct OnceBody
{
    std::string_view data;
    std::size_t offset = 0;
};

size_t read_once(char* buffer, size_t size, size_t count, void* user)
{
    auto* body = static_cast<OnceBody*>(user);
    const std::size_t n = std::min(size * count, body->data.size() - body->offset);
    std::memcpy(buffer, body->data.data() + body->offset, n);
    body->offset += n;
    return n;
}

// The response body, cut off at the request's size limit.
struct BodySink
{
    std::string* body = nullptr;
    std::size_t limit = 0; // 0: none
    bool over_limit = false;
};

// Abandons the transfer once the stop flag is set; libcurl calls it at least once a second.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* stop = static_cast<const std::atomic<bool>*>(user);
    return stop->load() ? 1 : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<BodySink*>(user);
    if (sink->limit > 0 && sink->body->size() + size * count > sink->limit) {
        sink->over_limit = true;
        return 0; // makes libcurl end the transfer with a write error
    }
    sink->body->append(data, size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* headers = static_cast<HttpHeaders*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear(); // a new response (e.g. after 100 Continue) starts over
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
            value.remove_suffix(1);
        }
        headers->emplace_back(std::string(name), std::string(value));
    }
    return size * count;
}

// Adds the certificates of the SORVANTA_CA_BUNDLE file to the verification store, beside
// the system roots that libcurl has already loaded.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user)
{
    const auto* path = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path->c_str(), "r"), &BIO_free);
    if (!bio) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert); // an already present certificate is not an error
        X509_free(cert);
        ++added;
    }
    ERR_clear_error();
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct Slist
{
    curl_slist* list = nullptr;
    ~Slist() { curl_slist_free_all(list); }
};

std::string url_host(std::string_view url, std::string* scheme)
{
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) {
        return {};
    }
    *scheme = core::ascii_lower(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? std::string() : core::ascii_lower(authority.substr(1, close - 1));
    }
    return core::ascii_lower(authority.substr(0, authority.find(':')));
}

} // namespace

bool is_allowed_url(std::string_view url)
{
    std::string scheme;
    const std::string host = url_host(url, &scheme);
    if (host.empty()) {
        return false;
    }
    if (scheme == "https") {
        return true;
    }
    return scheme == "http" && (host == "127.0.0.1" || host == "::1" || host == "localhost");
}

CurlTransport::CurlTransport(CurlTransportOptions options)
    : options_(options)
{
}

HttpResponse CurlTransport::perform(const HttpRequest& request)
{
    HttpResponse response;
    if (!is_allowed_url(request.url)) {
        response.error = "refused address: only https, or http on a loopback host, is allowed";
        return response;
    }
    if (options_.stop && options_.stop->load()) {
        response.error = "stopped";
        return response;
    }
    const char* ca_bundle = std::getenv("SORVANTA_CA_BUNDLE");
    const std::string extra_roots = ca_bundle ? ca_bundle : "";
    CURL* curl = thread_handle(extra_roots);
    if (!curl) {
        response.error = "could not create an HTTP handle";
        return response;
    }
    // Reset keeps the handle's open connections and session cache; every option is set again.
    curl_easy_reset(curl);

    char error_buffer[CURL_ERROR_SIZE] = {};
    Slist headers;
    for (const auto& [name, value] : request.headers) {
        headers.list = curl_slist_append(headers.list, (name + ": " + value).c_str());
    }
    // Do not let libcurl wait for "100 Continue" before large bodies.
    headers.list = curl_slist_append(headers.list, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms > 0 ? request.timeout_ms : 30000L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    if (!extra_roots.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &extra_roots);
    }
    if (!options_.reuse_connections) {
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    }
    if (options_.stop) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, options_.stop);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    BodySink body_sink{&response.body, request.max_body_bytes, false};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body_sink);
    if (request.max_body_bytes > 0) {
        // Refuses at once a body whose announced length is over the limit.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);

    OnceBody once{request.body};
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.send_once && request.body.empty()) {
            // Nothing to withhold on a retry: a connection of its own, which is never retried.
            curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        }
        if (request.send_once && !request.body.empty()) {
            // The body is handed out through a callback that cannot rewind: once it went out,
            // the library cannot send the request again and reports the failure instead.
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, &read_once);
            curl_easy_setopt(curl, CURLOPT_READDATA, &once);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        } else if (request.method != "DELETE" || !request.body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }

    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_ABORTED_BY_CALLBACK && options_.stop && options_.stop->load()) {
        response = HttpResponse{};
        response.error = "stopped";
        return response;
    }
    if (code != CURLE_OK) {
        response.status = 0;
        response.body.clear();
        response.headers.clear();
        response.error = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        long request_size = 0;
        curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_size);
        response.request_sent = request_size > 0 || once.offset > 0;
        if (code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR ||
            code == CURLE_SEND_FAIL_REWIND || code == CURLE_PARTIAL_FILE) {
            // The library's words for these ("necessary data rewind wasn't possible") describe
            // its own workings, not what happened.
            response.connection_closed = true;
            response.error = "the connection closed before the server answered";
        }
        if (body_sink.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
            response.error = "response body larger than " + std::to_string(body_sink.limit) + " bytes";
        }
        return response;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    return response;
}

std::string HttpResponse::header(std::string_view name) const
{
    const std::string wanted = core::ascii_lower(name);
    for (const auto& [key, value] : headers) {
        if (core::ascii_lower(key) == wanted) {
            return value;
        }
    }
    return {};
}

} // namespace graph
