#pragma once

#include "core/DataDir.h"
#include "core/FileIdentity.h"
#include "core/JsonIo.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace core {

// The routing state (state.json for live mode, state.dry_run.json for test mode).
//
// Two processes write a state file: the engine, which loads it at the start of a polling
// cycle and saves it at the end, and the control panel, whose "Reset" and "Skip" rewrite
// the rotation fields (`ptr`, `rr_next_general`). A cycle may take seconds (mailbox
// requests), so a plain load ... save by the engine would silently undo a reset or skip
// made while the cycle ran.
//
// How the two are kept apart:
//  * An advisory lock (flock on ".{file name}.lock" beside the state file) is held only
//    around short read-modify-write sections: the panel's whole update
//    (update_state_file_from_panel) and the engine's end-of-cycle save
//    (save_state_merged). It is never held across mailbox requests, so neither side
//    waits for long. Every write still goes through a temporary file and one rename, so a
//    reader that takes no lock never sees half a file.
//  * When the engine loads, it keeps a StateLoadToken: the rotation fields as they were
//    on disk (with the panel's change counter, PANEL_CHANGE_KEY). At save, under the lock,
//    it reads them on disk again. If they differ from the token, the panel changed them
//    during the cycle: the manual action
//    is the user's latest intent, so the disk's `ptr` and `rr_next_general` replace the
//    engine's in what is saved (and in the engine's in-memory state). Every other key
//    (ownership records, registries, special rotations) is the engine's.
//  * If the rotation fields on disk are unchanged, the engine's own values are saved.
// The result: a reset or skip is never lost; at worst the rotation steps the engine
// made during that one cycle are not counted on top of it.

// schema_version 1, sticky {}, active null, ptr 0.
Json default_routing_state();

// Loads a state file with defaults and repairs. Never fails: a missing, unreadable or
// malformed file, or one that is not an object, gives the default state.
Json load_state_file(const std::filesystem::path& path);

// load_state_file() of state_path(dry_run).
Json load_runtime_state(bool dry_run);

// The engine's form: keys sorted, non-ASCII as itself, indent 2, final line feed.
std::string state_file_text(const Json& state);

// The control panel's form: stored key order, non-ASCII as \u escapes, indent 2, final
// line feed.
std::string panel_state_file_text(const Json& state);

// Atomic save in the engine's form through ".state_*.json" beside the target. Returns
// false with the reason when the directory cannot be written; the old file stays.
bool save_state(const Json& state, const std::filesystem::path& path, std::string* error = nullptr);
bool save_runtime_state(const Json& state, bool dry_run, std::string* error = nullptr);

// A counter the control panel's reset and skip raise in the state they write. The engine's
// merge compares it as well as the rotation fields, so a reset that happens to write the
// values the engine loaded (pointer 0, the same next person) is still seen as a change.
inline constexpr const char* PANEL_CHANGE_KEY = "rr_manual_change";

// Raises PANEL_CHANGE_KEY in a state (a missing or unreadable counter counts as 0).
void mark_panel_rotation_change(Json& state);

// The control panel's "Reset" or "Skip" as written into a state: the pointer, the person
// shown as next ("" for none) and the raised change counter, so that the engine's save keeps
// it even when it equals what the engine loaded.
void set_rotation_from_panel(Json& state, long long ptr, const std::string& next);

// What the engine remembers from its load to merge at save (see above).
struct StateLoadToken
{
    Json ptr;             // `ptr` as loaded
    Json rr_next_general; // as loaded; null when absent
    Json panel_change;    // PANEL_CHANGE_KEY as loaded; null when absent
    // Identity of the file that was read (exists false when there was none). When the file
    // on disk still has it at save time, nobody wrote it in between and it is not re-read.
    FileIdentity file;
};

// The token of a state already in memory (no file identity: the save always re-reads).
StateLoadToken state_load_token(const Json& state);

// load_state_file() that also fills in the token for save_state_merged().
Json load_state_file(const std::filesystem::path& path, StateLoadToken* token);
Json load_runtime_state(bool dry_run, StateLoadToken* token);

