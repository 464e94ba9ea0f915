#pragma once

#include "core/DataDir.h"
#include "core/JsonIo.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace core {

// The activity log (logs/sorvanta.log.jsonl): one JSON object per line, UTF-8, appended
// only. Two processes append to it; every entry is written with a single write() on an
// O_APPEND descriptor, so lines of the two writers never mix.

// Readable text of a decision for the log's `summary`.
std::string friendly_log_summary(const Json& reason, const Json& assignee, const Json& forward_to,
                                 const Json& returned_by);

// The engine's entry for one decision, keys in their documented order.
Json build_log_entry(const Json& message, const Json& decision, bool dry_run, const Json& ptr_before,
                     const Json& ptr_after, long long ts);

// build_log_entry() with ts = now, appended to the activity log. Never throws.
void append_log(const Json& message, const Json& decision, bool dry_run, const Json& ptr_before,
                const Json& ptr_after);

// Appends one entry as one line (UTF-8, no indentation, final line feed) to the activity
// log of the data directory, creating logs/ when missing. Never throws; failures are
// swallowed.
void append_log_entry(const Json& entry);
void append_log_entry(const Json& entry, const std::filesystem::path& log_file);

// Which of these messages (by message_id) have an engine entry written at or after
// `since_ts` in the last `tail_bytes` of the activity log, read as a stream. Used after a
// restart, to log routings that an ended process may or may not have logged. Never throws;
// none when the log cannot be read.
std::set<std::string> logged_since(const std::set<std::string>& message_ids, long long since_ts,
                                   std::size_t tail_bytes = std::size_t{8} << 20);

// A manual rotation action of the control panel ("reset_rotation" or "skip_rotation").
Json build_manual_action_entry(const std::string& action, bool dry_run, long long ptr_before, long long ptr_after,
                               const std::string& next_before, const std::string& next_after,
                               const std::vector<std::string>& pool, long long ts);

// build_manual_action_entry() with ts = now, appended to the activity log. Never throws.
void append_manual_action(const std::string& action, bool dry_run, long long ptr_before, long long ptr_after,
                          const std::string& next_before, const std::string& next_after,
                          const std::vector<std::string>& pool);

// Seconds since the epoch, whole.
long long now_epoch_seconds();

} // namespace core
