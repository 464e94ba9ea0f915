// The engine as a real process against the mailbox sandbox over TLS on loopback: real Graph
// semantics (opaque ids, ids that change on a move, read marks, delivery into the team's own
// mailboxes, forwards that carry the hidden marker back), real signals and a fresh data
// directory per test. The sandbox's request log shows exactly what the engine asked for.

#include "core/Config.h"
#include "TestPaths.h"
#include "core/DataDir.h"
#include "core/JsonIo.h"
#include "core/RoutingState.h"
#include "core/RuntimeStatus.h"
#include "engine/EngineSupervisor.h"
#include "engine/graph/SignIn.h"
#include "engine/graph/TokenCache.h"
#include "support/SandboxProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/wait.h>

namespace {

using core::Json;
using engine::EngineSupervisor;
using clock_type = std::chrono::steady_clock;

// The shared inbox the engine watches and the only mailbox seeded as shared.
constexpr const char* SHARED = "support@sandbox.test";
// The two team members the config routes to; round robin gives the first message to ANA and the
// next to BEN.
constexpr const char* ANA = "ana@sandbox.test";
constexpr const char* BEN = "ben@sandbox.test";
// Sign-in ids that appear both in the config's azure block and in the token request, so the cached
// sign-in matches the engine's settings.
constexpr const char* CLIENT = "client-1";
constexpr const char* TENANT = "tenant-1";
// Default wait for any condition; the slower tests pass their own.
constexpr double DEADLINE_SECONDS = 45.0;

// Polls every 50 ms until the deadline, then checks once more, so a condition that became true
// during the last sleep does not count as a timeout. It returns false only when that final check
// fails too.
template <class Predicate>
bool wait_until(Predicate predicate, double seconds = DEADLINE_SECONDS)
{
    const auto deadline = clock_type::now() + std::chrono::duration<double>(seconds);
    while (clock_type::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return predicate();
}

// The size check comes first because size() - tail.size() would wrap around for a text shorter
// than the tail.
bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The search resumes one character after each hit, so overlapping hits count: "aaa" holds "aa"
// twice. The tests use it to count the engine's issue lines in its output.
std::size_t count_of(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

std::string text_of(const Json& doc, const char* key)
{
    return core::read_text(doc, key);
}

// Seeds the sandbox with the shared mailbox, which has an Allocated subfolder under its inbox,
// plus the signed-in admin and the two team members. Every routed e-mail therefore lands in a
// mailbox the test can read.
Json seed_document()
{
    return Json{{"signed_in_user", "alex@sandbox.test"},
                {"mailboxes",
                 Json::array({Json{{"address", SHARED},
                                   {"display_name", "Support"},
                                   {"shared", true},
                                   {"folders", Json::array({"inbox/Allocated"})}},
                              Json{{"address", "alex@sandbox.test"}, {"display_name", "Alex Admin"}},
                              Json{{"address", ANA}, {"display_name", "Ana Lima"}},
                              Json{{"address", BEN}, {"display_name", "Ben Okafor"}}})}};
}

// Text of a stored message's body.
std::string body_of(const Json& message)
{
    // A missing body, or one that is not an object, gives an empty string instead of an error.
    const Json* body = core::find_key(message, "body");
    return body && body->is_object() ? core::read_text(*body, "content") : std::string();
}

// The single reply-to address of a stored message, or empty.
std::string reply_to_of(const Json& message)
{
    const Json* list = core::find_key(message, "replyTo");
    // Exactly one entry is required; none or several count as no reply target.
    if (!list || !list->is_array() || list->size() != 1) {
        return {};
    }
    const Json* address = core::find_key((*list)[0], "emailAddress");
    return address ? core::read_text(*address, "address") : std::string();
}

// Every hand-back token in a body, in order, lower case.
std::vector<std::string> markers_in(const std::string& body)
{
    // Built once. Matching ignores case, so markers a mail client upper-cased are still found, and
    // the 40 hex digits after the prefix are captured.
    static const std::regex MARKER("SV-ROTATE:([0-9a-fA-F]{40})", std::regex::icase);
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), MARKER); it != std::sregex_iterator(); ++it) {
        std::string token = (*it)[1].str();
        // Lower-casing makes markers from different clients compare equal, and it is the form in
        // which the tests look markers up in the state's registry.
        std::transform(token.begin(), token.end(), token.begin(), [](unsigned char c) { return std::tolower(c); });
        out.push_back(token);
    }
    return out;
}

// Each test gets a new data directory, a TLS sandbox seeded with seed_document, and a live-mode
// config with two active members. Members are built in declaration order, so the data-directory
// variable is set before SetUp writes the config and token cache into it.
class SandboxEndToEndTest : public testing::Test
{
protected:
    support::TempDir dir;
    support::ScopedEnv data_dir{"SORVANTA_DATA_DIR", dir.path().string()};
    support::SandboxProcess sandbox{support::SandboxOptions{.tls = true, .seed = seed_document(), .extra_args = {}}};
    // Live mode, polling every second, moving handled originals to Allocated, with the schedule
    // off. The rules are a filter on the phrase "newsletter" that labels matches and forwards them
    // to two outside targets, a direct_override rule and round robin.
    Json config = Json{{"shared_inbox", SHARED},
                       {"dry_run", false},
                       {"sleep_seconds", 1},
                       {"move_to_allocated", true},
                       {"azure", {{"client_id", CLIENT}, {"tenant_id", TENANT}}},
                       {"master_control", {{"enabled", false}}},
                       {"people",
                        {{"ana", {{"name", "Ana"}, {"email", ANA}, {"availability", "active"}, {"dot", "A"}}},
                         {"ben", {{"name", "Ben"}, {"email", BEN}, {"availability", "active"}, {"dot", "B"}}}}},
                       {"rules", Json::array({Json{{"type", "filter"},
                                                   {"name", "Newsletters"},
                                                   {"enabled", true},
                                                   {"phrases", Json::array({"newsletter"})},
                                                   {"prefix", "[NEWS] "},
                                                   {"forward_to", Json::array({"a@outside.example",
                                                                               "b@outside.example"})}},
                                              Json{{"type", "direct_override"}},
                                              Json{{"type", "round_robin"}}})}};
    std::map<std::string, std::string> labels; // sandbox message id → the test's name for it
    Json signed_in;                            // the token answer behind the cache

    // The config is written first, then the sign-in. Both land in the data directory the engine
    // reads when it starts.
    void SetUp() override
    {
        write_config();
        sign_in();
    }

    // The token cache that a finished sign-in against the sandbox leaves behind.
    void sign_in()
    {
        // Stores the sandbox's token answer together with CLIENT, the sandbox's loopback host and
        // port, TENANT, the engine's scopes and the current time, so the engine starts already
        // signed in against the sandbox.
        graph::TokenCache cache;
        const Json answer = sandbox.token("", Json{{"client_id", CLIENT}, {"tenant", TENANT}});
        // Kept so the tests can search the engine's files for the token values.
        signed_in = answer;
        cache.add_token_response(answer, CLIENT, "127.0.0.1:" + std::to_string(sandbox.port()), TENANT,
                                 graph::engine_scopes(), core::unix_now());
        ASSERT_TRUE(cache.save(core::token_cache_path()));
    }

    // Replaced in one rename, as the control panel saves it, so the engine never reads half a file.
    void write_config()
    {
        std::string error;
        // Pretty-printed; on failure the error text explains why.
        ASSERT_TRUE(core::write_file_atomic(core::config_path(), config.dump(2), &error)) << error;
    }

    // fake_now: Unix seconds at which the engine's routing clock starts (empty: the real clock).
    EngineSupervisor supervisor(const std::string& fake_now = {}) const
    {
        // Runs the program in engine mode, with the sandbox's client environment appended in full.
        // UntrustedCertificateIsRefused builds its own launch with only the two service addresses
        // instead.
        EngineSupervisor::Launch launch;
        launch.program = SORVANTA_BIN;
        launch.environment = {{"SORVANTA_RUN_ENGINE", "1"}};
        if (!fake_now.empty()) {
            launch.environment.emplace_back("SORVANTA_FAKE_NOW", fake_now);
        }
        for (const auto& [name, value] : sandbox.client_environment()) {
            launch.environment.emplace_back(name, value);
        }
        return EngineSupervisor(launch);
    }

