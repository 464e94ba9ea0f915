#pragma once

// Trying an edited configuration on recent mail: the shared inbox's last messages are read
// through Graph (read-only) and each is decided twice, with the saved configuration and with
// the edited one, from the same starting state; the messages whose handling differs are
// reported. Nothing is written: no state, no log entry, no change in the mailbox.
//
// Usage (a command or a background job of the control panel):
//
//     engine::WhatIfInputs inputs = engine::load_what_if_inputs(edited_config); // data directory
//     engine::WhatIfRun run;
//     run.access_token = token;          // graph::get_access_token_silently()
//     run.last = 200;
//     run.cancel = &cancel;              // stops the requests under way and the ones to come
//     run.progress = [](int read, int total) { ... };
//     engine::WhatIfResult result = engine::run_what_if(inputs, run);
//     if (!result.error.empty()) { /* the run failed: sign-in, listing, decision */ }
//     std::cout << core::dump_utf8(engine::what_if_json(result), 2);

#include "core/JsonIo.h"
#include "engine/graph/HttpTransport.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

inline constexpr int WHAT_IF_DEFAULT_LAST = 200;
inline constexpr int WHAT_IF_MAX_LAST = 1000;
// Graph serves at most four requests at once per mailbox.
inline constexpr int WHAT_IF_REQUESTS_IN_FLIGHT = 4;

// How a message would be handled differently, in the order the groups are shown.
enum class ChangeKind
{
    NowFiltered,      // caught by a filter it was not caught by
    NoLongerFiltered, // no longer caught by its filter
    NowSpecial,       // taken by a special rule it was not taken by
    NoLongerSpecial,  // no longer taken by its special rule
    OtherPerson,      // goes to someone else (or to someone, where it was held)
    NowHeld,          // held where it went to someone
};

// "now_filtered", "no_longer_filtered", "now_special", "no_longer_special", "other_person", "now_held".
std::string_view change_kind_name(ChangeKind kind);
// The group's heading, e.g. "Now caught by a filter".
std::string_view change_kind_title(ChangeKind kind);

// One message whose handling differs. `was` and `would_be` describe a decision:
// {"reason", "assignee" (display text or null), "rule" (filter or special rule, or ""),
//  "keyword" (the matching phrase or keyword, or ""), "text" (readable)}.
struct WhatIfChange
{
    ChangeKind kind = ChangeKind::OtherPerson;
    std::string received; // receivedDateTime as Graph gives it
    std::string sender;   // the From address
    std::string subject;  // without the labels Sorvanta put in front
    core::Json was;
    core::Json would_be;
};

struct WhatIfResult
{
    std::string error;      // non-empty: the run failed, and nothing below counts
    bool cancelled = false; // a cancel ended the run; nothing below counts
    int last = 0;           // how many were asked for
    int messages = 0;       // the newest messages found (fewer when the mailbox has fewer)
    int compared = 0;       // decided twice
    int hand_backs = 0;     // left out: returns to the rotation by a team member
    int own_messages = 0;   // left out: sent by the shared mailbox itself
    int unreadable = 0;     // left out: gone, too large or failed to read
    std::vector<WhatIfChange> changes; // grouped by kind, newest first within a group
    std::string summary;    // one line, e.g. "Of the last 200 messages, 14 would be handled differently: …"
};

// What the comparison starts from.
struct WhatIfInputs
{
    core::Json baseline_config; // config.json as saved
    core::Json edited_config;   // the unsaved edit (it passed the configuration check)
    core::Json state;           // today's routing state of the saved configuration's mode
    std::filesystem::path activity_log;
};

// The data directory's configuration, the state of its mode and its activity log, with the
// edit beside them. Throws EngineError when config.json is missing or unreadable.
WhatIfInputs load_what_if_inputs(core::Json edited_config);

// A message as read, or null `graph` when it could not be read.
struct ReadMessage
{
    std::string received; // receivedDateTime of the listing
    core::Json graph;     // the Graph message
};

// Decides the messages (newest first, as read) twice and compares; no request, no file but
// the activity log, which is read. `last` is what was asked for (for the summary).
WhatIfResult compare_what_if(const WhatIfInputs& inputs, const std::vector<ReadMessage>& newest_first, int last);

struct WhatIfRun
{
    std::string access_token;
    graph::HttpTransport* transport = nullptr; // shared by the reading threads; null: libcurl
    std::string graph_url;                     // empty: as GraphClient (SORVANTA_GRAPH_URL, else Graph)
    int last = WHAT_IF_DEFAULT_LAST;           // 1 … WHAT_IF_MAX_LAST
    // After each message read: how many of how many. Called from the reading threads, one call
    // at a time.
    std::function<void(int read, int total)> progress;
    const std::atomic<bool>* cancel = nullptr;
};

// Lists the inbox and its "Allocated" folder, reads the newest `last` messages (at most
// WHAT_IF_REQUESTS_IN_FLIGHT requests at once), then compare_what_if(). Graph failures of
// the listing, and an access token Graph refuses, fail the run; a message that cannot be
// read is counted.
WhatIfResult run_what_if(const WhatIfInputs& inputs, const WhatIfRun& run);

// {"summary", "counts": {...}, "changes": [{"kind", "received", "from", "subject", "was", "would_be"}]}.
core::Json what_if_json(const WhatIfResult& result);

// The subject without the labels Sorvanta put in front of it in the shared inbox: a filter's
// prefix, or a person label ("[🔴 Ana]", "[🔴 Ana + 🔵 Bo]") naming people of the configuration.
std::string strip_sorvanta_labels(std::string_view subject, const core::Json& config);

} // namespace engine
