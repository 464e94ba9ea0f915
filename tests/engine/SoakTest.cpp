// The soak: the real engine against the mailbox sandbox over TLS for several minutes, with
// customer mail arriving in waves, a share of all Graph requests failing at random and the
// engine killed and restarted, then a check that every message was dealt with exactly once.
// Run by scripts/soak.sh (SORVANTA_SOAK=1); skipped in the ordinary test run.
//
// Settings (environment): SORVANTA_SOAK_SEED (default: a random one, printed),
// SORVANTA_SOAK_MESSAGES (1500), SORVANTA_SOAK_FAULTS (percent of Graph requests, 10),
// SORVANTA_SOAK_KILLS (2), SORVANTA_SOAK_MINUTES (over which the waves are spread, 7).

#include "core/ActivityLogReader.h"
#include "core/Config.h"
#include "core/DataDir.h"
#include "core/JsonIo.h"
#include "core/RuntimeStatus.h"
#include "engine/EngineSupervisor.h"
#include "engine/graph/SignIn.h"
#include "engine/graph/TokenCache.h"
#include "support/SandboxProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include "TestPaths.h"

namespace {

using core::Json;
using clock_type = std::chrono::steady_clock;

// The shared inbox that the engine reads; the drain check counts it together with its seeded
// inbox/Allocated folder.
constexpr const char* SHARED = "support@sandbox.test";
constexpr const char* CLIENT = "client-1";
constexpr const char* TENANT = "tenant-1";
// The general rotation; the fairness check looks these members up by their configured names Ana,
// Ben and Chloe.
const std::vector<std::string> ROTATION = {"ana@sandbox.test", "ben@sandbox.test", "chloe@sandbox.test"};
// The Billing special rule routes its matches to this member.
constexpr const char* SPECIALIST = "dan@sandbox.test";
// The Newsletters filter forwards to both addresses; each must receive exactly one forward per
// filtered message.
const std::vector<std::string> OUTSIDE = {"a@outside.example", "b@outside.example"};

struct Settings
{
    std::uint64_t seed = 0;
    int messages = 1500;
    double fault_rate = 0.10;
    int kills = 2;
    double minutes = 7;
};

// An unset or empty variable gives the fallback, but text that is not a number gives 0, because
// strtod is used unchecked.
double env_number(const char* name, double fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::strtod(value, nullptr) : fallback;
}

Settings settings_from_environment()
{
    Settings s;
    const char* seed = std::getenv("SORVANTA_SOAK_SEED");
    // Without SORVANTA_SOAK_SEED the seed is drawn at random and reduced below 1,000,000. The same
    // seed drives both the message mix and the sandbox's failures.
    s.seed = seed && *seed ? std::strtoull(seed, nullptr, 10) : std::random_device{}() % 1000000;
    s.messages = static_cast<int>(env_number("SORVANTA_SOAK_MESSAGES", s.messages));
    // The variable is in percent, so the default 0.10 goes in as 10 and comes back divided;
    // SORVANTA_SOAK_FAULTS=25 gives 0.25.
    s.fault_rate = env_number("SORVANTA_SOAK_FAULTS", s.fault_rate * 100) / 100;
    s.kills = static_cast<int>(env_number("SORVANTA_SOAK_KILLS", s.kills));
    s.minutes = env_number("SORVANTA_SOAK_MINUTES", s.minutes);
    return s;
}

// The kind the test gave a message, which decides the outcome checked for it at the end.
enum class Kind
{
    New,
    Reply,
    Filter,
    Special,
    HandBack,
};

// Plural labels for the summary and the failure messages; "?" is only reached for a value outside
// the enum.
const char* kind_name(Kind kind)
{
    switch (kind) {
    case Kind::New:
        return "new conversations";
    case Kind::Reply:
        return "replies";
    case Kind::Filter:
        return "filter matches";
    case Kind::Special:
        return "special matches";
    case Kind::HandBack:
        return "hand-backs";
    }
    return "?";
}

// One message that reached the shared inbox.
struct Customer
{
    std::string id; // its id in the shared inbox, the log entry's message_id
    std::string subject;
    Kind kind = Kind::New;
    int attachments = 0;
    std::string handed_back_by; // hand-backs: the team member who returned it
    bool replied = false;       // new conversations: a reply was sent
};

// The support mailbox has an Allocated folder under its inbox. Alex is the signed-in user, and
// each rotation member's display name is its address's local part.
Json seed_document()
{
    Json mailboxes = Json::array({Json{{"address", SHARED},
                                       {"display_name", "Support"},
                                       {"shared", true},
                                       {"folders", Json::array({"inbox/Allocated"})}},
                                  Json{{"address", "alex@sandbox.test"}, {"display_name", "Alex Admin"}}});
    for (const auto& address : ROTATION) {
        mailboxes.push_back(Json{{"address", address}, {"display_name", address.substr(0, address.find('@'))}});
    }
    mailboxes.push_back(Json{{"address", SPECIALIST}, {"display_name", "Dan"}});
    return Json{{"signed_in_user", "alex@sandbox.test"}, {"mailboxes", mailboxes}};
}

// dry_run is false, so sends and moves really happen. Messages containing "newsletter" should only
// be forwarded outside, those containing "invoice" should reach Dan, and every other message
// should reach one rotation member.
Json soak_config()
{
    return Json{{"shared_inbox", SHARED},
                {"dry_run", false},
                {"sleep_seconds", 2},
                {"move_to_allocated", true},
                {"azure", {{"client_id", CLIENT}, {"tenant_id", TENANT}}},
                {"master_control", {{"enabled", false}}},
                {"people",
                 {{"ana", {{"name", "Ana"}, {"email", ROTATION[0]}, {"availability", "active"}, {"dot", "A"}}},
                  {"ben", {{"name", "Ben"}, {"email", ROTATION[1]}, {"availability", "active"}, {"dot", "B"}}},
                  {"chloe", {{"name", "Chloe"}, {"email", ROTATION[2]}, {"availability", "active"}, {"dot", "C"}}},
                  {"dan", {{"name", "Dan"}, {"email", SPECIALIST}, {"availability", "available"}, {"dot", "D"}}}}},
                {"rules", Json::array({Json{{"type", "filter"},
                                            {"name", "Newsletters"},
                                            {"enabled", true},
                                            {"phrases", Json::array({"newsletter"})},
                                            {"prefix", "[NEWS] "},
                                            {"forward_to", Json(OUTSIDE)}},
                                       Json{{"type", "special"},
                                            {"name", "Billing"},
                                            {"enabled", true},
                                            {"keywords", Json::array({"invoice"})},
                                            {"route_mode", "single"},
                                            {"target", "dan"},
                                            {"special_only_members", Json::array()}},
                                       Json{{"type", "direct_override"}},
                                       Json{{"type", "sticky_thread"}, {"ttl_hours", 48}, {"enabled", true}},
                                       Json{{"type", "round_robin"}}})}};
}

// Used to match forwarded subjects that carry a prefix such as "FW: " or the filter's "[NEWS] ".
bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Lines of the text that hold every one of the parts.
std::size_t lines_with(const std::string& text, std::initializer_list<const char*> parts)
{
    std::size_t n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A line counts once however many times the parts occur in it.
        n += std::all_of(parts.begin(), parts.end(), [&line](const char* p) { return line.find(p) != std::string::npos; })
                 ? 1
                 : 0;
    }
    return n;
}

