/*
 * Loads, repairs and saves the routing state JSON files, and merges the engine's end-of-cycle save
 * with rotation changes the control panel made on disk in the meantime. Reads go through one
 * descriptor, either whole or with the sticky records skipped, and repaired_state fills in
 * defaults. Every write goes through an atomic temp-file write. Merged saves hold StateFileLock,
 * compare the disk's rotation fields or file identity with the StateLoadToken taken at load, and
 * copy the disk's rotation over the engine's when they differ. The partial save streams the file's
 * own sticky records through while merging in the ones held in memory, and falls back to a whole
 * in-memory merge when the file cannot be scanned.
 */
#include "core/RoutingState.h"

#include "core/Config.h"
#include "core/StickyFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace core {

namespace fs = std::filesystem;

namespace {

// Temp names for atomic writes (".state_" prefix, ".json" suffix), shared by the engine-form,
// panel-form and streamed writers.
AtomicWriteOptions state_write_options()
{
    AtomicWriteOptions options;
    options.temp_prefix = ".state_";
    options.temp_suffix = ".json";
    return options;
}

// Reads the whole file through one descriptor, so the identity belongs to the text read.
std::optional<std::string> read_with_identity(const fs::path& path, FileIdentity& id)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    id = file_identity(st);
    std::string text;
    // Starts from the size fstat reported, but the loop reads until end of file, so a file that
    // grew after fstat is still read in full. For a 100-byte file: read 100, grow to 65636, read
    // returns 0, trim back to 100.
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (true) {
        // Buffer full: grow by 64 KiB. For an empty file this happens on the first pass.
        if (got == text.size()) {
            text.resize(text.size() + 65536);
        }
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file. A read error closes the descriptor and returns nullopt, so
        // callers treat it like a missing file.
        if (n <= 0) {
            if (n < 0) {
                ::close(fd);
                return std::nullopt;
            }
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

// The load repairs applied to a parsed document.
Json repaired_state(Json parsed)
{
    // Starting from the defaults keeps every default key the parsed object lacks; each parsed key
    // overwrites its default.
    Json state = default_routing_state();
    if (!parsed.is_object()) {
        return state;
    }
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        state[it.key()] = std::move(it.value());
    }
    if (!state["sticky"].is_object()) {
        state["sticky"] = Json::object();
    }
    // active must be null or an array; anything else is reset to null.
    if (!state["active"].is_null() && !state["active"].is_array()) {
        state["active"] = nullptr;
    }
    // When as_whole_number gives no value, ptr becomes 0 and schema_version becomes 1.
    const auto ptr = as_whole_number(state["ptr"]);
    state["ptr"] = ptr ? *ptr : 0;
    const auto version = as_whole_number(state["schema_version"]);
    state["schema_version"] = version ? *version : 1;
    return state;
}

Json state_from_text(const std::optional<std::string>& text)
{
    // No text (missing or unreadable file) or a document that is not an object both give the plain
    // default state.
    if (!text) {
        return default_routing_state();
    }
    ParseResult parsed = parse_json(*text);
    if (!parsed.value || !parsed.value->is_object()) {
        return default_routing_state();
    }
    return repaired_state(std::move(*parsed.value));
}

// Advisory lock beside a state file, held for one short read-modify-write section.
class StateFileLock final
{
public:
    explicit StateFileLock(const fs::path& state_file)
    {
        // A path with no folder puts the lock file in the current directory.
        const fs::path folder = state_file.has_parent_path() ? state_file.parent_path() : fs::path(".");
        const fs::path lock_file = folder / ("." + state_file.filename().string() + ".lock");
        // O_CREAT lets the first locker create the lock file; nothing here removes it.
        fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            error_ = "cannot open " + lock_file.string() + ": " + std::strerror(errno);
            return;
        }
        // Blocks until the exclusive lock is free. EINTR is retried; any other error leaves the
        // object unlocked, with the reason in error_.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = "cannot lock " + lock_file.string() + ": " + std::strerror(errno);
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    // The lock is released when the caller's scope ends, after its write has finished.
    ~StateFileLock()
    {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    // Copying is removed so the descriptor is unlocked and closed exactly once.
    StateFileLock(const StateFileLock&) = delete;
    StateFileLock& operator=(const StateFileLock&) = delete;

    bool locked() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

// Returns a copy. A missing key and an explicit null both give null, so they compare equal in the
// token checks.
Json field_or_null(const Json& state, const char* key)
{
    if (state.is_object()) {
        const auto it = state.find(key);
        if (it != state.end()) {
            return *it;
        }
    }
    return nullptr;
}

// A manual reset or skip of the rotation that landed on disk since the state was loaded
// wins over the engine's rotation fields.
void take_panel_rotation(Json& state, const StateLoadToken& token, const Json& disk)
{
    const Json disk_ptr = field_or_null(disk, "ptr");
    const Json disk_next = field_or_null(disk, "rr_next_general");
    const Json disk_change = field_or_null(disk, PANEL_CHANGE_KEY);
    // All three fields match the token: the panel did not touch the rotation, so the engine's
    // values are saved. Example: the engine loaded ptr 3 and counter 1, and a reset wrote ptr 0
    // and counter 2; the disk differs, so ptr becomes 0.
    if (disk_ptr == token.ptr && disk_next == token.rr_next_general && disk_change == token.panel_change) {
        return;
    }
    // ptr is copied even when null. The other two are erased when null, so a field absent on disk
    // stays absent.
    state["ptr"] = disk_ptr;
    const auto put = [&state](const char* key, const Json& value) {
        if (value.is_null()) {
            state.erase(key);
        } else {
            state[key] = value;
        }
    };
    put("rr_next_general", disk_next);
    put(PANEL_CHANGE_KEY, disk_change);
}

// Whether the file at path is still the one the token was taken from.
bool file_unchanged_since(const fs::path& path, const StateLoadToken& token, bool& exists)
{
    const FileIdentity now = file_identity(path);
    exists = now.exists;
    return now == token.file;
}

// Called under the lock: when the file changed since the token was taken, a manual reset or
// skip that landed on disk wins. Only the rotation fields are read; the sticky records stay
// on disk when the file's form allows it. `exists` tells whether the file is there now.
void take_rotation_changed_on_disk(Json& state, const StateLoadToken& token, const fs::path& path, bool& exists)
{
    // Same file identity: nobody wrote the file since the load, so it is not re-read.
    if (file_unchanged_since(path, token, exists)) {
        return;
    }
    // Tries the read that skips the sticky records first. Otherwise the whole file is loaded; a
    // missing file then yields the default fields (ptr 0, the others null).
    const std::optional<Json> disk = load_state_without_sticky(path, nullptr, false);
    take_panel_rotation(state, token, disk ? *disk : load_state_file(path));
}

// The token of what a save wrote: the state's rotation fields and the file's identity.
void note_saved(StateLoadToken* saved, const Json& state, const FileIdentity& written)
{
    // The token is built from the state as saved, merged rotation included, not from the token
    // passed in.
    if (saved) {
        *saved = state_load_token(state);
        saved->file = written;
    }
}

// Saves under the lock and notes the identity of the file written. Every writer of a state
// file holds the lock, so what the path names before it is released is this save's file.
bool save_state_noting(const Json& state, const fs::path& path, std::string* error, FileIdentity* written)
{
    // The identity is taken after the rename while the caller still holds the lock.
    if (!save_state(state, path, error)) {
        return false;
    }
    *written = file_identity(path);
    return true;
}

// Sets the reason when one is wanted and returns false, so callers can write return fail(...).
bool fail(std::string* error, const std::string& text)
{
    if (error) {
        *error = text;
    }
    return false;
}

} // namespace

Json default_routing_state()
{
    Json state = Json::object();
    state["schema_version"] = 1;
    state["sticky"] = Json::object();
    state["active"] = nullptr;
    state["ptr"] = 0;
    return state;
}

Json load_state_file(const fs::path& path)
{
    return load_state_file(path, nullptr);
}

Json load_state_file(const fs::path& path, StateLoadToken* token)
{
    FileIdentity id;
    const std::optional<std::string> text = read_with_identity(path, id);
    Json state = state_from_text(text);
    // The file identity is filled in only when text was read; otherwise the token keeps a default
    // FileIdentity.
    if (token) {
        *token = state_load_token(state);
        if (text) {
            token->file = id;
        }
    }
    return state;
}

Json load_runtime_state(bool dry_run)
{
    return load_state_file(state_path(dry_run), nullptr);
}

Json load_runtime_state(bool dry_run, StateLoadToken* token)
{
    return load_state_file(state_path(dry_run), token);
}

std::string state_file_text(const Json& state)
{
    // Sorted keys at indent 2 are what the partial save's placeholder search and record merge rely
    // on.
    std::string text = dump_utf8_sorted(state, 2);
    text += '\n';
    return text;
}

std::string panel_state_file_text(const Json& state)
{
    std::string text = dump_ascii(state, 2);
    text += '\n';
    return text;
}

bool save_state(const Json& state, const fs::path& path, std::string* error)
{
    return write_file_atomic(path, state_file_text(state), error, state_write_options());
}

bool save_runtime_state(const Json& state, bool dry_run, std::string* error)
{
    return save_state(state, state_path(dry_run), error);
}

bool save_state_panel_form(const Json& state, const fs::path& path, std::string* error)
{
    return write_file_atomic(path, panel_state_file_text(state), error, state_write_options());
}

StateLoadToken state_load_token(const Json& state)
{
    StateLoadToken token;
    token.ptr = field_or_null(state, "ptr");
    token.rr_next_general = field_or_null(state, "rr_next_general");
    token.panel_change = field_or_null(state, PANEL_CHANGE_KEY);
    return token;
}

bool save_state_merged(Json& state, const StateLoadToken& token, const fs::path& path, std::string* error,
                       StateLoadToken* saved)
{
    // A non-object state is rejected before the lock is taken.
    if (!state.is_object()) {
        return fail(error, "routing state is not an object");
    }
    // Held until return, so the re-read, the write and the identity check see no other locked
    // writer.
    const StateFileLock lock(path);
    if (!lock.locked()) {
        return fail(error, lock.error());
    }
    bool exists = false;
    // May overwrite ptr, rr_next_general and PANEL_CHANGE_KEY in the caller's state.
    take_rotation_changed_on_disk(state, token, path, exists);
    FileIdentity written;
    if (!save_state_noting(state, path, error, &written)) {
        return false;
    }
    note_saved(saved, state, written);
    return true;
}

bool save_runtime_state_merged(Json& state, const StateLoadToken& token, bool dry_run, std::string* error)
{
    return save_state_merged(state, token, state_path(dry_run), error);
}

void mark_panel_rotation_change(Json& state)
{
    const Json* current = find_key(state, PANEL_CHANGE_KEY);
    const auto count = current ? as_whole_number(*current) : std::nullopt;
    // A whole counter in [0, 2^52) is raised by one. A missing, negative, non-whole or larger one
    // restarts at 1 (5 gives 6, -2 gives 1). The bound keeps the value within what a double holds
    // exactly.
    state[PANEL_CHANGE_KEY] = count && *count >= 0 && *count < (1LL << 52) ? *count + 1 : 1;
}

void set_rotation_from_panel(Json& state, long long ptr, const std::string& next)
{
    state["ptr"] = ptr;
    state["rr_next_general"] = next;
    mark_panel_rotation_change(state);
}

PanelWrite write_state_from_panel(const fs::path& path, const std::function<bool(Json&)>& change, std::string* error)
{
    // Locking before the load keeps the engine's locked save from landing between this read and
    // this write.
    const StateFileLock lock(path);
    if (!lock.locked()) {
        fail(error, lock.error());
        return PanelWrite::Failed;
    }
    // Whole load with repairs; a missing or malformed file gives the default state to change.
    Json state = load_state_file(path);
    // An exception from change is reported as Failed. The lock's destructor still releases it.
    try {
        if (!change(state)) {
            return PanelWrite::Cancelled;
        }
    } catch (const std::exception& e) {
        fail(error, e.what());
        return PanelWrite::Failed;
    }
    // Written in the panel's form, not the engine's.
    return save_state_panel_form(state, path, error) ? PanelWrite::Written : PanelWrite::Failed;
}

bool update_state_file_from_panel(const fs::path& path, const std::function<bool(Json&)>& change, std::string* error)
{
    // Cancelled counts as success here.
    return write_state_from_panel(path, change, error) != PanelWrite::Failed;
}

bool update_runtime_state_from_panel(bool dry_run, const std::function<bool(Json&)>& change, std::string* error)
{
    return update_state_file_from_panel(state_path(dry_run), change, error);
}

RotationFields read_rotation_fields(const fs::path& path)
{
    RotationFields fields;
    StateLoadToken token;
    // No syntax check: only the rotation fields are wanted.
    std::optional<Json> outer = load_state_without_sticky(path, &token, false);
    if (!outer) {
        // Not in the engine's form (the panel wrote it, or it is small and hand-made): whole.
        Json whole = load_state_file(path, &token);
        (void)whole;
    }
    fields.ptr = token.ptr;
    fields.rr_next_general = token.rr_next_general;
    fields.panel_change = token.panel_change;
    // Comes from whichever read succeeded. A missing file leaves a default FileIdentity.
    fields.file = token.file;
    return fields;
}

// --- Large states: sticky records kept on disk ------------------------------------------

std::optional<Json> load_state_without_sticky(const fs::path& path, StateLoadToken* token, bool check_syntax)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    // With check_syntax, the whole file is validated, then the descriptor is rewound for the scan.
    // A failed rewind also gives nullopt.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (check_syntax && (!json_file_is_valid(fd) || ::lseek(fd, 0, SEEK_SET) != 0))) {
        ::close(fd);
        return std::nullopt;
    }
    std::string outer;
    // The callback accepts every record and keeps none, so only the text outside the records
    // reaches outer.
    const StickyScan scan = scan_sticky_file(fd, outer, [](const std::string&, std::string_view) { return true; });
    ::close(fd);
    if (scan != StickyScan::Done) {
        return std::nullopt;
    }
    ParseResult parsed = parse_json(outer);
    if (!parsed.value || !parsed.value->is_object()) {
        return std::nullopt;
    }
    Json state = repaired_state(std::move(*parsed.value));
    if (token) {
        *token = state_load_token(state);
        // Taken from the same fstat as the read, so it matches the text scanned.
        token->file = file_identity(st);
    }
    return state;
}

std::vector<std::pair<std::string, Json>> read_sticky_records(const fs::path& path, const std::set<std::string>& keys)
{
    std::vector<std::pair<std::string, Json>> found;
    // No keys means no file access and an empty result.
    if (keys.empty()) {
        return found;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return found;
    }
    std::string outer;
    // Each wanted record's text is wrapped in braces to parse as a one-member object. A parse
    // failure stops the scan and forces the whole-file fallback.
    const StickyScan scan = scan_sticky_file(fd, outer, [&](const std::string& key, std::string_view text) {
        if (keys.count(key) == 0) {
            return true;
        }
        std::string member = "{\n";
        member += text;
        member += "\n}";
        ParseResult parsed = parse_json(member);
        if (!parsed.value || !parsed.value->is_object() || parsed.value->size() != 1) {
            return false;
        }
        found.emplace_back(key, std::move(parsed.value->begin().value()));
        return true;
    });
    ::close(fd);
    if (scan == StickyScan::Done) {
        return found;
    }
    // Not in the engine's form (or changed while read): look the records up in the whole file.
    found.clear();
    const Json whole = load_state_file(path);
    // After repair "sticky" is always an object, so this loop is well defined.
    const Json& sticky = whole["sticky"];
    for (auto it = sticky.begin(); it != sticky.end(); ++it) {
        if (keys.count(it.key()) > 0) {
            found.emplace_back(it.key(), it.value());
        }
    }
    return found;
}

bool save_state_merged_partial(Json& state, const StateLoadToken& token, const fs::path& path, std::string* error,
                               StateLoadToken* saved)
{
    if (!state.is_object()) {
        return fail(error, "routing state is not an object");
    }
    const StateFileLock lock(path);
    if (!lock.locked()) {
        return fail(error, lock.error());
    }
    bool exists = false;
    take_rotation_changed_on_disk(state, token, path, exists);

    // Everything but the sticky records, written as save_state() would with none.
    Json outer = Json::object();
    for (auto it = state.begin(); it != state.end(); ++it) {
        outer[it.key()] = it.key() == "sticky" ? Json::object() : it.value();
    }
    outer["sticky"] = Json::object();
    const std::string outer_text = state_file_text(outer);
    // In the engine's form the empty sticky prints as this line. before keeps its leading newline,
    // and after starts with what follows "{}" (a comma or the closing brace).
    static constexpr std::string_view PLACEHOLDER = "\n  \"sticky\": {}";
    const std::size_t at = outer_text.find(PLACEHOLDER);
    if (at == std::string::npos) {
        return fail(error, "routing state could not be written");
    }
    const std::string_view before = std::string_view(outer_text).substr(0, at + 1);
    const std::string_view after = std::string_view(outer_text).substr(at + PLACEHOLDER.size());

    // The records held in memory, in file order.
    std::vector<const std::pair<const std::string, Json>*> mine;
    if (const Json* sticky = find_key(state, "sticky"); sticky && sticky->is_object()) {
        for (const auto& member : sticky->get_ref<const Json::object_t&>()) {
            mine.push_back(&member);
        }
    }
    // Sorting by key matches the order of the sorted records in an engine-form file, so one pass
    // can merge both.
    std::sort(mine.begin(), mine.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

    // Set only when the file cannot be opened or scanned, selecting the in-memory fallback below.
    bool not_engine_form = false;
    // Streams before, the merged records and after through write. Any false return aborts the
    // atomic write and leaves the old file.
    const auto produce = [&](const std::function<bool(std::string_view)>& write) {
        if (!write(before)) {
            return false;
        }
        std::string chunk;
        bool any = false;
        std::size_t next = 0;
        // The first record opens the sticky object; later ones are joined with ",\n". Text is
        // buffered and flushed once it reaches 256 KiB (262144 bytes).
        const auto emit = [&](std::string_view text) {
            chunk += any ? ",\n" : "  \"sticky\": {\n";
            any = true;
            chunk += text;
            if (chunk.size() < (std::size_t{1} << 18)) {
                return true;
            }
            const bool ok = write(chunk);
            chunk.clear();
            return ok;
        };
        std::string text;
        // Formats the next in-memory record with the same indentation the engine form gives a
        // record in the file.
        const auto emit_mine = [&] {
            const auto* member = mine[next++];
            text.assign("    ");
            append_quoted_utf8(text, member->first);
            text += ": ";
            append_utf8_sorted(text, member->second, 2, 2);
            return emit(text);
        };
        // exists comes from the identity check. When the file is missing, only the in-memory
        // records are written.
        if (exists) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                not_engine_form = true;
                return false;
            }
            std::string ignored;
            const StickyScan scan = scan_sticky_file(fd, ignored, [&](const std::string& key, std::string_view raw) {
                // In-memory keys that sort earlier are written first. An equal key replaces the
                // file's record, and other file records are copied raw. Example: file a, c and
                // memory b, c give a (raw), b, c (memory).
                while (next < mine.size() && mine[next]->first < key) {
                    if (!emit_mine()) {
                        return false;
                    }
                }
                if (next < mine.size() && mine[next]->first == key) {
                    return emit_mine();
                }
                return emit(raw);
            });
            ::close(fd);
            if (scan != StickyScan::Done) {
                not_engine_form = true;
                return false;
            }
        }
        // In-memory records whose keys sort after the file's last record.
        while (next < mine.size()) {
            if (!emit_mine()) {
                return false;
            }
        }
        // Closes the sticky object, or writes it empty when no record was emitted.
        chunk += any ? "\n  }" : "  \"sticky\": {}";
        chunk += after;
        return write(chunk);
    };
    FileIdentity written;
    if (write_file_atomic_streamed(path, produce, error, state_write_options())) {
        note_saved(saved, state, file_identity(path));
        return true;
    }
    // A failure of the write itself is returned as it is, with no fallback.
    if (!not_engine_form) {
        return false;
    }
    // The file is not in the engine's form (the control panel wrote it, say): merge in memory.
    // A file that cannot be read or parsed now is left alone rather than replaced by the few
    // records held here.
    FileIdentity ignored;
    // Re-read whole, still under the lock.
    const std::optional<std::string> text = read_with_identity(path, ignored);
    std::error_code missing;
    // An error from fs::exists counts as missing.
    if (!text && fs::exists(path, missing)) {
        return fail(error, "cannot read " + path.string());
    }
    ParseResult parsed = text ? parse_json(*text) : ParseResult{};
    if (text && (!parsed.value || !parsed.value->is_object())) {
        // A file that does not parse is never replaced by the few records held here.
        return fail(error, path.string() + " is not valid JSON; it was not overwritten");
    }
    // A missing file contributes the default empty sticky.
    Json whole = text ? repaired_state(std::move(*parsed.value)) : default_routing_state();
    // outer already holds the merged rotation fields. The file's records come first, and same-key
    // in-memory records overwrite them.
    Json merged = std::move(outer);
    merged["sticky"] = std::move(whole["sticky"]);
    for (const auto* member : mine) {
        merged["sticky"][member->first] = member->second;
    }
    // Saved in the engine's form.
    if (!save_state_noting(merged, path, error, &written)) {
        return false;
    }
    note_saved(saved, state, written);
    return true;
}

