// The Whisper networks against the independent PyTorch reference (whisper_reference.py). Its outputs for
// the generated test models are committed as fixtures, so this runs without PyTorch; where PyTorch is
// installed the fixtures are made again and must match the committed ones.
//
// To rewrite the fixtures after a deliberate change of the test models: PARLO_UPDATE_FIXTURES=1.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "tests/fixtures/TestFolder.h"
#include "tests/platform/ml/WhisperReference.h"

namespace platform::ml {
namespace {

using parlo::testing::TestFolder;
using parlo::testing::WhisperTestModel;
using namespace testing;

class WhisperReferenceTest : public ::testing::TestWithParam<WhisperTestModel> {};

TEST_P(WhisperReferenceTest, EncoderDecoderAndPrefillMatchTheReference) {
    const auto& m = GetParam();
    TestFolder folder;
    tools::ml::TestModelOptions options;
    options.seed = m.seed;
    const auto paths = tools::ml::writeWhisperTestModels(folder / "models", m.dimensions, options);
    compareWithReference(paths, m, m.fixture());
}

TEST_P(WhisperReferenceTest, CommittedFixturesAreWhatTheReferenceComputes) {
    if (!torchAvailable()) GTEST_SKIP() << "PyTorch is not installed";
    const auto& m = GetParam();
    TestFolder folder;
    tools::ml::TestModelOptions options;
    options.seed = m.seed;
    tools::ml::writeWhisperTestModels(folder / "models", m.dimensions, options);
    runReference(folder / "models", folder / "fresh.safetensors", m);
    if (std::getenv("PARLO_UPDATE_FIXTURES") != nullptr) {
        std::filesystem::copy_file(folder / "fresh.safetensors", m.fixture(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    const auto fresh = SafeTensors::open(folder / "fresh.safetensors");
    const auto committed = SafeTensors::open(m.fixture());
    ASSERT_EQ(fresh->names(), committed->names());
    for (const auto& name : fresh->names()) {
        const auto& a = *fresh->find(name);
        const auto& b = *committed->find(name);
        ASSERT_EQ(a.shape, b.shape) << name;
        if (a.dataType == DataType::int32) {
            EXPECT_TRUE(std::ranges::equal(a.values<std::int32_t>(), b.values<std::int32_t>())) << name;
        } else {
            EXPECT_LE(worstDifference(a.values<float>(), 1, b.values<float>()), 1e-4f) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, WhisperReferenceTest, ::testing::ValuesIn(parlo::testing::whisperTestModels()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace platform::ml
