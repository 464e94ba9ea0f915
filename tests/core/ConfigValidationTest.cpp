/*
 * Tests the two configuration validators, the normaliser for special rules, the engine defaults
 * and the lenient integer reader. base_config gives a config both validators accept, and with and
 * with_rule patch it; each row lists the exact problem messages expected, in order. The panel
 * validator accepts the category rule type and checks extract_sticky. The engine validator rejects
 * category, checks the fields of sticky_thread and special rules, and ignores
 * extract_sticky.enabled.
 */
#include "core/ConfigValidation.h"

#include <gtest/gtest.h>

namespace {

using core::Json;

// A configuration both validators accept; rows replace or add top-level keys.
Json base_config()
{
    return Json::parse(R"({
        "shared_inbox": "team@example.com",
        "people": {"ann": {"name": "Ann"}, "bo": {"name": "Bo"}},
        "rules": [{"type": "round_robin"}]
    })");
}

// Null values in the patch delete the key and other values replace it, so {"people": null} tests a
// missing key.
Json with(const char* patch)
{
    Json cfg = base_config();
    const Json changes = Json::parse(patch);
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().is_null()) {
            cfg.erase(it.key());
        } else {
            cfg[it.key()] = it.value();
        }
    }
    return cfg;
}

// An empty expected list means the config must pass.
struct Row
{
    const char* patch;
    std::vector<std::string> expected;
};

// Allowed types are printed sorted in a bracketed, quoted list; the two lists differ only by
// category.
const char* ALLOWED_PANEL = "['category', 'direct_override', 'filter', 'round_robin', 'special', 'sticky_thread']";
const char* ALLOWED_ENGINE = "['direct_override', 'filter', 'round_robin', 'special', 'sticky_thread']";

// people must be a non-empty object and rules a non-empty list. extract_sticky, if present, needs
// a boolean enabled, list-valued filters and a non-blank regex; a null regex counts as provided.
// Rule types are trimmed and lower-cased, so "Category " passes and " Magic" is reported as
// 'magic'. A rule without type, even one with kind, is reported as required.
TEST(ConfigValidationTest, PanelValidatorMessages)
{
    const std::vector<Row> rows = {
        {"{}", {}},
        {R"({"people": null})", {"people must be a non-empty object"}},
        {R"({"people": {}})", {"people must be a non-empty object"}},
        {R"({"people": ["ann"]})", {"people must be a non-empty object"}},
        {R"({"rules": []})", {"rules must be a non-empty list"}},
        {R"({"rules": {"type": "filter"}})", {"rules must be a non-empty list"}},
        {R"({"extract_sticky": "yes"})", {"extract_sticky must be an object if provided"}},
        {R"({"extract_sticky": {"enabled": "yes"}})", {"extract_sticky.enabled must be true/false"}},
        {R"({"extract_sticky": {"enabled": true, "only_if_sender_contains": "x", "only_if_subject_contains": 1,
             "ignore_domains": {}}})",
         {"extract_sticky.only_if_sender_contains must be a list if provided",
          "extract_sticky.only_if_subject_contains must be a list if provided",
          "extract_sticky.ignore_domains must be a list if provided"}},
        {R"({"extract_sticky": {"regex": "  "}})", {"extract_sticky.regex must be a non-empty string if provided"}},
        {R"({"extract_sticky": {"regex": null}})", {"extract_sticky.regex must be a non-empty string if provided"}},
        {R"({"extract_sticky": {"regex": "[a-z]+@x"}})", {}},
        {R"({"rules": ["filter", {"type": " "}, {"kind": "special"}]})",
         {"rules[0] must be an object", "rules[1].type is required", "rules[2].type is required"}},
        {R"({"rules": [{"type": "Category "}, {"type": "SPECIAL"}]})", {}},
        {R"({"rules": [{"type": " Magic"}]})",
         {std::string("rules[0].type 'magic' is not supported (allowed: ") + ALLOWED_PANEL + ")"}},
        // Every problem is collected, in order.
        {R"({"people": {}, "rules": [], "extract_sticky": []})",
         {"people must be a non-empty object", "rules must be a non-empty list",
          "extract_sticky must be an object if provided"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(core::validate_config_for_panel(with(row.patch)), row.expected) << row.patch;
    }
}

// Non-object roots and non-object rules must give problems, not exceptions.
TEST(ConfigValidationTest, PanelValidatorSurvivesAnyDocument)
{
    for (const char* text : {"null", "[]", "3", "\"x\"", R"({"rules": [null, [], 5]})"}) {
        EXPECT_FALSE(core::validate_config_for_panel(Json::parse(text)).empty()) << text;
        EXPECT_FALSE(core::validate_config_for_engine(Json::parse(text)).empty()) << text;
    }
}

// Replaces rules with one rule, so every message refers to rules[0].
Json with_rule(const char* rule)
{
    Json cfg = base_config();
    cfg["rules"] = Json::array({Json::parse(rule)});
    return cfg;
}

