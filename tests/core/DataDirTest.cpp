/*
 * Checks how the program's data folder is found from an executable path. program_app_dir_for maps
 * a binary path to its app folder by path shape alone. is_installed_layout also requires
 * config.template.json to exist in that folder. Two layouts are covered: a prefix layout, where
 * bin sits beside share/sorvanta/app, and a macOS bundle, where Contents/MacOS sits beside
 * Contents/Resources/app.
 */
#include "core/DataDir.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

TEST(DataDirTest, ProgramFolderFromTheExecutablePath)
{
    // The last case shows that a MacOS folder outside an .app/Contents parent gets the prefix
    // rule, so /home/a/MacOS maps to /home/a/share/sorvanta/app.
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {"/usr/bin/sorvanta", "/usr/share/sorvanta/app"},
        {"/opt/x/bin/sorvanta", "/opt/x/share/sorvanta/app"},
        {"/Applications/Sorvanta.app/Contents/MacOS/sorvanta", "/Applications/Sorvanta.app/Contents/Resources/app"},
        {"/Users/a/Downloads/Sorvanta.app/Contents/MacOS/sorvanta",
         "/Users/a/Downloads/Sorvanta.app/Contents/Resources/app"},
        {"/home/a/MacOS/sorvanta", "/home/a/share/sorvanta/app"}, // a MacOS folder outside a bundle
    };
    for (const auto& [exe, expected] : cases) {
        // One loop runs every case, so the trace labels any failure with the executable path that
        // caused it.
        SCOPED_TRACE(exe);
        EXPECT_EQ(core::program_app_dir_for(exe), expected);
    }
}

TEST(DataDirTest, InstalledLayoutNeedsItsTemplate)
{
    support::TempDir dir;
    const fs::path prefix = dir / "prefix";
    fs::create_directories(prefix / "bin");
    // The bin folder alone is not enough; the template file must exist before the layout counts as
    // installed.
    EXPECT_FALSE(core::is_installed_layout(prefix / "bin" / "sorvanta"));
    fs::create_directories(prefix / "share" / "sorvanta" / "app");
    support::write_text(prefix / "share" / "sorvanta" / "app" / "config.template.json", "{}");
    EXPECT_TRUE(core::is_installed_layout(prefix / "bin" / "sorvanta"));
    // A build folder is not an installation, even with a template two levels up.
    EXPECT_FALSE(core::is_installed_layout(prefix / "build" / "sorvanta"));

    const fs::path bundle = dir / "Sorvanta.app" / "Contents";
    fs::create_directories(bundle / "MacOS");
    fs::create_directories(bundle / "Resources" / "app");
    // The bundle follows the same rule: Resources/app exists, but the bundle only counts as
    // installed once the template is written.
    EXPECT_FALSE(core::is_installed_layout(bundle / "MacOS" / "sorvanta"));
    support::write_text(bundle / "Resources" / "app" / "config.template.json", "{}");
    EXPECT_TRUE(core::is_installed_layout(bundle / "MacOS" / "sorvanta"));
}

} // namespace
