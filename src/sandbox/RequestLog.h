#pragma once

#include "core/JsonIo.h"

#include <cstdint>
#include <deque>

namespace sandbox {

// The requests the sandbox served (Graph, sign-in and uploads, not the control interface),
// oldest first, each with a sequence number. Secrets never enter it. Keeps the newest 20000.
class RequestLog final
{
public:
    // Entries are kept in the order requests arrived; a request's outcome is merged in later.
    std::uint64_t add(core::Json entry);
    void update(std::uint64_t seq, const core::Json& fields);
    core::Json since(std::uint64_t seq) const;
    void clear() { entries_.clear(); }

private:
    std::deque<core::Json> entries_;
    std::uint64_t next_seq_ = 1;
};

} // namespace sandbox