// The engine's end-of-cycle save under the advisory lock: rotation fields changed on
// disk since `token` was taken win over the engine's (and are copied into `state`).
// When `saved` is given it receives the token of what was written, its file identity taken
// while the lock was still held: a panel write right after the save then never passes for
// the engine's own file.
bool save_state_merged(Json& state, const StateLoadToken& token, const std::filesystem::path& path,
                       std::string* error = nullptr, StateLoadToken* saved = nullptr);
bool save_runtime_state_merged(Json& state, const StateLoadToken& token, bool dry_run, std::string* error = nullptr);

// Large states keep their sticky records on disk while the engine runs. A file in the
// engine's form (as save_state() writes it) is read without them: "sticky" is loaded
// empty, the records a decision needs are read with read_sticky_records(), and
// save_state_merged_partial() writes the records held in memory over the file's, copying
// all others as they are.
// With check_syntax the whole file is first checked to be valid JSON (as a whole load
// requires); without it the caller trusts a file it wrote itself. nullopt when the file is
// missing, not in the engine's form or not valid: then load it whole.
std::optional<Json> load_state_without_sticky(const std::filesystem::path& path, StateLoadToken* token,
                                              bool check_syntax);

// The file's sticky records under these keys (those that exist), in file order. A file not
// in the engine's form is read whole.
std::vector<std::pair<std::string, Json>> read_sticky_records(const std::filesystem::path& path,
                                                              const std::set<std::string>& keys);

// save_state_merged() for a state whose "sticky" holds only some records: those replace or
// join the file's records, which are otherwise kept unchanged.
bool save_state_merged_partial(Json& state, const StateLoadToken& token, const std::filesystem::path& path,
                               std::string* error = nullptr, StateLoadToken* saved = nullptr);

// The control panel's read-modify-write under the advisory lock: loads the file (with
// defaults and repairs), calls change(state) and writes the result in the panel's form.
// change returns false to cancel the write. Returns false with the reason when the file
// could not be written (or the lock not taken); then nothing was written. A cancelled change
// also returns true: callers that must tell the two apart use write_state_from_panel().
bool update_state_file_from_panel(const std::filesystem::path& path, const std::function<bool(Json&)>& change,
                                  std::string* error = nullptr);
bool update_runtime_state_from_panel(bool dry_run, const std::function<bool(Json&)>& change,
                                     std::string* error = nullptr);

enum class PanelWrite
{
    Written,   // change returned true and the file was replaced
    Cancelled, // change returned false; nothing was written
    Failed,    // the lock, the change (by throwing) or the write failed; nothing was written
};

// update_state_file_from_panel() that says which of the three happened.
PanelWrite write_state_from_panel(const std::filesystem::path& path, const std::function<bool(Json&)>& change,
                                  std::string* error = nullptr);

// The rotation fields of a state file (`ptr`, `rr_next_general`, PANEL_CHANGE_KEY, each
// null when absent) with the identity of the file they were read from. A file in the
// engine's form is read without parsing its sticky records; any other is parsed whole.
// A missing, unreadable or invalid file gives the default state's fields (pointer 0).
struct RotationFields
{
    Json ptr;
    Json rr_next_general;
    Json panel_change;
    FileIdentity file;
};
RotationFields read_rotation_fields(const std::filesystem::path& path);

// Plain panel write (no merge), atomic, panel form.
bool save_state_panel_form(const Json& state, const std::filesystem::path& path, std::string* error = nullptr);

// Adds a rotate_registry entry under its token; when more than ROTATE_REGISTRY_LIMIT
// remain, only those with the largest created_ts are kept.
inline constexpr std::size_t ROTATE_REGISTRY_LIMIT = 2000;
void add_rotate_registry_entry(Json& state, const std::string& token, Json entry);

// Appends a direct_copy_registry entry, then drops entries older than
// DIRECT_COPY_MAX_AGE_SECONDS and keeps the last DIRECT_COPY_LIMIT.
inline constexpr double DIRECT_COPY_MAX_AGE_SECONDS = 172800.0;
inline constexpr std::size_t DIRECT_COPY_LIMIT = 500;
void add_direct_copy_entry(Json& state, Json entry, double now_epoch);

} // namespace core
