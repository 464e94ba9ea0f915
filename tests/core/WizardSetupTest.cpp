/*
 * Checks the setup wizard's data helpers and its config writer. The helpers cover turning display
 * names into ids, building the people map, building a config the store's validator accepts, and
 * GUID and email patterns. The WizardWrite fixture gives each test a fresh temporary directory
 * whose data folder does not exist yet, so the first write must create it. Writes within one test
 * depend on their order, because each later write backs up the file left by the one before.
 */
#include "core/ConfigStore.h"
#include "core/WizardData.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using core::Json;
using core::TeamMember;

// Only ASCII letters and digits survive, lower-cased; spaces, punctuation and accented or
// non-Latin letters are dropped ("José" gives "jos"). If nothing is left, the id falls back to
// "user".
TEST(WizardSetup, SlugifyName)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Sales Desk", "salesdesk"},  {"sales-desk", "salesdesk"}, {"Ana Lima 2", "analima2"},
        {"  O'Brien  ", "obrien"},    {"José", "jos"},             {"Дмитрий", "user"},
        {"", "user"},                 {"!!!", "user"},
    };
    for (const auto& [name, id] : cases) {
        EXPECT_EQ(core::slugify_name(name), id) << name;
    }
}

// Members whose ids collide get numeric suffixes from 2 upward, in team order. The people map must
// keep that insertion order. Default dots are assigned by position and repeat, so the ninth member
// gets the first member's dot, while a member's own colour replaces the default.
TEST(WizardSetup, BuildPeopleKeysDotsAndOrder)
{
    std::vector<TeamMember> team = {{"Sales Desk", "a@x.io", true, std::nullopt},
                                    {"sales-desk", "b@x.io", false, std::nullopt},
                                    {"Sales Desk", "c@x.io", true, std::string("🟢")}};
    for (int i = 0; i < 6; ++i) {
        team.push_back({"P" + std::to_string(i), "p@x.io", true, std::nullopt});
    }
    const Json people = core::build_people(team);
    std::vector<std::string> keys;
    for (const auto& [key, value] : people.items()) {
        keys.push_back(key);
    }
    ASSERT_EQ(keys.size(), 9u);
    EXPECT_EQ(keys[0], "salesdesk");
    EXPECT_EQ(keys[1], "salesdesk2");
    EXPECT_EQ(keys[2], "salesdesk3");
    EXPECT_EQ(people["salesdesk"]["dot"], "🔴");
    EXPECT_EQ(people["salesdesk2"]["dot"], "🔵");
    EXPECT_EQ(people["salesdesk2"]["active"], false);
    EXPECT_EQ(people["salesdesk3"]["dot"], "🟢"); // the member's own colour wins
    EXPECT_EQ(people[keys[8]]["dot"], "🔴");      // the ninth repeats the first
    // The whole entry must match, including the default working hours (mon to fri, 09:00 to 17:00)
    // and auto hours switched off.
    EXPECT_EQ(people["salesdesk"].dump(),
              Json::parse(R"({"name":"Sales Desk","email":"a@x.io","active":true,"dot":"🔴",
                  "auto_hours_enabled":false,"work_hours":{"days":["mon","tue","wed","thu","fri"],
                  "start":"09:00","end":"17:00"}})")
                  .dump());
}

// Whatever the wizard data says, build_config must set dry_run true, sleep_seconds 0 and mode
// "live". The two filing flags are copied as given, and the client id is trimmed. Both flag
// settings are tried so neither value is hard-wired.
TEST(WizardSetup, ConfigIsAlwaysInTestModeAndPollsAtTheDefaultPace)
{
    for (const bool move : {false, true}) {
        core::WizardData data;
        data.azure_client_id = "  11111111-2222-3333-4444-555555555555 ";
        data.azure_tenant_id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
        data.shared_inbox = "support@sandbox.test";
        data.move_to_allocated = move;
        data.colour_code_original = !move;
        data.team_members = {{"Ana", "ana@sandbox.test", true, std::nullopt}};
        const Json cfg = core::build_config(data);
        EXPECT_EQ(cfg["dry_run"], true);
        EXPECT_EQ(cfg["sleep_seconds"], 0);
        EXPECT_EQ(cfg["mode"], "live");
        EXPECT_EQ(cfg["move_to_allocated"], move);
        EXPECT_EQ(cfg["colour_code_original"], !move);
        EXPECT_EQ(cfg["azure"]["client_id"], "11111111-2222-3333-4444-555555555555");
        // The store's own validator accepts it.
        EXPECT_NO_THROW(core::default_config_validator(cfg));
    }
}

