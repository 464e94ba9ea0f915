// Trying an edited configuration on 200 recent messages: the whole run against the mailbox
// sandbox over TLS (listing, 200 reads four at a time, decisions), and the decisions alone
// (2 × 200, in memory).

#include "core/Clock.h"
#include "core/JsonIo.h"
#include "engine/WhatIf.h"
#include "support/SandboxProcess.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using core::Json;

// Both the number of messages seeded into the sandbox and the number of recent messages each run
// compares.
constexpr int MESSAGES = 200;
constexpr const char* SHARED = "support@sandbox.test";

Json team_config()
{
    // The baseline config has master control off, a filter, two specials, direct override, a
    // 48-hour sticky thread rule and round robin.
    return Json::parse(R"({
      "shared_inbox": "support@sandbox.test",
      "dry_run": false,
      "move_to_allocated": true,
      "master_control": {"enabled": false},
      "people": {
        "ana": {"name": "Ana Lima", "email": "ana@sandbox.test", "availability": "active", "dot": "🔴"},
        "ben": {"name": "Ben Okafor", "email": "ben@sandbox.test", "availability": "active", "dot": "🔵"},
        "chloe": {"name": "Chloe Martin", "email": "chloe@sandbox.test", "availability": "active", "dot": "🟢"}
      },
      "extract_sticky": {"enabled": true, "only_if_sender_contains": ["forms@webshop.example"]},
      "rules": [
        {"type": "filter", "name": "Newsletters", "enabled": true, "phrases": ["newsletter", "unsubscribe"], "prefix": "[NEWS] "},
        {"type": "special", "name": "Billing", "enabled": true, "keywords": ["invoice", "refund", "payment"], "target": "ben"},
        {"type": "special", "name": "Sales", "enabled": true, "keywords": ["quote", "bulk order"], "target": "chloe"},
        {"type": "direct_override"},
        {"type": "sticky_thread", "ttl_hours": 48, "enabled": true},
        {"type": "round_robin"}
      ]
    })");
}

// The edit tried: one phrase more for the filter, the sales rule off.
Json edited_config()
{
    Json config = team_config();
    // The edit is by index: rules[0] is the Newsletters filter and rules[2] is Sales, so
    // reordering team_config's rules changes which rules are edited.
    config["rules"][0]["phrases"].push_back("order");
    config["rules"][2]["enabled"] = false;
    return config;
}

