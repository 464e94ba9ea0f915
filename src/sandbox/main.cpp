/*
 * Runs the sandbox server from the command line. It parses options, blocks SIGINT and SIGTERM,
 * binds the server, optionally seeds it from a JSON file and creates a demo driver, and writes the
 * bound port. It then serves until a signal arrives: a waiter thread receives the blocked signals
 * with sigwait and calls stop, which makes run return on the main thread. The exit status is 0
 * after a normal stop, 1 for setup failures and 2 for bad options.
 */
#include "core/JsonIo.h"
#include "sandbox/DemoDriver.h"
#include "sandbox/SandboxServer.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

const char* const USAGE =
    "usage: sorvanta-sandbox [--port N] [--port-file PATH] [--tls] [--cert-dir DIR] [--seed FILE.json]\n"
    "                        [--demo] [--demo-interval SECONDS] [--rng-seed N] [--auto-approve]\n";

// Accepts only a base-10 whole number that fills the whole text and lies within [low, high];
// "12x", "" and out-of-range values fail. strtoll saturates on overflow, so a huge value fails the
// range check.
bool parse_number(const std::string& text, long long low, long long high, long long* out)
{
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end == nullptr || *end != '\0' || value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    sandbox::ServerOptions options;
    std::string port_file;
    std::string seed_file;
    bool demo = false;
    bool auto_approve = false;
    double demo_interval = 4.0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument as this option's value, exiting with status 2 when the option
        // is the last argument.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n" << USAGE;
                std::exit(2);
            }
            return argv[++i];
        };
        long long number = 0;
        if (arg == "--port") {
            if (!parse_number(value(), 0, 65535, &number)) {
                std::cerr << "--port needs a port number\n";
                return 2;
            }
            options.port = static_cast<int>(number);
        } else if (arg == "--port-file") {
            port_file = value();
        } else if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--cert-dir") {
            options.cert_dir = value();
        } else if (arg == "--seed") {
            seed_file = value();
        } else if (arg == "--auto-approve") {
            auto_approve = true;
        } else if (arg == "--demo") {
            demo = true;
        } else if (arg == "--demo-interval") {
            const std::string text = value();
            char* end = nullptr;
            demo_interval = std::strtod(text.c_str(), &end);
            if (end == nullptr || *end != '\0' || demo_interval < 0.05 || demo_interval > 3600) {
                std::cerr << "--demo-interval needs seconds between 0.05 and 3600\n";
                return 2;
            }
        } else if (arg == "--rng-seed") {
            // The lower bound of 0 refuses negative seeds, so the cast to unsigned never wraps.
            if (!parse_number(value(), 0, 1LL << 62, &number)) {
                std::cerr << "--rng-seed needs a whole number\n";
                return 2;
            }
            options.rng_seed = static_cast<std::uint64_t>(number);
        } else if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        } else {
            std::cerr << "unknown option " << arg << "\n" << USAGE;
            return 2;
        }
    }

    // The signals are taken by one thread that stops the server; every other thread blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The mask must be set before any thread starts, because new threads inherit it. Otherwise
    // SIGINT or SIGTERM could be delivered to a server thread instead of being picked up by
    // sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // With SIGPIPE ignored, a write to a closed client connection returns an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    sandbox::SandboxServer server(options);
    std::string error;
    // Binding comes first, so a port or certificate failure exits before any seeding. When port 0
    // was asked for, the real port is known only after bind.
    if (!server.bind(&error)) {
        std::cerr << "sorvanta-sandbox: " << error << "\n";
        return 1;
    }
    if (!seed_file.empty()) {
        const auto text = core::read_file(seed_file, &error);
        auto parsed = text ? core::parse_json(*text) : core::ParseResult{};
        if (!parsed.value) {
            std::cerr << "sorvanta-sandbox: cannot read seed " << seed_file << ": "
                      << (text ? parsed.error : error) << "\n";
            return 1;
        }
        try {
            // The state is locked around seed, and an ApiError from a bad document is reported as
            // a bad seed with exit status 1.
            std::lock_guard<std::mutex> lock(server.state().mutex);
            server.state().seed(*parsed.value);
        } catch (const std::exception& e) {
            std::cerr << "sorvanta-sandbox: bad seed " << seed_file << ": " << e.what() << "\n";
            return 1;
        }
    }
    std::unique_ptr<sandbox::DemoDriver> driver;
    if (demo) {
        // The last argument is true only when no seed file was given.
        driver = std::make_unique<sandbox::DemoDriver>(server.state(), demo_interval, seed_file.empty());
    }
    // Set after seeding so the flag wins even over an auto_approve of false in the seed file.
    // Later reseeds keep it because seed carries the value over unless the document overrides it.
    if (auto_approve) {
        std::lock_guard<std::mutex> lock(server.state().mutex);
        server.state().identity.settings().auto_approve = true;
    }
    if (!port_file.empty()) {
        // The port file is written atomically, so a reader polling for it never sees a partial
        // number.
        if (!core::write_file_atomic(port_file, std::to_string(server.port()) + "\n", &error)) {
            std::cerr << "sorvanta-sandbox: cannot write " << port_file << ": " << error << "\n";
            return 1;
        }
    }
    std::cout << "Sorvanta sandbox listening on " << server.base_url() << std::endl;
    if (options.tls) {
        std::cout << "Certificate: " << server.cert_path() << std::endl;
    }

    // The signal set is captured by value for the thread. sigwait returns once SIGINT or SIGTERM
    // is pending, and stop then ends run.
    std::thread waiter([&server, signals]() {
        int received = 0;
        sigwait(&signals, &received);
        server.stop();
    });
    if (driver) {
        driver->start();
    }
    server.run();
    if (driver) {
        driver->stop();
    }
    // run() also returns when the server fails; wake the waiter so that it can be joined.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return 0;
}