// The state file read strictly: whether it is absent or a whole JSON object.
bool state_file_parses()
{
    std::error_code ec;
    const auto path = core::state_path(false);
    if (!std::filesystem::exists(path, ec)) {
        return true;
    }
    const auto parsed = core::parse_json(support::read_text(path));
    return parsed.value && parsed.value->is_object();
}

// Whether the live state still has forwards or a routed send to settle.
bool engine_has_unfinished_work()
{
    // A state that cannot be parsed counts as unfinished, so the drain loop keeps waiting.
    const auto parsed = core::parse_json(support::read_text(core::state_path(false)));
    if (!parsed.value) {
        return true;
    }
    const Json* handled = core::find_key(*parsed.value, "_engine_handled");
    // Without an _engine_handled object there is nothing left to settle.
    if (!handled || !handled->is_object()) {
        return false;
    }
    for (const auto& entry : *handled) {
        const Json* pending = core::find_key(entry, "forward_pending");
        const Json* unconfirmed = core::find_key(entry, "forward_unconfirmed");
        // An entry is unfinished while it has a non-empty forward_pending array, a non-empty
        // forward_unconfirmed object, or a true sending flag.
        if ((pending && pending->is_array() && !pending->empty()) ||
            (unconfirmed && unconfirmed->is_object() && !unconfirmed->empty()) || core::read_flag(entry, "sending", false)) {
            return true;
        }
    }
    return false;
}

