/*
 * Builds a support ZIP in the exports folder: a readme, a fixed set of files from the data folder
 * when present, and every regular file under the logs folder, each file's content read through
 * core::SafeFileReader only when libzip pulls it. The archive is written under a hidden ".partial"
 * name and renamed to a unique timestamped name only after zip_close succeeds. Any failure
 * discards the archive, removes the partial file and throws std::runtime_error.
 * run_export_diagnostics_command wraps this for the command line, printing the path or the error
 * and returning 0 or 1.
 */
#include "engine/DiagnosticsExport.h"

#include "core/DataDir.h"
#include "core/ProductInfo.h"
#include "core/Redaction.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace engine {

namespace fs = std::filesystem;

namespace {

// A ZIP entry whose content is the redacted text of one file, produced while libzip reads it.
struct RedactedSource
{
    fs::path path;
    std::time_t mtime = 0;
    std::unique_ptr<core::SafeFileReader> reader;
    // buffer holds the reader's current chunk and offset counts the bytes of it already copied
    // out; offset equal to buffer.size() means the next chunk must be fetched.
    std::string buffer;
    std::size_t offset = 0;
    zip_error_t error{};

    // libzip's C entry point: any exception becomes ZIP_ER_READ with EIO and -1, so it never
    // unwinds through libzip and libzip can fetch the message with ZIP_SOURCE_ERROR.
    static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        auto* self = static_cast<RedactedSource*>(user);
        try {
            return self->handle(data, len, cmd);
        } catch (const std::exception&) {
            zip_error_set(&self->error, ZIP_ER_READ, EIO);
            return -1;
        }
    }

    zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            // Each open starts a fresh reader, so a reopened source reads the file again from its
            // start.
            reader = std::make_unique<core::SafeFileReader>(path);
            buffer.clear();
            offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            auto* out = static_cast<char*>(data);
            zip_uint64_t written = 0;
            // Fills up to len bytes across chunk boundaries: with len 10 and chunks of 4 and 8
            // bytes it copies 4, then 6 of the second, leaving offset 6 for the next read.
            // Returning fewer than len, or 0, marks the end of the data.
            while (written < len) {
                if (offset == buffer.size()) {
                    offset = 0;
                    // At the end the buffer is left empty with offset 0, so a further read asks
                    // the reader again and returns 0.
                    if (!reader->next(buffer)) {
                        buffer.clear();
                        break;
                    }
                    continue;
                }
                const std::size_t n = std::min<std::size_t>(buffer.size() - offset, len - written);
                std::memcpy(out + written, buffer.data() + offset, n);
                offset += n;
                written += n;
            }
            return static_cast<zip_int64_t>(written);
        }
        case ZIP_SOURCE_CLOSE:
            reader.reset();
            buffer.clear();
            // Releases the chunk memory, since every source stays alive until zip_close frees it.
            buffer.shrink_to_fit();
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->mtime = mtime;
            st->valid |= ZIP_STAT_MTIME;
            // Only the modification time is reported; no size is claimed, as the text's length is
            // known only once it has been read.
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, len);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&error);
            // FREE is the last command for this source, which owns the object created in add_file;
            // nothing may use it afterwards.
            delete this;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

// Hyphens and an underscore stand in for colons and spaces so the stamp can be part of a file
// name.
std::string local_stamp(std::time_t now)
{
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
    return text;
}

// symlink_status does not follow links, so a link to a regular file gives false, and so does an
// error.
bool is_regular_file_itself(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Regular files anywhere under the logs folder (links are never followed), sorted by their
// path, each with a distinct entry name.
std::vector<std::pair<std::string, fs::path>> log_entries(const fs::path& logs)
{
    std::vector<fs::path> files;
    std::error_code ec;
    // A missing logs folder gives no entries rather than an error.
    if (!fs::is_directory(logs, ec)) {
        return {};
    }
    // Unreadable subfolders are skipped; any other error ends the walk and is thrown below.
    for (fs::recursive_directory_iterator it(logs, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->symlink_status(ec).type() == fs::file_type::regular) {
            files.push_back(it->path());
        }
    }
    if (ec) {
        throw std::runtime_error("could not list " + logs.string() + ": " + ec.message());
    }
    // Shallower paths sort first, then by path, so for logs/a.log and logs/old/a.log the entries
    // become "logs/a.log" and "logs/a-2.log".
    std::sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) {
        const auto da = std::distance(a.begin(), a.end());
        const auto db = std::distance(b.begin(), b.end());
        return da != db ? da < db : a < b; // files at the top of logs/ keep their own names
    });
    std::vector<std::pair<std::string, fs::path>> out;
    std::set<std::string> used;
    for (const auto& file : files) {
        std::string name = "logs/" + file.filename().string();
        for (int n = 2; used.count(name) != 0; ++n) {
            name = "logs/" + file.stem().string() + "-" + std::to_string(n) + file.extension().string();
        }
        used.insert(name);
        out.emplace_back(name, file);
    }
    return out;
}