    // A customer's message arrives in the shared inbox; label names it in request descriptions.
    Json arrive(const std::string& label, Json message)
    {
        // The label is filed under the stored id, so describe can name each request on this
        // message.
        Json stored = sandbox.add_message(message);
        labels[text_of(stored, "id")] = label;
        return stored;
    }

    Json customer_mail(const std::string& label, const std::string& from, const std::string& subject)
    {
        return arrive(label, Json{{"from", from}, {"subject", subject}, {"body", "Hello, about " + subject}});
    }

    // The engine's error log, which the tests read as its output; after a clean stop it ends with
    // the stop line.
    static std::string output() { return support::read_text(core::router_errors_log_path()); }

    // Reads the activity log as one JSON object per line. A missing file gives no entries, and a
    // line that does not parse is skipped instead of failing the test.
    static std::vector<Json> log_entries()
    {
        std::vector<Json> out;
        std::error_code ec;
        if (!std::filesystem::exists(core::activity_log_path(), ec)) {
            return out;
        }
        std::istringstream in(support::read_text(core::activity_log_path()));
        std::string line;
        while (std::getline(in, line)) {
            if (auto parsed = core::parse_json(line); parsed.value) {
                out.push_back(*parsed.value);
            }
        }
        return out;
    }

    // Keeps only the Graph calls after since, leaving out identity and upload entries.
    Json graph_requests(std::uint64_t since = 0) const
    {
        Json out = Json::array();
        for (const auto& entry : sandbox.requests(since)) {
            if (text_of(entry, "kind") == "graph") {
                out.push_back(entry);
            }
        }
        return out;
    }

    // The seq of the newest entry, or 0 for an empty log. Passed as since, it leaves out
    // everything logged so far.
    std::uint64_t last_seq() const
    {
        const Json all = sandbox.requests();
        return all.empty() ? 0 : all.back().value("seq", std::uint64_t{0});
    }

    // An inbox listing: a GET whose path ends in the inbox's messages collection.
    static bool is_listing(const Json& entry)
    {
        return text_of(entry, "method") == "GET" && ends_with(text_of(entry, "path"), "/mailFolders/inbox/messages");
    }

    // Waits until the engine has begun `polls` inbox listings after this call: the first of them
    // saw everything that happened before, and the last begins only after that cycle ended.
    void settle(int polls = 2) const
    {
        const std::uint64_t mark = last_seq();
        const bool done = wait_until([&] {
            int listings = 0;
            for (const auto& entry : graph_requests(mark)) {
                listings += is_listing(entry) ? 1 : 0;
            }
            return listings >= polls;
        });
        // Fails the test with the engine's output if the listings do not come within the deadline.
        ASSERT_TRUE(done) << "the engine stopped polling\n" << output();
    }

    // Maps a request path to the test's name for the message through the id after "/messages/".
    // Requests on messages the test did not add, such as routed copies, give "?".
    std::string label_of(const std::string& path) const
    {
        for (const auto& [id, label] : labels) {
            if (path.find("/messages/" + id) != std::string::npos) {
                return label;
            }
        }
        return "?";
    }

    // One request as a short line: "send ana@sandbox.test Broken widget", "read m1 !500".
    std::string describe(const Json& entry) const
    {
        const std::string method = text_of(entry, "method");
        const std::string path = text_of(entry, "path");
        const Json* body = core::find_key(entry, "body");
        const Json no_body = Json::object();
        // A missing or non-object body is read as an empty object, so the lookups below give empty
        // text.
        const Json& doc = body && body->is_object() ? *body : no_body;
        std::string line;
        // The listing check comes before the general folder GET, which would also match it.
        if (is_listing(entry)) {
            line = "list";
        } else if (method == "GET" && path.find("/mailFolders") != std::string::npos) {
            line = "folders";
        } else if (method == "GET" && ends_with(path, "/attachments")) {
            line = "attachments " + label_of(path);
        } else if (method == "POST" && ends_with(path, "/sendMail")) {
            const Json* message = core::find_key(doc, "message");
            std::string to;
            std::string subject;
            if (message && message->is_object()) {
                subject = text_of(*message, "subject");
                if (const Json* list = core::find_key(*message, "toRecipients"); list && list->is_array()) {
                    for (const auto& r : *list) {
                        if (const Json* a = core::find_key(r, "emailAddress")) {
                            to += (to.empty() ? "" : ",") + text_of(*a, "address");
                        }
                    }
                }
            }
            line = "send " + to + " " + subject;
        } else if (method == "POST" && ends_with(path, "/forward")) {
            std::string to;
            if (const Json* list = core::find_key(doc, "toRecipients"); list && list->is_array()) {
                for (const auto& r : *list) {
                    if (const Json* a = core::find_key(r, "emailAddress")) {
                        to += (to.empty() ? "" : ",") + text_of(*a, "address");
                    }
                }
            }
            line = "forward " + label_of(path) + " " + to;
        } else if (method == "POST" && ends_with(path, "/messages")) {
            line = "draft " + text_of(doc, "subject");
        } else if (method == "POST" && ends_with(path, "/attachments")) {
            line = "draft attachment " + text_of(doc, "name");
        } else if (method == "POST" && ends_with(path, "/createUploadSession")) {
            const Json* item = core::find_key(doc, "AttachmentItem");
            line = "draft upload session " + (item ? text_of(*item, "name") : std::string());
        } else if (method == "POST" && ends_with(path, "/send")) {
            line = "draft send";
        } else if (method == "POST" && ends_with(path, "/move")) {
            line = "move " + label_of(path);
        } else if (method == "PATCH") {
            // A PATCH that carries both a subject and a read mark shows as a subject change.
            const char* what = doc.contains("subject") ? "subject " : doc.contains("isRead") ? "read " : "patch ";
            line = what + label_of(path);
            if (doc.contains("subject")) {
                line += " = " + text_of(doc, "subject");
            }
        } else {
            line = method + " " + path;
        }
        const Json* status = core::find_key(entry, "status");
        // Only HTTP errors are marked, as in " !500". A dropped answer, logged with status 0, is
        // not marked.
        if (status && status->is_number_integer() && status->get<int>() >= 400) {
            line += " !" + std::to_string(status->get<int>());
        }
        return line;
    }

    // The requests since a point as short lines; runs of listings and folder lookups
    // collapse into one line, so idle polls do not make the sequence depend on timing.
    std::vector<std::string> request_lines(std::uint64_t since = 0) const
    {
        std::vector<std::string> out;
        for (const auto& entry : graph_requests(since)) {
            std::string line = describe(entry);
            // Only consecutive repeats of list or folders merge. A repeated send stays as two
            // lines, which the send counts depend on.
            if (!out.empty() && out.back() == line && (line == "list" || line == "folders")) {
                continue;
            }
            out.push_back(line);
        }
        return out;
    }

