/*
 * Checks that resolveAbsolutePath keeps absolute paths, puts the working directory before relative
 * ones and expands a leading tilde.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/Utilities/Paths.h"

namespace sonara {
namespace {

TEST(EnginePathsTest, ResolveAbsolutePathForwardsToTheSupportModule) {
    const auto cwd = std::filesystem::current_path().string();
    EXPECT_EQ(resolveAbsolutePath("/abs/path"), "/abs/path");
    EXPECT_EQ(resolveAbsolutePath("models/tiny"), cwd + "/models/tiny");
    // The tilde expectation is built from HOME, so it is checked only when that is set and not
    // empty.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        EXPECT_EQ(resolveAbsolutePath("~/models"), std::string(home) + "/models");
    }
}

}  // namespace
}  // namespace sonara
