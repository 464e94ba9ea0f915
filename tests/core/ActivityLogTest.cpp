/*
 * Tests the activity log: how a routing decision's reason, assignee, forward target and returner
 * become a one-line summary, the exact JSON shape of engine and manual-action entries, and
 * appending to the JSON-lines log in the data folder named by the environment. Entries are built
 * by build_log_entry or build_manual_action_entry, serialised with dump_utf8 and appended one per
 * line. read_all_log_entries gives back only the routing entries. Two forked writers then check
 * that appends from separate processes never merge or tear a line.
 */
#include "core/ActivityLog.h"
#include "core/ActivityLogReader.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using core::Json;
namespace fs = std::filesystem;

// Table-driven test: each row goes through friendly_log_summary, and the reason is streamed on
// failure so the broken row is named.
TEST(ActivityLogTest, SummaryRows)
{
    struct Row
    {
        // Matched case-insensitively after trimming, as the second row shows. Prefixes such as
        // FILTER:, SPECIAL_RR: or special: put the rule name into the text, and a
        // |STICKY_SKIPPED_INACTIVE suffix changes the wording.
        const char* reason;
        // A padded name is trimmed in the text. A blank one drops the "to X" part, as the
        // all-spaces round-robin row shows.
        const char* assignee;   // JSON text
        // A non-empty string means forwarded. An empty array or empty string counts as no forward,
        // which the last two rows show.
        const char* forward_to; // JSON text
        // An empty string counts as no returner, so the summary leaves out "by …".
        const char* returned_by;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"RETURN_TO_ROTATION", "\"Bo\"", "null", "\"ann\"", "Returned to rotation by ann → reassigned to Bo"},
        {" return_to_rotation ", "\"Bo\"", "null", "\"\"", "Returned to rotation → reassigned to Bo"},
        {"RETURN_TO_ROTATION", "null", "null", "\"ann\"", "Returned to general rotation"},
        {"RETURN_TO_ROTATION_NO_USERS", "null", "null", "\"ann\"",
         "Returned to rotation by ann, but no general rotation user was available"},
        {"RETURN_TO_ROTATION_NO_USERS", "null", "null", "null",
         "Returned to rotation, but no general rotation user was available"},
        {"RR", "\" Ann \"", "null", "null", "Assigned to Ann by general rotation"},
        {"RR", "\"  \"", "null", "null", "Assigned by general rotation"},
        {"FILTER: Spam Stuff ", "null", "[\"a@x.com\", \"b@x.com\"]", "null", "Matched filter rule: Spam Stuff"},
        {"CC_DIRECT", "\"Ann\"", "null", "null", "Assigned to Ann because they were copied in"},
        {"CC_DIRECT", "null", "null", "null", "Assigned because a team member was copied in"},
        {"CC_SHARED", "\"Ann, Bo\"", "null", "null", "Shared between copied team members: Ann, Bo"},
        {"CC_SHARED", "null", "null", "null", "Shared between copied team members"},
        {"CC_OFF_HOLD", "null", "null", "null", "Held because copied team members were unavailable"},
        {"SPECIAL_CC_OVERRIDE:VIP", "\"Ann\"", "null", "null", "Assigned by copied specialist rule: VIP"},
        {"SPECIAL_RR:Billing", "\"Ann\"", "null", "null", "Assigned by special rotation: Billing"},
        {"special:Refunds", "\"Ann\"", "null", "null", "Assigned by special rule: Refunds"},
        {"SPECIAL:Refunds|STICKY_SKIPPED_INACTIVE", "\"Ann\"", "null", "null",
         "Assigned by special rule: Refunds (previous owner was unavailable)"},
        {"STICKY_THREAD", "\"Ann\"", "null", "null", "Assigned to Ann because they previously owned this thread"},
        {"STICKY_THREAD|STICKY_SKIPPED_INACTIVE", "null", "null", "null", "Assigned to previous thread owner"},
        {"STICKY_SENDER", "\"Ann\"", "null", "null", "Assigned to Ann because they previously handled this sender"},
        {"STICKY_SENDER", "null", "null", "null", "Assigned to previous sender owner"},
        {"RR|STICKY_SKIPPED_INACTIVE", "\"Ann\"", "null", "null",
         "Previous owner was unavailable, so Sorvanta chose another route"},
        {"NO_EFFECTIVE_ACTIVE_USERS", "null", "null", "null", "Held because no active team members were available"},
        {"NO_GENERAL_RR_USERS", "null", "null", "null", "Held because no general rotation users were available"},
        {"MASTER_INVALID_HOURS", "null", "null", "null", "Held because the schedule settings need attention"},
        {"MASTER_OFF_DAY", "null", "null", "null", "Held because Sorvanta is outside scheduled days"},
        {"MASTER_OFF_HOURS", "null", "null", "null", "Held because Sorvanta is outside scheduled hours"},
        {"SOMETHING_ELSE", "\"Ann\"", "\"out@x.com\"", "null", "Forwarded by Sorvanta"},
        {"SOMETHING_ELSE", "\"Ann\"", "[]", "null", "Assigned to Ann"},
        {"", "null", "\"\"", "null", "Processed by Sorvanta"},
    };
    for (const Row& row : rows) {
        // The reason is wrapped as a Json string rather than parsed, because it is plain text and
        // not JSON.
        EXPECT_EQ(core::friendly_log_summary(Json(row.reason), Json::parse(row.assignee), Json::parse(row.forward_to),
                                             Json::parse(row.returned_by)),
                  row.expected)
            << row.reason;
    }
    // A numeric assignee is still written into the text as 5, and an empty object as forward
    // target counts as no forward.
    EXPECT_EQ(core::friendly_log_summary(nullptr, 5, Json::object(), nullptr), "Assigned to 5");
}