    std::size_t count_requests(const std::string& prefix) const
    {
        std::size_t n = 0;
        for (const auto& line : request_lines()) {
            // rfind from position 0 is a starts-with test. Because runs of listings merge,
            // counting "list" gives runs of polls, not polls.
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    Json inbox(const std::string& address) const { return sandbox.messages(address, "inbox"); }

    // The team member's routed e-mails with a subject.
    std::vector<Json> routed_to(const std::string& address, const std::string& subject) const
    {
        // Matches the exact subject, so a labelled or "FW:" subject needs its full text.
        std::vector<Json> out;
        for (const auto& m : inbox(address)) {
            if (text_of(m, "subject") == subject) {
                out.push_back(m);
            }
        }
        return out;
    }

    // all_of is true for an empty inbox, so a batch whose messages were all moved to Allocated
    // also counts as done.
    bool shared_inbox_all_read() const
    {
        const Json messages = inbox(SHARED);
        return std::all_of(messages.begin(), messages.end(), [](const Json& m) { return core::read_flag(m, "isRead", false); });
    }

    // Ends the engine with a signal and returns its exit status (-signal when killed).
    static int end_with(long long pid, int sig)
    {
        ::kill(static_cast<pid_t>(pid), sig);
        int status = 0;
        ::waitpid(static_cast<pid_t>(pid), &status, 0);
        // waitpid reaps the child. A normal exit returns its exit code; death by a signal returns
        // the negated signal number.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
};

TEST_F(SandboxEndToEndTest, BatchCasesAndTheRequestsTheyMakeInOrder)
{
    // Three cases in one batch: a plain message for round robin, a newsletter for the filter, and
    // a message copying BEN for the direct-copy rule.
    customer_mail("widget", "ann@customer.example", "Broken widget");
    customer_mail("news", "news@supplier.example", "Weekly newsletter");
    arrive("quote", Json{{"from", "cy@customer.example"},
                         {"to", Json::array({SHARED})},
                         {"cc", Json::array({BEN})},
                         {"subject", "Quote request"},
                         {"body", "Please quote 10 units"}});
    auto sup = supervisor();
    // The supervisor reports the engine as running once it has started.
    ASSERT_EQ(sup.start().state, "running");
    // All read means every message was handled. settle then makes sure the cycle has ended before
    // the engine is stopped.
    ASSERT_TRUE(wait_until([&] { return shared_inbox_all_read(); })) << output();
    settle();
    const auto stopped = sup.stop();
    EXPECT_EQ(stopped.state, "stopped");
    EXPECT_FALSE(stopped.stop_forced) << "a stop during the pause needs no SIGKILL";
    EXPECT_TRUE(ends_with(output(), "Sorvanta engine stopped.\n"));
    EXPECT_EQ(text_of(core::load_runtime_status(), "engine_state"), "stopped");

    // Messages are handled one at a time, in arrival order, each with its requests in a fixed
    // order. One folder lookup follows the first listing, and the last line is the run of idle
    // listings merged into one.
    const std::vector<std::string> expected = {
        "list",
        "folders",
        // routed send: the e-mail to the person, then the original is labelled, read and moved
        "attachments widget",
        "send ana@sandbox.test Broken widget",
        "subject widget = [A Ana] Broken widget",
        "read widget",
        "move widget",
        // filter: labelled and read in place, then one forward per target
        "subject news = [NEWS] Weekly newsletter",
        "read news",
        "forward news a@outside.example",
        "forward news b@outside.example",
        // copied team member: labelled, read and moved, nothing sent
        "subject quote = [B Ben] Quote request",
        "read quote",
        "move quote",
        "list",
    };
    // Counted from the very first request, so every request the engine made is accounted for.
    EXPECT_EQ(request_lines(), expected);

    // The mailbox as the team sees it.
    const auto routed = routed_to(ANA, "Broken widget");
    ASSERT_EQ(routed.size(), 1U);
    // The routed e-mail answers to the customer, not to the shared inbox.
    EXPECT_EQ(reply_to_of(routed[0]), "ann@customer.example");
    EXPECT_EQ(markers_in(body_of(routed[0])).size(), 1U);
    EXPECT_TRUE(inbox(BEN).empty()) << "a copied team member already has the message";
    // The moved originals keep their new subjects, in the order they were handled.
    const Json allocated = sandbox.messages(SHARED, "inbox/Allocated");
    ASSERT_EQ(allocated.size(), 2U);
    EXPECT_EQ(text_of(allocated[0], "subject"), "[A Ana] Broken widget");
    EXPECT_EQ(text_of(allocated[1], "subject"), "[B Ben] Quote request");
    const Json left = inbox(SHARED);
    ASSERT_EQ(left.size(), 1U) << "a filtered message is never moved";
    EXPECT_EQ(text_of(left[0], "subject"), "[NEWS] Weekly newsletter");
    const Json outbound = sandbox.outbound();
    // Only the two filter forwards left the sandbox; the routed e-mail went into a team mailbox.
    ASSERT_EQ(outbound.size(), 2U) << outbound.dump();

    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 3U);
    // One entry per message, in handling order, each naming its rule; the filter's entry also
    // lists its targets.
    EXPECT_EQ(entries[0]["matched_rule"], "RR");
    EXPECT_EQ(entries[0]["assignee"], "Ana");
    EXPECT_EQ(text_of(entries[1], "matched_rule").rfind("FILTER:", 0), 0U) << entries[1].dump();
    EXPECT_EQ(entries[1]["forward_to"], Json::array({"a@outside.example", "b@outside.example"}));
    EXPECT_EQ(entries[2]["matched_rule"], "CC_DIRECT");
    for (const auto& entry : entries) {
        EXPECT_TRUE(entry["action_warnings"].empty()) << entry.dump();
    }

    // The tokens appear in none of the files that the control panel shows or exports.
    for (const auto& path : {core::router_errors_log_path(), core::activity_log_path(), core::runtime_status_path(),
                             core::state_path(false)}) {
        // Each file the control panel shows or exports, the live state among them, is searched for
        // both token values.
        const std::string text = support::read_text(path);
        for (const char* secret : {"access_token", "refresh_token"}) {
            const std::string value = text_of(signed_in, secret);
            ASSERT_FALSE(value.empty());
            EXPECT_EQ(text.find(value), std::string::npos) << secret << " in " << path;
        }
    }
}

// Without the sandbox's certificate among the trusted ones, the engine refuses the connection:
// no request reaches the service, every cycle fails, and the engine keeps running.
TEST_F(SandboxEndToEndTest, UntrustedCertificateIsRefused)
{
    customer_mail("m", "ann@customer.example", "Hello");
    // Built by hand with only the two service addresses instead of the sandbox's full client
    // environment, so the engine does not trust the sandbox's certificate.
    EngineSupervisor::Launch launch;
    launch.program = SORVANTA_BIN;
    launch.environment = {{"SORVANTA_RUN_ENGINE", "1"},
                          {"SORVANTA_GRAPH_URL", sandbox.graph_url()},
                          {"SORVANTA_LOGIN_URL", sandbox.login_url()}};
    EngineSupervisor sup(launch);
    ASSERT_EQ(sup.start().state, "running");
    // Two issue lines mean at least two cycles failed; the status check below shows the engine
    // still running after them.
    ASSERT_TRUE(wait_until([&] { return count_of(output(), "⚠️ Engine issue:") >= 2; })) << output();
    EXPECT_EQ(sup.get_status().state, "running");
    sup.stop();
    EXPECT_NE(output().find("certificate"), std::string::npos) << output();
    EXPECT_TRUE(sandbox.requests().empty()) << sandbox.requests().dump();
    // The only message is still unread.
    EXPECT_FALSE(core::read_flag(inbox(SHARED).at(0), "isRead", true));
    EXPECT_TRUE(log_entries().empty());
}

TEST_F(SandboxEndToEndTest, HandBacksByMarkerAndAMarkerFromAStranger)
{
    customer_mail("widget", "ann@customer.example", "Broken widget");
    auto sup = supervisor();
    ASSERT_EQ(sup.start().state, "running");
    ASSERT_EQ(sandbox.wait_for_messages(ANA, "inbox", 1, 30000).size(), 1U) << output();
    // The marker of the first routed e-mail; the stranger reuses it further down.
    const std::string first_marker = markers_in(body_of(inbox(ANA)[0])).at(0);

    // Ana forwards the routed e-mail back as her mail client would: it goes to Ben, showing the customer.
    sandbox.forward_back(ANA);
    // The member's forward reaches the engine as a hand-back, which routes it to the next person,
    // BEN.
    ASSERT_EQ(sandbox.wait_for_messages(BEN, "inbox", 1, 30000).size(), 1U) << output();
    const Json to_ben = inbox(BEN)[0];
    EXPECT_EQ(text_of(to_ben, "subject"), "FW: Broken widget");
    EXPECT_EQ(reply_to_of(to_ben), "ann@customer.example");
    // The quoted header shows the customer, not the member who handed the message back.
    EXPECT_NE(body_of(to_ben).find("<b>From:</b> ann@customer.example"), std::string::npos) << body_of(to_ben);
    const auto ben_markers = markers_in(body_of(to_ben));
    ASSERT_EQ(ben_markers.size(), 1U) << "the old marker is replaced by the new one";
    EXPECT_NE(ben_markers[0], first_marker);

    // Ben hands it back in turn, through a mail client that upper-cased the marker.
    std::string body = body_of(to_ben);
    // The engine writes the hex in lower case, so this form is found in the body. It is then
    // replaced by its upper-cased version, prefix included.
    const std::string upper_marker = "SV-ROTATE:" + ben_markers[0];
    const auto at = body.find(upper_marker);
    ASSERT_NE(at, std::string::npos);
    std::string shouted = upper_marker;
    std::transform(shouted.begin(), shouted.end(), shouted.begin(), [](unsigned char c) { return std::toupper(c); });
    body.replace(at, upper_marker.size(), shouted);
    // Arrives from BEN, with a note above the forwarded body.
    arrive("ben-back", Json{{"from", BEN},
                            {"subject", "FW: FW: Broken widget"},
                            {"body", Json{{"contentType", "html"}, {"content", "<p>Not mine</p>" + body}}}});
    // The second hand-back goes back to ANA.
    ASSERT_EQ(sandbox.wait_for_messages(ANA, "inbox", 2, 30000).size(), 2U) << output();
    const Json back_to_ana = inbox(ANA)[1];
    EXPECT_EQ(reply_to_of(back_to_ana), "ann@customer.example") << "every hand-back still names the customer";

    // A stranger who got hold of a routed e-mail cannot steer it: a new message for the rotation.
    arrive("stranger", Json{{"from", "eve@example.com"},
                            {"subject", "FW: Broken widget"},
                            {"body", Json{{"contentType", "html"}, {"content", "look SV-ROTATE:" + first_marker}}}});
    // The stranger's message reuses the first marker. It is done once the inbox is all read and a
    // fourth entry is logged.
    ASSERT_TRUE(wait_until([&] { return shared_inbox_all_read() && log_entries().size() == 4; })) << output();
    settle();
    sup.stop();

    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 4U);
    // An empty assignee is not checked: the stranger's message goes to whoever the rotation picks.
    const std::vector<std::tuple<std::string, bool, std::string, std::string>> expected = {
        // matched_rule, return_to_rotation, returned_by, assignee
        {"RR", false, "", "Ana"},
        {"RETURN_TO_ROTATION", true, "ana", "Ben"},
        {"RETURN_TO_ROTATION", true, "ben", "Ana"},
        {"RR", false, "", ""},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [rule, returned, by, assignee] = expected[i];
        EXPECT_EQ(text_of(entries[i], "matched_rule"), rule) << i;
        EXPECT_EQ(core::read_flag(entries[i], "return_to_rotation", false), returned) << i;
        EXPECT_EQ(text_of(entries[i], "returned_by"), by) << i;
        if (!assignee.empty()) {
            EXPECT_EQ(text_of(entries[i], "assignee"), assignee) << i;
        }
    }
    // The ignored marker is reported exactly once.
    EXPECT_EQ(count_of(output(), "RETURN MARKER IGNORED → sender is not a configured Sorvanta user"), 1U);
    std::size_t replies_to_stranger = 0;
    for (const char* member : {ANA, BEN}) {
        for (const auto& m : inbox(member)) {
            replies_to_stranger += reply_to_of(m) == "eve@example.com" ? 1 : 0;
        }
    }
    EXPECT_EQ(replies_to_stranger, 1U) << "routed like any new message, with the stranger as the reply target";
    // The first routing, the two hand-backs and the stranger's message each made one send.
    EXPECT_EQ(count_requests("send "), 4U);
}

// The customer's files go along with the routed e-mail; one too large for a single request
// goes through an upload session.
TEST_F(SandboxEndToEndTest, RoutedEmailCarriesTheAttachments)
{
    // The text file comes with inline content. The video is given only a size of 5 MiB, that is
    // 5,242,880 bytes.
    arrive("files", Json{{"from", "ann@customer.example"},
                         {"subject", "Photos of the damage"},
                         {"body", "See attached"},
                         {"attachments", Json::array({Json{{"name", "note.txt"},
                                                           {"contentType", "text/plain"},
                                                           {"content", "scratch on the left side"}},
                                                      Json{{"name", "video.mp4"},
                                                           {"contentType", "video/mp4"},
                                                           {"size", 5 * 1024 * 1024}}})}});
    auto sup = supervisor();
    ASSERT_EQ(sup.start().state, "running");
    ASSERT_EQ(sandbox.wait_for_messages(ANA, "inbox", 1, 60000).size(), 1U) << output();
    // Either condition ends the wait.
    ASSERT_TRUE(wait_until([&] { return shared_inbox_all_read() || inbox(SHARED).empty(); })) << output();
    settle();
    sup.stop();

    // The third argument asks for attachment contents, which digest reads.
    const Json original = sandbox.messages(SHARED, "inbox/Allocated", true).at(0);
    const Json routed = sandbox.messages(ANA, "inbox", true).at(0);
    // Maps name to contentBytes, so equal maps mean the same names with the same bytes.
    const auto digest = [](const Json& message) {
        std::map<std::string, std::string> out;
        for (const auto& a : message.value("attachments", Json::array())) {
            out[text_of(a, "name")] = text_of(a, "contentBytes");
        }
        return out;
    };
    const auto sent = digest(routed);
    EXPECT_EQ(sent.size(), 2U);
    EXPECT_TRUE(sent == digest(original)) << "the same files, byte for byte";
    // With attachments the engine sends through a draft instead of a single sendMail. It creates
    // the draft, attaches the small file in one request, sends the large one through an upload
    // session, then sends the draft.
    const std::vector<std::string> expected = {
        "list",
        "folders",
        "attachments files",
        "draft Photos of the damage",
        "draft attachment note.txt",
        "draft upload session video.mp4",
        "draft send",
        "subject files = [A Ana] Photos of the damage",
        "read files",
        "move files",
        "list",
    };
    EXPECT_EQ(request_lines(), expected);
    // Upload chunks are logged with kind "upload", outside the Graph lines above.
    std::size_t uploads = 0;
    for (const auto& entry : sandbox.requests()) {
        uploads += text_of(entry, "kind") == "upload" ? 1 : 0;
    }
    EXPECT_GE(uploads, 2U) << "5 MB in chunks of at most 4 MB";
    ASSERT_EQ(log_entries().size(), 1U);
    // The attachments went through without a warning in the log entry.
    EXPECT_TRUE(log_entries()[0]["action_warnings"].empty()) << log_entries()[0].dump();
}

// A team member copied on a customer's message forwards their own copy back, as their mail
// client writes it (the customer in the quoted header block): honoured within 48 hours only.
TEST_F(SandboxEndToEndTest, DirectCopyForwardedBackAt47HoursNotAt49)
{
    const Json customer = Json{{"from", "cy@customer.example"},
                               {"to", Json::array({SHARED})},
                               {"cc", Json::array({BEN})},
                               {"subject", "Quote request"},
                               {"body", "Please quote 10 units"}};
    arrive("quote", customer);
    // The same message placed in BEN's own mailbox, the copy he forwards back later; its id is
    // kept for that.
    Json ben_copy = customer;
    ben_copy["mailbox"] = BEN;
    const std::string copy_id = text_of(sandbox.add_message(ben_copy), "id");

    // Real time now. Each run starts the engine's clock at t0 plus an offset, so the 48-hour
    // window is crossed without waiting.
    const long long t0 = core::unix_now();
    // A fresh engine process per run, each picking up the state the previous run saved.
    auto run_at = [&](long long offset) {
        auto sup = supervisor(std::to_string(t0 + offset));
        ASSERT_EQ(sup.start().state, "running");
        ASSERT_TRUE(wait_until([&] { return shared_inbox_all_read(); })) << output();
        settle();
        sup.stop();
    };
    run_at(0);
    ASSERT_EQ(log_entries().size(), 1U);
    EXPECT_EQ(log_entries()[0]["matched_rule"], "CC_DIRECT");

    // At 47 hours, inside the window, the copy counts as a hand-back and goes to the other person,
    // ANA.
    sandbox.forward_back(BEN, copy_id);
    run_at(47 * 3600);
    ASSERT_EQ(log_entries().size(), 2U);
    const Json at47 = log_entries()[1];
    EXPECT_EQ(at47["matched_rule"], "RETURN_TO_ROTATION");
    EXPECT_EQ(at47["returned_by"], "ben");
    EXPECT_EQ(at47["assignee"], "Ana");
    const auto to_ana = routed_to(ANA, "FW: Quote request");
    ASSERT_EQ(to_ana.size(), 1U);
    EXPECT_EQ(reply_to_of(to_ana[0]), "cy@customer.example") << "Ana answers the customer, not Ben";

    // Forwarded again, and this time read at 49 hours, past the window: treated as a new message.
    sandbox.forward_back(BEN, copy_id);
    run_at(49 * 3600);
    ASSERT_EQ(log_entries().size(), 3U);
    EXPECT_FALSE(core::read_flag(log_entries()[2], "return_to_rotation", true));
    EXPECT_NE(log_entries()[2]["matched_rule"], "RETURN_TO_ROTATION");
}

TEST_F(SandboxEndToEndTest, HeldMessageLoggedOncePerSignature)
{
    // With nobody active, the message has no assignee and is held.
    config["people"]["ana"]["availability"] = "off";
    config["people"]["ben"]["availability"] = "off";
    write_config();
    customer_mail("held", "ann@customer.example", "Anyone there?");
    auto sup = supervisor();
    ASSERT_EQ(sup.start().state, "running");
    // Three further polls still give a single entry; a held message is logged again only when its
    // reason changes.
    settle(3);
    ASSERT_EQ(log_entries().size(), 1U) << output();
    const std::string nobody_reason = text_of(log_entries()[0], "matched_rule");
    EXPECT_FALSE(nobody_reason.empty());

    // Ana becomes active while the schedule is closed: still held, for a new reason, logged again once.
    config["people"]["ana"]["availability"] = "active";
    // No open days and a start equal to the end keep the schedule closed.
    config["master_control"] = Json{{"enabled", true}, {"days", Json::array()}, {"start", "09:00"}, {"end", "09:00"}};
    write_config();
    settle(3);
    ASSERT_EQ(log_entries().size(), 2U) << output();
    EXPECT_EQ(log_entries()[1]["matched_rule"], "MASTER_OFF_HOURS");
    // Neither hold touched the message: only listings and folder lookups were made.
    for (const auto& line : request_lines()) {
        EXPECT_TRUE(line == "list" || line == "folders") << "a held message is left untouched: " << line;
    }
    const Json waiting = inbox(SHARED);
    ASSERT_EQ(waiting.size(), 1U);
    EXPECT_FALSE(core::read_flag(waiting[0], "isRead", true));
    EXPECT_EQ(text_of(waiting[0], "subject"), "Anyone there?");

    // The schedule opens: routed to Ana.
    config["master_control"]["enabled"] = false;
    write_config();
    // Without the schedule, ANA is active and gets the message at the next poll.
    ASSERT_EQ(sandbox.wait_for_messages(ANA, "inbox", 1, 30000).size(), 1U) << output();
    settle();
    sup.stop();
    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[2]["assignee"], "Ana");
    // The first entry kept its original reason.
    EXPECT_EQ(entries[0]["matched_rule"], nobody_reason);
}

