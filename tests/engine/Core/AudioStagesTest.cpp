/*
 * Tests the two model stages that turn audio samples into mel features and those features into
 * encoder embeddings. The tests read the dimensions a stage reports, compare its output with a
 * direct prediction from the same model file, and fix the order of its checks. The fixture records
 * the names of signpost events, which shows whether a stage got as far as its prediction.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/Core/AudioEncoder.h"
#include "engine/Core/CancellationError.h"
#include "engine/Core/FeatureExtractor.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/ml/Model.h"
#include "platform/ml/ModelError.h"
#include "tests/engine/Core/StageTestModels.h"

namespace sonara {
namespace {

using platform::ml::ComputeUnits;
using platform::ml::DataType;
using platform::ml::MultiArray;
using testing::StageTestModels;

bool sameBytes(const MultiArray& a, const MultiArray& b) {
    // Shape and type come first: when they match, both buffers have the same size, so memcmp
    // cannot read past the end of b. The comparison is bit for bit, with no tolerance for
    // rounding.
    return a.shape() == b.shape() && a.dataType() == b.dataType() &&
           std::memcmp(a.rawData(), b.rawData(), a.byteCount()) == 0;
}

// A 30-second window of a chirp.
MultiArray window() {
    MultiArray audio({480000}, DataType::float32);
    auto samples = audio.mutableData<float>();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000.0;
        // The phase (200 + 40t)t makes the frequency rise by 80 Hz a second, from 200 Hz at the
        // start to about 2600 Hz at 30 s, so the content changes over the window.
        samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200 + 40 * t) * t));
    }
    return audio;
}

class AudioStagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The recorder is set through a static call and captures this fixture, so TearDown must
        // clear it; otherwise a later event would write into a destroyed object.
        Signposter::setRecorder([this](const SignpostEvent& event) { events.push_back(event.name); });
    }
    void TearDown() override { Signposter::setRecorder(nullptr); }

    static const tools::ml::WhisperModelPaths& paths() { return StageTestModels::shared().paths; }

    std::vector<std::string> events;
};

TEST_F(AudioStagesTest, DimensionsComeFromTheLoadedModelOnly) {
    struct Case {
        std::string name;
        std::optional<std::filesystem::path> melModel, encoderModel;
        std::optional<std::int64_t> melCount, windowSamples, embedSize, sequenceLength;
    };
    // A dimension is empty, not a default value, when no model is loaded or the loaded one lacks
    // the expected feature. Loading the wrong model is not an error in itself.
    const std::vector<Case> cases = {
        {"no models", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"the right models", paths().melSpectrogram, paths().audioEncoder, 80, 480000, 64, 1500},
        // Each stage given the other's model finds none of its features.
        {"swapped models", paths().audioEncoder, paths().melSpectrogram, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureExtractor mel;
        AudioEncoder encoder;
        if (c.melModel) mel.loadModel(*c.melModel, ComputeUnits::cpuOnly, false);
        if (c.encoderModel) encoder.loadModel(*c.encoderModel, ComputeUnits::cpuOnly, false);
        EXPECT_EQ(mel.melCount(), c.melCount);
        EXPECT_EQ(mel.windowSamples(), c.windowSamples);
        EXPECT_EQ(encoder.embedSize(), c.embedSize);
        EXPECT_EQ(encoder.sequenceLength(), c.sequenceLength);
        // Unloading must also work in the row where nothing was loaded.
        mel.unloadModel();
        EXPECT_EQ(mel.melCount(), std::nullopt);
    }
}

TEST_F(AudioStagesTest, StagesGiveExactlyTheRuntimesDirectPrediction) {
    FeatureExtractor mel;
    AudioEncoder encoder;
    mel.loadModel(paths().melSpectrogram, ComputeUnits::cpuOnly, false);
    encoder.loadModel(paths().audioEncoder, ComputeUnits::cpuOnly, false);
    const auto audio = window();

    const auto features = mel.logMelSpectrogram(audio);
    ASSERT_TRUE(features);
    // Loads the model a second time and calls it without the stage, so a change that the stage
    // made to the input or output would show up.
    const auto directFeatures = *platform::ml::Model::load(paths().melSpectrogram)
                                     ->predict({{"audio", audio}})
                                     .featureValue("melspectrogram_features");
    EXPECT_TRUE(sameBytes(*features, directFeatures));

    const auto embeds = encoder.encodeFeatures(*features);
    ASSERT_TRUE(embeds);
    const auto directEmbeds = *platform::ml::Model::load(paths().audioEncoder)
                                   ->predict({{"melspectrogram_features", directFeatures}})
                                   .featureValue("encoder_output_embeds");
    EXPECT_TRUE(sameBytes(*embeds, directEmbeds));
    EXPECT_EQ(embeds->shape(), (platform::ml::Shape{1, 64, 1, 1500}));
    // Each stage call adds two events under its own name, and the direct predictions in between
    // add none.
    EXPECT_EQ(events,
              (std::vector<std::string>{"ExtractAudioFeatures", "ExtractAudioFeatures", "EncodeAudio", "EncodeAudio"}));
}

TEST_F(AudioStagesTest, ChecksComeInOrderModelThenCancellationThenPrediction) {
    enum class Outcome { modelsUnavailable, cancelled, predictionError };
    struct Case {
        std::string name;
        bool loaded;
        bool stopped;
        bool badInput;
        Outcome outcome;
        std::size_t signpostEvents;
    };
    // The first row has two reasons to fail, and the missing model wins over the stop request. Two
    // events in the last row show that the interval is closed even though the prediction throws;
    // the other rows fail before it opens.
    const std::vector<Case> cases = {
        {"no model, also when stopped", false, true, false, Outcome::modelsUnavailable, 0},
        {"stopped before the prediction", true, true, false, Outcome::cancelled, 0},
        {"prediction error rethrown after the interval ends", true, false, true, Outcome::predictionError, 2},
    };
    // Fits neither stage: the mel model takes 480000 samples and the encoder a 1 x 80 x 1 x 3000
    // array.
    const MultiArray wrongShape({1000}, DataType::float32);
    for (const auto& c : cases) {
        for (bool encoderStage : {false, true}) {
            SCOPED_TRACE(c.name + (encoderStage ? " (encoder)" : " (mel)"));
            events.clear();
            FeatureExtractor mel;
            AudioEncoder encoder;
            if (c.loaded) {
                mel.loadModel(paths().melSpectrogram, ComputeUnits::cpuOnly, false);
                encoder.loadModel(paths().audioEncoder, ComputeUnits::cpuOnly, false);
            }
            std::stop_source stop;
            if (c.stopped) stop.request_stop();
            const MultiArray input = c.badInput ? wrongShape : MultiArray({1, 80, 1, 3000}, DataType::float16);
            const auto run = [&] {
                if (encoderStage) {
                    encoder.encodeFeatures(input, stop.get_token());
                } else {
                    // The valid input above has the encoder's shape, so the mel stage gets a
                    // window of audio instead.
                    mel.logMelSpectrogram(c.badInput ? wrongShape : window(), stop.get_token());
                }
            };
            // The handler that catches the error tells which check fired, and compares that with
            // the row. An exception of another type would leave the test body and fail the test.
            try {
                run();
                ADD_FAILURE() << "no error";
            } catch (const WhisperError& error) {
                EXPECT_EQ(c.outcome, Outcome::modelsUnavailable);
                EXPECT_EQ(error.kind(), WhisperError::Kind::modelsUnavailable);
                EXPECT_EQ(std::string(error.what()), "Models are unavailable");
            } catch (const CancellationError&) {
                EXPECT_EQ(c.outcome, Outcome::cancelled);
            } catch (const platform::ml::PredictionError&) {
                EXPECT_EQ(c.outcome, Outcome::predictionError);
            }
            EXPECT_EQ(events.size(), c.signpostEvents);
        }
    }
}

}  // namespace
}  // namespace sonara
