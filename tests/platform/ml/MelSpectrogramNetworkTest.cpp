/*
 * Compares the mel spectrogram model and its filterbank with a NumPy script, then checks silence
 * and repeated predictions without it. Audio and results pass between the two sides as raw float32
 * files in a temporary folder: a test writes its input, runs the script to completion and reads
 * back what it wrote. The models are generated on the spot and loaded through Model, so the tests
 * cover the whole way from audio input to half-precision features.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "platform/ml/MelSpectrogramNetwork.h"
#include "platform/ml/Model.h"
#include "tests/fixtures/TestFolder.h"
#include "tools/ml/MelFilterbank.h"
#include "tools/ml/TestModelGenerator.h"

namespace platform::ml {
namespace {

using parlo::testing::TestFolder;

// Both paths start from macros that the build has to define as strings, so the tests do not depend
// on the working directory.
const std::string filtersArchive = std::string(PARLO_SHARED_DATA) + "/whisper-assets/mel_filters.npz";
const std::string referenceScript = std::string(PARLO_SOURCE_ROOT) + "/tests/platform/ml/mel_reference.py";

std::vector<float> readFloats(const std::filesystem::path& path) {
    // Opening at the end makes tellg return the file size, from which the number of floats
    // follows; seekg then goes back to the start for the read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> values(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
    return values;
}

void writeFloats(const std::filesystem::path& path, const std::vector<float>& values) {
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the script opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
}

// Runs the NumPy reference with Debian's interpreter, which has NumPy.
void runMelReference(const std::string& arguments) {
    // Only the script's path is quoted here; callers put their own quotes around the paths in the
    // arguments.
    const std::string command = "/usr/bin/python3 '" + referenceScript + "' " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A 50 Hz to 7.5 kHz linear chirp with seeded noise and a quiet last second.
std::vector<float> chirpWithNoise() {
    std::vector<float> audio(MelSpectrogramNetwork::samples);
    // The fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    const double seconds = double(audio.size()) / 16000.0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = double(i) / 16000.0;
        // The phase is the integral of the frequency 50 + 7450 * t / seconds, hence t * t over 2 *
        // seconds. Multiplying that frequency by t directly would sweep up twice as fast.
        const double phase = 2 * std::numbers::pi * (50.0 * t + (7500.0 - 50.0) * t * t / (2 * seconds));
        const double loudness = t < seconds - 1 ? 0.5 : 0.0;
        audio[i] = static_cast<float>(loudness * std::sin(phase)) + noise(random);
    }
    return audio;
}

FeatureProvider audioInput(const std::vector<float>& samples) {
    // The array takes its length from the samples; a length other than the model's is left for
    // predict to refuse.
    MultiArray audio({static_cast<std::int64_t>(samples.size())}, DataType::float32);
    std::copy(samples.begin(), samples.end(), audio.mutableData<float>().begin());
    return {{"audio", audio}};
}

std::vector<float> melFeatures(const Model& model, const std::vector<float>& samples) {
    const auto outputs = model.predict(audioInput(samples));
    // The pointer refers to an array held by outputs, so outputs has to stay alive until the
    // values are copied.
    const MultiArray* features = outputs.featureValue("melspectrogram_features");
    EXPECT_NE(features, nullptr);
    std::vector<float> values(static_cast<std::size_t>(features->count()));
    // The model answers in half precision; widening to float is exact, so it adds no error to the
    // comparisons.
    halfToFloat(features->data<Half>(), values);
    return values;
}

TEST(MelSpectrogramNetworkTest, GeneratedFilterbankMatchesWhispersArchive) {
    TestFolder folder;
    for (std::size_t nMels : {80u, 128u}) {
        runMelReference("filters " + std::to_string(nMels) + " '" + filtersArchive + "' '" +
                        (folder / "filters.f32").string() + "'");
        const auto expected = readFloats(folder / "filters.f32");
        // A 400-point transform has 400 / 2 + 1 = 201 bins, so 80 mels make 16080 weights. The
        // size is checked before the loop because the loop indexes both vectors.
        const auto computed = tools::ml::slaneyMelFilterbank(16000.0, 400, nMels);
        ASSERT_EQ(computed.size(), expected.size());
        for (std::size_t i = 0; i < computed.size(); ++i) ASSERT_NEAR(computed[i], expected[i], 1e-6f) << i;
    }
}

TEST(MelSpectrogramNetworkTest, MatchesTheNumPyReferenceOnAChirpWithNoise) {
    TestFolder folder;
    const auto audio = chirpWithNoise();
    writeFloats(folder / "audio.f32", audio);
    for (std::int64_t nMels : {80, 128}) {
        // Each mel count gets a folder of its own, while audio.f32 is shared and expected.f32 is
        // overwritten on the second pass.
        const auto model = Model::load(tools::ml::writeMelSpectrogramModel(folder / std::to_string(nMels), nMels));
        const auto features = melFeatures(*model, audio);
        runMelReference("mel '" + (folder / "audio.f32").string() + "' " + std::to_string(nMels) + " '" +
                        filtersArchive + "' '" + (folder / "expected.f32").string() + "'");
        const auto expected = readFloats(folder / "expected.f32");
        ASSERT_EQ(features.size(), expected.size());
        // 480000 samples at a hop of 160 make 3000 frames, so 80 mels give 240000 values.
        ASSERT_EQ(features.size(), std::size_t(nMels) * 3000);
        float worst = 0;
        // Keeping only the largest difference gives one message for each mel count instead of
        // thousands.
        for (std::size_t i = 0; i < features.size(); ++i) worst = std::max(worst, std::abs(features[i] - expected[i]));
        EXPECT_LE(worst, 1e-2f) << nMels << " mels";
        // The quiet last second sits at the clamp floor, 8 below the peak: the range is exercised.
        const auto [low, high] = std::minmax_element(expected.begin(), expected.end());
        // Whisper scales the base-10 logarithm as (x + 4) / 4, so a range of 8 becomes 2.
        EXPECT_NEAR(*high - *low, 2.0f, 1e-3f);
    }
}

TEST(MelSpectrogramNetworkTest, SilenceGivesMinusOneAndAHalfEverywhere) {
    TestFolder folder;
    const auto model = Model::load(tools::ml::writeMelSpectrogramModel(folder.path(), 80));
    const auto features = melFeatures(*model, std::vector<float>(MelSpectrogramNetwork::samples, 0.0f));
    // Zero power is raised to 1e-10 before the logarithm, giving -10, and (-10 + 4) / 4 = -1.5.
    // Half precision holds that value exactly, so no tolerance is needed.
    for (std::size_t i = 0; i < features.size(); ++i) ASSERT_EQ(features[i], -1.5f) << i;
}

TEST(MelSpectrogramNetworkTest, EachPredictionReturnsNewOutputs) {
    TestFolder folder;
    const auto model = Model::load(tools::ml::writeMelSpectrogramModel(folder.path(), 80));
    const auto input = audioInput(chirpWithNoise());
    const auto first = model->predict(input);
    const auto second = model->predict(input);
    const MultiArray* a = first.featureValue("melspectrogram_features");
    const MultiArray* b = second.featureValue("melspectrogram_features");
    // A caller may keep the first result while predicting again, so the second call must not write
    // into the same storage. The contents must still agree bit for bit.
    EXPECT_FALSE(a->sharesStorageWith(*b));
    EXPECT_EQ(0, std::memcmp(a->rawData(), b->rawData(), a->byteCount()));
    EXPECT_EQ(first.featureNames(), std::vector<std::string>{"melspectrogram_features"});
}

}  // namespace
}  // namespace platform::ml
