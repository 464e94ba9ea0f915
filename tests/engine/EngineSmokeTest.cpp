/*
 * Runs the built engine binary with --version, discarding its output, and expects exit status
 * zero.
 */
#include "support/TempDir.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(EngineSmokeTest, BinaryReportsItsVersion)
{
    const std::string command = std::string(SORVANTA_BIN) + " --version > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

} // namespace