// Members are initialised in declaration order. The temporary directory exists before
// SORVANTA_DATA_DIR points at it, and the settings are read before rng is seeded from them.
class SoakTest : public testing::Test
{
protected:
    support::TempDir dir;
    support::ScopedEnv data_dir{"SORVANTA_DATA_DIR", dir.path().string()};
    Settings settings = settings_from_environment();
    std::mt19937_64 rng{settings.seed};
    std::vector<Customer> customers;
    // Subjects stay unique: tags differ, each conversation gets one reply at most, and each routed
    // e-mail is handed back once at most.
    std::map<std::string, std::size_t> by_subject; // subject → index in customers

    double chance() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
    // n must be non-zero; every caller passes a size or a max(1, …) value.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng() % n); }

    // A failed ASSERT here returns only from this helper, not from the test.
    void write_config()
    {
        std::string error;
        ASSERT_TRUE(core::write_file_atomic(core::config_path(), soak_config().dump(2), &error)) << error;
    }

    void sign_in(const support::SandboxProcess& sandbox)
    {
        graph::TokenCache cache;
        const Json answer = sandbox.token("", Json{{"client_id", CLIENT}, {"tenant", TENANT}});
        cache.add_token_response(answer, CLIENT, "127.0.0.1:" + std::to_string(sandbox.port()), TENANT,
                                 graph::engine_scopes(), core::unix_now());
        ASSERT_TRUE(cache.save(core::token_cache_path()));
    }

    // The engine runs as SORVANTA_BIN with SORVANTA_RUN_ENGINE=1, plus the sandbox's client
    // environment so that it talks to this sandbox.
    engine::EngineSupervisor supervisor(const support::SandboxProcess& sandbox) const
    {
        engine::EngineSupervisor::Launch launch;
        launch.program = SORVANTA_BIN;
        launch.environment = {{"SORVANTA_RUN_ENGINE", "1"}};
        for (const auto& [name, value] : sandbox.client_environment()) {
            launch.environment.emplace_back(name, value);
        }
        return engine::EngineSupervisor(launch);
    }

    void remember(Customer customer)
    {
        // The index is taken before push_back, so it equals the new element's position.
        by_subject[customer.subject] = customers.size();
        customers.push_back(std::move(customer));
    }

