// sorvanta-lease-server: the routing lease service. One router per shared inbox.

#include "core/JsonIo.h"
#include "lease/LeaseOptions.h"
#include "lease/LeaseServer.h"
#include "lease/LeaseService.h"
#include "lease/TokenList.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

// After a stop signal, requests in progress get this long before the process exits anyway.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(5);

} // namespace

int main(int argc, char** argv)
{
    // One thread takes the stop signals; every other thread (created below) blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The signals are blocked before any thread starts, so every thread created later inherits the
    // mask and only the sigwait below receives SIGINT and SIGTERM.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a socket that the peer has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    const auto options = lease::parse_lease_options(
        std::vector<std::string>(argv + 1, argv + argc), std::getenv(lease::LEASE_DATABASE_ENV), &error);
    if (!options) {
        std::cerr << "sorvanta-lease-server: " << error << "\n" << lease::LEASE_USAGE;
        // Exits with code 2 for bad arguments and with 1 for failures at startup.
        return 2;
    }
    if (options->help) {
        std::cout << lease::LEASE_USAGE;
        return 0;
    }
    lease::LeaseLog log(std::cout);
    // Only a database address given on the command line triggers this warning.
    if (options->database_from_command_line && lease::database_has_password(options->database)) {
        log.notice(std::string("warning: the --database address carries a password, which every user of this machine "
                               "can read in the process list; set ")
            + lease::LEASE_DATABASE_ENV + " or use a .pgpass file instead");
    }

    std::unique_ptr<lease::LeaseStore> store;
    std::optional<lease::TokenList> tokens;
    try {
        store = lease::open_lease_store(options->database, options->data_dir, options->db_connections);
        if (!options->tokens_file.empty()) {
            tokens = lease::TokenList::load(options->tokens_file);
        }
    } catch (const std::exception& e) {
        std::cerr << "sorvanta-lease-server: " << e.what() << "\n";
        return 1;
    }
    // Every connection is a file descriptor: make room for as many as the server may keep open.
    rlimit files {};
    // With --max-connections 1000, this asks for 1064 descriptors, 64 more than the connections
    // need.
    const rlim_t wanted = static_cast<rlim_t>(options->server.max_connections) + 64;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
        // The soft limit is raised no further than the hard limit; the check below reports when
        // that cap falls short, and errors from setrlimit are ignored.
        files.rlim_cur = std::min(wanted, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < wanted) {
            log.notice("warning: this process may open only " + std::to_string(files.rlim_cur)
                + " files, fewer than --max-connections needs; connections past that are refused");
        }
    }
    // lease_seconds is converted to milliseconds for the service.
    lease::LeaseService service(
        *store, log, lease::Millis(options->lease_seconds * 1000L), tokens ? &*tokens : nullptr, options->limits);
    lease::LeaseServer server(options->server, service, log);
    if (!server.bind(&error)) {
        std::cerr << "sorvanta-lease-server: " << error << "\n";
        return 1;
    }
    log.notice("listening on " + server.base_url() + "/api/router-lock; leases in " + store->describe() + ", "
        + std::to_string(options->lease_seconds) + " s"
        + (tokens ? ", " + std::to_string(tokens->size()) + " tokens" : ", no tokens required"));
    // The port file comes last: whoever waits for it finds the notice already written.
    if (!options->port_file.empty()
        && !core::write_file_atomic(options->port_file, std::to_string(server.port()) + "\n", &error)) {
        std::cerr << "sorvanta-lease-server: cannot write " << options->port_file << ": " << error << "\n";
        return 1;
    }

    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    // The thread refers to main's locals; it is joined before main returns, so those locals
    // outlive it.
    std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // finished is already set when run() returned on its own and the SIGTERM came from
            // pthread_kill below; the thread then leaves without logging a stop.
            if (finished) {
                return;
            }
        }
        log.notice(std::string("stopping (") + (received == SIGINT ? "SIGINT" : "SIGTERM") + ")");
        server.stop();
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to SHUTDOWN_GRACE for run() to return after stop().
        if (!finished_cv.wait_for(lock, SHUTDOWN_GRACE, [&] { return finished; })) {
            log.notice("requests still open after 5 s; exiting without them");
            // std::_Exit ends the process at once, without running destructors or flushing
            // buffered output.
            std::_Exit(0);
        }
    });
    server.run();
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    finished_cv.notify_all();
    // run() also returns when listening fails; wake the waiter so that it can be joined.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    log.notice("stopped");
    return 0;
}
