#include "engine/StateCache.h"

#include "core/DataDir.h"
#include "engine/EngineOutput.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace engine {

using core::Json;

void StateCache::load(bool dry_run)
{
    const auto path = core::state_path(dry_run);
    const core::FileIdentity stamp = core::file_identity(path);
    if (valid_ && dry_run_ == dry_run && matches(stamp)) {
        return;
    }
    valid_ = false;
    streamed_ = false;
    convert_ = false;
    fetched_.clear();
    dry_run_ = dry_run;
    ++reads_;
    if (stamp.exists && stamp.size > KEEP_IN_MEMORY_BYTES) {
        // A file this process wrote needs no syntax check; any other is checked whole.
        const bool ours = written_.exists && written_ == stamp;
        if (auto partial = core::load_state_without_sticky(path, &token_, !ours)) {
            state_ = std::move(*partial);
            streamed_ = true;
            valid_ = true;
            return;
        }
    }
    state_ = core::load_state_file(path, &token_);
    convert_ = token_.file.exists && token_.file.size > KEEP_IN_MEMORY_BYTES;
    valid_ = true;
}

void StateCache::need_sticky(Json& state, const std::vector<std::string>& keys)
{
    if (!streamed_) {
        return;
    }
    std::set<std::string> missing;
    for (const auto& key : keys) {
        if (fetched_.insert(key).second) {
            missing.insert(key);
        }
    }
    if (missing.empty()) {
        return;
    }
    if (!state["sticky"].is_object()) {
        state["sticky"] = Json::object();
    }
    Json& sticky = state["sticky"];
    ++reads_;
    for (auto& [key, record] : core::read_sticky_records(core::state_path(dry_run_), missing)) {
        if (!sticky.contains(key)) {
            sticky[key] = std::move(record);
        }
    }
}

void StateCache::release_if_large()
{
    // A state kept in parts grows with every record a decision reads; past a bound it is
    // dropped too and read again when needed.
    constexpr std::size_t MAX_RECORDS_KEPT = 20000;
    if (valid_ && ((!streamed_ && token_.file.size > KEEP_IN_MEMORY_BYTES) ||
                   (streamed_ && fetched_.size() > MAX_RECORDS_KEPT))) {
        state_ = Json();
        fetched_.clear();
        valid_ = false;
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    }
}

void StateCache::save()
{
    std::string error;
    const auto path = core::state_path(dry_run_);
    core::StateLoadToken saved;
    const bool ok = streamed_ ? core::save_state_merged_partial(state_, token_, path, &error, &saved)
                              : core::save_state_merged(state_, token_, path, &error, &saved);
    if (!ok) {
        valid_ = false;
        throw EngineError("Could not save routing state: " + error);
    }
    // What is on disk now is what we hold; its identity was taken before the lock was
    // released, so a panel write that follows at once is seen at the next load.
    token_ = std::move(saved);
    written_ = token_.file;
    convert_ = false;
    if (after_save) {
        after_save();
    }
}

} // namespace engine