// Fields of filter and direct_override rules are not checked. ttl_hours takes whole numbers and
// digit strings of at least 1. Special rules need a non-blank name and a list of non-blank string
// keywords. route_mode is trimmed and case-folded, and an unknown mode skips the later mode
// checks.
TEST(ConfigValidationTest, EngineValidatorMessages)
{
    // Single mode, the default, needs a known target, an empty target_group and special-only
    // members equal to the trimmed target. Round-robin mode needs an empty or null target and a
    // non-empty group of known people. Its special-only members must be known and also in the
    // group.
    const std::vector<Row> rows = {
        {R"({"type": "category"})",
         {std::string("rules[0].type 'category' is not supported (allowed: ") + ALLOWED_ENGINE + ")"}},
        {R"({"type": "filter", "phrases": 7})", {}},
        {R"({"type": "direct_override", "anything": 1})", {}},
        {R"({"type": "sticky_thread", "ttl_hours": 0})", {"rules[0].ttl_hours must be an int >= 1 if provided"}},
        {R"({"type": "sticky_thread", "ttl_hours": "soon"})", {"rules[0].ttl_hours must be an int >= 1 if provided"}},
        {R"({"type": "sticky_thread", "ttl_hours": 1.5})", {"rules[0].ttl_hours must be an int >= 1 if provided"}},
        {R"({"type": "sticky_thread", "ttl_hours": "24"})", {}},
        {R"({"type": "sticky_thread", "ttl_hours": 72})", {}},
        {R"({"type": "special", "name": " ", "keywords": [" ", 3], "target": "ann"})",
         {"rules[0] special requires name (non-empty string)",
          "rules[0] special must include non-empty keywords (list of strings)"}},
        {R"({"type": "special", "name": "B", "keywords": "refund", "target": "ann"})",
         {"rules[0] special must include non-empty keywords (list of strings)"}},
        {R"({"type": "special", "name": "B", "keywords": ["x"], "route_mode": "random", "target": 5})",
         {"rules[0].route_mode must be 'single' or 'round_robin'"}},
        {R"({"type": "special", "name": "B", "keywords": ["x"], "target": "ann", "target_group": "bo",
             "special_only_members": "ann"})",
         {"rules[0].target_group must be a list", "rules[0].special_only_members must be a list"}},
        {R"({"type": "special", "name": "B", "keywords": ["x"], "target": " "})",
         {"rules[0].target must be a non-empty string when route_mode='single'"}},
        {R"({"type": "special", "name": "B", "keywords": ["x"], "target": "cy"})",
         {"rules[0].target 'cy' not found in people"}},
        {R"({"type": "special", "name": "B", "keywords": ["x"], "target": "ann", "target_group": ["bo"]})",
         {"rules[0].target_group must be empty when route_mode='single'"}},
        {R"({"type": "special", "name": "B", "keywords": ["x"], "target": "ann",
             "special_only_members": ["", "bo", " ann "]})",
         {"rules[0].special_only_members[0] must be a non-empty string",
          "rules[0].special_only_members[1] must match target when route_mode='single'"}},
        {R"({"type": "special", "name": "B", "keywords": ["x"], "route_mode": "round_robin", "target": "ann",
             "target_group": ["ann"]})",
         {"rules[0].target must be empty when route_mode='round_robin'"}},
        {R"({"type": "special", "name": "B", "keywords": ["x"], "route_mode": "round_robin"})",
         {"rules[0].target_group must be a non-empty list when route_mode='round_robin'"}},
        {R"({"type": "special", "name": "B", "keywords": ["x"], "route_mode": "round_robin",
             "target_group": ["ann", 4, "cy"]})",
         {"rules[0].target_group[1] must be a non-empty string", "rules[0].target_group 'cy' not found in people"}},
        {R"({"type": "special", "name": "B", "keywords": ["x"], "route_mode": "round_robin", "target": null,
             "target_group": ["ann"], "special_only_members": [null, "cy", "bo"]})",
         {"rules[0].special_only_members[0] must be a non-empty string",
          "rules[0].special_only_members 'cy' not found in people",
          "rules[0].special_only_members 'cy' must also be in target_group",
          "rules[0].special_only_members 'bo' must also be in target_group"}},
        {R"({"type": "special", "name": "B", "keywords": ["x"], "route_mode": " Round_Robin ", "target": "",
             "target_group": ["ann", "bo"], "special_only_members": ["bo"]})",
         {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(core::validate_config_for_engine(with_rule(row.patch)), row.expected) << row.patch;
    }
}

// The same config fails the panel validator and passes the engine one.
TEST(ConfigValidationTest, EngineValidatorIgnoresExtractStickyEnabledButPanelDoesNot)
{
    const Json cfg = with(R"({"extract_sticky": {"enabled": "yes"}})");
    EXPECT_EQ(core::validate_config_for_panel(cfg), std::vector<std::string>{"extract_sticky.enabled must be true/false"});
    EXPECT_TRUE(core::validate_config_for_engine(cfg).empty());
}