TEST_F(SandboxEndToEndTest, TestModeLogsOncePerRunAndChangesNothing)
{
    config["dry_run"] = true;
    write_config();
    customer_mail("one", "ann@customer.example", "First question");
    customer_mail("two", "bob@customer.example", "Second question");
    // Two engine runs in test mode, each logging both messages once, so the log grows from 2 to 4
    // entries. settle(3) shows that repeated polls within a run add nothing.
    for (int run = 1; run <= 2; ++run) {
        auto sup = supervisor();
        ASSERT_EQ(sup.start().state, "running");
        ASSERT_TRUE(wait_until([&] { return log_entries().size() == 2U * run; })) << output();
        settle(3);
        sup.stop();
        EXPECT_EQ(log_entries().size(), 2U * run) << "one entry per message per run";
    }

    const auto entries = log_entries();
    // Test mode logs the labelled subject and the assignee a live run would use, alternating
    // between the members.
    EXPECT_EQ(text_of(entries[0], "subject"), "[A Ana] First question") << "the subject live mode would give";
    EXPECT_EQ(text_of(entries[1], "subject"), "[B Ben] Second question");
    for (const auto& entry : entries) {
        EXPECT_TRUE(core::read_flag(entry, "dry_run", false));
    }
    // Not even a folder lookup is made: test mode only lists the inbox.
    for (const auto& line : request_lines()) {
        EXPECT_EQ(line, "list") << "test mode only reads the inbox";
    }
    const Json messages = inbox(SHARED);
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(text_of(messages[0], "subject"), "First question");
    EXPECT_FALSE(core::read_flag(messages[0], "isRead", true));
    EXPECT_TRUE(inbox(ANA).empty());
    EXPECT_TRUE(inbox(BEN).empty());
    // Test mode keeps its state in a file of its own and never creates the live one.
    EXPECT_TRUE(std::filesystem::exists(core::state_path(true)));
    EXPECT_FALSE(std::filesystem::exists(core::state_path(false)));
    const Json state = core::load_runtime_state(true);
    // Test mode registers no hand-back markers.
    EXPECT_FALSE(state.contains("rotate_registry") && !state["rotate_registry"].empty())
        << "hand-backs are registered only by live actions";
}

