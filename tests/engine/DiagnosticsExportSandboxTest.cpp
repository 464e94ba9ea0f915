// The support ZIP of a data directory the engine really wrote: the engine runs against the
// mailbox sandbox (a device sign-in, routed mail, a hand-back, filter forwards that Graph
// refuses with an answer of its own, a forward cut short by a kill, a listing that fails) and
// every entry of the export is searched for every subject, address, id, code and token used.

#include "core/Config.h"
#include "core/DataDir.h"
#include "core/JsonIo.h"
#include "engine/DiagnosticsExport.h"
#include "engine/EngineSupervisor.h"
#include "support/SandboxProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <sys/wait.h>
#include "TestPaths.h"

namespace {

using core::Json;
namespace fs = std::filesystem;

constexpr const char* SHARED = "support@sandbox.test";
constexpr const char* ANA = "ana@sandbox.test";
constexpr const char* BEN = "ben@sandbox.test";
constexpr const char* CLIENT = "client-1";
constexpr const char* TENANT = "tenant-1";
// Text the injected Graph failures carry. It must appear in the engine's own log and nowhere in
// the export.
constexpr const char* GRAPH_FREE_TEXT = "Mailbox of Quentin Planted-Freetext is on hold";

// Polls every 50 ms on the steady clock until the predicate holds or the deadline passes, then
// checks once more, so a condition met right at the deadline still counts.
template <class Predicate>
bool wait_until(Predicate predicate, double seconds = 45.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return predicate();
}

// Reads every entry into memory keyed by its name. ZIP_CHECKCONS also checks the archive's
// consistency on open; an archive that will not open records a test failure and yields an empty
// map.
std::map<std::string, std::string> read_zip(const fs::path& path)
{
    std::map<std::string, std::string> out;
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        ADD_FAILURE() << "cannot open " << path << " (" << error << ")";
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        std::string text(st.size, '\0');
        zip_fread(file, text.data(), st.size);
        zip_fclose(file);
        out[st.name] = text;
    }
    zip_close(archive);
    return out;
}

// Replaces each %XX with the byte its two hex digits give, e.g. "a%40b" becomes "a@b", so ids
// taken from request paths compare with those in the mailbox.
std::string percent_decoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Every string of a JSON document under the given keys, at any depth.
void collect(const Json& doc, const std::set<std::string>& keys, std::set<std::string>& out)
{
    if (doc.is_object()) {
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            // Only non-empty strings under a listed key are taken. The recursion still enters
            // every value, so keys nested at any depth are found.
            if (keys.count(it.key()) != 0 && it.value().is_string() && !it.value().get<std::string>().empty()) {
                out.insert(it.value().get<std::string>());
            }
            collect(it.value(), keys, out);
        }
    } else if (doc.is_array()) {
        for (const auto& element : doc) {
            collect(element, keys, out);
        }
    }
}

class DiagnosticsExportSandboxTest : public testing::Test
{
protected:
    support::TempDir dir;
    support::ScopedEnv data_dir{"SORVANTA_DATA_DIR", dir.path().string()};
    // Sandbox over TLS with a shared inbox that has an Allocated folder, a signed-in user and a
    // mailbox for each person.
    support::SandboxProcess sandbox{support::SandboxOptions{
        .tls = true,
        .seed = Json{{"signed_in_user", "alex@sandbox.test"},
                     {"mailboxes", Json::array({Json{{"address", SHARED},
                                                     {"display_name", "Support"},
                                                     {"shared", true},
                                                     {"folders", Json::array({"inbox/Allocated"})}},
                                                Json{{"address", "alex@sandbox.test"}, {"display_name", "Alex"}},
                                                Json{{"address", ANA}, {"display_name", "Ana Lima"}},
                                                Json{{"address", BEN}, {"display_name", "Ben Okafor"}}})}},
        .extra_args = {}}};
    // Subjects given to arrive, plus those of the routed copies, all treated as secrets.
    std::set<std::string> subjects;
    std::set<std::string> user_codes;

