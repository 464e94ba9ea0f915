// Trying an edited configuration on recent mail: the comparison on messages in memory, and the
// command and the library against the mailbox sandbox (over TLS for the routed demo mail).

#include "core/ActivityLogReader.h"
#include "core/Config.h"
#include "core/DataDir.h"
#include "core/JsonIo.h"
#include "core/RuntimeStatus.h"
#include "engine/EngineSupervisor.h"
#include "engine/WhatIf.h"
#include "engine/graph/GraphClient.h"
#include "engine/graph/SignIn.h"
#include "engine/graph/TokenCache.h"
#include "support/SandboxProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "TestPaths.h"

// The parent environment, copied into the command's environment by what_if_command.
extern char** environ;

namespace {

using core::Json;
using clock_type = std::chrono::steady_clock;

// --- the comparison on messages in memory ---------------------------------------------------

constexpr const char* TEAM = "team@example.com";

// Three active people (two with a dot used in subject labels), an enabled filter with a prefix, a
// disabled filter with neither a name nor a prefix, a special rule sending to one person, sticky
// ownership for 48 hours and a round robin last.
Json team_config()
{
    return Json::parse(R"({
      "shared_inbox": "team@example.com",
      "dry_run": false,
      "master_control": {"enabled": false},
      "people": {
        "ann": {"name": "Ann", "email": "ann@example.com", "availability": "active", "dot": "🔴"},
        "bo": {"name": "Bo", "email": "bo@example.com", "availability": "active", "dot": "🔵"},
        "cy": {"name": "Cy", "email": "cy@example.com", "availability": "active"}
      },
      "rules": [
        {"type": "filter", "name": "Newsletters", "enabled": true, "phrases": ["newsletter"], "prefix": "[NEWS] "},
        {"type": "filter", "name": "", "enabled": false, "phrases": ["unsubscribe"], "prefix": ""},
        {"type": "special", "name": "Billing", "enabled": true, "keywords": ["invoice"], "target": "bo"},
        {"type": "sticky_thread", "enabled": true, "ttl_hours": 48},
        {"type": "round_robin"}
      ]
    })");
}

// Unix seconds of 2026-05-04 09:00 UTC plus `minutes`.
double at_minute(int minutes)
{
    // Zeroed so the fields not set below (minutes, seconds) are 0.
    struct tm t = {};
    // tm_year counts years from 1900 and tm_mon counts months from 0.
    t.tm_year = 126;
    t.tm_mon = 4;
    t.tm_mday = 4;
    t.tm_hour = 9;
    // timegm reads the fields as UTC, so the result does not depend on the machine's time zone as
    // mktime's would.
    return static_cast<double>(timegm(&t)) + minutes * 60.0;
}

std::string received_at(int minutes)
{
    // Whole seconds are enough, since at_minute only adds whole minutes.
    const auto seconds = static_cast<std::time_t>(at_minute(minutes));
    struct tm utc = {};
    // gmtime_r is the reentrant form and writes into the local struct.
    gmtime_r(&seconds, &utc);
    char text[32];
    // The format matches receivedDateTime, always in UTC with a trailing Z; 32 bytes hold the 20
    // characters and the terminator.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Builds a read message shaped like a mailbox item. The minute makes id, conversation and
// internetMessageId unique, so two messages in one test must use different minutes unless they are
// meant to share a conversation.
engine::ReadMessage mail(int minute, const std::string& from, const std::string& subject, const std::string& body,
                         const std::string& conversation = "")
{
    // received is kept both on the message and in the JSON copy, so both agree.
    engine::ReadMessage m;
    m.received = received_at(minute);
    // isRead true, and the body is repeated as bodyPreview, so either field yields the same text.
    m.graph = Json{{"id", "id-" + std::to_string(minute)},
                   {"subject", subject},
                   {"from", {{"emailAddress", {{"address", from}}}}},
                   {"toRecipients", Json::array({Json{{"emailAddress", {{"address", TEAM}}}}})},
                   {"conversationId", conversation.empty() ? "conv-" + std::to_string(minute) : conversation},
                   {"internetMessageId", "<" + std::to_string(minute) + "@example.com>"},
                   {"receivedDateTime", m.received},
                   {"isRead", true},
                   {"body", {{"contentType", "text"}, {"content", body}}},
                   {"bodyPreview", body}};
    return m;
}

// Newest first, as the mailbox is read.
std::vector<engine::ReadMessage> newest_first(std::vector<engine::ReadMessage> oldest_first)
{
    // Callers list messages oldest first, which reads more naturally; the comparison expects the
    // mailbox's newest-first order.
    std::reverse(oldest_first.begin(), oldest_first.end());
    return oldest_first;
}

// Returns a reference into the configuration so callers edit the rule in place; throws when no
// rule has that name. A rule without a name counts as "", so an empty name finds the first such
// rule.
Json& rule_named(Json& config, const std::string& name)
{
    for (auto& rule : config["rules"]) {
        if (rule.value("name", "") == name) {
            return rule;
        }
    }
    throw std::runtime_error("no rule " + name);
}

// One comparison: the temporary directory holds the activity log, the baseline is always
// team_config, and the state starts with the pointer at 0 and no ownership records.
struct Comparison
{
    // Declared before inputs, so the log path below is built from a directory that already exists.
    support::TempDir dir;
    engine::WhatIfInputs inputs;

    explicit Comparison(const Json& edited)
    {
        inputs.baseline_config = team_config();
        inputs.edited_config = edited;
        inputs.state = Json{{"schema_version", 1}, {"sticky", Json::object()}, {"ptr", 0}};
        // The file exists only once log() is called; tests that never call it compare with no
        // activity log at all.
        inputs.activity_log = dir / "sorvanta.log.jsonl";
    }

    // Writes the entries as JSON Lines, one per line; an empty list leaves an empty file.
    void log(const std::vector<Json>& entries) const
    {
        std::string text;
        for (const auto& entry : entries) {
            text += entry.dump() + "\n";
        }
        support::write_text(inputs.activity_log, text);
    }

    engine::WhatIfResult run(const std::vector<engine::ReadMessage>& messages) const
    {
        // last is the number of messages given, so every message is inside the window.
        engine::WhatIfResult result =
            engine::compare_what_if(inputs, newest_first(messages), static_cast<int>(messages.size()));
        // A non-empty error fails the test but the result is still returned for the remaining
        // checks.
        EXPECT_EQ(result.error, "");
        return result;
    }
};

// An edit under which every message is caught by a new first filter, so that each change's
// `was` shows how the saved configuration decided it.
Json catch_everything(Json config)
{
    // Inserted at the front so it runs before every other rule; only messages containing "hello"
    // are caught, so the tests using this give every message that word.
    config["rules"].insert(config["rules"].begin(),
                           Json{{"type", "filter"}, {"name", "All"}, {"phrases", Json::array({"hello"})}});
    return config;
}

// The saved configuration's assignee of each message, oldest first.
std::vector<std::string> baseline_assignees(const engine::WhatIfResult& result)
{
    // Changes are listed newest first, so walking them backwards gives the oldest-first order the
    // rows are written in.
    std::vector<std::string> out;
    for (auto it = result.changes.rbegin(); it != result.changes.rend(); ++it) {
        // "-" stands for a decision with no assignee, such as a held message.
        out.push_back(it->was.value("assignee", Json()).is_string() ? it->was["assignee"].get<std::string>() : "-");
    }
    return out;
}

TEST(WhatIfCompareTest, LabelsSorvantaAddedAreTakenOff)
{
    // Each row pairs a subject with what remains after stripping. Leading labels naming known
    // people (with any dot or none, joined by " + ") and filter labels go; unknown tags, a name
    // that only begins like a known one, a mix with an unknown name and a label after "RE: " stay.
    // A subject that is only a label becomes empty.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"[🔴 Ann] Order 12", "Order 12"},
        {"[🔴 Ann + 🔵 Bo] Order 12", "Order 12"},
        {"[Cy] Order 12", "Order 12"},
        {"[🟢 Cy] Order 12", "Order 12"}, // a dot changed since
        {"[NEWS] Weekly letter", "Weekly letter"},
        {"[JUNK] Win a prize", "Win a prize"}, // the filter without a prefix
        {"[URGENT] Order 12", "[URGENT] Order 12"},
        {"[🔴 Ann + Someone] Order 12", "[🔴 Ann + Someone] Order 12"},
        {"[🔴 Annabel] Order 12", "[🔴 Annabel] Order 12"},
        {"[NEWSLETTER] Hi", "[NEWSLETTER] Hi"},
        {"RE: [🔴 Ann] Order 12", "RE: [🔴 Ann] Order 12"},
        {"[🔴 Ann]", ""},
    };
    for (const auto& [subject, expected] : rows) {
        // The configuration is passed so the stripping knows which names and prefixes count as
        // labels.
        EXPECT_EQ(engine::strip_sorvanta_labels(subject, team_config()), expected) << subject;
    }
}