// Shared message fixture. The empty id makes the entry fall back to internetMessageId, the padded
// conversationId is expected trimmed, and body is not copied into entries.
const char* MESSAGE = R"({"id": "", "internetMessageId": "<m1@x>", "conversationId": " conv-1 ",
    "subject": "[🔴 Ann] Refund", "from": {"emailAddress": {"address": "Cust@x.com"}},
    "display_sender": "real@cust.com", "original_sender": "forms@x.com", "extracted_sender": "real@cust.com",
    "body": "ignored"})";

// Pins the whole serialised line, so the order of keys and every default value are part of the
// contract.
TEST(ActivityLogTest, EngineEntryLineIsExact)
{
    // sticky_skipped_inactive true adds |STICKY_SKIPPED_INACTIVE to matched_rule and changes the
    // summary. return_to_rotation 0 is written as false, and a null special_rule as an empty
    // string.
    const Json decision = Json::parse(R"({"reason": "RR", "assignee": "Ann", "forward_to": null,
        "sticky_skipped_inactive": true, "action_warnings": ["Subject prefix could not be applied"],
        "special_rule": null, "return_to_rotation": 0})");
    // The arguments after the decision show up in the line as dry_run, ptr_before, ptr_after and
    // ts.
    const Json entry = core::build_log_entry(Json::parse(MESSAGE), decision, true, 3, 4, 1765880000);
    // Indent -1 gives the compact form with no spaces. The emoji stays as raw UTF-8 rather than an
    // escape.
    EXPECT_EQ(core::dump_utf8(entry, -1),
              R"({"ts":1765880000,"message_id":"<m1@x>","conversationId":"conv-1",)"
              R"("from":{"emailAddress":{"address":"Cust@x.com"}},"display_sender":"real@cust.com",)"
              R"("original_sender":"forms@x.com","extracted_sender":"real@cust.com","subject":"[🔴 Ann] Refund",)"
              R"("summary":"Previous owner was unavailable, so Sorvanta chose another route",)"
              R"("matched_rule":"RR|STICKY_SKIPPED_INACTIVE","special_rule":"","special_keyword":"",)"
              R"("return_to_rotation":false,"returned_by":"","returned_by_email":"","original_assignee":"",)"
              R"("original_reason":"","rotate_token":"","assignee":"Ann","forward_to":null,)"
              R"("action_warnings":["Subject prefix could not be applied"],"dry_run":true,"ptr_before":3,"ptr_after":4})");
}

// With only conversationId given, message_id falls back to it. Missing assignee, forward_to and
// from become null rather than empty strings, and warnings become an empty array.
TEST(ActivityLogTest, EntryOfAHoldAndOfABareMessage)
{
    const Json entry = core::build_log_entry(Json::parse(R"({"conversationId": "c-9"})"),
                                             Json::parse(R"({"reason": "NO_EFFECTIVE_ACTIVE_USERS"})"), false,
                                             nullptr, nullptr, 5);
    EXPECT_EQ(entry["message_id"], "c-9");
    EXPECT_TRUE(entry["assignee"].is_null());
    EXPECT_TRUE(entry["forward_to"].is_null());
    EXPECT_TRUE(entry["from"].is_null());
    EXPECT_EQ(entry["action_warnings"], Json::array());
    EXPECT_EQ(entry["summary"], "Held because no active team members were available");
    // Null pointer arguments stay null in the entry; they are not turned into 0.
    EXPECT_TRUE(entry["ptr_before"].is_null());

    // Nothing at all: every text empty, never a throw.
    const Json empty = core::build_log_entry(Json(), Json(3), false, nullptr, nullptr, 0);
    EXPECT_EQ(empty["message_id"], "");
    EXPECT_EQ(empty["matched_rule"], "");
    EXPECT_EQ(empty["summary"], "Processed by Sorvanta");
}

