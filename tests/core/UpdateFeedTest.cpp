/*
 * Checks the update-feed helpers in core: parsing and comparing version text, mapping a machine
 * architecture to a build key and label, picking a download address for that build, gathering
 * release-note lines, the combined verdict of evaluate_update_feed, and the "Last checked"
 * wording. Most tests are tables walked in a loop, with SCOPED_TRACE naming the row that fails.
 * Every feed is a Json value built inline and passed in, so the tests share no state and can run
 * in any order.
 */
#include "core/UpdateFeed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::Json;

TEST(UpdateFeedTest, VersionComparisonTable)
{
    struct Case
    {
        const char* feed;
        int expected; // compare_versions(feed, "1.0.0")
    };
    const std::vector<Case> cases = {
        {"v1.0.1", 1},
        {" v1.0.1 ", 1},
        {"1.0.0", 0},
        {"1.0", -1}, // a prefix is older: up to date
        {"1.0.0.1", 1},
        {"vV1.2", 1},
        {"V0.9.9", -1},
        {"1.00.0", 0},
        {"123456789012345678901234567890.0", 1},
        {"1.0.123456789012345678901234567890", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feed);
        EXPECT_EQ(core::compare_versions(c.feed, "1.0.0"), c.expected);
    }
    // Both parts are too long for a fixed-width integer and must compare by numeric size, not as
    // text. 29 nines against a 1 followed by 29 zeros must be negative, while plain string order
    // ('9' > '1') would give positive.
    EXPECT_LT(core::compare_versions("99999999999999999999999999999", "100000000000000000000000000000"), 0);
}

// Each rejected input must raise VersionError with the exact raw text quoted in single quotes,
// including empty and whitespace-only input. Pre-release suffixes, empty parts, a trailing or
// leading dot, inner spaces, commas and non-ASCII digits are all refused.
TEST(UpdateFeedTest, InvalidVersionsAreRefusedWithTheirText)
{
    for (const char* text : {"1.0-beta", "1..2", "1.", "", " ", "v", ".1", "1.0 beta", "1,0", "١.٢"}) {
        SCOPED_TRACE(text);
        try {
            // If the call returns, ADD_FAILURE records the row and the loop goes on. An exception
            // of another type is not caught here and fails the whole test.
            core::_version_tuple(text);
            ADD_FAILURE() << "accepted";
        } catch (const core::VersionError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid version: '") + text + "'");
        }
    }
    // On success each part is kept as decimal text with leading zeros removed, after trimming and
    // dropping the prefix: " v01.2.0 " gives {"1","2","0"}.
    EXPECT_EQ(core::_version_tuple(" v01.2.0 "), (std::vector<std::string>{"1", "2", "0"}));
}

// Each row is {raw architecture, build key, label}. The architecture is trimmed and matched
// without regard to case, so " ARM64 " still gives apple_silicon. Both "x86_64" and "AMD64" map to
// intel, an unknown name passes through as its own key and label, and empty text gives "unknown".
TEST(UpdateFeedTest, BuildArchitectureAndLabel)
{
    const std::vector<std::vector<std::string>> cases = {
        {"arm64", "apple_silicon", "Apple Silicon"}, {" ARM64 ", "apple_silicon", "Apple Silicon"},
        {"x86_64", "intel", "Intel"},                {"AMD64", "intel", "Intel"},
        {"riscv64", "riscv64", "riscv64"},           {"", "unknown", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(core::_installed_build_arch(c[0]), c[1]);
        EXPECT_EQ(core::_installed_build_label(c[1]), c[2]);
    }
    // An empty key is labelled "Unknown" with a capital, while the key "unknown" keeps its
    // lower-case label, so the two inputs are not interchangeable.
    EXPECT_EQ(core::_installed_build_label(""), "Unknown");
}

// The rows set the preference order: the dmg for the build, then its zip, then the top-level
// download_url, then the page address passed in. A candidate is used only if it is an absolute
// https address with a host and no inner space. A rejected or non-text candidate moves the search
// on to the next one rather than failing.
TEST(UpdateFeedTest, DownloadAddressTable)
{
    const std::string page = "https://updates.example/download";
    const std::string dmg_as = "https://dl.example/as.dmg";
    const std::string zip_as = "https://dl.example/as.zip";
    const std::string dmg_in = "https://dl.example/in.dmg";
    const std::string zip_in = "https://dl.example/in.zip";
    const std::string any = "https://dl.example/any";
    struct Case
    {
        const char* name;
        std::string arch;
        Json feed;
        std::string expected;
    };
    const Json full = {{"downloads",
                        {{"macos_apple_silicon_dmg", dmg_as},
                         {"macos_apple_silicon_zip", zip_as},
                         {"macos_intel_dmg", dmg_in},
                         {"macos_intel_zip", zip_in}}},
                       {"download_url", any}};
    const std::vector<Case> cases = {
        {"silicon dmg", "apple_silicon", full, dmg_as},
        {"intel dmg", "intel", full, dmg_in},
        {"other arch uses download_url", "riscv64", full, any},
        {"silicon zip only", "apple_silicon", {{"downloads", {{"macos_apple_silicon_zip", " " + zip_as + " "}}}}, zip_as},
        {"intel zip only", "intel", {{"downloads", {{"macos_intel_zip", zip_in}}}}, zip_in},
        {"no downloads, no download_url", "apple_silicon", Json::object(), page},
        {"downloads not an object", "intel", {{"downloads", Json::array({dmg_in})}, {"download_url", any}}, any},
        {"http is passed over", "intel", {{"downloads", {{"macos_intel_dmg", "http://dl.example/in.dmg"}, {"macos_intel_zip", zip_in}}}}, zip_in},
        {"file: is passed over", "apple_silicon", {{"downloads", {{"macos_apple_silicon_dmg", "file:///etc/passwd"}}}, {"download_url", any}}, any},
        {"relative is passed over", "intel", {{"downloads", {{"macos_intel_dmg", "/download/x.dmg"}}}}, page},
        {"option-like text is passed over", "intel", {{"downloads", {{"macos_intel_dmg", "-a x"}}}, {"download_url", "-a x"}}, page},
        {"javascript is passed over", "riscv64", {{"download_url", "javascript:alert(1)"}}, page},
        {"no host", "riscv64", {{"download_url", "https:///path"}}, page},
        {"space inside", "riscv64", {{"download_url", "https://dl.example/a b"}}, page},
        {"upper-case scheme", "riscv64", {{"download_url", "HTTPS://dl.example/x"}}, "HTTPS://dl.example/x"},
        {"non-text value", "intel", {{"downloads", {{"macos_intel_dmg", 5}}}, {"download_url", any}}, any},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::_download_url_for_current_build(c.feed, c.arch, page), c.expected);
    }
}