std::string iso_time(std::time_t t)
{
    // gmtime_r converts to UTC without shared static storage. The format yields 20 characters such
    // as YYYY-MM-DDTHH:MM:SSZ, well within the 32-byte buffer.
    struct tm utc = {};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Message i of the stream, about 2 KB of HTML: 40 customers, replies, invoices, quotes, newsletters.
Json message_spec(int i, std::time_t first)
{
    static const char* const TOPICS[] = {"Order {n} has not arrived", "Question about invoice {n}",
                                         "Your weekly newsletter", "Quote for {n} chairs",
                                         "Password reset for the portal", "Refund for order {n}"};
    // Topics cycle every 6 messages and {n} becomes 1000 + i % 40: i = 7 gives "Question about
    // invoice 1007".
    std::string subject = TOPICS[i % 6];
    if (const auto at = subject.find("{n}"); at != std::string::npos) {
        subject.replace(at, 3, std::to_string(1000 + i % 40));
    }
    // Every third message, those with i % 3 == 2, becomes a reply.
    if (i % 3 == 2) {
        subject = "RE: " + subject;
    }
    std::string body = "<html><body><p>Hello team,</p>";
    // The paragraph is repeated until the body reaches at least 2000 bytes.
    while (body.size() < 2000) {
        body += "<p>" + subject + " — we would be grateful for a quick answer about this, thank you.</p>";
    }
    body += "</body></html>";
    // Even i is filed in the inbox and odd i in inbox/Allocated. Senders cycle through 40
    // customers, and each message arrives one minute after the previous one.
    return Json{{"mailbox", SHARED},
                {"folder", i % 2 == 0 ? "inbox" : "inbox/Allocated"},
                {"from", "customer" + std::to_string(i % 40) + "@example.com"},
                {"subject", subject},
                {"body", Json{{"contentType", "html"}, {"content", body}}},
                {"receivedDateTime", iso_time(first + i * 60)},
                {"isRead", true}};
}

engine::WhatIfInputs inputs_for_bench()
{
    engine::WhatIfInputs inputs;
    inputs.baseline_config = team_config();
    inputs.edited_config = edited_config();
    inputs.state = Json{{"schema_version", 1}, {"ptr", 1}, {"sticky", Json::object()}};
    // Ownership records of earlier customers, as a state that has run for a while holds them.
    for (int i = 0; i < 5000; ++i) {
        inputs.state["sticky"]["sender:old" + std::to_string(i) + "@example.com"] =
            Json{{"assignee", i % 2 ? "ana" : "ben"}, {"ts", 1.0e9}};
    }
    inputs.activity_log = "/nonexistent/sorvanta.log.jsonl";
    return inputs;
}

void BM_WhatIfDecisions2x200(benchmark::State& state)
{
    const engine::WhatIfInputs inputs = inputs_for_bench();
    // Messages start one day ago and span 200 minutes, so all of them are recent relative to the
    // current time.
    const std::time_t first = std::time(nullptr) - 24 * 3600;
    std::vector<engine::ReadMessage> newest_first;
    // The loop counts i down from 199 because receivedDateTime grows with i, which leaves the
    // vector ordered newest first.
    for (int i = MESSAGES - 1; i >= 0; --i) {
        Json spec = message_spec(i, first);
        Json graph = Json{{"id", "m" + std::to_string(i)},
                          {"subject", spec["subject"]},
                          {"from", {{"emailAddress", {{"address", spec["from"]}}}}},
                          {"toRecipients", Json::array({Json{{"emailAddress", {{"address", SHARED}}}}})},
                          {"conversationId", "c-" + spec["subject"].get<std::string>()},
                          {"receivedDateTime", spec["receivedDateTime"]},
                          {"body", spec["body"]},
                          {"bodyPreview", spec["subject"]}};
        newest_first.push_back(engine::ReadMessage{spec["receivedDateTime"].get<std::string>(), std::move(graph)});
    }
    // `changed` is kept outside the loop, so the counter reports the last iteration's number of
    // changed decisions.
    std::size_t changed = 0;
    for (auto _ : state) {
        const engine::WhatIfResult result = engine::compare_what_if(inputs, newest_first, MESSAGES);
        changed = result.changes.size();
        benchmark::DoNotOptimize(changed);
    }
    state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_WhatIfDecisions2x200)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WhatIf200OverTls(benchmark::State& state)
{
    const std::time_t first = std::time(nullptr) - 24 * 3600;
    Json seed = Json{{"signed_in_user", "alex@sandbox.test"},
                     {"mailboxes", Json::array({Json{{"address", SHARED},
                                                     {"display_name", "Support"},
                                                     {"shared", true},
                                                     {"folders", Json::array({"inbox/Allocated"})}},
                                                Json{{"address", "alex@sandbox.test"}, {"display_name", "Alex"}}})},
                     {"messages", Json::array()}};
    for (int i = 0; i < MESSAGES; ++i) {
        seed["messages"].push_back(message_spec(i, first));
    }
    // Starts the sandbox over TLS with the 200 seeded messages, then points SORVANTA_CA_BUNDLE at
    // its certificate so the client trusts it.
    support::SandboxProcess sandbox({.tls = true, .seed = seed, .extra_args = {}});
    ::setenv("SORVANTA_CA_BUNDLE", sandbox.cert_path().c_str(), 1);
    const engine::WhatIfInputs inputs = inputs_for_bench();
    engine::WhatIfRun run;
    run.access_token = sandbox.access_token();
    run.graph_url = sandbox.graph_url();
    // Asks the run for the last 200 messages, which covers all of them.
    run.last = MESSAGES;
    std::size_t compared = 0;
    for (auto _ : state) {
        const engine::WhatIfResult result = engine::run_what_if(inputs, run);
        // A run is treated as failed if it reports an error or reads any number of messages other
        // than 200; break stops further iterations.
        if (!result.error.empty() || result.messages != MESSAGES) {
            state.SkipWithError(("the run failed: " + result.error).c_str());
            break;
        }
        compared = static_cast<std::size_t>(result.compared);
    }
    state.counters["compared"] = static_cast<double>(compared);
    ::unsetenv("SORVANTA_CA_BUNDLE");
}
// Real time is measured because most of the run is spent waiting on the sandbox over the network,
// which does not show up as this thread's CPU time.
BENCHMARK(BM_WhatIf200OverTls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
