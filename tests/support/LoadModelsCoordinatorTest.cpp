/*
 * Checks, with calls made one after another, that the coordinator runs every body it is given and
 * that an error thrown by a body reaches the caller without stopping later calls.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/LoadModelsCoordinator.h"

namespace ferrox {
namespace {

TEST(LoadModelsCoordinatorTest, RunsEachCallAloneAndPassesItsErrorOn) {
    LoadModelsCoordinator coordinator;
    int runs = 0;
    coordinator.run([&] { ++runs; });
    // A failed load is not remembered: the next call starts a fresh one.
    EXPECT_THROW(coordinator.run([&] {
        ++runs;
        throw std::runtime_error("model broken");
    }),
                 std::runtime_error);
    coordinator.run([&] { ++runs; });
    EXPECT_EQ(runs, 3);
    // No two calls overlapped, so none had a running load to join.
    EXPECT_EQ(coordinator.joinedCount(), 0u);
}

TEST(LoadModelsCoordinatorTest, ErrorsOfAnyTypePassThroughAsThrown) {
    LoadModelsCoordinator coordinator;
    int runs = 0;
    coordinator.run([&] { ++runs; });
    try {
        // An int does not derive from std::exception, so handling limited to that base would not
        // cover it.
        coordinator.run([] { throw 7; });
        ADD_FAILURE() << "no error";
    } catch (int value) {
        EXPECT_EQ(value, 7);
    }
    coordinator.run([&] { ++runs; });
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace ferrox
