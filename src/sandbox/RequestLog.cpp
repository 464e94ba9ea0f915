/*
 * Keeps a bounded request log. add() stamps each entry with an increasing sequence number, appends
 * it and discards the oldest entries past the cap. update() merges later fields into an entry
 * found by its number. since() returns copies of the entries newer than a given number.
 */
#include "sandbox/RequestLog.h"

#include "core/Config.h"

namespace sandbox {

namespace {
constexpr std::size_t MAX_ENTRIES = 20000;
}

std::uint64_t RequestLog::add(core::Json entry)
{
    // Numbers start at 1 and keep growing across clear(), so they stay unique.
    const std::uint64_t seq = next_seq_++;
    core::Json out = core::Json::object();
    out["seq"] = seq;
    for (auto& [key, value] : entry.items()) {
        out[key] = std::move(value);
    }
    entries_.push_back(std::move(out));
    while (entries_.size() > MAX_ENTRIES) {
        entries_.pop_front();
    }
    return seq;
}

void RequestLog::update(std::uint64_t seq, const core::Json& fields)
{
    // Sequence numbers grow along the deque, so the entry is found by its distance from the front.
    if (entries_.empty()) {
        return;
    }
    const core::Json* first = core::find_key(entries_.front(), "seq");
    // Entries older than the front have already been discarded, so updates for them are ignored.
    if (first == nullptr || !first->is_number_unsigned() || seq < first->get<std::uint64_t>()) {
        return;
    }
    // The offset from the front's number, e.g. front seq 101 and seq 105 give index 4; this holds
    // because neighbouring entries differ by exactly one.
    const std::uint64_t index = seq - first->get<std::uint64_t>();
    if (index >= entries_.size()) {
        return;
    }
    for (const auto& [key, value] : fields.items()) {
        entries_[index][key] = value;
    }
}

core::Json RequestLog::since(std::uint64_t seq) const
{
    core::Json out = core::Json::array();
    for (const auto& entry : entries_) {
        const core::Json* s = core::find_key(entry, "seq");
        if (s != nullptr && s->is_number_unsigned() && s->get<std::uint64_t>() > seq) {
            out.push_back(entry);
        }
    }
    return out;
}

} // namespace sandbox