TEST(WhatIfCompareTest, EachKindOfChange)
{
    // One edit and its expected outcome for a single message whose subject doubles as its body.
    struct Row
    {
        const char* name;
        // Applied to a fresh team_config, so the edits of different rows never mix.
        std::function<void(Json&)> edit;
        std::string subject;
        engine::ChangeKind kind;
        std::string was;
        std::string would_be;
        std::string summary;
    };
    // Worked case for "phrase added": "Order 12 is late" contains "order", so the edited filter
    // catches it, while the saved configuration sends it to the rotation at pointer 0, the first
    // person.
    const std::vector<Row> rows = {
        {"phrase added", [](Json& c) { rule_named(c, "Newsletters")["phrases"].push_back("order"); },
         "Order 12 is late", engine::ChangeKind::NowFiltered, "Ann by the rotation",
         "caught by the filter \"Newsletters\" (\"order\")",
         "Of the last message, 1 would be handled differently: 1 by the filter \"Newsletters\"."},
        {"filter off", [](Json& c) { rule_named(c, "Newsletters")["enabled"] = false; }, "Our newsletter",
         engine::ChangeKind::NoLongerFiltered, "caught by the filter \"Newsletters\" (\"newsletter\")",
         "Ann by the rotation",
         "Of the last message, 1 would be handled differently: 1 no longer by the filter \"Newsletters\"."},
        {"keyword added", [](Json& c) { rule_named(c, "Billing")["keywords"].push_back("refund"); },
         "Refund please", engine::ChangeKind::NowSpecial, "Ann by the rotation",
         "Bo by the special rule \"Billing\" (\"refund\")",
         "Of the last message, 1 would be handled differently: 1 by the special rule \"Billing\"."},
        {"special off", [](Json& c) { rule_named(c, "Billing")["enabled"] = false; }, "Invoice 7 is wrong",
         engine::ChangeKind::NoLongerSpecial, "Bo by the special rule \"Billing\" (\"invoice\")", "Ann by the rotation",
         "Of the last message, 1 would be handled differently: 1 no longer by the special rule \"Billing\"."},
        {"person off", [](Json& c) { c["people"]["ann"]["availability"] = "off"; }, "Hello",
         engine::ChangeKind::OtherPerson, "Ann by the rotation", "Bo by the rotation",
         "Of the last message, 1 would be handled differently: 1 would go to Bo."},
        {"nobody in the rotation",
         [](Json& c) {
             // "available" is not "active", so no person is left in the general rotation and the
             // message is held.
             for (auto& [id, person] : c["people"].items()) {
                 person["availability"] = "available";
             }
         },
         "Hello", engine::ChangeKind::NowHeld, "Ann by the rotation",
         "Held because no general rotation users were available",
         "Of the last message, 1 would be handled differently: 1 would be held."},
    };
    // SCOPED_TRACE names the row in any failure message.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Json edited = team_config();
        row.edit(edited);
        Comparison comparison(edited);
        // A single message at minute 0, which is why every summary speaks of "the last message" in
        // the singular.
        const auto result = comparison.run({mail(0, "kim@example.org", row.subject, row.subject)});
        ASSERT_EQ(result.changes.size(), 1U);
        const auto& change = result.changes[0];
        EXPECT_EQ(change.kind, row.kind);
        EXPECT_EQ(change.was.value("text", ""), row.was);
        EXPECT_EQ(change.would_be.value("text", ""), row.would_be);
        EXPECT_EQ(change.subject, row.subject);
        EXPECT_EQ(change.sender, "kim@example.org");
        EXPECT_EQ(change.received, received_at(0));
        // The summary names the single change together with the rule or person it now goes to.
        EXPECT_EQ(result.summary, row.summary);
    }
}

