/*
 * Picks a LeaseStore from the text of a --database value, by prefix. An empty value gives the
 * SQLite file in data_dir, "sqlite:" gives a SQLite file, and PostgreSQL URIs or key=value text
 * give a PostgreSQL store using max_connections. Anything else throws LeaseStoreError before any
 * database is touched.
 */
#include "lease/LeaseStore.h"

#include "lease/PostgresLeaseStore.h"
#include "lease/SqliteLeaseStore.h"

namespace lease {

std::unique_ptr<LeaseStore> open_lease_store(
    const std::string& address, const std::filesystem::path& data_dir, int max_connections)
{
    if (address.empty()) {
        return std::make_unique<SqliteLeaseStore>(data_dir / DEFAULT_SQLITE_FILE);
    }
    const std::string sqlite = "sqlite:";
    // rfind with position 0 only matches at the start, so it acts as a prefix test:
    // "sqlite:/tmp/a.db" gives the path "/tmp/a.db".
    if (address.rfind(sqlite, 0) == 0) {
        const std::string path = address.substr(sqlite.size());
        if (path.empty()) {
            throw LeaseStoreError("sqlite: needs a file path, as in sqlite:/var/lib/sorvanta-lease/leases.db");
        }
        return std::make_unique<SqliteLeaseStore>(path);
    }
    // Any '=' is read as libpq key=value text, as in "host=db dbname=leases".
    if (address.rfind("postgresql://", 0) == 0 || address.rfind("postgres://", 0) == 0
        || address.find('=') != std::string::npos) {
        return std::make_unique<PostgresLeaseStore>(address, max_connections);
    }
    throw LeaseStoreError(
        "unknown database \"" + address.substr(0, address.find(':')) + "\": use sqlite:PATH or a postgresql:// address");
}

} // namespace lease