    // One customer message of a kind drawn at random.
    void customer_writes(const support::SandboxProcess& sandbox, int n)
    {
        // The tag makes every subject unique within a run; for seed 42 and n 7 it is "42-7".
        const std::string tag = std::to_string(settings.seed) + "-" + std::to_string(n);
        const double draw = chance();
        Customer c;
        Json message{{"from", "customer" + std::to_string(n) + "@customer.example"}};
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i < customers.size(); ++i) {
            // Only new conversations without a reply are open, so each gets at most one reply.
            if (customers[i].kind == Kind::New && !customers[i].replied) {
                open.push_back(i);
            }
        }
        // The draw gives 9% filter matches, 9% special matches, and 15% replies while an open
        // conversation exists; the rest are new conversations.
        if (draw < 0.09) {
            c.kind = Kind::Filter;
            c.subject = "Supplier newsletter " + tag;
            message["body"] = "This week's newsletter: new lamps and spring prices.";
        } else if (draw < 0.18) {
            c.kind = Kind::Special;
            c.subject = "Invoice question " + tag;
            message["body"] = "Our invoice shows a wrong amount, please check.";
        } else if (draw < 0.33 && !open.empty()) {
            Customer& first = customers[open[below(open.size())]];
            first.replied = true;
            c.kind = Kind::Reply;
            c.subject = "RE: " + first.subject;
            message["from"] = "customer" + first.subject.substr(first.subject.rfind('-') + 1) + "@customer.example";
            message["body"] = "Any news about this?";
        } else {
            c.kind = Kind::New;
            c.subject = "Order question " + tag;
            message["body"] = "Hello, my order " + tag + " has not arrived.";
        }
        // Only new conversations and special matches get files: 15% of them carry one or two PDFs
        // of 2000 to 19999 bytes.
        if ((c.kind == Kind::New || c.kind == Kind::Special) && chance() < 0.15) {
            c.attachments = 1 + static_cast<int>(below(2));
            Json files = Json::array();
            for (int i = 0; i < c.attachments; ++i) {
                files.push_back(Json{{"name", "file" + std::to_string(i) + ".pdf"},
                                     {"contentType", "application/pdf"},
                                     {"size", 2000 + below(18000)}});
            }
            message["attachments"] = files;
        }
        message["subject"] = c.subject;
        // The id the sandbox returns is the shared-inbox id that the engine's log entry must carry
        // as message_id.
        c.id = core::read_text(sandbox.add_message(message), "id");
        remember(std::move(c));
    }

    // A team member hands a routed e-mail of a new conversation back to the rotation.
    void hand_back(const support::SandboxProcess& sandbox)
    {
        // Starts at a random member and tries each member once; if nobody holds an eligible
        // e-mail, no hand-back happens and nothing is recorded.
        const std::size_t first = below(ROTATION.size());
        for (std::size_t k = 0; k < ROTATION.size(); ++k) {
            if (hand_back_from(sandbox, ROTATION[(first + k) % ROTATION.size()])) {
                return;
            }
        }
    }

    bool hand_back_from(const support::SandboxProcess& sandbox, const std::string& member)
    {
        for (const auto& m : sandbox.messages(member, "inbox")) {
            const auto it = by_subject.find(core::read_text(m, "subject"));
            // Eligible means the subject is a known new conversation that has not yet been handed
            // back, which the existing "FW: " subject would show.
            if (it == by_subject.end() || customers[it->second].kind != Kind::New ||
                by_subject.count("FW: " + it->first) > 0) {
                continue;
            }
            const Json out = sandbox.forward_back(member, core::read_text(m, "id"));
            Customer c;
            c.kind = Kind::HandBack;
            c.subject = core::read_text(out, "subject");
            // The forwarded copy's id in the shared inbox comes from delivered[0]; the engine
            // should log it as a return to the rotation.
            c.id = core::read_text(out["delivered"][0], "id");
            c.handed_back_by = member;
            remember(std::move(c));
            return true;
        }
        return false;
    }

    // Kills the engine and reaps it. The result is the terminating signal, or 0 if the engine
    // ended some other way.
    static int kill_engine(long long pid)
    {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        int status = 0;
        ::waitpid(static_cast<pid_t>(pid), &status, 0);
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
};

