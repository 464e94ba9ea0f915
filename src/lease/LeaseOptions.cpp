/*
 * Turns the lease server's command-line arguments into LeaseOptions, reporting problems through
 * the error out-parameter instead of exceptions. Numeric options are read through one table of
 * names, ranges and target fields, and the remaining options are matched one by one. After the
 * loop come the derived values: retention as hours, the database address from the environment, and
 * the expiry check interval. Two consistency checks on the listener and on anonymous exposure
 * follow, and either one can reject the whole set. database_has_password separately inspects a
 * database address through libpq's connection-string parser.
 */
#include "lease/LeaseOptions.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace lease {

const char* const LEASE_USAGE
    = "usage: sorvanta-lease-server [options]\n"
      "  --listen HOST:PORT       address to listen on (default 127.0.0.1:8440; port 0 picks a free one)\n"
      "  --port-file FILE         write the port there once listening\n"
      "  --data-dir DIR           folder of the default SQLite database (default: the current folder)\n"
      "  --database ADDRESS       sqlite:PATH or postgresql://user@host/dbname (default: SQLite in the\n"
      "                           data folder); SORVANTA_LEASE_DATABASE is read when this is not given,\n"
      "                           so that a password never shows in the process list\n"
      "  --db-connections N       PostgreSQL connections per server (default 8)\n"
      "  --lease-seconds N        a lease not renewed for this long is free (default 300)\n"
      "  --tokens FILE            demand a bearer token listed in FILE (see README)\n"
      "  --tls-cert FILE          serve HTTPS with this certificate (PEM) ...\n"
      "  --tls-key FILE           ... and its private key (PEM)\n"
      "  --behind-proxy ADDRESSES plain HTTP behind TLS-terminating reverse proxies at these addresses\n"
      "                           (comma-separated); their requests must carry X-Forwarded-Proto: https\n"
      "  --allow-anonymous        serve callers without a token on an address other computers reach:\n"
      "                           anyone who knows an inbox address can then claim it first and learn\n"
      "                           which machine routes it\n"
      "limits (a caller past one is refused or its connection closed):\n"
      "  --request-timeout N      seconds a request may take to arrive whole, head and body (default 10)\n"
      "  --idle-timeout N         seconds a kept-alive connection may stay silent (default 15)\n"
      "  --max-connections N      open connections in all (default 1000)\n"
      "  --max-connections-per-address N\n"
      "                           open connections from one client address (default 64; behind a\n"
      "                           proxy this is left to the proxy)\n"
      "  --max-inboxes-per-token N inboxes the leases of one token may name (default 1000; 0: no limit)\n"
      "  --retention-days N       leases that ran out longer ago are deleted (default 30)\n";

namespace {

// The whole text must be one base-10 number within low to high: "12x", "" and, for low 1, "0" are
// all refused. *out is written only on success.
bool parse_int(const std::string& text, long low, long high, int* out)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end == nullptr || *end != '\0' || value < low || value > high) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// "127.0.0.1:8440", "[::1]:8440", "0.0.0.0:443"
bool parse_listen(const std::string& text, std::string* host, int* port)
{
    std::string port_text;
    // Bracketed IPv6 form: the host lies between the brackets and ':' must follow ']'. For
    // example, "[::1]:8440" gives host "::1" and port text "8440".
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        *host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            return false;
        }
        *host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // An empty host is refused; port 0 is allowed.
    return !host->empty() && parse_int(port_text, 0, 65535, port);
}

} // namespace

