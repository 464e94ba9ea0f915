/*
 * Benchmarks core::RoutingEngine decisions, and the keyword matching beneath them, on synthetic
 * data from a seeded std::mt19937, so every run builds the same inputs. make_config builds people
 * plus filter and special rules whose keywords never match the filler body. make_state fills
 * sticky records, and make_message wraps a body in a Graph-style message. Separate benchmarks time
 * a full decision, engine construction, the sequential per-rule matcher for comparison, and the
 * normalising and automaton-scanning halves of the keyword work.
 */
#include "core/Clock.h"
#include "core/KeywordMatcher.h"
#include "core/RoutingEngine.h"
#include "core/Text.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

using core::Json;

// Joins 2 to 4 syllables drawn from the 12-entry table, e.g. "ka" then "zen" gives "kazen". The
// index range 0..11 must match the table size.
std::string word(std::mt19937& rng)
{
    static const char* const SYLLABLES[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "zen", "dor", "pel", "quo"};
    std::string out;
    const int n = std::uniform_int_distribution<int>(2, 4)(rng);
    for (int i = 0; i < n; ++i) {
        out += SYLLABLES[std::uniform_int_distribution<int>(0, 11)(rng)];
    }
    return out;
}

// Text of about `bytes` bytes made of words that no rule uses (so every rule is tried).
std::string filler(std::mt19937& rng, std::size_t bytes, bool html)
{
    std::string out;
    // Adds whole sentences until the size reaches `bytes`, so the result can overshoot by up to
    // one sentence. Position 6 is always "and", and a comma follows positions 4 and 9.
    while (out.size() < bytes) {
        if (html) {
            out += "<p class=\"body\">";
        }
        for (int i = 0; i < 12; ++i) {
            out += i == 6 ? "and" : word(rng);
            out += i % 5 == 4 ? ", " : " ";
        }
        out += html ? "</p>\n" : ".\n";
    }
    return out;
}

Json make_config(int people, int specials, int filters, int keywords_per_rule, std::mt19937& rng)
{
    Json cfg = Json::object();
    cfg["master_control"] = Json{{"enabled", true}, {"days", Json::array()}, {"start", "00:00"}, {"end", "23:59"}};
    cfg["people"] = Json::object();
    for (int i = 0; i < people; ++i) {
        const std::string id = "p" + std::to_string(i);
        // Every other person has auto hours enabled, and all of them work Monday to Friday from
        // 00:00 to 23:59.
        cfg["people"][id] = Json{{"name", "Person " + std::to_string(i)},
                                 {"email", id + "@team.test"},
                                 {"availability", "active"},
                                 {"auto_hours_enabled", i % 2 == 0},
                                 {"work_hours", Json{{"days", {"mon", "tue", "wed", "thu", "fri"}},
                                                     {"start", "00:00"},
                                                     {"end", "23:59"}}},
                                 {"dot", "🔴"}};
    }
    // Rule order in the list: direct_override, then the filters, the specials, sticky_thread and
    // round_robin.
    Json rules = Json::array({Json{{"type", "direct_override"}}});
    // The lambda captures rng by reference, so each call advances it. rule * 100 + k keeps
    // keywords distinct: rule 3, k 4 gives "case 304". Filters pass 1000 + i, giving numbers from
    // 100000 up, which never overlap the specials' numbers.
    auto keywords = [&](int rule) {
        Json list = Json::array();
        for (int k = 0; k < keywords_per_rule; ++k) {
            // Words of the same vocabulary as the body, so partial matches are frequent, and a
            // number the body never holds, so no rule fires and every keyword is tried.
            list.push_back(word(rng) + " " + word(rng) + " case " + std::to_string(rule * 100 + k));
        }
        return list;
    };
    for (int i = 0; i < filters; ++i) {
        rules.push_back(Json{{"type", "filter"}, {"name", "F" + std::to_string(i)}, {"phrases", keywords(1000 + i)}});
    }
    for (int i = 0; i < specials; ++i) {
        rules.push_back(Json{{"type", "special"},
                             {"name", "S" + std::to_string(i)},
                             {"keywords", keywords(i)},
                             {"route_mode", "single"},
                             {"target", "p" + std::to_string(i % people)}});
    }
    rules.push_back(Json{{"type", "sticky_thread"}, {"ttl_hours", 48}});
    rules.push_back(Json{{"type", "round_robin"}});
    cfg["rules"] = rules;
    cfg["sticky_ignore"] = {"noreply@", "@bank.test"};
    return cfg;
}

Json make_state(int records, double now)
{
    Json state = Json{{"schema_version", 1}, {"sticky", Json::object()}, {"active", nullptr}, {"ptr", 0}};
    for (int i = 0; i < records; ++i) {
        // Odd i gives a sender record and even i a thread record. Each record is dated five days
        // before `now` and assigned to one of p0 to p19.
        const std::string key = i % 2 ? "sender:customer" + std::to_string(i) + "@shop.test"
                                      : "thread:AAQkADAwATM0MDAAMS1iNTcwLWI2ZmUtMDACLTAwCgAQAN" + std::to_string(i);
        state["sticky"][key] = Json{{"assignee", "p" + std::to_string(i % 20)}, {"ts", now - 86400.0 * 5}};
    }
    return state;
}