// A failed mailbox action and what the next poll does about it.
TEST_F(SandboxEndToEndTest, FailedActionsAreRetriedWithoutASecondSend)
{
    struct Case
    {
        const char* name;
        Json rule;
        const char* subject; // "Newsletter 7" meets the filter rule
        // The expected request lines for the case, as request_lines gives them.
        std::vector<std::string> requests;
        const char* assignee;
        Json warnings;
        std::size_t routed;   // routed e-mails in the team's mailboxes
        std::size_t outbound; // forwards that left the sandbox
    };
    const char* const customer = "Order 7";
    const char* const newsletter = "Newsletter 7";
    // Each case plants one failure and lists the exact request lines, the logged assignee and
    // warnings, and how much mail reached the team or left the sandbox. A rule without a count
    // fires once, so the retry succeeds. In the first case ANA's send fails and nothing is marked
    // read. The next poll decides afresh, and because the rotation has already moved on, BEN gets
    // the message.
    const std::vector<Case> cases = {
        {"routed send fails: nothing else is done, the next poll decides again and the rotation has moved on",
         Json{{"method", "POST"}, {"path_contains", "/sendMail"}, {"status", 500}}, customer,
         {"list", "attachments m", "send ana@sandbox.test Order 7 !500", "list", "attachments m",
          "send ben@sandbox.test Order 7", "read m", "list"},
         "Ben", Json::array(), 1, 0},
        {"mark-read fails: the next poll only marks it read",
         Json{{"method", "PATCH"}, {"status", 500}}, customer,
         {"list", "attachments m", "send ana@sandbox.test Order 7", "read m !500", "list", "read m", "list"},
         "Ana", Json::array({"Email could not be marked as read"}), 1, 0},
        {"send throttled: Retry-After is waited out and the send repeated once",
         Json{{"method", "POST"}, {"path_contains", "/sendMail"}, {"status", 429}, {"retry_after", "1"}}, customer,
         {"list", "attachments m", "send ana@sandbox.test Order 7 !429", "send ana@sandbox.test Order 7", "read m",
          "list"},
         "Ana", Json::array(), 1, 0},
        {"filter forward to the first target fails: the second still goes",
         Json{{"method", "POST"}, {"path_contains", "/forward"}, {"status", 500}}, newsletter,
         {"list", "read m", "forward m a@outside.example !500", "forward m b@outside.example", "list"},
         "", Json::array({"Filtered email could not be forwarded"}), 0, 1},
        {"filtered message cannot be marked read: the next poll forwards nothing again",
         Json{{"method", "PATCH"}, {"status", 500}}, newsletter,
         {"list", "read m !500", "forward m a@outside.example", "forward m b@outside.example", "list", "read m",
          "list"},
         "", Json::array({"Email could not be marked as read"}), 0, 2},
    };
    // Subject labels and moves are left out so that each sequence shows only what matters.
    config["colour_code_original"] = false;
    // With the subject label off too, no "subject" or "move" lines appear in the sequences.
    config["move_to_allocated"] = false;
    write_config();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts clean: no rules, no request log, no activity log and no live state, so
        // the rotation starts again at ANA. Reseeding empties the mailboxes and issues new tokens,
        // so the sign-in is repeated, and the new ids make the old labels meaningless.
        sandbox.clear_failures();
        sandbox.clear_requests();
        std::filesystem::remove(core::activity_log_path());
        std::filesystem::remove(core::state_path(false));
        sandbox.seed(seed_document()); // empty mailboxes; new tokens
        sign_in();
        labels.clear();
        // Outbound mail is counted as the growth during this case.
        const std::size_t outbound_before = sandbox.outbound().size();
        sandbox.inject_failure(c.rule);
        customer_mail("m", "ann@customer.example", c.subject);
        auto sup = supervisor();
        ASSERT_EQ(sup.start().state, "running");
        ASSERT_TRUE(wait_until([&] { return shared_inbox_all_read(); })) << output();
        settle();
        sup.stop();

        EXPECT_EQ(request_lines(), c.requests);
        const auto entries = log_entries();
        ASSERT_EQ(entries.size(), 1U) << "a single decision in the log";
        EXPECT_EQ(text_of(entries[0], "assignee"), c.assignee);
        EXPECT_EQ(entries[0]["action_warnings"], c.warnings);
        EXPECT_EQ(inbox(ANA).size() + inbox(BEN).size(), c.routed);
        EXPECT_EQ(sandbox.outbound().size() - outbound_before, c.outbound);
    }
}