TEST(WhatIfCompareTest, UnchangedConfigurationChangesNothing)
{
    // Three messages that take the rotation, the special rule and the filter; each is decided the
    // same way on both sides.
    Comparison comparison(team_config());
    const auto result = comparison.run({mail(0, "kim@example.org", "Hello", "Hello"),
                                        mail(1, "lee@example.org", "Invoice", "Invoice 3"),
                                        mail(2, "news@example.org", "Newsletter", "Our newsletter")});
    EXPECT_TRUE(result.changes.empty());
    // All three are compared, and the summary uses the plural form with "none".
    EXPECT_EQ(result.compared, 3);
    EXPECT_EQ(result.summary, "Of the last 3 messages, none would be handled differently.");
}

// Rotation before the first message: today's pointer is 0 and the log tells where it stood.
TEST(WhatIfCompareTest, StartsWhereTheLogSaysTheRotationStood)
{
    // Whole seconds, matching the integer timestamps the log entries carry.
    const long long t0 = static_cast<long long>(at_minute(0));
    // A routed decision as the log records it: the pointer it began at and one past it. dry_run
    // entries are written in test mode.
    auto decided = [](const char* conversation, const char* sender, long long ts, int before, bool dry_run = false) {
        return Json{{"ts", ts},          {"conversationId", conversation}, {"original_sender", sender},
                    {"ptr_before", before}, {"ptr_after", before + 1},      {"dry_run", dry_run}};
    };
    // A manual reset from the panel, logged 100 seconds before the first message, that left the
    // pointer at 1.
    const Json reset = Json{{"ts", t0 - 100}, {"ui_action", true}, {"action", "reset_rotation"},
                            {"dry_run", false}, {"ptr_before", 2}, {"ptr_after", 1}};
    struct Row
    {
        const char* name;
        std::vector<Json> log;
        // Each entry names a rotation position: the first person, the second or the third.
        std::vector<std::string> assignees; // of the three messages, oldest first
    };
    // Worked cases with three people: no log starts at 0, giving positions 0, 1, 2. The first
    // message's own entry has ptr_before 2, giving 2, then wrapping to 0 and 1. A sender in upper
    // case still matches. The earliest entry the log holds gives its ptr_before, 1, as the start.
    // A reset before the first message gives its ptr_after, 1. An entry 5 seconds before arrival
    // is ignored and the later one gives 2. A test-mode entry is ignored, leaving 0.
    const std::vector<Row> rows = {
        {"no log: today's pointer", {}, {"Ann", "Bo", "Cy"}},
        {"the first message's entry", {decided("conv-0", "KIM@example.org", t0 + 30, 2)}, {"Cy", "Ann", "Bo"}},
        {"the entry of the first message the log holds", {decided("conv-1", "lee@example.org", t0 + 90, 1)},
         {"Bo", "Cy", "Ann"}},
        {"a manual action before the first arrived", {reset, decided("conv-9", "x@example.org", t0 + 600, 0)},
         {"Bo", "Cy", "Ann"}},
        {"an entry logged before the message arrived is another's",
         {decided("conv-0", "kim@example.org", t0 - 5, 0), decided("conv-0", "kim@example.org", t0 + 5, 2)},
         {"Cy", "Ann", "Bo"}},
        {"test-mode entries do not count", {decided("conv-0", "kim@example.org", t0 + 30, 2, true)},
         {"Ann", "Bo", "Cy"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every message is caught by the added filter, so each one's was shows the saved
        // configuration's full decision.
        Comparison comparison(catch_everything(team_config()));
        comparison.log(row.log);
        const auto result = comparison.run({mail(0, "kim@example.org", "Hello", "hello"),
                                            mail(1, "lee@example.org", "Hello", "hello"),
                                            mail(2, "max@example.org", "Hello", "hello")});
        // Compared oldest first against the row's expected rotation order.
        EXPECT_EQ(baseline_assignees(result), row.assignees);
    }
}

TEST(WhatIfCompareTest, OwnershipTheseMessagesCreatedIsSetAside)
{
    Comparison comparison(catch_everything(team_config()));
    // The rotation starts at position 1.
    comparison.inputs.state["ptr"] = 1;
    // A record made 20.5 seconds after the first message arrived counts as made by that message
    // and is set aside; the other, 600 minutes older, was already there and still applies.
    comparison.inputs.state["sticky"] = Json{
        {"sender:kim@example.org", {{"assignee", "cy"}, {"ts", at_minute(0) + 20.5}}}, // made by kim's message
        {"sender:lee@example.org", {{"assignee", "cy"}, {"ts", at_minute(-600)}}},     // older than the messages
    };
    const auto result = comparison.run(
        {mail(0, "kim@example.org", "Hello", "hello"), mail(1, "lee@example.org", "Hello again", "hello")});
    ASSERT_EQ(result.changes.size(), 2U);
    // The oldest message, with its own record set aside, falls to the rotation at pointer 1, the
    // second person.
    EXPECT_EQ(result.changes[1].was.value("text", ""), "Bo by the rotation");
    // The newer message keeps the owner of its sender's earlier record.
    EXPECT_EQ(result.changes[0].was.value("text", ""), "Cy, who had this sender");
}

TEST(WhatIfCompareTest, HandBacksOwnMailAndUnreadableAreLeftOutAndCounted)
{
    // A marker token of 40 characters, registered below as a rotation hand-back.
    const std::string token(40, 'a');
    Comparison comparison(team_config());
    // Only this token is registered; a message carrying any other token is compared like ordinary
    // mail.
    comparison.inputs.state["rotate_registry"] = Json{{token, {{"created_ts", 1}, {"original_assignee", "Ann"}}}};
    engine::ReadMessage gone = mail(3, "x@example.org", "", "");
    // A null graph body stands for a message that could not be read.
    gone.graph = nullptr;
    // Five messages: one ordinary, one hand-back with the registered token, one with an unknown
    // token that is compared as usual, one unreadable and one sent by the shared inbox itself.
    const auto result = comparison.run({
        mail(0, "kim@example.org", "Order", "hello"),
        mail(1, "ann@example.com", "FW: Order", "not mine SV-ROTATE:" + token),
        mail(2, "ANN@example.com", "FW: Other", "a marker nobody registered SV-ROTATE:" + std::string(40, 'b')),
        gone,
        mail(4, TEAM, "Sorvanta permission check", "Sorvanta permission validation."),
    });
    // All five are counted, but only the ordinary message and the one with the unknown token are
    // compared.
    EXPECT_EQ(result.messages, 5);
    EXPECT_EQ(result.compared, 2);
    EXPECT_EQ(result.hand_backs, 1);
    EXPECT_EQ(result.own_messages, 1);
    EXPECT_EQ(result.unreadable, 1);
    // With nothing changed, the summary still lists each kind of message left out.
    EXPECT_EQ(result.summary,
              "Of the last 5 messages, none would be handled differently. 1 hand-back, 1 message sent by the shared "
              "inbox itself and 1 message that could not be read were left out.");
}

TEST(WhatIfCompareTest, ChangesAreGroupedByKindNewestFirst)
{
    // Two edits at once: "order" joins the filter's phrases and the special rule is turned off.
    Json edited = team_config();
    rule_named(edited, "Newsletters")["phrases"].push_back("order");
    rule_named(edited, "Billing")["enabled"] = false;
    Comparison comparison(edited);
    // The order and invoice messages alternate in arrival, so the output must regroup them.
    const auto result = comparison.run({
        mail(0, "a@example.org", "Invoice 1", "invoice"),
        mail(1, "b@example.org", "Order 1", "order"),
        mail(2, "c@example.org", "Invoice 2", "invoice"),
        mail(3, "d@example.org", "Order 2", "order"),
    });
    std::vector<std::string> subjects;
    for (const auto& change : result.changes) {
        subjects.push_back(std::string(engine::change_kind_name(change.kind)) + " " + change.subject);
    }
    // Changes come grouped by kind, with newly filtered first here, and each group is listed
    // newest first rather than in arrival order.
    EXPECT_EQ(subjects, (std::vector<std::string>{"now_filtered Order 2", "now_filtered Order 1",
                                                  "no_longer_special Invoice 2", "no_longer_special Invoice 1"}));
    // The summary counts each group and names its rule.
    EXPECT_EQ(result.summary, "Of the last 4 messages, 4 would be handled differently: 2 by the filter "
                              "\"Newsletters\" and 2 no longer by the special rule \"Billing\".");
    const Json doc = engine::what_if_json(result);
    // "last" is the requested window and "messages" the number found in it; here all four were
    // compared and changed.
    EXPECT_EQ(doc["counts"], Json::parse(R"({"last": 4, "messages": 4, "compared": 4, "changed": 4, "hand_backs": 0,
                                            "own_messages": 0, "unreadable": 0})"));
    // Index 2 is the newer invoice message, which now goes to the round robin, shown as the reason
    // "RR".
    EXPECT_EQ(doc["changes"][2]["kind"], "no_longer_special");
    EXPECT_EQ(doc["changes"][2]["from"], "c@example.org");
    EXPECT_EQ(doc["changes"][2]["would_be"]["reason"], "RR");
}

// --- the command and the library against the sandbox -----------------------------------------

constexpr const char* SHARED = "support@sandbox.test";
// A team member's mailbox, used later to hand a message back to the rotation.
constexpr const char* ANA = "ana@sandbox.test";
// The client and tenant ids must match the azure block of demo_config for the cached token to be
// used.
constexpr const char* CLIENT = "client-1";
constexpr const char* TENANT = "tenant-1";

// Polls every 50 ms until the deadline, then checks once more so a condition that turns true
// during the last sleep is not missed.
template <class Predicate>
bool wait_until(Predicate predicate, double seconds = 60.0)
{
    // The double duration lets callers pass fractions of a second.
    const auto deadline = clock_type::now() + std::chrono::duration<double>(seconds);
    while (clock_type::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return predicate();
}

struct CommandRun
{
    // Stays -1 when the process could not be started or did not exit normally.
    int status = -1;
    std::string out;
    std::string err;
};

// `sorvanta what-if ARGS` as its own process, with these variables added to the environment.
CommandRun what_if_command(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
{
    // Holds the output files only until they are read; the directory goes away when the function
    // returns.
    support::TempDir dir;
    const std::string out_file = (dir / "out").string();
    const std::string err_file = (dir / "err").string();
    // SORVANTA_BIN is started by path, since posix_spawn does not search PATH.
    std::vector<std::string> argv_text = {SORVANTA_BIN, "what-if"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    // Copies the parent environment except variables the caller sets; the name is the text before
    // the first '='.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (env.count(entry.substr(0, entry.find('='))) == 0) {
            env_text.push_back(entry);
        }
    }
    // The caller's values go last, replacing the copies skipped above.
    for (const auto& [name, value] : env) {
        env_text.push_back(name + "=" + value);
    }
    // The char pointers refer into the strings of the given vector, so that vector must outlive
    // posix_spawn.
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> out;
        for (auto& t : texts) {
            out.push_back(t.data());
        }
        out.push_back(nullptr);
        return out;
    };
    auto argv = pointers(argv_text);
    auto envp = pointers(env_text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens these files on file descriptors 1 and 2 before running, so its standard
    // output and error land in them; O_TRUNC empties them first.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    CommandRun run;
    // argv[0] also serves as the program's path.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn returns status -1 with empty output.
    if (spawned != 0) {
        return run;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A process killed by a signal reports -1 instead of an exit code.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = support::read_text(out_file);
    run.err = support::read_text(err_file);
    return run;
}

// The demo's team and rules (scripts/demo.sh), with the demo's customers.
Json demo_config()
{
    // sleep_seconds 1 makes the engine poll once a second; rules[0] is the filter and rules[1] the
    // special rule, positions the sandbox tests edit by index. extract_sticky only reads customer
    // names out of mail from the web-form sender.
    return Json::parse(R"({
      "shared_inbox": "support@sandbox.test",
      "azure": {"client_id": "client-1", "tenant_id": "tenant-1"},
      "sleep_seconds": 1,
      "dry_run": false,
      "move_to_allocated": true,
      "master_control": {"enabled": false},
      "people": {
        "ana": {"name": "Ana Lima", "email": "ana@sandbox.test", "availability": "active", "active": true, "dot": "🔴"},
        "ben": {"name": "Ben Okafor", "email": "ben@sandbox.test", "availability": "active", "active": true, "dot": "🔵"},
        "chloe": {"name": "Chloe Martin", "email": "chloe@sandbox.test", "availability": "active", "active": true, "dot": "🟢"}
      },
      "extract_sticky": {"enabled": true, "only_if_sender_contains": ["forms@webshop.example"]},
      "rules": [
        {"type": "filter", "name": "Newsletters", "enabled": true, "phrases": ["newsletter"], "prefix": "[NEWS] ", "forward_to": []},
        {"type": "special", "name": "Billing", "enabled": true, "keywords": ["invoice", "refund"], "route_mode": "single", "target": "ben", "special_only_members": []},
        {"type": "direct_override"},
        {"type": "sticky_thread", "ttl_hours": 48, "enabled": true},
        {"type": "round_robin"}
      ]
    })");
}

// One customer: a first message and, when reply is not null, a follow-up sent with "RE: " before
// the subject.
struct Story
{
    // The sender, which also decides whether extract_sticky reads the body.
    const char* from;
    const char* subject;
    const char* body;
    // Null for stories that never get a follow-up.
    const char* reply;
};

// The demo's customers: new questions, replies in their conversations, a newsletter for the
// filter, invoices and refunds for the special rule, and a web form naming the customer.
const Story STORIES[] = {
    {"maria.garcia@example.com", "Order 1042 has not arrived",
     "I ordered a standing desk two weeks ago (order 1042) and it has still not arrived.",
     "Any news about order 1042? The tracking page has not changed."},
    {"tom.becker@example.org", "Question about my invoice",
     "The invoice for March shows two delivery charges. Can you correct it?",
     "I attach the invoice again in case it helps."},
    {"newsletter@supplier.example", "Your weekly supplier newsletter",
     "This week: new desk lamps, spring prices and our holiday opening hours.", nullptr},
    {"aiko.tanaka@example.net", "Refund request for chair 1038",
     "The chair I received is damaged. I would like a refund, please.",
     "I have sent the chair back today. Please confirm the refund."},
    {"forms@webshop.example", "Contact form: delivery address change",
     "Name: Lena Schulz\nEmail: lena.schulz@example.com\nMessage: Please deliver order 1051 to my office.", nullptr},
    {"omar.haddad@example.com", "Bulk order for 30 office chairs",
     "We would like a quote for 30 office chairs, delivered in May.",
     "Could you also include 30 desks in the quote?"},
    {"julia.novak@example.org", "Password reset for the customer portal",
     "I cannot log in to the customer portal; the reset e-mail never arrives.", nullptr},
    {"ivan.petrov@example.com", "Warranty for desk 2210", "The height motor of my desk stopped working.", nullptr},
};

// The 28 customer messages, oldest first: the demo's script and one more customer, then the
// demo's stories again.
std::vector<std::pair<std::size_t, bool>> demo_stream()
{
    // Each pair is a story index and whether this message is that story's reply; these ten follow
    // the demo's script, one reply at a time.
    std::vector<std::pair<std::size_t, bool>> out = {{0, false}, {1, false}, {2, false}, {0, true}, {3, false},
                                                     {4, false}, {1, true},  {5, false}, {6, false}, {7, false}};
    // The remaining 18 messages take story (i*3)%7, which for i = 0, 1, 2, 3, ... gives 0, 3, 6,
    // 2, 5, 1, 4 and repeats, so story 7 is never reused.
    for (std::size_t i = 0; out.size() < 28; ++i) {
        const std::size_t story = (i * 3) % 7;
        // Only odd i send a reply, and only for stories that have one: i = 1 picks story 3, which
        // has a reply, so it is a reply; i = 2 picks story 6, which has none.
        out.emplace_back(story, STORIES[story].reply != nullptr && i % 2 == 1);
    }
    // Exactly 28 pairs: ten fixed plus 18 generated.
    return out;
}

// The sandbox's starting data: the signed-in user and five mailboxes. The shared one has the
// inbox/Allocated folder that move_to_allocated needs.
Json demo_seed()
{
    // Mailboxes of team members, with no folders of their own.
    auto mailbox = [](const char* address, const char* name) {
        return Json{{"address", address}, {"display_name", name}};
    };
    return Json{{"signed_in_user", "alex@sandbox.test"},
                {"mailboxes", Json::array({Json{{"address", SHARED},
                                                {"display_name", "Support"},
                                                {"shared", true},
                                                {"folders", Json::array({"inbox/Allocated"})}},
                                           mailbox("alex@sandbox.test", "Alex Admin"), mailbox(ANA, "Ana Lima"),
                                           mailbox("ben@sandbox.test", "Ben Okafor"),
                                           mailbox("chloe@sandbox.test", "Chloe Martin")})}};
}

// Lower-cases for the case-blind searches on the sent texts.
std::string lower(std::string text)
{
    // The unsigned char cast keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Each test gets its own data directory and its own TLS sandbox seeded with the demo mailboxes.
class WhatIfSandboxTest : public testing::Test
{
protected:
    // Declared before data_dir and sandbox, which are built in declaration order and read this
    // path.
    support::TempDir dir;
    support::ScopedEnv data_dir{"SORVANTA_DATA_DIR", dir.path().string()};
    // The sandbox starts with the fixture, before SetUp runs.
    support::SandboxProcess sandbox{support::SandboxOptions{.tls = true, .seed = demo_seed(), .extra_args = {}}};

    // Each test starts with the demo configuration and a valid token cache in its data directory.
    void SetUp() override
    {
        // The configuration must exist before the engine or the command reads it.
        write_config(demo_config());
        sign_in(Json::object());
    }

    // The token cache a finished sign-in against the sandbox leaves behind.
    void sign_in(Json options)
    {
        // The client and tenant are always set; callers add only extra options such as the token
        // lifetime.
        options["client_id"] = CLIENT;
        options["tenant"] = TENANT;
        graph::TokenCache cache;
        // The token comes from the sandbox's own token endpoint, so the cache entry matches what
        // the sandbox later accepts.
        cache.add_token_response(sandbox.token("", options), CLIENT, "127.0.0.1:" + std::to_string(sandbox.port()),
                                 TENANT, graph::engine_scopes(), core::unix_now());
        // Saved where the engine and the command both look for it.
        ASSERT_TRUE(cache.save(core::token_cache_path()));
    }

    void write_config(const Json& config) const
    {
        std::string error;
        // Written atomically so a reader never sees a half-written file.
        ASSERT_TRUE(core::write_file_atomic(core::config_path(), config.dump(2), &error)) << error;
    }

    std::map<std::string, std::string> environment() const
    {
        // The sandbox's client variables, with the data directory added so the child process uses
        // the test's files.
        auto env = sandbox.client_environment();
        env["SORVANTA_DATA_DIR"] = dir.path().string();
        return env;
    }

    // Runs the command with an edited configuration; its JSON output.
    Json try_edit(const Json& edited, int last) const
    {
        // The edited file sits in the data directory and is passed by path.
        const auto file = dir / "edited.json";
        support::write_text(file, edited.dump(2));
        // --last caps how many recent messages are read.
        const CommandRun run = what_if_command({"--config", file.string(), "--last", std::to_string(last)}, environment());
        // The child's standard error is shown when it exits with another status.
        EXPECT_EQ(run.status, 0) << run.err;
        const auto parsed = core::parse_json(run.out);
        EXPECT_TRUE(parsed.value) << run.out << run.err;
        // An empty object when parsing failed, so the checks that follow fail instead of throwing.
        return parsed.value ? *parsed.value : Json::object();
    }

    // Every entry of the activity log, in the order written.
    static std::vector<Json> log_entries() { return core::read_all_log_entries(); }

    // The engine's collected output, shown when a wait times out.
    static std::string engine_output() { return support::read_text(core::router_errors_log_path()); }

    engine::EngineSupervisor supervisor() const
    {
        engine::EngineSupervisor::Launch launch;
        launch.program = SORVANTA_BIN;
        // SORVANTA_RUN_ENGINE=1 makes the binary run as the engine rather than a command.
        launch.environment = {{"SORVANTA_RUN_ENGINE", "1"}};
        // The sandbox's variables go to the engine as well.
        for (const auto& [name, value] : sandbox.client_environment()) {
            launch.environment.emplace_back(name, value);
        }
        return engine::EngineSupervisor(launch);
    }
};

// The subjects of one kind of change, sorted so the check ignores order.
std::vector<std::string> subjects_of(const Json& changes, const std::string& kind)
{
    std::vector<std::string> out;
    for (const auto& change : changes) {
        // Changes of other kinds are skipped.
        if (change.value("kind", "") == kind) {
            out.push_back(change.value("subject", ""));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The engine routes 30 messages of the demo's kinds; then edits are tried on them.
TEST_F(WhatIfSandboxTest, RoutedDemoMailShowsOnlyWhatTheEditChanges)
{
    // Arrival a minute apart, two hours ago, so that they are decided in this order.
    const auto start = static_cast<std::time_t>(core::unix_now() - 7200);
    // Arrival times are two hours back and a minute apart, so the engine decides them in this
    // order.
    auto time_text = [start](int minute) {
        const std::time_t t = start + minute * 60;
        struct tm utc = {};
        gmtime_r(&t, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
        return std::string(text);
    };
    // What one customer message said, kept for the expectations below.
    struct Sent
    {
        std::string subject;
        // Lower-cased so phrase checks ignore case, like a filter phrase would.
        std::string text; // subject and body, lower case
    };
    std::vector<Sent> customers;
    int minute = 0;
    // 28 customer messages in stream order; replies carry "RE: " and the story's reply text.
    for (const auto& [index, reply] : demo_stream()) {
        const Story& story = STORIES[index];
        const std::string subject = reply ? std::string("RE: ") + story.subject : std::string(story.subject);
        const std::string body = reply ? story.reply : story.body;
        sandbox.add_message(Json{{"from", story.from}, {"subject", subject}, {"body", body},
                                 {"receivedDateTime", time_text(minute++)}});
        // Subject and body are joined with a newline, so a phrase cannot match across the
        // boundary.
        customers.push_back(Sent{subject, lower(subject + "\n" + body)});
    }
    // A 29th message sent by the shared inbox itself, later left out as the inbox's own mail.
    sandbox.add_message(Json{{"from", SHARED}, {"subject", "Sorvanta permission check"},
                             {"body", "Sorvanta permission validation."}, {"receivedDateTime", time_text(minute++)}});

    auto sup = supervisor();
    ASSERT_EQ(sup.start().state, "running");
    // 29 log entries: the 28 customers and the shared inbox's own message.
    ASSERT_TRUE(wait_until([] { return log_entries().size() == 29; })) << engine_output();
    // A team member forwards one message back, which the engine logs as a 30th entry.
    sandbox.forward_back(ANA); // a team member hands one back
    ASSERT_TRUE(wait_until([] { return log_entries().size() == 30; })) << engine_output();
    // The engine is stopped before the command runs, so no new log entries or requests come from
    // it.
    sup.stop();
    const std::vector<Json> logged = log_entries();
    // The last entry must be the hand-back.
    ASSERT_EQ(core::read_flag(logged.back(), "return_to_rotation", false), true);

    // The sequence number of the last request so far; checks below look only at requests made
    // after it.
    const auto& requests_before = sandbox.requests();
    const std::uint64_t mark = requests_before.empty() ? 0 : requests_before.back().value("seq", std::uint64_t{0});

    {
        SCOPED_TRACE("unchanged");
        // Unchanged: 30 messages, 28 compared, with the hand-back and the shared inbox's own
        // message left out.
        Json result = try_edit(demo_config(), 30);
        EXPECT_EQ(result["changes"], Json::array());
        EXPECT_EQ(result["summary"], "Of the last 30 messages, none would be handled differently. 1 hand-back and "
                                     "1 message sent by the shared inbox itself were left out.");
        EXPECT_EQ(result["counts"]["compared"], 28);
    }
    {
        // Every message caught by a new first filter: its `was` is the saved configuration's
        // decision, which must be the one the engine made, from the same starting state.
        SCOPED_TRACE("saved decisions as the engine made them");
        // The phrase "e" catches every customer message, so each change records the saved
        // configuration's decision.
        Json edited = demo_config();
        edited["rules"].insert(edited["rules"].begin(),
                               Json{{"type", "filter"}, {"name", "All"}, {"phrases", Json::array({"e"})}});
        Json result = try_edit(edited, 30);
        std::vector<std::string> engine_made;
        for (const auto& entry : logged) {
            // Own mail and the hand-back are skipped, since the command leaves them out.
            if (entry.value("original_sender", "") != SHARED && !core::read_flag(entry, "return_to_rotation", false)) {
                engine_made.push_back(entry.value("matched_rule", "") + " " +
                                      (entry["assignee"].is_string() ? entry["assignee"].get<std::string>() : "-"));
            }
        }
        std::vector<std::string> what_if_made;
        for (const auto& change : result["changes"]) {
            const Json& was = change["was"];
            // Changes arrive newest first; inserting each at the front rebuilds arrival order,
            // which is the order of the log.
            what_if_made.insert(what_if_made.begin(),
                                was.value("reason", "") + " " +
                                    (was["assignee"].is_string() ? was["assignee"].get<std::string>() : "-"));
        }
        // Rule and assignee match one for one, so the command replays the engine's decisions from
        // the same starting state.
        EXPECT_EQ(what_if_made, engine_made);
    }
    {
        SCOPED_TRACE("a filter phrase added");
        Json edited = demo_config();
        // "order" joins the filter's phrases.
        edited["rules"][0]["phrases"].push_back("order");
        Json result = try_edit(edited, 30);
        std::vector<std::string> expected;
        for (const auto& sent : customers) {
            // Only messages naming "order" that the filter did not already catch through
            // "newsletter" change.
            if (sent.text.find("order") != std::string::npos && sent.text.find("newsletter") == std::string::npos) {
                expected.push_back(sent.subject);
            }
        }
        std::sort(expected.begin(), expected.end());
        // Guards against an empty expectation passing trivially.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(subjects_of(result["changes"], "now_filtered"), expected);
        for (const auto& change : result["changes"]) {
            if (change["kind"] == "now_filtered") {
                EXPECT_EQ(change["would_be"]["rule"], "Newsletters");
                EXPECT_EQ(change["would_be"]["keyword"], "order");
            }
        }
        // The summary states the same number of newly filtered messages.
        EXPECT_NE(result["summary"].get<std::string>().find(std::to_string(expected.size()) +
                                                            " by the filter \"Newsletters\""),
                  std::string::npos)
            << result["summary"];
    }
    {
        SCOPED_TRACE("a special rule switched off");
        Json edited = demo_config();
        // The special rule is switched off.
        edited["rules"][1]["enabled"] = false;
        Json result = try_edit(edited, 30);
        std::vector<std::string> expected;
        for (const auto& entry : logged) {
            // The messages the engine sent through Billing, with the labels it added to their
            // subjects taken off.
            if (entry.value("matched_rule", "") == "SPECIAL:Billing") {
                expected.push_back(engine::strip_sorvanta_labels(entry.value("subject", ""), demo_config()));
            }
        }
        std::sort(expected.begin(), expected.end());
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(subjects_of(result["changes"], "no_longer_special"), expected);
        for (const auto& change : result["changes"]) {
            if (change["kind"] == "no_longer_special") {
                EXPECT_EQ(change["was"]["rule"], "Billing");
                // Without the special rule these messages fall back to the round robin.
                EXPECT_EQ(change["would_be"]["reason"], "RR") << "back to the rotation";
            }
        }
    }

    // Reading only: every request to Graph was a GET, and no sign-in was started.
    for (const auto& entry : sandbox.requests(mark)) {
        // Every request made since the mark must be a GET to the mailbox service; sign-in requests
        // would have another kind.
        const std::string kind = entry.value("kind", "");
        EXPECT_TRUE(kind == "graph" && entry.value("method", "") == "GET")
            << entry.value("method", "") << " " << entry.value("path", "");
    }
    // No device sign-in was begun.
    EXPECT_EQ(sandbox.device_codes(), Json::array());
    // The command wrote nothing to the activity log.
    EXPECT_EQ(log_entries().size(), logged.size()) << "no log entry written";
}

// A sign-in the cache can no longer give: the command says so and starts no device sign-in.
TEST_F(WhatIfSandboxTest, SignInNeededIsReportedAndNotStarted)
{
    // An unchanged configuration, so only the sign-in can make the command fail.
    const auto file = dir / "edited.json";
    support::write_text(file, demo_config().dump());
    struct Row
    {
        const char* name;
        std::function<void()> make_cache;
    };
    const std::vector<Row> rows = {
        {"refresh token revoked",
         [&] {
             // A lifetime of 0 leaves the cached access token expired, and revoking the refresh
             // token makes the renewal fail.
             sign_in(Json{{"lifetime", 0}}); // the cached access token has expired
             sandbox.revoke_refresh_tokens();
         }},
        {"no account", [] { support::write_text(core::token_cache_path(), "{}"); }},
    };
    // Each row replaces the cache before the command runs.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.make_cache();
        const CommandRun run = what_if_command({"--config", file.string()}, environment());
        // Exit code 1, nothing on standard output, and standard error starting with the sign-in
        // message; rfind at position 0 tests the start of the text.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("what-if: Microsoft sign-in required: ", 0), 0U) << run.err;
        EXPECT_NE(run.err.find("Reconnect Microsoft"), std::string::npos) << run.err;
    }
    // No request from any row touched the device code endpoint.
    for (const auto& entry : sandbox.requests()) {
        EXPECT_EQ(entry.value("path", "").find("devicecode"), std::string::npos);
    }
    EXPECT_EQ(sandbox.device_codes(), Json::array());
}

TEST(WhatIfCommandTest, RefusesBadArgumentsAndAnEditThatFailsTheCheck)
{
    support::TempDir dir;
    // Fails the check because the special rule's target is not among the people.
    support::write_text(dir / "bad.json",
                        R"({"shared_inbox": "team@example.com", "people": {"ann": {"name": "Ann"}, "bo": {"name": "Bo"}},
                            "rules": [{"type": "round_robin"},
                                      {"type": "special", "name": "B", "keywords": ["x"], "target": "cy"}]})");
    // A minimal configuration that passes the check, so only the arguments decide these rows.
    support::write_text(dir / "good.json", R"({"shared_inbox": "team@example.com", "people": {}})");
    const std::string bad = (dir / "bad.json").string();
    const std::string good = (dir / "good.json").string();
    struct Row
    {
        std::vector<std::string> args;
        std::string err; // the start of standard error
    };
    // --last accepts whole numbers from 1 to 1000; 0, 1001 and a non-number are refused, and the
    // bad value is echoed back in quotes.
    const std::vector<Row> rows = {
        {{}, "what-if: --config is required. Usage: sorvanta what-if --config EDITED.json [--last N]\n"},
        {{"--config", good, "--last", "0"}, "what-if: --last must be a whole number from 1 to 1000, not '0'"},
        {{"--config", good, "--last", "1001"}, "what-if: --last must be a whole number from 1 to 1000, not '1001'"},
        {{"--config", good, "--last=x"}, "what-if: --last must be a whole number from 1 to 1000, not 'x'"},
        {{"--config", good, "--stale"}, "what-if: unknown argument '--stale'"},
        {{"--config", (dir / "none.json").string()}, "what-if: cannot read the configuration file "},
        {{"--config", bad},
         "what-if: the edited configuration does not pass the configuration check:\n❌ Config validation failed:\n"
         " - rules[1].target 'cy' not found in people\n"},
    };
    for (const Row& row : rows) {
        // Only the data directory is set; every row fails before any mail is read.
        const CommandRun run = what_if_command(row.args, {{"SORVANTA_DATA_DIR", dir.path().string()}});
        EXPECT_EQ(run.status, 1) << row.err;
        EXPECT_EQ(run.out, "") << row.err;
        // Only the start of standard error is compared, since the unreadable-file message goes on
        // with the path.
        EXPECT_EQ(run.err.substr(0, row.err.size()), row.err);
    }
    // --help succeeds and prints the usage on standard output.
    const CommandRun help = what_if_command({"--help"}, {{"SORVANTA_DATA_DIR", dir.path().string()}});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: sorvanta what-if --config EDITED.json [--last N]\n", 0), 0U);
    EXPECT_NE(help.out.find("--last N"), std::string::npos);
}

// The library on a plain-http sandbox: a shared inbox without "Allocated", read in-process.
class WhatIfReadingTest : public testing::Test
{
protected:
    // The sandbox reads it, so it must exist before the sandbox starts.
    support::TempDir dir;
    // Plain HTTP, and the shared mailbox has no folders, including no "Allocated".
    support::SandboxProcess sandbox{support::SandboxOptions{
        .tls = false,
        .seed = Json{{"signed_in_user", "alex@sandbox.test"},
                     {"mailboxes", Json::array({Json{{"address", SHARED}, {"display_name", "Support"}, {"shared", true}},
                                                Json{{"address", "alex@sandbox.test"}, {"display_name", "Alex"}}})}},
        .extra_args = {}}};
    // Ids as the sandbox stored them, in the order added.
    std::vector<std::string> ids; // oldest first

    void add_messages(int count)
    {
        // Each message arrives one minute after the previous.
        for (int i = 0; i < count; ++i) {
            const Json stored = sandbox.add_message(Json{{"from", "c" + std::to_string(i) + "@example.org"},
                                                         {"subject", "Case " + std::to_string(i)},
                                                         {"body", "Hello"},
                                                         {"receivedDateTime", received_at(i)}});
            ids.push_back(stored.value("id", ""));
        }
    }

    // Baseline and edit are the same configuration with no rules, so the tests check only how
    // messages are read.
    engine::WhatIfInputs inputs() const
    {
        engine::WhatIfInputs in;
        in.baseline_config = Json{{"shared_inbox", SHARED},
                                  {"master_control", {{"enabled", false}}},
                                  {"people", {{"ana", {{"name", "Ana"}, {"email", ANA}, {"availability", "active"}}}}}};
        in.edited_config = in.baseline_config;
        in.state = Json::object();
        in.activity_log = dir / "sorvanta.log.jsonl";
        return in;
    }

    // 200 is more than any test adds, so every message is read; cancel may be null.
    engine::WhatIfRun run_options(const std::atomic<bool>* cancel) const
    {
        engine::WhatIfRun run;
        run.access_token = sandbox.access_token();
        run.graph_url = sandbox.graph_url();
        run.last = 200;
        run.cancel = cancel;
        return run;
    }

    // The GET requests for one message's id, as the sandbox logged them.
    int reads_of(const std::string& id) const
    {
        int n = 0;
        for (const auto& entry : sandbox.requests()) {
            n += entry.value("method", "") == "GET" && entry.value("path", "").find("/messages/" + id) != std::string::npos;
        }
        return n;
    }
};

TEST_F(WhatIfReadingTest, MessageGoneBeforeItIsReadIsCountedUnreadable)
{
    add_messages(3);
    // The read of the second message is held back three seconds at the sandbox.
    sandbox.inject_failure(Json{{"method", "GET"}, {"path_contains", ids[1]}, {"delay_ms", 3000}});
    engine::WhatIfRun run = run_options(nullptr);
    std::vector<std::pair<int, int>> progress;
    // Called with the number read so far and the total.
    run.progress = [&progress](int read, int total) { progress.emplace_back(read, total); };
    engine::WhatIfResult result;
    // Runs on another thread so the test can delete the message while its read waits.
    std::thread reading([&] { result = engine::run_what_if(inputs(), run); });
    // Deleted while its read waits at the sandbox.
    const bool asked = wait_until([&] { return reads_of(ids[1]) == 1; }, 30);
    // The id is encoded before being put into the path.
    const auto deleted = sandbox.graph("DELETE", "/v1.0/users/" + std::string(SHARED) + "/messages/" +
                                                     graph::encode_path_segment(ids[1]),
                                       sandbox.access_token());
    reading.join();
    ASSERT_TRUE(asked);
    // 204 means the sandbox deleted the message.
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.messages, 3);
    EXPECT_EQ(result.unreadable, 1);
    EXPECT_EQ(result.compared, 2);
    EXPECT_EQ(result.summary, "Of the last 3 messages, none would be handled differently. 1 message that could not "
                              "be read was left out.");
    ASSERT_FALSE(progress.empty());
    // The gone message still counts as read, so progress reaches 3 of 3.
    EXPECT_EQ(progress.back(), std::make_pair(3, 3));
}

// A throttled read waits as the engine does and is asked again.
TEST_F(WhatIfReadingTest, ThrottledReadIsWaitedOutAndRetried)
{
    add_messages(2);
    // Only the first read of the first message is refused with 429 and a zero wait.
    sandbox.inject_failure(Json{{"method", "GET"}, {"path_contains", ids[0]}, {"status", 429}, {"retry_after", "0"}});
    const engine::WhatIfResult result = engine::run_what_if(inputs(), run_options(nullptr));
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.unreadable, 0);
    EXPECT_EQ(result.compared, 2);
    // The throttled message is asked again, giving two reads in all.
    EXPECT_EQ(reads_of(ids[0]), 2);
}

// Four reads at a time at most; a cancel ends the run without a fifth.
TEST_F(WhatIfReadingTest, AtMostFourReadsAtOnceAndCancelStopsThem)
{
    add_messages(10);
    // Each read waits two seconds, and a count of 100 covers every read the run could make.
    sandbox.inject_failure(Json{{"method", "GET"}, {"path_contains", "/messages/"}, {"delay_ms", 2000}, {"count", 100}});
    std::atomic<bool> cancel{false};
    const engine::WhatIfRun run = run_options(&cancel);
    engine::WhatIfResult result;
    std::thread reading([&] { result = engine::run_what_if(inputs(), run); });
    auto reads = [&] {
        int n = 0;
        for (const auto& id : ids) {
            n += reads_of(id);
        }
        return n;
    };
    // Waits until four reads have reached the sandbox, then cancels.
    const bool four = wait_until([&] { return reads() >= 4; }, 30);
    cancel.store(true);
    reading.join();
    ASSERT_TRUE(four);
    EXPECT_TRUE(result.cancelled);
    // Exactly four: reading is capped at four at once, and no new read starts after the cancel.
    EXPECT_EQ(reads(), 4) << "no read begins after the cancel, nor while four are under way";
}

} // namespace