Json make_message(std::string body, bool html)
{
    Json m = Json::object();
    m["id"] = "AAMkAD-1";
    m["conversationId"] = "AAQkADAwATM0MDAAMS1iNTcwLWI2ZmUtMDACLTAwCgAQAN-new";
    m["subject"] = "Question about my order 12345";
    m["from"] = Json{{"emailAddress", Json{{"address", "new.customer@shop.test"}}}};
    m["toRecipients"] = Json::array({Json{{"emailAddress", Json{{"address", "support@team.test"}}}}});
    m["ccRecipients"] = Json::array();
    // The preview takes the first 255 bytes and must be cut before `body` is moved into the
    // content below.
    m["bodyPreview"] = body.substr(0, 255);
    m["body"] = Json{{"contentType", html ? "html" : "text"}, {"content", std::move(body)}};
    return m;
}

// 20 people, 20 special and 20 filter rules of 5 keywords, 10,000 sticky records, 20 KB of HTML.
void BM_RealisticDecision(benchmark::State& state)
{
    // BM_ScanHtml20k repeats this seed and the same call order (config with 5 keywords per rule,
    // then the filler), so it scans this same body.
    std::mt19937 rng(7);
    // The fixed clock pins "now" for both the state's record ages and the engine; the dereference
    // assumes the parse succeeds.
    const auto clock = *core::FixedClock::parse("2026-12-16T10:00:00");
    const Json cfg = make_config(20, 20, 20, 5, rng);
    Json routing_state = make_state(10000, clock.now_epoch());
    const Json message = make_message(filler(rng, 20 * 1024, true), true);
    core::RoutingEngine engine(cfg, clock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.process(message, routing_state));
    }
}
BENCHMARK(BM_RealisticDecision)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// 2,000 keywords (20 filter and 20 special rules of 50) over a 200 KB text body.
void BM_ManyKeywordsLargeBody(benchmark::State& state)
{
    std::mt19937 rng(11);
    const auto clock = *core::FixedClock::parse("2026-12-16T10:00:00");
    const Json cfg = make_config(20, 20, 20, 50, rng);
    // Only 100 sticky records here, so the time is dominated by the 2,000 keywords and the 200 KB
    // body.
    Json routing_state = make_state(100, clock.now_epoch());
    const Json message = make_message(filler(rng, 200 * 1024, false), false);
    core::RoutingEngine engine(cfg, clock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.process(message, routing_state));
    }
}
BENCHMARK(BM_ManyKeywordsLargeBody)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same 2,000 keywords matched one by one with the sequential definition, for comparison.
void BM_ManyKeywordsSequentialReference(benchmark::State& state)
{
    std::mt19937 rng(11);
    const Json cfg = make_config(20, 20, 20, 50, rng);
    // Same seed and call order as BM_ManyKeywordsLargeBody (make_state and make_message draw
    // nothing from rng), so the keywords and body are identical.
    const Json text = filler(rng, 200 * 1024, false);
    for (auto _ : state) {
        // Only special rules (keywords) and filter rules (phrases) are matched; the other rule
        // types are skipped.
        for (const auto& rule : cfg["rules"]) {
            if (rule.contains("keywords")) {
                benchmark::DoNotOptimize(core::_matched_keyword(text, rule["keywords"]));
            } else if (rule.contains("phrases")) {
                benchmark::DoNotOptimize(core::_matched_keyword(text, rule["phrases"]));
            }
        }
    }
}
BENCHMARK(BM_ManyKeywordsSequentialReference)->Unit(benchmark::kMillisecond)->Iterations(3);

// Building the engine (and its keyword automaton) once per polling cycle.
void BM_EngineConstruction(benchmark::State& state)
{
    std::mt19937 rng(11);
    const auto clock = *core::FixedClock::parse("2026-12-16T10:00:00");
    const Json cfg = make_config(20, 20, 20, 50, rng);
    for (auto _ : state) {
        // A fresh engine is built in every iteration, so the timing includes building its keyword
        // automaton.
        core::RoutingEngine engine(cfg, clock);
        benchmark::DoNotOptimize(&engine);
    }
}
BENCHMARK(BM_EngineConstruction)->Unit(benchmark::kMicrosecond);

// The two halves of the realistic decision's keyword work on its 20 KB HTML body:
// normalising the text, and normalising plus scanning it with the rules' automaton.
void BM_NormaliseHtml20k(benchmark::State& state)
{
    std::mt19937 rng(7);
    // A fresh seed-7 generator feeds filler directly, so this body differs from
    // BM_RealisticDecision's, whose generator first builds the config.
    const std::string text = filler(rng, 20 * 1024, true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(core::normalise_for_keyword_match(text));
    }
    // Reporting bytes turns the result into a throughput figure alongside the time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NormaliseHtml20k)->Unit(benchmark::kMicrosecond);

void BM_ScanHtml20k(benchmark::State& state)
{
    std::mt19937 rng(7);
    const Json cfg = make_config(20, 20, 20, 5, rng);
    const std::string text = filler(rng, 20 * 1024, true);
    core::KeywordMatcher matcher;
    for (const auto& rule : cfg["rules"]) {
        // The lists of all rules go into one matcher, and build() runs once, after every list is
        // added and before any scan.
        matcher.add_list(rule.contains("keywords") ? rule["keywords"] : rule["phrases"]);
    }
    matcher.build();
    for (auto _ : state) {
        benchmark::DoNotOptimize(matcher.scan(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanHtml20k)->Unit(benchmark::kMicrosecond);

} // namespace