void add_rotate_registry_entry(Json& state, const std::string& token, Json entry)
{
    if (!state.is_object()) {
        return;
    }
    Json& registry = state["rotate_registry"];
    if (!registry.is_object()) {
        registry = Json::object();
    }
    // Erasing first makes the new entry replace any earlier one under the same token.
    registry.erase(token);
    registry[token] = std::move(entry);
    // At or under the limit nothing is dropped.
    if (registry.size() <= ROTATE_REGISTRY_LIMIT) {
        return;
    }
    // Keep the entries with the largest created_ts; on equal times the later insertion
    // stays. Entries without a readable time count as the oldest.
    struct Item
    {
        double ts;
        std::size_t position;
    };
    std::vector<Item> items;
    items.reserve(registry.size());
    std::size_t position = 0;
    for (auto it = registry.begin(); it != registry.end(); ++it, ++position) {
        const Json* ts = find_key(*it, "created_ts");
        // A missing or non-numeric created_ts ranks below any real time.
        items.push_back({ts && ts->is_number() ? ts->get<double>() : -1e300, position});
    }
    const auto newer = [](const Item& a, const Item& b) {
        return a.ts != b.ts ? a.ts > b.ts : a.position > b.position;
    };
    // Partial selection: the first ROTATE_REGISTRY_LIMIT items are the newest, with ties broken by
    // later iteration position. With 2001 entries exactly one is dropped.
    std::nth_element(items.begin(), items.begin() + ROTATE_REGISTRY_LIMIT, items.end(), newer);
    // Flags are indexed by iteration position, so the rebuild keeps the survivors in the
    // registry's own order.
    std::vector<bool> keep(registry.size(), false);
    for (std::size_t i = 0; i < ROTATE_REGISTRY_LIMIT; ++i) {
        keep[items[i].position] = true;
    }
    Json kept = Json::object();
    position = 0;
    for (auto it = registry.begin(); it != registry.end(); ++it, ++position) {
        if (keep[position]) {
            kept[it.key()] = std::move(it.value());
        }
    }
    registry = std::move(kept);
}

void add_direct_copy_entry(Json& state, Json entry, double now_epoch)
{
    if (!state.is_object()) {
        return;
    }
    Json& registry = state["direct_copy_registry"];
    if (!registry.is_array()) {
        registry = Json::array();
    }
    // The entry is appended before filtering, so it too is dropped if its created_ts is missing or
    // too old.
    registry.push_back(std::move(entry));
    Json kept = Json::array();
    for (Json& item : registry) {
        const Json* ts = find_key(item, "created_ts");
        if (!ts || !ts->is_number()) {
            continue;
        }
        // Entries older than 172800 seconds are dropped. Exactly that age, or a timestamp in the
        // future, is kept.
        if (now_epoch - ts->get<double>() > DIRECT_COPY_MAX_AGE_SECONDS) {
            continue;
        }
        kept.push_back(std::move(item));
    }
    // Trims from the front, keeping the last 500 in array order; with 503 left, the first 3 go.
    if (kept.size() > DIRECT_COPY_LIMIT) {
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - DIRECT_COPY_LIMIT));
    }
    registry = std::move(kept);
}

} // namespace core
