#pragma once

#include "core/FileIdentity.h"
#include "core/JsonIo.h"
#include "core/RoutingState.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace engine {

// The routing state kept between cycles: re-read only when the file changed on disk, and
// written only when a cycle changed it. A large state file keeps its sticky records on disk:
// only the records the cycle's decisions use are read, and a save copies the others.
class StateCache final
{
public:
    // Files above this size keep their sticky records on disk.
    static constexpr long long KEEP_IN_MEMORY_BYTES = 2 * 1024 * 1024;

    // The state in memory; filled by load().
    core::Json& state() { return state_; }

    // Loads the state of the mode unless what is held is still what the file holds.
    void load(bool dry_run);

    // Puts the records under these keys into the state when they stay on disk. All keys a
    // batch needs can be asked for at once: the file is then read in one pass.
    void need_sticky(core::Json& state, const std::vector<std::string>& keys);

    // Drops a large state that was parsed whole. A state whose sticky records stay on disk is
    // small and kept, with the records already looked up, while the file does not change:
    // mail held at every poll then costs no reading at all.
    void release_if_large();

    // True when the file should be written although no decision changed it: a large file in
    // a form the engine cannot read in parts (the panel wrote it) is rewritten once in the
    // engine's form, so that later cycles need not parse it whole.
    bool wants_save() const { return valid_ && convert_; }

    // Saves with the panel's rotation changes merged in; throws EngineError on failure.
    void save();

    void invalidate() { valid_ = false; }

    // How many times the file was read (whole or in parts); for tests and benchmarks.
    int reads() const { return reads_; }

    // Test hook: runs right after each save, once the lock on the file has been released.
    std::function<void()> after_save;

private:
    bool matches(const core::FileIdentity& now) const { return now == token_.file; }

    bool valid_ = false;
    bool dry_run_ = false;
    bool streamed_ = false;         // the sticky records stay on disk
    bool convert_ = false;          // rewrite in the engine's form at the next save
    std::set<std::string> fetched_; // sticky keys already looked up on disk
    core::FileIdentity written_;    // the file as this process last wrote it
    core::Json state_;
    core::StateLoadToken token_;
    int reads_ = 0;
};

} // namespace engine