// release_notes may be one string or an array; strings are trimmed, blank ones dropped, and
// non-text array items skipped. "notes" is read only when release_notes is missing or null. An
// empty release_notes array still counts as present and blocks that fallback, and a number yields
// no lines.
TEST(UpdateFeedTest, ReleaseNoteLines)
{
    using Lines = std::vector<std::string>;
    EXPECT_EQ(core::release_note_lines({{"release_notes", "  Faster routing  "}}), Lines{"Faster routing"});
    EXPECT_EQ(core::release_note_lines({{"release_notes", "   "}}), Lines{});
    EXPECT_EQ(core::release_note_lines(
                  {{"release_notes", Json::array({"One", " ", "", 3, nullptr, Json::object(), " Two "})}}),
              (Lines{"One", "Two"}));
    EXPECT_EQ(core::release_note_lines({{"notes", Json::array({"Old name"})}}), Lines{"Old name"});
    EXPECT_EQ(core::release_note_lines({{"release_notes", nullptr}, {"notes", "Fallback"}}), Lines{"Fallback"});
    EXPECT_EQ(core::release_note_lines({{"release_notes", Json::array()}, {"notes", "Ignored"}}), Lines{});
    EXPECT_EQ(core::release_note_lines({{"release_notes", 12}}), Lines{});
}

TEST(UpdateFeedTest, EvaluateFeed)
{
    const Json newer = {{"latest_version", " v1.0.1 "}, {"release_notes", "Fix"}, {"download_url", "https://d.example/x"}};
    // With riscv64 there is no per-build entry, so the top-level download_url is chosen. latest
    // comes back in parsed form, trimmed and without the prefix.
    const auto verdict = core::evaluate_update_feed(newer, "1.0.0", "riscv64", "https://p.example/download");
    EXPECT_TRUE(verdict.available);
    EXPECT_EQ(verdict.latest, "1.0.1");
    EXPECT_EQ(verdict.notes, std::vector<std::string>{"Fix"});
    EXPECT_EQ(verdict.download_url, "https://d.example/x");

    // "1.0" ranks below "1.0.0", so no update is offered. notes and download_url then stay empty
    // even though the feed has notes; the page "p" is not filled in either.
    const auto same = core::evaluate_update_feed({{"latest_version", "1.0"}, {"release_notes", "x"}}, "1.0.0", "intel", "p");
    EXPECT_FALSE(same.available);
    EXPECT_TRUE(same.notes.empty());
    EXPECT_TRUE(same.download_url.empty());

    // A root that is not an object fails with runtime_error and a fixed message. A missing,
    // non-text or malformed latest_version fails with VersionError instead.
    EXPECT_THROW(core::evaluate_update_feed(Json::array({1}), "1.0.0", "intel", "p"), std::runtime_error);
    try {
        core::evaluate_update_feed(Json::array(), "1.0.0", "intel", "p");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Update information must be a JSON object.");
    }
    EXPECT_THROW(core::evaluate_update_feed({{"latest_version", "1.0-beta"}}, "1.0.0", "intel", "p"), core::VersionError);
    EXPECT_THROW(core::evaluate_update_feed({{"latest_version", 2}}, "1.0.0", "intel", "p"), core::VersionError);
    EXPECT_THROW(core::evaluate_update_feed(Json::object(), "1.0.0", "intel", "p"), core::VersionError);
}

// Elapsed seconds are floored to whole minutes or hours. Below 60 gives "Just now", 60 to 3599
// gives minutes, and 3600 and up gives hours, with the singular used at exactly 1. There is no day
// unit, so three days read "72 hours ago". A negative gap, with the clock behind the check time,
// also reads "Just now". The fractional t0 keeps 59.99 inside the first band.
TEST(UpdateFeedTest, LastCheckedTextTable)
{
    const double t0 = 1'700'000'000.25;
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "Just now"},        {59, "Just now"},        {59.99, "Just now"},   {60, "1 minute ago"},
        {119, "1 minute ago"},  {120, "2 minutes ago"},  {3599, "59 minutes ago"}, {3600, "1 hour ago"},
        {7199, "1 hour ago"},   {7200, "2 hours ago"},   {86400 * 3, "72 hours ago"}, {-30, "Just now"},
    };
    for (const auto& [elapsed, label] : cases) {
        SCOPED_TRACE(elapsed);
        EXPECT_EQ(core::last_checked_text(t0, t0 + elapsed), "Last checked: " + label);
    }
    // No previous check (nullopt) is reported as "Never" rather than as a time.
    EXPECT_EQ(core::last_checked_text(std::nullopt, t0), "Last checked: Never");
}

} // namespace