// Saved changes that break the configuration while the engine runs: every cycle fails and is
// reported, nothing is sent, the engine keeps running, and the next good save routes the mail.
TEST_F(SandboxEndToEndTest, ConfigurationMadeInvalidWhileRunning)
{
    struct Case
    {
        const char* name;
        // Breaks the config in place; the untouched copy good restores it afterwards.
        std::function<void(Json&)> spoil;
        const char* subject;
        const char* from;
    };
    const std::vector<Case> cases = {
        {"a sender pattern that does not compile",
         [](Json& c) {
             // Extraction switched on with a pattern that does not compile.
             c["extract_sticky"] = Json{{"enabled", true},
                                        {"only_if_subject_contains", Json::array({"web form"})},
                                        {"regex", "([a-z"}};
         },
         "Web form enquiry", "forms@webshop.example"},
        {"the shared inbox emptied", [](Json& c) { c["shared_inbox"] = ""; }, "Second order", "bo@customer.example"},
        {"a shared inbox that does not exist", [](Json& c) { c["shared_inbox"] = "nobody@sandbox.test"; },
         "Third order", "cy@customer.example"},
        {"the sign-in settings removed", [](Json& c) { c.erase("azure"); }, "Fourth order", "di@customer.example"},
    };
    const Json good = config;
    customer_mail("first", "ann@customer.example", "First order");
    auto sup = supervisor();
    ASSERT_EQ(sup.start().state, "running");
    ASSERT_EQ(sandbox.wait_for_messages(ANA, "inbox", 1, 30000).size(), 1U) << output();
    // Kept to check later that this routing's marker survives the failed cycles.
    const std::string first_marker = markers_in(body_of(inbox(ANA)[0])).at(0);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wait for a cycle that surely began after the save: a failure it caused, or the second listing.
        const std::size_t issues_before = count_of(output(), "⚠️ Engine issue:");
        const std::uint64_t mark = last_seq();
        c.spoil(config);
        write_config();
        ASSERT_TRUE(wait_until([&] {
            int listings = 0;
            for (const auto& entry : graph_requests(mark)) {
                listings += is_listing(entry) ? 1 : 0;
            }
            return listings >= 2 || count_of(output(), "⚠️ Engine issue:") > issues_before;
        })) << output();
        const std::size_t issues = count_of(output(), "⚠️ Engine issue:");
        // A message arrives while the config is broken; its subject doubles as its label.
        customer_mail(c.subject, c.from, c.subject);
        // Two more issue lines mean at least two cycles saw the message and failed without routing
        // it.
        ASSERT_TRUE(wait_until([&] { return count_of(output(), "⚠️ Engine issue:") >= issues + 2; })) << output();
        EXPECT_EQ(sup.get_status().state, "running");
        // The failure also shows in the runtime status.
        EXPECT_FALSE(text_of(core::load_runtime_status(), "last_error").empty());
        EXPECT_EQ(count_requests(std::string("send ") + ANA + " " + c.subject) +
                      count_requests(std::string("send ") + BEN + " " + c.subject),
                  0U);

        // Restoring the good config lets the next cycle route the waiting message.
        config = good;
        write_config();
        ASSERT_TRUE(wait_until([&] { return shared_inbox_all_read(); })) << output();
    }
    settle();
    sup.stop();

    // Each message routed once; the routing done before a failed cycle was kept.
    const auto entries = log_entries();
    // One entry per message: the first one plus one per case.
    EXPECT_EQ(entries.size(), cases.size() + 1);
    EXPECT_EQ(count_requests("send "), cases.size() + 1);
    const Json registry = core::load_runtime_state(false).value("rotate_registry", Json::object());
    EXPECT_TRUE(registry.contains(first_marker));
    // One marker per routed e-mail, the first among them, so the failed cycles dropped no
    // registration.
    EXPECT_EQ(registry.size(), cases.size() + 1);
}

// When the service stops accepting the cached access token before the time the cache holds for
// it (revoked, or the local clock runs behind), the next cycle redeems the refresh token instead
// of failing with 401 until that time passes locally.
TEST_F(SandboxEndToEndTest, RejectedAccessTokenIsReplacedThroughTheRefreshToken)
{
    customer_mail("first", "ann@customer.example", "Before");
    auto sup = supervisor();
    ASSERT_EQ(sup.start().state, "running");
    ASSERT_EQ(sandbox.wait_for_messages(ANA, "inbox", 1, 30000).size(), 1U) << output();
    // The sandbox now rejects the tokens it issued, while the engine's cache still holds them as
    // valid.
    sandbox.expire_access_tokens();
    customer_mail("second", "bob@customer.example", "After");
    // The rotation gives the second message to BEN. Its arrival within 20 s shows that the engine
    // obtained a new token.
    EXPECT_EQ(sandbox.wait_for_messages(BEN, "inbox", 1, 20000).size(), 1U) << output();
    sup.stop();
}

// A stop signal or a kill in the middle of a batch, then a new start: every message is sent
// exactly once and every routed e-mail can still be handed back.
struct SignalMoment
{
    const char* name;
    int sig;
    Json slow; // the sandbox rule that slows one kind of request down
    const char* moment; // the request in flight when the signal comes, after the second send
};

// Lets test output name a parameter by its name.
void PrintTo(const SignalMoment& moment, std::ostream* out)
{
    *out << moment.name;
}

class SignalMidBatchTest : public SandboxEndToEndTest, public testing::WithParamInterface<SignalMoment>
{
};