// Edits in place. Only rules whose type is exactly "special" change, and non-object entries are
// left untouched.
TEST(ConfigValidationTest, NormalisesSpecialRules)
{
    struct Case
    {
        const char* rule;
        const char* expected;
    };
    // Without route_mode, a target_group implies round_robin, otherwise single. Single clears
    // target_group and keeps at most the trimmed target as special-only member. Round robin clears
    // target, trims the group and drops blanks, non-strings and repeats. It keeps the special-only
    // members that are in the group, or the whole group when exclude_from_main_rr is set.
    const std::vector<Case> cases = {
        // A group without a mode becomes a round-robin rule.
        {R"({"type": "special", "target_group": ["ann"]})",
         R"({"type": "special", "target_group": ["ann"], "route_mode": "round_robin", "target": "",
             "special_only_members": []})"},
        // Older flag, single mode.
        {R"({"type": "special", "route_mode": "single", "target": "ann", "exclude_from_main_rr": true})",
         R"({"type": "special", "route_mode": "single", "target": "ann", "exclude_from_main_rr": true,
             "target_group": [], "special_only_members": ["ann"]})"},
        // Older flag, round-robin mode: members trimmed, blanks and repeats dropped.
        {R"({"type": "special", "route_mode": "round_robin", "target_group": ["ann", "bo", " ann ", "", 7],
             "exclude_from_main_rr": true})",
         R"({"type": "special", "route_mode": "round_robin", "target_group": ["ann", "bo"],
             "exclude_from_main_rr": true, "target": "", "special_only_members": ["ann", "bo"]})"},
        // Single mode keeps only the trimmed target as special-only member.
        {R"({"type": "special", "route_mode": " SINGLE", "target": " ann ", "target_group": ["bo"],
             "special_only_members": ["bo", "ann "]})",
         R"({"type": "special", "route_mode": "single", "target": " ann ", "target_group": [],
             "special_only_members": ["ann"]})"},
        {R"({"type": "special", "target": null, "special_only_members": ["ann"]})",
         R"({"type": "special", "target": "", "special_only_members": [], "route_mode": "single",
             "target_group": []})"},
        // Round robin drops the target and special-only members outside the group.
        {R"({"type": "special", "route_mode": "round_robin", "target": "ann", "target_group": ["bo", "cy"],
             "special_only_members": ["ann", " cy", "cy"]})",
         R"({"type": "special", "route_mode": "round_robin", "target": "", "target_group": ["bo", "cy"],
             "special_only_members": ["cy"]})"},
        // Only the exact lower-case type is normalised.
        {R"({"type": "Special", "target_group": ["ann"]})", R"({"type": "Special", "target_group": ["ann"]})"},
    };
    for (const Case& c : cases) {
        Json cfg = Json::object();
        cfg["rules"] = Json::array({Json::parse(c.rule), "not a rule"});
        core::normalise_special_rules(cfg);
        EXPECT_EQ(cfg["rules"][0], Json::parse(c.expected)) << c.rule;
        EXPECT_EQ(cfg["rules"][1], "not a rule");
    }
}

TEST(ConfigValidationTest, FillsEngineDefaults)
{
    // Defaults fill only missing keys: dry_run becomes false, and master_control gains weekday
    // days and an end time while keeping the given start and enabled.
    Json cfg = Json::parse(R"({"master_control": {"start": "08:00", "enabled": false}})");
    core::fill_engine_config_defaults(cfg);
    EXPECT_EQ(cfg["dry_run"], false);
    EXPECT_EQ(cfg["master_control"].dump(),
              R"({"start":"08:00","enabled":false,"days":["mon","tue","wed","thu","fri"],"end":"23:59"})");

    // A wrongly typed dry_run is kept as it is, but a non-object master_control is replaced by a
    // full default object.
    Json other = Json::parse(R"({"dry_run": "yes", "master_control": [1]})");
    core::fill_engine_config_defaults(other);
    EXPECT_EQ(other["dry_run"], "yes");
    EXPECT_EQ(other["master_control"].dump(),
              R"({"enabled":true,"days":["mon","tue","wed","thu","fri"],"start":"00:00","end":"23:59"})");
}

// Integers and integral floats are accepted, and so are digit strings after trimming. A negative
// number passes but a signed string does not. Booleans, fractions and empty strings give nullopt,
// and over-large digits or integers clamp to the long long maximum.
TEST(ConfigValidationTest, WholeNumberOrDigits)
{
    const std::vector<std::pair<const char*, std::optional<long long>>> cases = {
        {"3", 3},         {"\"12\"", 12},   {"\" 7 \"", 7},     {"2.0", 2},       {"2.5", std::nullopt},
        {"true", std::nullopt}, {"\"-1\"", std::nullopt}, {"\"\"", std::nullopt}, {"-4", -4},
        {"\"99999999999999999999999\"", std::numeric_limits<long long>::max()},
        {"99999999999999999999", std::numeric_limits<long long>::max()}, {"1e400", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto parsed = core::parse_json(text);
        // A text that did not parse is tested as null, which must also give nullopt.
        const Json value = parsed.value ? *parsed.value : Json(nullptr);
        EXPECT_EQ(core::as_whole_number_or_digits(value), expected) << text;
    }
}

} // namespace
