// Sequential small Graph requests over TLS on loopback, with connection reuse and with a
// new connection per request. The server is an in-process https server with a self-signed
// certificate trusted through SORVANTA_CA_BUNDLE, as in production with a private root.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "engine/graph/CurlTransport.h"
#include "engine/graph/GraphClient.h"

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <chrono>
#include <thread>

namespace {

// Writes a self-signed P-256 certificate for 127.0.0.1 and its key into `folder`.
void write_self_signed(const std::filesystem::path& folder)
{
    // One P-256 key both signs the certificate and is the public key it carries.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The certificate is valid from one minute ago until one day ahead, so a small clock
    // difference at startup does not make it not-yet-valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Setting the issuer to the subject makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is its own issuer and subject in the extension context, which the extensions
    // below are built against.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        // X509_add_ext keeps its own copy of the extension, so the local one is freed here.
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    FILE* out = std::fopen((folder / "cert.pem").c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    out = std::fopen((folder / "key.pem").c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
}

struct TlsServer
{
    TlsServer()
    {
        // Naming the folder after the process id keeps concurrent benchmark processes apart.
        folder = std::filesystem::temp_directory_path() / ("sorvanta-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        write_self_signed(folder);
        server = std::make_unique<httplib::SSLServer>((folder / "cert.pem").c_str(), (folder / "key.pem").c_str());
        // The high keep-alive limit stops the server from closing a reused connection partway
        // through a run.
        server->set_keep_alive_max_count(100000);
        server->set_tcp_nodelay(true); // otherwise delayed acknowledgements add 40 ms per answer
        server->Get("/v1.0/me", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"mail":"alex@sandbox.test","userPrincipalName":"alex@sandbox.test"})",
                            "application/json");
        });
        // The OS picks a free loopback port. The client URL is built from the port recorded here.
        port = server->bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server->listen_after_bind(); });
        // Waits until the listening thread is running so the first request does not race server
        // startup; only then is SORVANTA_CA_BUNDLE set.
        while (!server->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::setenv("SORVANTA_CA_BUNDLE", (folder / "cert.pem").c_str(), 1);
    }
    ~TlsServer()
    {
        // stop() makes listen_after_bind return; without it the join would wait forever.
        server->stop();
        thread.join();
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
};

// A function-local static is created on the first benchmark's call and shared by both benchmarks.
// It is destroyed at program exit, which stops the server and removes the folder.
TlsServer& server()
{
    static TlsServer instance;
    return instance;
}

// Each timed iteration makes 100 sequential GET /me requests; `reuse` only switches the
// transport's connection reuse, so the two benchmarks differ in nothing else.
void run_requests(benchmark::State& state, bool reuse)
{
    graph::CurlTransportOptions transport_options;
    transport_options.reuse_connections = reuse;
    graph::CurlTransport transport(transport_options);
    graph::GraphClientOptions options;
    // The /v1.0 base matches the server's only route, /v1.0/me.
    options.base_url = "https://127.0.0.1:" + std::to_string(server().port) + "/v1.0";
    graph::GraphClient client(transport, options);
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            auto address = client.get_signed_in_address("bench-token");
            // The first failed request marks the benchmark as errored and ends it, so no timing is
            // reported for a broken setup.
            if (!address) {
                state.SkipWithError(address.error().message.c_str());
                return;
            }
            benchmark::DoNotOptimize(address->size());
        }
    }
}

void BM_Graph100RequestsTlsReused(benchmark::State& state)
{
    run_requests(state, true);
}

void BM_Graph100RequestsTlsNewConnection(benchmark::State& state)
{
    run_requests(state, false);
}

} // namespace

BENCHMARK(BM_Graph100RequestsTlsReused)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Graph100RequestsTlsNewConnection)->Unit(benchmark::kMillisecond)->MinTime(2);