TEST_P(SignalMidBatchTest, NothingSentTwiceAndNoHandBackLost)
{
    const int sig = GetParam().sig;
    constexpr int COUNT = 6;
    for (int i = 1; i <= COUNT; ++i) {
        const std::string n = std::to_string(i);
        customer_mail("c" + n, "c" + n + "@customer.example", "Case " + n);
    }
    // The slowing rule gets a 600 ms delay and a count of 1000, more than the test's matching
    // requests. This keeps the chosen kind of request slow, so the signal lands while one is in
    // flight.
    Json slow = GetParam().slow;
    slow["delay_ms"] = 600;
    slow["count"] = 1000;
    sandbox.inject_failure(slow);
    auto sup = supervisor();
    const auto started = sup.start();
    ASSERT_TRUE(started.pid);
    // Waits until the chosen request appears after the second send.
    ASSERT_TRUE(wait_until([&] {
        int sends = 0;
        for (const auto& entry : graph_requests()) {
            const std::string line = describe(entry);
            sends += line.rfind("send ", 0) == 0 ? 1 : 0;
            if (sends == 2 && line.rfind(GetParam().moment, 0) == 0) {
                return true;
            }
        }
        return false;
    })) << output();
    const Json before = graph_requests();
    // The last request before the signal, its message's label and the send count, kept for the
    // checks after the signal.
    const std::uint64_t signalled_at = before.back().value("seq", std::uint64_t{0});
    const std::string in_flight = label_of(text_of(before.back(), "path"));
    const std::size_t sends_at_signal = count_requests("send ");
    const int status = end_with(*started.pid, sig);

    if (sig == SIGTERM) {
        // SIGTERM ends the engine cleanly with status 0.
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(ends_with(output(), "Sorvanta engine stopped.\n")) << output();
        EXPECT_EQ(text_of(core::load_runtime_status(), "engine_state"), "stopped");
        // After SIGTERM, the requests that follow touch only the message that was in hand: it is
        // finished, and no new one is started.
        for (const auto& entry : graph_requests(signalled_at)) {
            EXPECT_EQ(label_of(text_of(entry, "path")), in_flight)
                << "only the message in hand is finished after the stop: " << describe(entry);
        }
    } else {
        // SIGKILL leaves no exit code, so end_with returns the negated signal.
        EXPECT_EQ(status, -SIGKILL);
    }
    // No send follows the signal, whichever signal it was.
    EXPECT_EQ(count_requests("send "), sends_at_signal);

    // The slowing rule is removed, and the same supervisor starts a new engine.
    sandbox.clear_failures();
    ASSERT_EQ(sup.start().state, "running");
    ASSERT_TRUE(wait_until([&] { return inbox(SHARED).empty(); })) << output();
    settle();

    // Each case routed once, to one person, and its marker still registered.
    std::map<std::string, int> sends;
    for (const auto& line : request_lines()) {
        if (line.rfind("send ", 0) == 0) {
            // The key is the subject: the first space from index 5 ends the recipient, so "send
            // <address> Case 2" gives "Case 2".
            ++sends[line.substr(line.find(' ', 5) + 1)];
        }
    }
    const Json registry = core::load_runtime_state(false).value("rotate_registry", Json::object());
    Json case_two;
    // Each case was sent once, sits in exactly one member's inbox with one marker, and that marker
    // is still registered.
    for (int i = 1; i <= COUNT; ++i) {
        const std::string subject = "Case " + std::to_string(i);
        EXPECT_EQ(sends[subject], 1) << subject;
        auto routed = routed_to(ANA, subject);
        for (const auto& m : routed_to(BEN, subject)) {
            routed.push_back(m);
        }
        ASSERT_EQ(routed.size(), 1U) << subject;
        const auto markers = markers_in(body_of(routed[0]));
        ASSERT_EQ(markers.size(), 1U);
        EXPECT_TRUE(registry.contains(markers[0])) << subject << " could no longer be handed back";
        if (i == 2) {
            case_two = routed[0];
        }
    }
    std::map<std::string, int> logged;
    for (const auto& entry : log_entries()) {
        ++logged[text_of(entry, "subject")];
    }
    for (const auto& [subject, n] : logged) {
        EXPECT_EQ(n, 1) << subject << " logged " << n << " times";
    }
    // All six subjects are logged, each once.
    EXPECT_EQ(logged.size(), static_cast<std::size_t>(COUNT)) << "the message cut short is logged too";

    // The message that was half done when the signal came is handed back by whoever got it.
    const std::string holder = routed_to(ANA, "Case 2").empty() ? BEN : ANA;
    // Case 2 was half done when the signal came. Its holder forwards it back, and a
    // return_to_rotation entry must follow.
    sandbox.forward_back(holder, text_of(case_two, "id"));
    ASSERT_TRUE(wait_until([&] {
        const auto now = log_entries();
        return !now.empty() && core::read_flag(now.back(), "return_to_rotation", false);
    })) << output();
    sup.stop();
}

// Four moments. Slowing PATCH puts the signal during c2's subject label; slowing attachment GETs
// puts it while c3's files are fetched. Each comes with SIGTERM and with SIGKILL, and the last
// argument names each instance after its parameter.
INSTANTIATE_TEST_SUITE_P(
    Signals, SignalMidBatchTest,
    testing::Values(SignalMoment{"TermWhileLabelling", SIGTERM, Json{{"method", "PATCH"}}, "subject c2"},
                    SignalMoment{"KillWhileLabelling", SIGKILL, Json{{"method", "PATCH"}}, "subject c2"},
                    SignalMoment{"TermWhileFetchingTheNextFiles", SIGTERM,
                                 Json{{"method", "GET"}, {"path_contains", "/attachments"}}, "attachments c3"},
                    // after the second message was logged, before the state was saved again
                    SignalMoment{"KillWhileFetchingTheNextFiles", SIGKILL,
                                 Json{{"method", "GET"}, {"path_contains", "/attachments"}}, "attachments c3"}),
    [](const testing::TestParamInfo<SignalMoment>& info) { return std::string(info.param.name); });

// When the answer to a routed send is lost (the service sent it, the connection dropped), the
// routed e-mail is found in Sent Items: nobody gets the customer's e-mail twice.
TEST_F(SandboxEndToEndTest, LostAnswerToASendDoesNotRouteTwice)
{
    // The send is carried out but its answer is dropped, so the engine gets no status.
    sandbox.inject_failure(Json{{"method", "POST"}, {"path_contains", "/sendMail"}, {"drop", true}, {"after", true}});
    customer_mail("m", "ann@customer.example", "Sent once");
    auto sup = supervisor();
    ASSERT_EQ(sup.start().state, "running");
    ASSERT_TRUE(wait_until([&] { return shared_inbox_all_read(); })) << output();
    settle();
    sup.stop();
    // The engine did not route the message again to a second person.
    EXPECT_EQ(inbox(ANA).size() + inbox(BEN).size(), 1U) << "routed to one person only\n" << output();
    EXPECT_EQ(count_requests("send "), 1U) << "the send reached the service once";
    EXPECT_EQ(log_entries().size(), 1U);
}

// A connection that closes before Graph answers a forward: the output says so in the
// system's own words, and the forward, which may have gone out, is not sent again.
TEST_F(SandboxEndToEndTest, DroppedConnectionDuringAForwardIsDescribedAndNotRepeated)
{
    // Forwards are carried out, then their answers are dropped.
    sandbox.inject_failure(Json{{"method", "POST"}, {"path_contains", "/forward"}, {"drop", true}, {"after", true}});
    customer_mail("news", "news@supplier.example", "Weekly newsletter");
    auto sup = supervisor();
    ASSERT_EQ(sup.start().state, "running");
    ASSERT_TRUE(wait_until([&] { return shared_inbox_all_read(); })) << output();
    settle();
    sup.stop();
    // The output must not contain the word "rewind".
    EXPECT_EQ(output().find("rewind"), std::string::npos) << output();
    EXPECT_NE(output().find("Filter forward to a@outside.example unconfirmed: the connection closed before Graph "
                            "answered"),
              std::string::npos)
        << output();
    // Neither forward is repeated, and both left the sandbox.
    EXPECT_EQ(count_requests("forward news a@outside.example"), 1U);
    EXPECT_EQ(count_requests("forward news b@outside.example"), 1U);
    EXPECT_EQ(sandbox.outbound().size(), 2U);
    EXPECT_EQ(log_entries().size(), 1U);
}

// A filter forward the service refuses once is retried at a later poll (here after a restart
// at a later moment), to that target only; each target receives it once, the log holds one entry.
TEST_F(SandboxEndToEndTest, FailedFilterForwardIsRetriedLater)
{
    // Without a count, the 500 hits only the first forward, the one to the first target.
    sandbox.inject_failure(Json{{"method", "POST"}, {"path_contains", "/forward"}, {"status", 500}});
    customer_mail("news", "news@supplier.example", "Weekly newsletter");
    {
        auto sup = supervisor();
        ASSERT_EQ(sup.start().state, "running");
        ASSERT_TRUE(wait_until([&] { return shared_inbox_all_read(); })) << output();
        settle();
        sup.stop();
    }
    // After the first run, only the second target's forward has left.
    EXPECT_EQ(sandbox.outbound().size(), 1U);
    // The second run's clock starts 600 s ahead of real time.
    auto sup = supervisor(std::to_string(static_cast<long long>(core::unix_now()) + 600));
    ASSERT_EQ(sup.start().state, "running");
    ASSERT_TRUE(wait_until([&] { return sandbox.outbound().size() >= 2; })) << output();
    settle();
    sup.stop();
    // The retry goes only to the refused target.
    EXPECT_EQ(count_requests("forward news a@outside.example"), 2U) << "the refused one, then its retry";
    EXPECT_EQ(count_requests("forward news b@outside.example"), 1U);
    EXPECT_EQ(sandbox.outbound().size(), 2U);
    ASSERT_EQ(log_entries().size(), 1U);
    // Still one entry, carrying the warning from the first run.
    EXPECT_EQ(log_entries()[0]["action_warnings"], Json::array({"Filtered email could not be forwarded"}));
}