    // Written atomically to the config path before each test. The newsletter filter comes before
    // round robin, so a newsletter is prefixed and forwarded to two outside addresses, and
    // anything else is routed.
    void SetUp() override
    {
        const Json config = Json{
            {"shared_inbox", SHARED},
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
                                        {"forward_to", Json::array({"a@outside.example", "b@outside.example"})}},
                                   Json{{"type", "round_robin"}}})}};
        std::string error;
        ASSERT_TRUE(core::write_file_atomic(core::config_path(), config.dump(2), &error)) << error;
    }

    // Each call builds a new supervisor that launches the binary in engine mode with the sandbox's
    // client environment. A non-empty fake_now is passed on as the engine's current time.
    engine::EngineSupervisor supervisor(const std::string& fake_now = {}) const
    {
        engine::EngineSupervisor::Launch launch;
        launch.program = SORVANTA_BIN;
        launch.environment = {{"SORVANTA_RUN_ENGINE", "1"}};
        if (!fake_now.empty()) {
            launch.environment.emplace_back("SORVANTA_FAKE_NOW", fake_now);
        }
        for (const auto& [name, value] : sandbox.client_environment()) {
            launch.environment.emplace_back(name, value);
        }
        return engine::EngineSupervisor(launch);
    }

    // The router-errors log, where the engine's printed lines end up; waits and failure messages
    // read it.
    static std::string output() { return support::read_text(core::router_errors_log_path()); }

    void arrive(const std::string& from, const std::string& subject)
    {
        subjects.insert(subject);
        sandbox.add_message(Json{{"from", from}, {"subject", subject}, {"body", "Hello about " + subject}});
    }

    bool inbox_all_read() const
    {
        for (const auto& m : sandbox.messages(SHARED, "inbox")) {
            if (!core::read_flag(m, "isRead", false)) {
                return false;
            }
        }
        return true;
    }

    std::uint64_t last_seq() const
    {
        const Json all = sandbox.requests();
        // Sequence number of the newest request, or 0 when there is none; used as a mark for
        // requested.
        return all.empty() ? 0 : all.back().value("seq", std::uint64_t{0});
    }

    // Whether such a request has begun since the mark.
    bool requested(const std::string& method, const std::string& path_part, std::uint64_t since) const
    {
        for (const auto& entry : sandbox.requests(since)) {
            if (core::read_text(entry, "method") == method &&
                core::read_text(entry, "path").find(path_part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Everything the run used that must not reach support: addresses, subjects, message and
    // conversation ids, the sign-in codes, the tokens, Graph's free text and the markers.
    std::set<std::string> secrets() const
    {
        std::set<std::string> out = subjects;
        for (const auto& s : subjects) {
            out.insert(s.substr(s.find(' ') + 1)); // the words after the first, as a patched subject keeps them
        }
        out.insert(user_codes.begin(), user_codes.end());
        out.insert(GRAPH_FREE_TEXT);
        out.insert("Planted-Freetext");
        for (const char* address : {SHARED, ANA, BEN, "alex@sandbox.test", "a@outside.example", "b@outside.example",
                                    "ann@customer.example", "news@supplier.example"}) {
            out.insert(address);
            // Also the local part with its '@', so a value cut before the domain is still caught.
            out.insert(std::string(address).substr(0, std::string(address).find('@')) + "@");
        }
        std::set<std::string> found;
        for (const char* address : {SHARED, ANA, BEN}) {
            const Json box = sandbox.mailbox(address, true);
            collect(box, {"id", "conversationId", "internetMessageId", "subject"}, found);
        }
        // Ids as the engine asked for them (a message gets a new id when it moves).
        static const std::regex ID("/messages/([^/?]+)");
        for (const auto& entry : sandbox.requests()) {
            const std::string path = core::read_text(entry, "path");
            for (auto it = std::sregex_iterator(path.begin(), path.end(), ID); it != std::sregex_iterator(); ++it) {
                found.insert(percent_decoded((*it)[1].str()));
            }
        }
        // The hand-back markers in the routed e-mails, and the tokens of the sign-in.
        static const std::regex MARKER("SV-ROTATE:([0-9a-fA-F]{40})");
        // Loops over a copy because found grows inside the loop.
        for (const auto& text : std::set<std::string>(found)) {
            for (auto it = std::sregex_iterator(text.begin(), text.end(), MARKER); it != std::sregex_iterator(); ++it) {
                found.insert((*it)[1].str());
            }
        }
        // Markers in the routed copies the two people received.
        for (const char* address : {ANA, BEN}) {
            for (const auto& m : sandbox.messages(address, "inbox", true)) {
                const std::string body = m.dump();
                for (auto it = std::sregex_iterator(body.begin(), body.end(), MARKER); it != std::sregex_iterator();
                     ++it) {
                    found.insert((*it)[1].str());
                }
            }
        }
        // Token cache values under "secret", when the cache exists and parses.
        if (auto cache = core::parse_json(support::read_text(core::token_cache_path())); cache.value) {
            collect(*cache.value, {"secret"}, found);
        }
        for (const auto& value : found) {
            // Only values of six or more characters are kept, so a short id or code cannot match
            // unrelated text by chance.
            if (value.size() >= 6) {
                out.insert(value);
            }
        }
        return out;
    }

    void expect_nothing_personal(const std::map<std::string, std::string>& entries, const char* when) const
    {
        SCOPED_TRACE(when);
        const std::set<std::string> all = secrets();
        // More than 30 secrets shows the collection worked, so the check cannot pass on an empty
        // set.
        ASSERT_GT(all.size(), 30U);
        for (const auto& [name, text] : entries) {
            for (const auto& secret : all) {
                EXPECT_EQ(text.find(secret), std::string::npos) << "\"" << secret << "\" in " << name << ":\n" << text;
            }
            // README.txt is exempt because it may hold the support address; every other entry must
            // contain no '@' at all.
            if (name != "README.txt") {
                EXPECT_EQ(text.find('@'), std::string::npos) << name << ":\n" << text;
            }
        }
    }

    std::map<std::string, std::string> exported() const
    {
        engine::DiagnosticsExportOptions options;
        options.data_dir = dir.path();
        options.logs_dir = core::logs_dir();
        options.exports_dir = dir / "exports";
        options.support_email = "help@maker.example";
        options.now = std::time(nullptr);
        return read_zip(engine::export_diagnostics_zip(options));
    }
};

TEST_F(DiagnosticsExportSandboxTest, NothingTheEngineWroteLeaksIntoTheZip)
{
    // The newsletter's forwards are refused with an answer that names someone; the first
    // listing fails with one too.
    sandbox.inject_failure(Json{{"method", "POST"},
                                {"path_contains", "/forward"},
                                {"status", 403},
                                {"code", "ErrorAccessDenied"},
                                {"message", GRAPH_FREE_TEXT},
                                {"count", 2}});
    // The first listing fails once with 400 and the same text; the engine must keep polling.
    sandbox.inject_failure(Json{{"method", "GET"},
                                {"path_contains", "/mailFolders/inbox/messages"},
                                {"status", 400},
                                {"code", "ErrorInvalidRequest"},
                                {"message", GRAPH_FREE_TEXT},
                                {"count", 1}});
    arrive("ann@customer.example", "Quarterly refund for Planted-Corp");
    arrive("news@supplier.example", "Weekly newsletter of Planted-Supplier");

    // No token cache: the engine signs in with a device code.
    auto sup = supervisor();
    ASSERT_EQ(sup.start().state, "running");
    // Waits for the device-code prompt, records the user codes so the export is searched for them,
    // then approves the sign-in.
    ASSERT_TRUE(wait_until([&] { return output().find("Enter code: ") != std::string::npos; })) << output();
    for (const auto& code : sandbox.device_codes()) {
        user_codes.insert(core::read_text(code, "user_code"));
    }
    sandbox.approve_device_code();
    // Done once every inbox message is read and ana has received the routed customer message.
    ASSERT_TRUE(wait_until([&] { return inbox_all_read() && sandbox.messages(ANA, "inbox").size() == 1; }))
        << output();

    // Ana hands the customer's message back; it goes to Ben.
    sandbox.forward_back(ANA);
    ASSERT_EQ(sandbox.wait_for_messages(BEN, "inbox", 1, 30000).size(), 1U) << output();
    ASSERT_TRUE(wait_until([&] { return inbox_all_read(); })) << output();
    sup.stop();
    // The routed subjects as ben received them are added to the secrets.
    for (const auto& m : sandbox.messages(BEN, "inbox")) {
        subjects.insert(core::read_text(m, "subject"));
    }
    ASSERT_NE(output().find("Graph forward error: 403"), std::string::npos) << output();
    ASSERT_NE(output().find(GRAPH_FREE_TEXT), std::string::npos) << "the engine's own output holds the answer";
    ASSERT_NE(support::read_text(core::state_path(false)).find("_engine_handled"), std::string::npos)
        << "the refused forwards wait in the state for their retry";

    const auto first = exported();
    expect_nothing_personal(first, "after routing, a hand-back and refused forwards");
    const std::string& log = first.at("logs/router_errors.log");
    // The log keeps the prompt, status and code but redacts the code itself and Graph's text;
    // state keys under _engine_handled become numbered placeholders.
    EXPECT_NE(log.find("Enter code: [redacted]"), std::string::npos) << log;
    EXPECT_NE(log.find("Graph forward error: 403 ErrorAccessDenied [response redacted]"), std::string::npos) << log;
    EXPECT_NE(log.find("Graph error: 400 ErrorInvalidRequest [response redacted]"), std::string::npos) << log;
    EXPECT_NE(first.at("state.json").find("\"_engine_handled\": {\n    \"[redacted-1]\""), std::string::npos)
        << first.at("state.json");

    // A second newsletter whose forward is under way when the engine is killed; the next start
    // is a day later, so the refused forwards of the first are given up, naming its subject.
    sandbox.clear_failures();
    // The one new forward is held for 20 seconds, so the engine is still inside it when killed.
    sandbox.inject_failure(Json{{"method", "POST"}, {"path_contains", "/forward"}, {"delay_ms", 20000}, {"count", 1}});
    arrive("news@supplier.example", "Monthly newsletter about Planted-Merger");
    // Requests before this mark are ignored, so only the new forward counts.
    const std::uint64_t mark = last_seq();
    const auto killed = sup.start();
    ASSERT_TRUE(killed.pid);
    // Once the delayed forward has begun, the engine is killed with SIGKILL and reaped, so it
    // cannot finish the forward or save afterwards.
    ASSERT_TRUE(wait_until([&] { return requested("POST", "/forward", mark + 1); })) << output();
    ::kill(static_cast<pid_t>(*killed.pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(*killed.pid), nullptr, 0);
    sandbox.clear_failures();

    // Starts 25 hours later, past the 24 hours named in the give-up line, so the first
    // newsletter's refused forwards are abandoned.
    auto later = supervisor(std::to_string(std::time(nullptr) + 25 * 3600));
    ASSERT_EQ(later.start().state, "running");
    ASSERT_TRUE(wait_until([&] {
        const std::string text = output();
        return text.find("given up after 24 hours") != std::string::npos && inbox_all_read();
    })) << output();
    later.stop();

    const auto second = exported();
    expect_nothing_personal(second, "after a forward cut short and forwards given up");
    const std::string& log2 = second.at("logs/router_errors.log");
    // The give-up line names the subject only as "[redacted]".
    EXPECT_NE(log2.find("Filter forward of \"[redacted]\" given up after 24 hours"), std::string::npos) << log2;
}

} // namespace
