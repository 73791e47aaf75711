/*
 * Checks how a model stage loads, prewarms and unloads a model, using a stage with nothing but a
 * slot and the inherited defaults. One small model file is generated for the suite and shared
 * through static members, while the tests and table rows build their own stages, so no loaded
 * state carries over. After a call the tests read the held handle and the state, and compare
 * handles by identity to tell a kept model from a fresh one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "engine/Core/Models/ModelFeatureRecords.h"
#include "engine/Core/Models/WhisperMLModel.h"
#include "platform/ml/ModelError.h"
#include "tests/engine/Core/Models/WhisperMLModelStage.h"
#include "tests/fixtures/TestFolder.h"
#include "tools/ml/TestModelGenerator.h"

namespace sonara {
namespace {

using ferrox::ModelState;
using platform::ml::ComputeUnits;
using platform::ml::ModelLoadError;
using testing::TestStage;

class WhisperMLModelTest : public ::testing::Test {
protected:
    // The model is written into folder_, so the folder has to live until the last test has run.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<parlo::testing::TestFolder>();
        path_ = tools::ml::writeMelSpectrogramModel(folder_->path(), 80);
    }
    static void TearDownTestSuite() { folder_.reset(); }

    static inline std::unique_ptr<parlo::testing::TestFolder> folder_;
    static inline std::filesystem::path path_;
};

TEST_F(WhisperMLModelTest, LoadsPrewarmsAndFailsAsTheStateTableSays) {
    enum class Held { none, old };
    enum class After { none, old, fresh };
    struct Case {
        const char* name;
        Held before;
        bool prewarm;
        bool goodPath;
        bool throws;
        After after;
    };
    const std::vector<Case> cases = {
        {"load into an empty stage", Held::none, false, true, false, After::fresh},
        {"load replaces a held model", Held::old, false, true, false, After::fresh},
        {"prewarm leaves an empty stage empty", Held::none, true, true, false, After::none},
        {"prewarm drops a held model", Held::old, true, true, false, After::none},
        {"failed load keeps the held model", Held::old, false, false, true, After::old},
        {"failed load of an empty stage", Held::none, false, false, true, After::none},
        {"failed prewarm keeps the held model", Held::old, true, false, true, After::old},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestStage stage;
        // Stays null in rows that begin empty, where "fresh" then means no more than a non-null
        // model.
        MLModel old;
        if (c.before == Held::old) {
            // The old model comes from the same path as the good load below, so the handle's
            // identity is what separates "old" from "fresh".
            stage.loadModel(path_, ComputeUnits::cpuOnly, false);
            old = stage.model();
            ASSERT_TRUE(old);
        }
        const auto path = c.goodPath ? path_ : folder_->path() / "Missing.mlmodelc";
        if (c.throws) {
            EXPECT_THROW(stage.loadModel(path, ComputeUnits::all, c.prewarm), ModelLoadError);
        } else {
            stage.loadModel(path, ComputeUnits::all, c.prewarm);
        }
        const MLModel now = stage.model();
        switch (c.after) {
            case After::none: EXPECT_FALSE(now); break;
            case After::old: EXPECT_EQ(now, old); break;
            case After::fresh:
                ASSERT_TRUE(now);
                EXPECT_NE(now, old);
                EXPECT_EQ(now->path(), path_);
                break;
        }
        // The state follows what the slot holds: a prewarm, even a successful one, ends as
        // unloaded.
        EXPECT_EQ(stage.modelState(), now ? ModelState::loaded : ModelState::unloaded);
    }
}

TEST_F(WhisperMLModelTest, ComputeUnitsReachTheModelUnchanged) {
    TestStage stage;
    // The cast value 7 must come back as it went in, like the named ones, so a stage may not map
    // or clamp the units.
    for (auto units : {ComputeUnits::cpuOnly, ComputeUnits::cpuAndGPU, ComputeUnits::all,
                       ComputeUnits::cpuAndNeuralEngine, static_cast<ComputeUnits>(7)}) {
        stage.loadModel(path_, units, false);
        ASSERT_TRUE(stage.model());
        EXPECT_EQ(stage.model()->computeUnits(), units);
    }
}

TEST_F(WhisperMLModelTest, UnloadDropsOnlyTheStagesReference) {
    TestStage stage;
    stage.unloadModel();  // nothing held: nothing happens
    EXPECT_EQ(stage.modelState(), ModelState::unloaded);

    stage.loadModel(path_, ComputeUnits::cpuOnly, false);
    EXPECT_EQ(stage.modelState(), ModelState::loaded);
    // This second owner keeps the model alive once the slot is emptied.
    MLModel running = stage.model();
    std::weak_ptr<const platform::ml::Model> watch = running;
    stage.unloadModel();
    EXPECT_FALSE(stage.model());
    EXPECT_EQ(stage.modelState(), ModelState::unloaded);

    // A prediction that read the model before the unload still runs on it.
    const MelSpectrogramInput input(platform::ml::MultiArray({480000}, platform::ml::DataType::float32));
    EXPECT_TRUE(MelSpectrogramOutput(running->predict(input.featureProvider())).melspectrogramFeatures());
    // With the slot empty this was the last owner; watch would not expire if the stage had kept
    // another copy.
    running.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace sonara