TEST_F(SoakTest, EveryMessageDealtWithOnceUnderFaultsAndKills)
{
    // The soak runs only when SORVANTA_SOAK is set.
    if (std::getenv("SORVANTA_SOAK") == nullptr) {
        GTEST_SKIP() << "run by scripts/soak.sh";
    }
    std::cout << "Soak seed " << settings.seed << ": " << settings.messages << " messages over " << settings.minutes
              << " min, " << settings.fault_rate * 100 << " % of Graph requests failing, " << settings.kills
              << " kills" << std::endl;
    support::SandboxProcess sandbox{support::SandboxOptions{.tls = true, .seed = seed_document(), .extra_args = {}}};
    write_config();
    sign_in(sandbox);
    // The sandbox fails this share of Graph requests, using the run's seed.
    sandbox.control("POST", "chaos", Json{{"rate", settings.fault_rate}, {"seed", settings.seed}});

    // The plan: waves every few seconds, a few hand-backs, kills at random moments.
    const double span = settings.minutes * 60;
    constexpr double WAVE_SECONDS = 3;
    // There is one wave per 3 s, and at least one; the defaults give 420 s / 3 = 140 waves.
    const int waves = std::max(1, static_cast<int>(span / WAVE_SECONDS));
    // One hand-back per 190 messages, at least one; 1500 messages give 7.
    const int hand_backs = std::max(1, settings.messages / 190);
    std::vector<int> hand_back_waves;
    for (int i = 0; i < hand_backs; ++i) {
        // Hand-backs fall between a fifth of the run and its last waves; with 140 waves, 28 +
        // below(105) gives waves 28 to 132.
        hand_back_waves.push_back(waves / 5 + static_cast<int>(below(static_cast<std::size_t>(std::max(1, waves * 3 / 4)))));
    }
    std::vector<int> kill_waves;
    for (int i = 0; i < settings.kills; ++i) {
        // Kills fall between 15% and 85% of the waves; with 140 waves, 21 + below(98) gives waves
        // 21 to 118. Equal draws give several kills in one wave.
        kill_waves.push_back(waves * 15 / 100 + static_cast<int>(below(static_cast<std::size_t>(std::max(1, waves * 70 / 100)))));
    }

    auto sup = supervisor(sandbox);
    auto started = sup.start();
    ASSERT_EQ(started.state, "running");
    const auto begin = clock_type::now();
    int sent = 0;
    int kills_done = 0;
    std::vector<bool> parsed_after_kill;
    for (int wave = 0; wave < waves; ++wave) {
        // Waits for the wave's scheduled time; a wave that runs late does not shift the timetable.
        std::this_thread::sleep_until(begin + std::chrono::duration<double>(wave * WAVE_SECONDS));
        // The cumulative target spreads messages evenly and ends at exactly settings.messages;
        // 1500 messages over 140 waves gives 10 after wave 0 and 21 after wave 1.
        const int due = static_cast<int>(static_cast<long long>(settings.messages) * (wave + 1) / waves);
        while (sent < due) {
            customer_writes(sandbox, sent++);
        }
        for (const int w : hand_back_waves) {
            if (w == wave) {
                hand_back(sandbox);
            }
        }
        for (const int w : kill_waves) {
            // The state file is checked between the kill and the restart, and each restart must
            // report running again.
            if (w == wave && started.pid) {
                EXPECT_EQ(kill_engine(*started.pid), SIGKILL);
                ++kills_done;
                parsed_after_kill.push_back(state_file_parses());
                std::cout << "Kill " << kills_done << " at " << wave * WAVE_SECONDS << " s: state file "
                          << (parsed_after_kill.back() ? "parses" : "DOES NOT PARSE") << std::endl;
                started = sup.start();
                ASSERT_EQ(started.state, "running");
            }
        }
    }
    std::cout << "All " << customers.size() << " messages arrived after "
              << std::chrono::duration<double>(clock_type::now() - begin).count() << " s; waiting for the inbox to drain"
              << std::endl;

    // Drained means every shared-inbox message is read, the inbox and Allocated together hold
    // exactly the messages sent, and the state shows no unsettled work.
    const auto drained = [&] {
        const Json inbox = sandbox.messages(SHARED, "inbox");
        const bool all_read = std::all_of(inbox.begin(), inbox.end(), [](const Json& m) { return core::read_flag(m, "isRead", false); });
        return all_read && inbox.size() + sandbox.messages(SHARED, "inbox/Allocated").size() == customers.size() &&
               !engine_has_unfinished_work();
    };
    const auto drain_deadline = clock_type::now() + std::chrono::minutes(20);
    bool done = false;
    // Polls every 2 s for up to 20 minutes; done keeps the last result.
    while (!(done = drained()) && clock_type::now() < drain_deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    // The counters are read, the failures switched off and the engine stopped before the ASSERT,
    // so a failed drain still stops them.
    const Json chaos = sandbox.control("GET", "chaos");
    sandbox.control("DELETE", "chaos");
    sup.stop();
    ASSERT_TRUE(done) << "the inbox did not drain within 20 minutes";
    EXPECT_TRUE(state_file_parses());

    // What reached whom.
    std::map<std::string, std::vector<std::string>> routed; // subject → recipients
    std::map<std::string, int> attachments_routed;          // subject → attachments of the routed e-mail
    std::vector<std::string> team = ROTATION;
    team.push_back(SPECIALIST);
    for (const auto& person : team) {
        for (const auto& m : sandbox.messages(person, "inbox")) {
            // A subject delivered twice appears twice in the list, which the one-recipient check
            // catches.
            routed[core::read_text(m, "subject")].push_back(person);
            // If a subject was delivered more than once, the last copy's count is kept.
            attachments_routed[core::read_text(m, "subject")] = static_cast<int>(m.value("attachments", Json::array()).size());
        }
    }
    std::map<std::string, std::map<std::string, int>> forwarded; // subject → outside address → count
    for (const auto& m : sandbox.outbound()) {
        // Counts every outside delivery by subject and address, so duplicate forwards show as
        // counts above 1.
        forwarded[core::read_text(m, "subject")][core::read_text(m, "to")] += 1;
    }
    std::map<std::string, std::vector<Json>> logged; // message id → entries
    const auto entries = core::read_all_log_entries();
    for (const auto& entry : entries) {
        logged[core::read_text(entry, "message_id")].push_back(entry);
    }

    std::map<Kind, int> kinds;
    int wrong_routing = 0, wrong_forwards = 0, wrong_logs = 0, unrecognised_hand_backs = 0, missing_files = 0;
    for (const auto& c : customers) {
        ++kinds[c.kind];
        const auto& to = routed[c.subject];
        if (c.kind == Kind::Filter) {
            // Each outside address received the forward once ("FW: " and the subject, labelled or not).
            std::map<std::string, int> got;
            for (const auto& [subject, counts] : forwarded) {
                if (ends_with(subject, c.subject)) {
                    for (const auto& [address, n] : counts) {
                        got[address] += n;
                    }
                }
            }
            // A filter match must reach no team member and each outside address exactly once, with
            // forwards matched by subject ending because of the prefixes.
            if (!to.empty() || got.size() != OUTSIDE.size() ||
                std::any_of(got.begin(), got.end(), [](const auto& p) { return p.second != 1; })) {
                ++wrong_forwards;
                ADD_FAILURE() << "filtered \"" << c.subject << "\": routed " << to.size() << " times, forwards "
                              << Json(got).dump();
            }
        } else {
            const bool one = to.size() == 1;
            // Every other message must reach exactly one person: Dan for special matches, and
            // anyone but the returning member for hand-backs.
            const bool right_person = one && (c.kind != Kind::Special || to[0] == SPECIALIST) &&
                                      (c.kind != Kind::HandBack || to[0] != c.handed_back_by);
            if (!right_person) {
                ++wrong_routing;
                ADD_FAILURE() << kind_name(c.kind) << " \"" << c.subject << "\" routed to " << Json(to).dump();
            }
            if (c.attachments > 0 && one && attachments_routed[c.subject] != c.attachments) {
                ++missing_files; // allowed when the attachments could not be fetched; counted only
            }
        }
        const auto& entries_of = logged[c.id];
        // Each shared-inbox id needs exactly one log entry, and for a hand-back that entry must
        // carry return_to_rotation.
        if (entries_of.size() != 1) {
            ++wrong_logs;
            ADD_FAILURE() << "\"" << c.subject << "\" has " << entries_of.size() << " log entries";
        } else if (c.kind == Kind::HandBack && !core::read_flag(entries_of[0], "return_to_rotation", false)) {
            ++unrecognised_hand_backs;
            ADD_FAILURE() << "hand-back \"" << c.subject << "\" not recognised: " << entries_of[0].dump();
        }
    }
    // Equal totals also rule out entries whose ids belong to no message the test sent.
    EXPECT_EQ(entries.size(), customers.size()) << "one log entry per message, no others";

    // The general rotation stays fair.
    std::map<std::string, int> rotation;
    for (const auto& entry : entries) {
        // Round-robin entries are marked "RR" and name the assignee by the configured name.
        if (core::read_text(entry, "matched_rule") == "RR") {
            rotation[core::read_text(entry, "assignee")] += 1;
        }
    }
    int rr_total = 0;
    for (const auto& [name, n] : rotation) {
        rr_total += n;
    }
    // The mean is over the three members, and the tolerance is 5 or 15%, whichever is larger; 600
    // round-robin entries give a mean of 200 and a tolerance of 30. With no such entries, each
    // count must be within 5 of 0.
    const double mean = rotation.empty() ? 0 : static_cast<double>(rr_total) / 3;
    for (const char* name : {"Ana", "Ben", "Chloe"}) {
        EXPECT_NEAR(rotation[name], mean, std::max(5.0, mean * 0.15)) << name << " took " << rotation[name];
    }
    for (std::size_t i = 0; i < parsed_after_kill.size(); ++i) {
        EXPECT_TRUE(parsed_after_kill[i]) << "state after kill " << i + 1;
    }

    // The engine's error log is only searched for marker lines; the counts are printed, not
    // asserted.
    const std::string output = support::read_text(core::router_errors_log_path());
    std::cout << "\nSoak seed " << settings.seed << " finished in " << static_cast<int>(seconds) << " s\n";
    for (const auto& [kind, n] : kinds) {
        std::cout << "  " << kind_name(kind) << ": " << n << "\n";
    }
    std::cout << "  messages: " << customers.size() << ", log entries: " << entries.size() << "\n";
    std::cout << "  Graph requests: " << chaos["requests"] << ", failed at random: " << chaos["failed"].dump() << "\n";
    std::cout << "  kills: " << kills_done << ", state parseable after each: "
              << (std::all_of(parsed_after_kill.begin(), parsed_after_kill.end(), [](bool b) { return b; }) ? "yes" : "no")
              << "\n";
    std::cout << "  general rotation: Ana " << rotation["Ana"] << " / Ben " << rotation["Ben"] << " / Chloe "
              << rotation["Chloe"] << "\n";
    std::cout << "  unconfirmed filter forwards: " << lines_with(output, {"⚠️ Filter forward to ", " unconfirmed: "})
              << ", found in Sent Items: " << lines_with(output, {"FILTER FORWARDED → ", "(found in Sent Items)"})
              << ", forwarded again: " << lines_with(output, {"is not in Sent Items; it is forwarded again"})
              << "; failed and retried: " << lines_with(output, {"⚠️ Filter forward failed to "}) << "\n";
    std::cout << "  unconfirmed routed sends: " << lines_with(output, {"⚠️ Routed send unconfirmed"})
              << ", failed and decided again: " << lines_with(output, {"⚠️ Routed send failed"}) << "\n";
    std::cout << "  routed e-mails without all their files (fetch failed): " << missing_files << "\n";
    std::cout << "  problems: routing " << wrong_routing << ", forwards " << wrong_forwards << ", log " << wrong_logs
              << ", hand-backs " << unrecognised_hand_backs << std::endl;
}

} // namespace
