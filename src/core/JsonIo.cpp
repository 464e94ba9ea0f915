#include "core/JsonIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace core {

namespace {

// Depth of the deepest array/object nesting, ignoring brackets inside strings.
int max_nesting(std::string_view text)
{
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
            }
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

std::string errno_text(int err)
{
    return std::strerror(err);
}

} // namespace

ParseResult parse_json(std::string_view text)
{
    ParseResult result;
    if (max_nesting(text) > MAX_JSON_DEPTH) {
        result.error = "document nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
        return result;
    }
    try {
        result.value = Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    return result;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) {
            *error = "cannot open " + path.string() + ": " + errno_text(errno);
        }
        return std::nullopt;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        if (error) {
            *error = "cannot read " + path.string();
        }
        return std::nullopt;
    }
    return std::move(buffer).str();
}

std::string dump_ascii(const Json& value, int indent)
{
    return value.dump(indent, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string dump_utf8(const Json& value, int indent)
{
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string sanitise_utf8(std::string_view text)
{
    // Round trip through the serialiser's replacement handling, which follows the
    // same rules as the JSON reader; strip the surrounding quotes again.
    const std::string quoted = Json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return Json::parse(quoted).get<std::string>();
}

std::string random_hex(std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::random_device device;
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        unsigned value = device();
        for (int i = 0; i < 8 && out.size() < length; ++i, value >>= 4) {
            out.push_back(digits[value & 0xF]);
        }
    }
    return out;
}

bool write_file_atomic(const std::filesystem::path& target, std::string_view content, std::string* error,
                       const AtomicWriteOptions& options)
{
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = folder / (options.temp_prefix + random_hex(12) + options.temp_suffix);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        if (error) {
            *error = "cannot create a temporary file in " + folder.string() + ": " + errno_text(errno);
        }
        return false;
    }
    // The umask may have narrowed the mode; a secret file must not end up wider either way.
    ::fchmod(fd, options.mode);

    const char* data = content.data();
    std::size_t left = content.size();
    bool ok = true;
    int err = 0;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            err = errno;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        if (error) {
            *error = "cannot write " + target.string() + ": " + errno_text(err);
        }
    }
    return ok;
}

} // namespace core
