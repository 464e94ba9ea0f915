#pragma once

#include "lease/LeaseServer.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lease {

// The server's command line.
struct LeaseOptions
{
    LeaseServerOptions server;
    std::filesystem::path data_dir = ".";
    std::string database; // --database, else SORVANTA_LEASE_DATABASE; empty: SQLite in data_dir
    bool database_from_command_line = false;
    int lease_seconds = 300;
    std::string tokens_file;
    std::string port_file;
    int db_connections = 8;
    LeaseLimits limits;
    // Serve callers without tokens on an address other computers can reach.
    bool allow_anonymous = false;
    bool help = false;
};

inline constexpr const char* LEASE_DATABASE_ENV = "SORVANTA_LEASE_DATABASE";

extern const char* const LEASE_USAGE;

// Reads the arguments (without the program name). nullopt with the reason in *error when
// they are wrong. database_env is the value of SORVANTA_LEASE_DATABASE (nullptr: not set).
std::optional<LeaseOptions> parse_lease_options(
    const std::vector<std::string>& args, const char* database_env, std::string* error);

// Why the server must not start as configured: a listener other computers reach (directly or
// through a proxy) without tokens, unless anonymous callers are allowed. Empty when it may.
std::string anonymous_exposure_problem(const LeaseOptions& options);

// True when a PostgreSQL address or key=value text carries a password.
bool database_has_password(const std::string& address);

} // namespace lease