// is_guid needs exactly 8-4-4-4-12 hex digits joined by hyphens, in either case; braces, a short
// last group, missing hyphens and non-hex letters fail. An email address needs a single "@", a
// non-empty local part, and a domain with a dot and no empty label. Spaces anywhere make it fail,
// while non-ASCII letters are accepted.
TEST(WizardSetup, GuidAndAddressPatterns)
{
    EXPECT_TRUE(core::is_guid("11111111-2222-3333-4444-555555555555"));
    EXPECT_TRUE(core::is_guid("ABCDEF12-abcd-ABCD-abcd-0123456789AB"));
    EXPECT_FALSE(core::is_guid("{11111111-2222-3333-4444-555555555555}"));
    EXPECT_FALSE(core::is_guid("11111111-2222-3333-4444-55555555555"));
    EXPECT_FALSE(core::is_guid("11111111222233334444555555555555"));
    EXPECT_FALSE(core::is_guid("g1111111-2222-3333-4444-555555555555"));

    for (const char* ok : {"a@b.c", "ana.lima@sandbox.test", "x@y.z.w", "ü@ä.de"}) {
        EXPECT_TRUE(core::is_email_address(ok)) << ok;
    }
    for (const char* bad : {"", "a@b", "@b.c", "a@.c", "a@b.", "a b@c.d", "a@b@c.d", "a@b.c ", "ana"}) {
        EXPECT_FALSE(core::is_email_address(bad)) << bad;
    }
}

class WizardWrite : public ::testing::Test
{
protected:
    support::TempDir dir;
    // The folder is two levels below the temporary directory and does not exist yet, so the first
    // write has to create its parents.
    fs::path folder = dir.path() / "new" / "data";
    fs::path config = folder / "config.json";
    fs::path backup = folder / "config.wizard.backup.json";

    static Json sample(const std::string& inbox)
    {
        core::WizardData data;
        data.shared_inbox = inbox;
        data.team_members = {{"Ana", "ana@x.io", true, std::nullopt}};
        return core::build_config(data);
    }
    // Counts the entries in backups/; a missing directory counts as zero, which is the state
    // before any file has been replaced.
    int backups() const
    {
        int n = 0;
        if (fs::exists(folder / "backups")) {
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder / "backups")) {
                ++n;
            }
        }
        return n;
    }
};

TEST_F(WizardWrite, IntoAMissingFolderThenOverAnExistingFile)
{
    core::write_config_atomically(sample("one@x.io"), config, backup);
    const std::string first = support::read_text(config);
    EXPECT_EQ(first.back(), '\n');
    EXPECT_NE(first.find("\"dot\": \"🔴\""), std::string::npos); // UTF-8 as itself
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(backups(), 0);

    core::write_config_atomically(sample("two@x.io"), config, backup);
    EXPECT_EQ(support::read_text(backup), first);
    EXPECT_EQ(backups(), 1);
    core::write_config_atomically(sample("three@x.io"), config, backup);
    // The wizard's backup holds only the last file; backups/ keeps both earlier ones.
    EXPECT_NE(support::read_text(backup).find("two@x.io"), std::string::npos);
    EXPECT_EQ(backups(), 2);
    EXPECT_EQ(core::load_config(config)["shared_inbox"], "three@x.io");
    EXPECT_FALSE(fs::exists(folder / "config.json.tmp"));
}

TEST_F(WizardWrite, UnwritableFolderLeavesTheOldFileAndNoTemporaryFile)
{
    // Root ignores the permission bits set below, so the write would succeed and the test could
    // not check failure.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the superuser";
    }
    core::write_config_atomically(sample("one@x.io"), config, backup);
    const std::string before = support::read_text(config);
    // backups/ is created while the folder can still be written, so it already exists once the
    // folder is locked.
    fs::create_directories(folder / "backups");
    // Read and enter only: new entries, such as a temporary file or a rename target, cannot be
    // created in the folder.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(core::write_config_atomically(sample("two@x.io"), config, backup), std::runtime_error);
    // Write permission is restored before the checks so the file can be read and the temporary
    // directory removed afterwards.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(support::read_text(config), before);
    EXPECT_FALSE(fs::exists(folder / "config.json.tmp"));
}

} // namespace