std::optional<LeaseOptions> parse_lease_options(
    const std::vector<std::string>& args, const char* database_env, std::string* error)
{
    LeaseOptions options;
    // Starts from the default retention in days, so leaving out --retention-days keeps the default
    // when it is converted back to hours after the loop.
    int retention_days
        = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(options.limits.retention).count() / 24);
    struct NumberOption
    {
        const char* name;
        long low;
        long high;
        int* out;
        const char* needs;
    };
    // Each entry points at the field it fills, so a match writes straight into options, or into
    // retention_days.
    const NumberOption numbers[] = {
        { "--db-connections", 1, 500, &options.db_connections, "a number from 1 to 500" },
        { "--lease-seconds", 1, 7 * 24 * 3600, &options.lease_seconds, "a number of seconds from 1 to 604800" },
        { "--request-timeout", 1, 3600, &options.server.request_timeout_seconds, "a number of seconds from 1 to 3600" },
        { "--idle-timeout", 1, 3600, &options.server.idle_timeout_seconds, "a number of seconds from 1 to 3600" },
        { "--max-connections", 1, 1000000, &options.server.max_connections, "a number from 1 to 1000000" },
        { "--max-connections-per-address",
            1,
            1000000,
            &options.server.max_connections_per_address,
            "a number from 1 to 1000000" },
        { "--max-inboxes-per-token",
            0,
            100000000,
            &options.limits.max_inboxes_per_token,
            "a number from 0 (no limit) to 100000000" },
        { "--retention-days", 1, 36500, &retention_days, "a number of days from 1 to 36500" },
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // --help returns at once and skips every later check, even when invalid arguments follow
        // it.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        if (arg == "--allow-anonymous") {
            options.allow_anonymous = true;
            continue;
        }
        // Every option still to be handled takes a value. A last argument with no value reads
        // "needs a value" when it starts with "--", and "unknown argument" otherwise.
        if (i + 1 >= args.size()) {
            *error = arg.rfind("--", 0) == 0 ? arg + " needs a value" : "unknown argument " + arg;
            return std::nullopt;
        }
        // The next argument is always consumed as the value, even when it starts with "--".
        const std::string& value = args[++i];
        const auto number = std::find_if(
            std::begin(numbers), std::end(numbers), [&](const NumberOption& option) { return arg == option.name; });
        if (number != std::end(numbers)) {
            if (!parse_int(value, number->low, number->high, number->out)) {
                *error = arg + " needs " + number->needs;
                return std::nullopt;
            }
        } else if (arg == "--listen") {
            if (!parse_listen(value, &options.server.host, &options.server.port)) {
                *error = "--listen needs HOST:PORT, as in 127.0.0.1:8440 or [::1]:8440";
                return std::nullopt;
            }
        } else if (arg == "--port-file") {
            options.port_file = value;
        } else if (arg == "--data-dir") {
            options.data_dir = value;
        } else if (arg == "--database") {
            options.database = value;
            options.database_from_command_line = true;
        } else if (arg == "--tokens") {
            options.tokens_file = value;
        } else if (arg == "--tls-cert") {
            options.server.tls_cert = value;
        } else if (arg == "--tls-key") {
            options.server.tls_key = value;
        } else if (arg == "--behind-proxy") {
            std::stringstream list(value);
            std::string address;
            while (std::getline(list, address, ',')) {
                if (!address.empty()) {
                    options.server.proxies.push_back(address);
                }
            }
            if (options.server.proxies.empty()) {
                *error = "--behind-proxy needs the proxy's address, as in 10.0.0.2";
                return std::nullopt;
            }
        } else {
            *error = "unknown option " + arg;
            return std::nullopt;
        }
    }
    options.limits.retention = std::chrono::hours(24L * retention_days);
    // A --database given on the command line wins; the environment value is used only when it is
    // non-empty.
    if (!options.database_from_command_line && database_env && *database_env) {
        options.database = database_env;
    }
    // Expiry is checked every 5 s, or once per lease length when that is shorter: --lease-seconds
    // 2 gives 2000 ms.
    options.server.expiry_check_interval = std::min<Millis>(Millis(5000), Millis(options.lease_seconds * 1000L));
    *error = listener_problem(options.server);
    if (error->empty()) {
        *error = anonymous_exposure_problem(options);
    }
    if (!error->empty()) {
        return std::nullopt;
    }
    return options;
}

std::string anonymous_exposure_problem(const LeaseOptions& options)
{
    // There is no problem when tokens are required, anonymous callers are allowed explicitly, or
    // the server listens only on loopback with no proxies in front.
    if (!options.tokens_file.empty() || options.allow_anonymous
        || (is_loopback_host(options.server.host) && options.server.proxies.empty())) {
        return "";
    }
    return "other computers can reach this server and no --tokens file was given, so anyone who knows an inbox "
           "address could claim it first and learn which machine routes it; give --tokens FILE, or "
           "--allow-anonymous to serve every caller all the same";
}

bool database_has_password(const std::string& address)
{
    // sqlite: addresses and empty addresses never carry a password.
    if (address.rfind("sqlite:", 0) == 0 || address.empty()) {
        return false;
    }
    char* error = nullptr;
    // A parse failure yields null options, so the loop is skipped and the result is false. The
    // error text is freed unread.
    PQconninfoOption* options = PQconninfoParse(address.c_str(), &error);
    PQfreemem(error);
    bool found = false;
    // True only when a password keyword is present with a non-empty value.
    for (PQconninfoOption* option = options; option && option->keyword; ++option) {
        if (std::string(option->keyword) == "password" && option->val && *option->val) {
            found = true;
        }
    }
    PQconninfoFree(options);
    return found;
}

} // namespace lease
