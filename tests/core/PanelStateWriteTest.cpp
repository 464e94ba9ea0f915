// The control panel's side of the routing state: what its write reports, and the rotation
// fields it reads for the card.

#include "core/RoutingState.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using core::Json;
namespace fs = std::filesystem;

TEST(PanelStateWriteTest, WriteSaysWhetherAnythingWasWritten)
{
    support::TempDir dir;
    const fs::path path = dir / "state.json";
    support::write_text(path, R"({"ptr": 2})");
    std::string error;

    EXPECT_EQ(core::write_state_from_panel(path, [](Json&) { return false; }, &error), core::PanelWrite::Cancelled);
    EXPECT_EQ(support::read_text(path), R"({"ptr": 2})");

    EXPECT_EQ(core::write_state_from_panel(path, [](Json&) -> bool { throw std::runtime_error("no pool"); }, &error),
              core::PanelWrite::Failed);
    EXPECT_EQ(error, "no pool");
    EXPECT_EQ(support::read_text(path), R"({"ptr": 2})");

    EXPECT_EQ(core::write_state_from_panel(path,
                                           [](Json& s) {
                                               s["ptr"] = 0;
                                               core::mark_panel_rotation_change(s);
                                               core::mark_panel_rotation_change(s);
                                               return true;
                                           }),
              core::PanelWrite::Written);
    const Json written = core::load_state_file(path);
    EXPECT_EQ(written["ptr"], 0);
    EXPECT_EQ(written[core::PANEL_CHANGE_KEY], 2);

    // A folder where the file should be cannot be replaced.
    const fs::path blocked = dir / "blocked.json";
    fs::create_directories(blocked / "inside");
    EXPECT_EQ(core::write_state_from_panel(blocked, [](Json&) { return true; }, &error), core::PanelWrite::Failed);
    EXPECT_FALSE(error.empty());
}

TEST(PanelStateWriteTest, RotationFieldsOfEitherFormAndOfNoFile)
{
    support::TempDir dir;
    const fs::path path = dir / "state.json";

    core::RotationFields none = core::read_rotation_fields(path);
    EXPECT_FALSE(none.file.exists);
    EXPECT_EQ(none.ptr, 0);
    EXPECT_TRUE(none.rr_next_general.is_null());

    Json state = core::default_routing_state();
    state["ptr"] = 5;
    state["rr_next_general"] = "bo";
    state["sticky"]["thread:a"] = Json{{"assignee", "bo"}, {"ts", 1}};
    state["zeta"] = "after the records";
    ASSERT_TRUE(core::save_state(state, path)); // the engine's form
    core::RotationFields engine_form = core::read_rotation_fields(path);
    EXPECT_EQ(engine_form.ptr, 5);
    EXPECT_EQ(engine_form.rr_next_general, "bo");
    EXPECT_EQ(engine_form.file, core::file_identity(path));

    ASSERT_EQ(core::write_state_from_panel(path,
                                           [](Json& s) {
                                               s["ptr"] = 1;
                                               s["rr_next_general"] = "cy";
                                               core::mark_panel_rotation_change(s);
                                               return true;
                                           }),
              core::PanelWrite::Written);
    core::RotationFields panel_form = core::read_rotation_fields(path);
    EXPECT_EQ(panel_form.ptr, 1);
    EXPECT_EQ(panel_form.rr_next_general, "cy");
    EXPECT_EQ(panel_form.panel_change, 1);
    EXPECT_NE(panel_form.file, engine_form.file);
}

} // namespace