// Manual entries use their own key set, marked by ui_action and tagged with a fixed source. The
// pool keeps the order it was given.
TEST(ActivityLogTest, ManualActionLineIsExact)
{
    const Json entry = core::build_manual_action_entry("skip_rotation", false, 2, 0, "cy", "ann", {"ann", "bo", "cy"},
                                                       1765880001);
    EXPECT_EQ(core::dump_utf8(entry, -1),
              R"({"ts":1765880001,"ui_action":true,"action":"skip_rotation","dry_run":false,"ptr_before":2,)"
              R"("ptr_after":0,"next_before":"cy","next_after":"ann","pool":["ann","bo","cy"],)"
              R"("source":"control_panel.ui.activity"})");
}

// The logs subfolder does not exist yet in the fresh data folder, so the first append must create
// it.
TEST(ActivityLogTest, AppendCreatesLogsFolderAndWritesOneLinePerEntry)
{
    support::TempDir dir;
    // Points the default log location at the temporary folder for the length of this test.
    support::ScopedEnv env("SORVANTA_DATA_DIR", dir.path().string());
    core::append_log(Json::parse(MESSAGE), Json::parse(R"({"reason": "SPECIAL_RR:Billing", "assignee": "Zoë"})"),
                     false, 0, 1);
    core::append_manual_action("reset_rotation", true, 1, 0, "bo", "ann", {"ann", "bo"});
    // A value that is not valid UTF-8 is still written, as a replacement character.
    core::append_log_entry(Json{{"subject", std::string("bad \xff byte")}});

    const std::string text = support::read_text(dir / "logs" / "sorvanta.log.jsonl");
    // Three appends must give exactly three lines, each ending in a newline.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("\"assignee\":\"Zoë\""), std::string::npos);
    EXPECT_NE(text.find("\"summary\":\"Assigned by special rotation: Billing\""), std::string::npos);
    // The 0xFF byte must come out as U+FFFD, whose UTF-8 bytes are EF BF BD.
    EXPECT_NE(text.find("bad \xef\xbf\xbd byte"), std::string::npos);

    // The routing entry and the subject-only line come back; only the manual-action line is
    // dropped.
    const std::vector<Json> entries = core::read_all_log_entries(dir / "logs" / "sorvanta.log.jsonl");
    ASSERT_EQ(entries.size(), 2u); // the manual action is not a routing entry
    EXPECT_EQ(entries[0]["matched_rule"], "SPECIAL_RR:Billing");
}

// A regular file named logs blocks the folder. Both appends must return without throwing and leave
// that file as it was.
TEST(ActivityLogTest, AppendNeverFailsLoudly)
{
    support::TempDir dir;
    support::write_text(dir / "logs", "a file where the folder should be");
    support::ScopedEnv env("SORVANTA_DATA_DIR", dir.path().string());
    core::append_log(Json(), Json(), false, nullptr, nullptr);
    core::append_manual_action("reset_rotation", false, 0, 0, "", "", {});
    EXPECT_EQ(support::read_text(dir / "logs"), "a file where the folder should be");
}

// Two forked children each append 400 padded lines to one file. The parent then checks the total
// count and each writer's order.
TEST(ActivityLogTest, TwoProcessesAppendingKeepWholeLines)
{
    support::TempDir dir;
    const fs::path log = dir / "logs" / "sorvanta.log.jsonl";
    constexpr int PER_WRITER = 400;
    const std::string padding(3000, 'x'); // longer than a pipe buffer's atomic size
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
        const pid_t child = ::fork();
        // Child branch. _exit skips atexit handlers and the test framework's teardown in the
        // copied process.
        if (child == 0) {
            for (int i = 0; i < PER_WRITER; ++i) {
                core::append_log_entry(Json{{"writer", w}, {"i", i}, {"pad", padding}}, log);
            }
            ::_exit(0);
        }
        writers.push_back(child);
    }
    for (const pid_t child : writers) {
        ::waitpid(child, nullptr, 0);
    }
    const std::vector<Json> entries = core::read_all_log_entries(log);
    // 800 entries are expected; a torn or merged line would change this count.
    ASSERT_EQ(entries.size(), 2u * PER_WRITER);
    std::vector<int> next(2, 0);
    for (const Json& entry : entries) {
        // For each writer, i must run 0, 1, 2, … in order, even though the two writers' lines
        // interleave in the file.
        const int w = entry["writer"].get<int>();
        EXPECT_EQ(entry["i"].get<int>(), next[w]++);
    }
}

} // namespace