std::string zip_failure(zip_t* archive)
{
    return zip_strerror(archive);
}

} // namespace

DiagnosticsExportOptions default_export_options()
{
    DiagnosticsExportOptions options;
    options.data_dir = core::data_dir();
    options.logs_dir = core::logs_dir();
    options.exports_dir = core::exports_dir();
    options.support_email = core::support_email();
    options.now = std::time(nullptr);
    return options;
}

std::string diagnostics_readme(const std::string& support_email)
{
    return "Sorvanta safe diagnostics export\n"
           "\n"
           "This ZIP has been prepared for support.\n"
           "Email addresses, subjects, message IDs, tokens and secrets are redacted where possible.\n"
           "\n"
           "If support asks for it, please email this ZIP to " +
           support_email + ".\n";
}

fs::path export_diagnostics_zip(const DiagnosticsExportOptions& options)
{
    std::error_code ec;
    fs::create_directories(options.exports_dir, ec);
    if (ec) {
        throw std::runtime_error("could not create " + options.exports_dir.string() + ": " + ec.message());
    }
    const std::string base = "Sorvanta_Support_Diagnostics_SAFE_" + local_stamp(options.now);
    fs::path target = options.exports_dir / (base + ".zip");
    // A name counts as taken even when only a dangling link holds it; if base.zip exists,
    // base_2.zip, base_3.zip and so on are tried.
    for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n) {
        target = options.exports_dir / (base + "_" + std::to_string(n) + ".zip");
    }
    // Any partial file left by an earlier failed export is removed before the archive is created.
    const fs::path partial = options.exports_dir / ("." + target.filename().string() + ".partial");
    fs::remove(partial, ec);

    int open_error = 0;
    zip_t* archive = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("could not create " + partial.string() + ": " + reason);
    }
    // Never returns: the archive is discarded unwritten, the partial file removed and the reason
    // thrown.
    auto fail = [&](const std::string& reason) {
        zip_discard(archive);
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw std::runtime_error(reason);
    };

    const std::string readme = diagnostics_readme(options.support_email);
    auto add = [&](const std::string& name, zip_source_t* source) {
        if (!source) {
            fail("could not add " + name + ": " + zip_failure(archive));
        }
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // A source that zip_file_add rejected still belongs to the caller; freeing it also
            // deletes a RedactedSource through its FREE command.
            zip_source_free(source);
            fail("could not add " + name + ": " + zip_failure(archive));
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), options.now, 0);
    };
    auto add_file = [&](const std::string& name, const fs::path& path) {
        // Once zip_source_function succeeds the source owns state; on failure state is deleted
        // here and add then fails on the null source.
        auto* state = new RedactedSource();
        state->path = path;
        state->mtime = options.now;
        zip_error_init(&state->error);
        zip_source_t* source = zip_source_function(archive, &RedactedSource::callback, state);
        if (!source) {
            delete state;
        }
        add(name, source);
    };

    // The buffer source does not free or copy readme, so readme must stay alive until zip_close,
    // which it does as a local of this function.
    add("README.txt", zip_source_buffer(archive, readme.data(), readme.size(), 0));
    for (const char* name : {"config.json", "runtime_status.json", "state.json", "state.dry_run.json", "router.pid"}) {
        const fs::path path = options.data_dir / name;
        if (is_regular_file_itself(path)) {
            add_file(name, path);
        }
    }
    for (const auto& [name, path] : log_entries(options.logs_dir)) {
        add_file(name, path);
    }

    // The files are read only inside zip_close, so a read failure in any of them surfaces here.
    if (zip_close(archive) != 0) {
        fail("could not write the ZIP: " + zip_failure(archive));
    }
    // The target name appears only with a complete archive; a failed rename leaves no partial file
    // behind.
    fs::rename(partial, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw std::runtime_error("could not rename the ZIP to " + target.string() + ": " + ec.message());
    }
    return target;
}

int run_export_diagnostics_command()
{
    try {
        const fs::path zip = export_diagnostics_zip(default_export_options());
        std::printf("%s\n", zip.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::printf("EXPORT ERROR: %s\n", e.what());
        return 1;
    }
}

} // namespace engine