// With Graph's own request limit of 4,000,000 bytes: files just under and over what one request
// carries, and a body too large for any request, all reach the person.
TEST_F(SandboxEndToEndTest, MessagesNearGraphsSizeLimitReachThePerson)
{
    // Requests are limited to 4,000,000 bytes; the loop at the end checks that none came back 413.
    sandbox.settings(Json{{"max_request_bytes", 4000000}});
    // BEN is off, so all three messages go to ANA and can be read from one inbox.
    config["people"]["ben"]["availability"] = "off";
    write_config();
    // An attachment given only by name, type and size.
    const auto file = [](const char* name, std::size_t size) {
        return Json::array({Json{{"name", name}, {"contentType", "application/pdf"}, {"size", size}}});
    };
    // Base64 content grows by 4/3. 2,950,000 bytes become about 3,933,334, inside the limit, while
    // 3,100,000 become about 4,133,334, over it, so the second file cannot go in a single request.
    arrive("small", Json{{"from", "ann@customer.example"}, {"subject", "File 2950000"}, {"body", "Attached"},
                         {"attachments", file("a.pdf", 2'950'000)}});
    arrive("over", Json{{"from", "bo@customer.example"}, {"subject", "File 3100000"}, {"body", "Attached"},
                        {"attachments", file("b.pdf", 3'100'000)}});
    // A body over 4,500,000 bytes, too large for any single request.
    std::string body = "<html><body><p>Order list</p>";
    while (body.size() < 4'500'000) {
        body += "<p>Line of the order with some text, numbers 0123456789 and more text.</p>";
    }
    body += "</body></html>";
    arrive("body", Json{{"from", "cy@customer.example"}, {"subject", "Long body"}, {"body", body},
                        {"contentType", "html"}});
    auto sup = supervisor();
    ASSERT_EQ(sup.start().state, "running");
    // A longer deadline for the large payloads.
    ASSERT_TRUE(wait_until([&] { return inbox(SHARED).empty(); }, 90)) << output();
    settle();
    sup.stop();

    for (const auto& entry : sandbox.requests()) {
        // No request was rejected for its size.
        EXPECT_NE(entry.value("status", 0), 413) << describe(entry);
    }
    const Json routed = sandbox.messages(ANA, "inbox", true);
    ASSERT_EQ(routed.size(), 3U) << output();
    std::map<std::string, Json> by_subject;
    for (const auto& m : routed) {
        by_subject[text_of(m, "subject")] = m;
    }
    const auto sizes = [](const Json& m) {
        std::map<std::string, long long> out;
        for (const auto& a : m.value("attachments", Json::array())) {
            out[text_of(a, "name")] = a.value("size", 0LL);
        }
        return out;
    };
    EXPECT_EQ(sizes(by_subject["File 2950000"]), (std::map<std::string, long long>{{"a.pdf", 2'950'000}}));
    EXPECT_EQ(sizes(by_subject["File 3100000"]), (std::map<std::string, long long>{{"b.pdf", 3'100'000}}));
    const Json& long_body = by_subject["Long body"];
    // The oversized body is replaced by a note that keeps a marker, and it travels as an
    // attachment at least as large as the original body.
    EXPECT_NE(body_of(long_body).find("it is attached as original-message.html"), std::string::npos);
    EXPECT_EQ(markers_in(body_of(long_body)).size(), 1U) << "it can still be handed back";
    const auto attached = sizes(long_body);
    ASSERT_EQ(attached.count("original-message.html"), 1U);
    EXPECT_GE(attached.at("original-message.html"), static_cast<long long>(body.size()));
    EXPECT_EQ(log_entries().size(), 3U);
}

// A message killed between its routed send and its log entry is finished after the restart and
// logged once.
TEST_F(SandboxEndToEndTest, KillAfterTheSendStillLogsTheRouting)
{
    customer_mail("m", "ann@customer.example", "Lost entry");
    // The first PATCH after the send, the subject label, is held for 2 s, so the kill falls
    // between the send and the log entry.
    sandbox.inject_failure(Json{{"method", "PATCH"}, {"delay_ms", 2000}, {"count", 1}});
    auto sup = supervisor();
    const auto started = sup.start();
    ASSERT_TRUE(started.pid);
    // Once the label request appears, the send has already happened.
    ASSERT_TRUE(wait_until([&] {
        const auto lines = request_lines();
        return std::find(lines.begin(), lines.end(), "subject m = [A Ana] Lost entry") != lines.end();
    })) << output();
    EXPECT_EQ(end_with(*started.pid, SIGKILL), -SIGKILL);
    ASSERT_EQ(sup.start().state, "running");
    ASSERT_TRUE(wait_until([&] { return inbox(SHARED).empty(); })) << output();
    settle();
    sup.stop();
    // After the restart the message is finished without a second send and logged once, with its
    // label.
    EXPECT_EQ(count_requests("send "), 1U);
    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 1U) << "the routing to Ana is in the log once";
    EXPECT_EQ(text_of(entries[0], "assignee"), "Ana");
    EXPECT_EQ(text_of(entries[0], "subject"), "[A Ana] Lost entry");
}

TEST_F(SandboxEndToEndTest, HundredNewMessagesInOneBatchOverTls)
{
    constexpr int COUNT = 100;
    for (int i = 0; i < COUNT; ++i) {
        const std::string n = std::to_string(i);
        customer_mail("n" + n, "c" + n + "@customer.example", "New " + n);
    }
    auto sup = supervisor();
    ASSERT_EQ(sup.start().state, "running");

    // Done when all 100 originals are in Allocated, within a longer deadline.
    ASSERT_TRUE(wait_until([&] { return sandbox.messages(SHARED, "inbox/Allocated").size() == std::size_t{COUNT}; }, 120))
        << output();
    settle();
    sup.stop();

    // The batch, as the sandbox saw it arrive: from its inbox listing to its last request.
    const Json log = graph_requests();
    // The time from the first listing to the last request before the next listing, taken from the
    // time_ms the sandbox logs.
    std::optional<long long> first_ms;
    long long last_ms = 0;
    for (const auto& entry : log) {
        if (is_listing(entry)) {
            if (first_ms) {
                break; // the next poll
            }
            first_ms = entry.value("time_ms", 0LL);
        } else if (first_ms) {
            last_ms = entry.value("time_ms", 0LL);
        }
    }
    ASSERT_TRUE(first_ms);
    const double seconds = static_cast<double>(last_ms - *first_ms) / 1000.0;

    char figure[32];
    std::snprintf(figure, sizeof figure, "%.2f", seconds);
    // Also recorded as a test property, so it reaches the test report.
    RecordProperty("batch_100_tls_seconds", figure);
    std::cout << "100 new messages over TLS: batch took " << figure << " s (inbox listing to its last request)\n";

    std::map<std::string, int> sends;
    for (const auto& line : request_lines()) {
        if (line.rfind("send ", 0) == 0) {
            ++sends[line.substr(line.find(' ', 5) + 1)];
        }
    }
    // 100 distinct subjects, each sent once.
    EXPECT_EQ(sends.size(), static_cast<std::size_t>(COUNT));
    for (const auto& [subject, n] : sends) {
        EXPECT_EQ(n, 1) << subject;
    }
    EXPECT_EQ(inbox(ANA).size() + inbox(BEN).size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(sandbox.messages(SHARED, "inbox/Allocated").size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(log_entries().size(), static_cast<std::size_t>(COUNT));
}

} // namespace
