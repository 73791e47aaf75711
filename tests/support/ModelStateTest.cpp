/*
 * Checks for every ModelState its display text, printed form, busy flag and hash.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

#include "support/ModelState.h"

namespace ferrox {
namespace {

TEST(ModelStateTest, DisplayTextsAndBusyStates) {
    struct Case {
        ModelState state;
        const char* text;
        bool busy;
    };
    // The text does not always follow the enumerator: prewarming shows as "Specializing" and
    // prewarmed as "Specialized". The four states that describe work in progress are the busy
    // ones.
    const Case cases[] = {
        {ModelState::unloading, "Unloading", true},     {ModelState::unloaded, "Unloaded", false},
        {ModelState::loading, "Loading", true},         {ModelState::loaded, "Loaded", false},
        {ModelState::prewarming, "Specializing", true}, {ModelState::prewarmed, "Specialized", false},
        {ModelState::downloading, "Downloading", true}, {ModelState::downloaded, "Downloaded", false},
    };
    // Needs a hash for ModelState; eight entries at the end show that no two states compare equal.
    std::unordered_set<ModelState> distinct;
    for (const auto& c : cases) {
        EXPECT_EQ(description(c.state), c.text);
        EXPECT_EQ(isBusy(c.state), c.busy) << c.text;
        std::ostringstream out;
        out << c.state;
        EXPECT_EQ(out.str(), c.text);
        distinct.insert(c.state);
    }
    EXPECT_EQ(distinct.size(), 8u);
    EXPECT_NE(ModelState::loaded, ModelState::prewarmed);
}

}  // namespace
}  // namespace ferrox
