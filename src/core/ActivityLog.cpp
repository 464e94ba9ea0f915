/*
 * Turns routing decisions and manual rotation actions into one-line JSON entries, appends them to
 * the activity log, and scans the log's tail to see which messages already have an engine entry.
 * build_log_entry and build_manual_action_entry take the timestamp as a parameter. append_log and
 * append_manual_action supply now_epoch_seconds() and pass the entry to append_log_entry, which
 * swallows every failure so routing never stops on a log error. friendly_log_summary maps a reason
 * code to a sentence. build_log_entry gives it the matched rule after appending the
 * skipped-inactive suffix, and reason_name turns that suffix back into words. logged_since parses
 * only tail lines that contain one of the wanted ids.
 */
#include "core/ActivityLog.h"

#include "core/Config.h"
#include "core/StickyFile.h"
#include "core/Text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

namespace core {

namespace {

// build_log_entry appends this to matched_rule when the decision has sticky_skipped_inactive set.
// reason_name looks for it, in any letter case, at the very end of a rule name.
const std::string SKIPPED_SUFFIX = "|STICKY_SKIPPED_INACTIVE";

// A value as text: strings as they are, null or absent as "", anything else in its JSON form.
std::string value_text(const Json* value)
{
    // A null pointer is how an absent key from find_key arrives, so absent and JSON null both read
    // as empty.
    if (!value || value->is_null()) {
        return {};
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    // Numbers, booleans, arrays and objects come out in compact one-line JSON, so 3 gives "3" and
    // true gives "true".
    return dump_utf8(*value, -1);
}

std::string field_text(const Json& obj, std::string_view key)
{
    return value_text(find_key(obj, key));
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// The rule name after the first colon, trimmed. A special decision that also passed over
// an unavailable owner carries the suffix after the name; it is said in words instead.
std::string reason_name(const std::string& reason)
{
    // Worked case: "SPECIAL:VIP|STICKY_SKIPPED_INACTIVE" has its colon at 7, so name is
    // "VIP|STICKY_SKIPPED_INACTIVE" (27 chars). The 24-char suffix is found at 3, and 3 + 24 = 27,
    // so the name becomes "VIP (previous owner was unavailable)". A reason with no colon gives an
    // empty name.
    const auto colon = reason.find(':');
    std::string name = colon == std::string::npos ? std::string() : trim(reason.substr(colon + 1));
    const std::string upper = ascii_upper(name);
    // The search runs on the upper-cased copy so a lower-case suffix also matches, while name
    // keeps the rule's own letter case. The end check rejects the suffix anywhere but last.
    const auto suffix = upper.rfind(SKIPPED_SUFFIX);
    if (suffix != std::string::npos && suffix + SKIPPED_SUFFIX.size() == upper.size()) {
        name = trim(name.substr(0, suffix)) + " (previous owner was unavailable)";
    }
    return name;
}

} // namespace

// duration_cast truncates, so the fractional part of the current second is dropped.
long long now_epoch_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string friendly_log_summary(const Json& reason, const Json& assignee, const Json& forward_to,
                                 const Json& returned_by)
{
    // Codes are compared upper-cased, so "rr" and "RR" read alike. reason_name gets the original
    // text so rule names keep their case.
    const std::string reason_text = trim(value_text(&reason));
    const std::string code = ascii_upper(reason_text);
    const std::string who = trim(value_text(&assignee));
    const std::string by = trim(value_text(&returned_by));

    if (code == "RETURN_TO_ROTATION") {
        if (!who.empty() && !by.empty()) {
            return "Returned to rotation by " + by + " → reassigned to " + who;
        }
        if (!who.empty()) {
            return "Returned to rotation → reassigned to " + who;
        }
        return "Returned to general rotation";
    }
    if (code == "RETURN_TO_ROTATION_NO_USERS") {
        return by.empty() ? "Returned to rotation, but no general rotation user was available"
                          : "Returned to rotation by " + by + ", but no general rotation user was available";
    }
    if (code == "RR") {
        return who.empty() ? "Assigned by general rotation" : "Assigned to " + who + " by general rotation";
    }
    if (starts_with(code, "FILTER:")) {
        return "Matched filter rule: " + reason_name(reason_text);
    }
    if (code == "CC_DIRECT") {
        return who.empty() ? "Assigned because a team member was copied in"
                           : "Assigned to " + who + " because they were copied in";
    }
    if (code == "CC_SHARED") {
        return who.empty() ? "Shared between copied team members" : "Shared between copied team members: " + who;
    }
    if (code == "CC_OFF_HOLD") {
        return "Held because copied team members were unavailable";
    }
    if (starts_with(code, "SPECIAL_CC_OVERRIDE:")) {
        return "Assigned by copied specialist rule: " + reason_name(reason_text);
    }
    if (starts_with(code, "SPECIAL_RR:")) {
        return "Assigned by special rotation: " + reason_name(reason_text);
    }
    if (starts_with(code, "SPECIAL:")) {
        return "Assigned by special rule: " + reason_name(reason_text);
    }
    // Prefix tests come in this order. "STICKY_THREAD|STICKY_SKIPPED_INACTIVE" is worded here, as
    // are "FILTER:..." or "SPECIAL:..." reasons carrying the suffix in their own branches.
    // Something like "RR|STICKY_SKIPPED_INACTIVE" fails the exact "RR" test and falls through to
    // the generic check below.
    if (starts_with(code, "STICKY_THREAD")) {
        return who.empty() ? "Assigned to previous thread owner"
                           : "Assigned to " + who + " because they previously owned this thread";
    }
    if (starts_with(code, "STICKY_SENDER")) {
        return who.empty() ? "Assigned to previous sender owner"
                           : "Assigned to " + who + " because they previously handled this sender";
    }
    if (code.find("STICKY_SKIPPED_INACTIVE") != std::string::npos) {
        return "Previous owner was unavailable, so Sorvanta chose another route";
    }
    if (code == "NO_EFFECTIVE_ACTIVE_USERS") {
        return "Held because no active team members were available";
    }
    if (code == "NO_GENERAL_RR_USERS") {
        return "Held because no general rotation users were available";
    }
    if (code == "MASTER_INVALID_HOURS") {
        return "Held because the schedule settings need attention";
    }
    if (code == "MASTER_OFF_DAY") {
        return "Held because Sorvanta is outside scheduled days";
    }
    if (code == "MASTER_OFF_HOURS") {
        return "Held because Sorvanta is outside scheduled hours";
    }
    // Only reached when no known code matched. A forward address wins over an assignee in the
    // fallback wording.
    if (truthy(forward_to)) {
        return "Forwarded by Sorvanta";
    }
    if (!who.empty()) {
        return "Assigned to " + who;
    }
    return "Processed by Sorvanta";
}

Json build_log_entry(const Json& message, const Json& decision, bool dry_run, const Json& ptr_before,
                     const Json& ptr_after, long long ts)
{
    std::string message_id;
    // The first non-empty of the three keys is used as the id. The id stays empty when the message
    // has none of them.
    for (const char* key : {"id", "internetMessageId", "conversationId"}) {
        message_id = field_text(message, key);
        if (!message_id.empty()) {
            break;
        }
    }
    std::string matched_rule = field_text(decision, "reason");
    // The suffix is only added to a non-empty reason, so a decision without a reason still falls
    // through to the forward and assignee fallbacks of the summary.
    if (!matched_rule.empty() && read_flag(decision, "sticky_skipped_inactive", false)) {
        matched_rule += SKIPPED_SUFFIX;
    }
    const Json* assignee = find_key(decision, "assignee");
    const Json* forward_to = find_key(decision, "forward_to");
    const Json* returned_by = find_key(decision, "returned_by");
    const Json* from = find_key(message, "from");
    Json warnings = Json::array();
    // An action_warnings value that is missing or not an array is logged as an empty array.
    if (const Json* w = find_key(decision, "action_warnings"); w && w->is_array()) {
        warnings = *w;
    }

    Json entry = Json::object();
    entry["ts"] = ts;
    entry["message_id"] = message_id;
    entry["conversationId"] = trim(field_text(message, "conversationId"));
    // Absent values are written as JSON null rather than left out, so every engine entry carries
    // the same keys.
    entry["from"] = from ? *from : Json(nullptr);
    entry["display_sender"] = field_text(message, "display_sender");
    entry["original_sender"] = field_text(message, "original_sender");
    entry["extracted_sender"] = field_text(message, "extracted_sender");
    entry["subject"] = field_text(message, "subject");
    // The summary sees matched_rule with any skipped-inactive suffix, so it can mention the
    // unavailable previous owner.
    entry["summary"] = friendly_log_summary(Json(matched_rule), assignee ? *assignee : Json(nullptr),
                                            forward_to ? *forward_to : Json(nullptr),
                                            returned_by ? *returned_by : Json(nullptr));
    entry["matched_rule"] = matched_rule;
    entry["special_rule"] = field_text(decision, "special_rule");
    entry["special_keyword"] = field_text(decision, "special_keyword");
    entry["return_to_rotation"] = read_flag(decision, "return_to_rotation", false);
    entry["returned_by"] = field_text(decision, "returned_by");
    entry["returned_by_email"] = field_text(decision, "returned_by_email");
    entry["original_assignee"] = field_text(decision, "original_assignee");
    entry["original_reason"] = field_text(decision, "original_reason");
    entry["rotate_token"] = field_text(decision, "rotate_token");
    entry["assignee"] = assignee ? *assignee : Json(nullptr);
    entry["forward_to"] = forward_to ? *forward_to : Json(nullptr);
    entry["action_warnings"] = std::move(warnings);
    entry["dry_run"] = dry_run;
    entry["ptr_before"] = ptr_before;
    entry["ptr_after"] = ptr_after;
    return entry;
}

void append_log(const Json& message, const Json& decision, bool dry_run, const Json& ptr_before,
                const Json& ptr_after)
{
    try {
        // The try also covers exceptions raised while building the entry, not only while writing
        // it.
        append_log_entry(build_log_entry(message, decision, dry_run, ptr_before, ptr_after, now_epoch_seconds()));
    } catch (...) {
        // The log never interrupts routing.
    }
}

std::set<std::string> logged_since(const std::set<std::string>& message_ids, long long since_ts,
                                   std::size_t tail_bytes)
{
    std::set<std::string> found;
    // With no ids to look for, the file is not opened at all.
    if (message_ids.empty()) {
        return found;
    }
    // A missing or unreadable log gives the empty set, as if nothing had been logged.
    const int fd = ::open(activity_log_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return found;
    }
    try {
        const off_t size = ::lseek(fd, 0, SEEK_END);
        // Only the last tail_bytes are read. Example: a 10 MiB log with the default 8 MiB tail
        // starts at 2 MiB, while a 1 MiB log is read from byte 0.
        const off_t start = size > static_cast<off_t>(tail_bytes) ? size - static_cast<off_t>(tail_bytes) : 0;
        // lseek returns -1 on failure, hence the size check. A failed seek to start leaves found
        // empty.
        if (size >= 0 && ::lseek(fd, start, SEEK_SET) == start) {
            std::vector<std::string> needles;
            for (const auto& id : message_ids) {
                // Each needle is the id in JSON string form, quotes and escapes included, as it
                // appears in a line. The cheap substring test skips parsing unrelated lines, and
                // the message_id check below rejects lines where the id occurs in another field.
                needles.push_back(dump_utf8(Json(id), -1));
            }
            LineReader reader(fd);
            std::string_view line;
            // std::exchange yields the old value and clears the flag, so exactly one possibly
            // truncated line is skipped, and only when reading starts mid-file.
            bool first = start > 0; // the first line read may be the end of a longer one
            while (reader.next(line)) {
                if (std::exchange(first, false) ||
                    std::none_of(needles.begin(), needles.end(),
                                 [&](const std::string& n) { return line.find(n) != std::string_view::npos; })) {
                    continue;
                }
                const ParseResult parsed = parse_json(line);
                if (!parsed.value || !parsed.value->is_object()) {
                    continue;
                }
                const Json& entry = *parsed.value;
                const std::string id = read_text(entry, "message_id");
                const Json* ts = find_key(entry, "ts");
                // Only engine routing entries count. Control-panel actions (ui_action) and dry
                // runs are ignored, as are entries older than since_ts or without a numeric ts.
                if (message_ids.count(id) > 0 && ts && ts->is_number() &&
                    ts->get<double>() >= static_cast<double>(since_ts) && !read_flag(entry, "ui_action", false) &&
                    !read_flag(entry, "dry_run", false)) {
                    found.insert(id);
                }
            }
        }
    } catch (...) {
    }
    ::close(fd);
    return found;
}

void append_log_entry(const Json& entry)
{
    try {
        append_log_entry(entry, activity_log_path());
    } catch (...) {
    }
}

void append_log_entry(const Json& entry, const std::filesystem::path& log_file)
{
    try {
        std::string line = dump_utf8(entry, -1);
        line += '\n';
        if (log_file.has_parent_path()) {
            std::error_code ec;
            // Directory creation errors are ignored through ec. If the directory is still missing,
            // the open below fails and the entry is dropped.
            std::filesystem::create_directories(log_file.parent_path(), ec);
        }
        // O_APPEND makes each write land at the current end even with another process appending.
        // 0644 applies only when the file is created, after the umask.
        const int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            return;
        }
        // One write() for the whole line keeps it in one piece next to the other writer's
        // lines; a short write (a full disk) can only be continued.
        write_all(fd, line);
        ::close(fd);
    } catch (...) {
    }
}

Json build_manual_action_entry(const std::string& action, bool dry_run, long long ptr_before, long long ptr_after,
                               const std::string& next_before, const std::string& next_after,
                               const std::vector<std::string>& pool, long long ts)
{
    Json entry = Json::object();
    entry["ts"] = ts;
    // ui_action marks the entry as a control-panel action, so is_routing_entry and logged_since
    // skip it.
    entry["ui_action"] = true;
    entry["action"] = action;
    entry["dry_run"] = dry_run;
    entry["ptr_before"] = ptr_before;
    entry["ptr_after"] = ptr_after;
    entry["next_before"] = next_before;
    entry["next_after"] = next_after;
    Json members = Json::array();
    // Pool members are written in the order given, one string each.
    for (const auto& id : pool) {
        members.push_back(id);
    }
    entry["pool"] = std::move(members);
    // Marks the entry's origin as the control panel. Engine entries built by build_log_entry have
    // no source key.
    entry["source"] = "control_panel.ui.activity";
    return entry;
}

void append_manual_action(const std::string& action, bool dry_run, long long ptr_before, long long ptr_after,
                          const std::string& next_before, const std::string& next_after,
                          const std::vector<std::string>& pool)
{
    try {
        append_log_entry(build_manual_action_entry(action, dry_run, ptr_before, ptr_after, next_before, next_after,
                                                   pool, now_epoch_seconds()));
    } catch (...) {
    }
}

} // namespace core
