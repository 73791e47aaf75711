// The transcription task end to end on a generated tiny Whisper model through the real stages: mel,
// encoder, cache prefill, decoder, segment seeker and the whisper-tiny tokenizer.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/Core/AudioEncoder.h"
#include "engine/Core/FeatureExtractor.h"
#include "engine/Core/Text/SegmentSeeker.h"
#include "engine/Core/TextDecoder.h"
#include "engine/Core/TranscribeTask.h"
#include "tests/engine/Core/ScriptedTextDecoder.h"
#include "tests/engine/Core/StageTestModels.h"

namespace sonara {
namespace {

using platform::ml::ComputeUnits;

// A tone that rises and falls in loudness, so that every window holds something to encode.
std::vector<float> toneSamples(std::int64_t count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        // The swell factor stays between 0 and 1 and the tone is scaled by 0.3, so samples lie
        // within -0.3 to 0.3. The swell takes 2π, about 6.3 s, and a 30 s window therefore holds
        // several loud stretches.
        samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) * (0.5 + 0.5 * std::sin(t)));
    }
    return samples;
}

// Loads the models once and lends the same mel, encoder and decoder objects to both cases. State
// kept inside them outlives a single task, while the task made for a case starts with empty
// timings and a new seeker.
struct RealStages {
    std::shared_ptr<FeatureExtractor> mel = std::make_shared<FeatureExtractor>();
    std::shared_ptr<AudioEncoder> encoder = std::make_shared<AudioEncoder>();
    std::shared_ptr<TextDecoder> decoder = std::make_shared<TextDecoder>();
    std::shared_ptr<TextDecoderContextPrefill> prefill = std::make_shared<TextDecoderContextPrefill>();

    RealStages() {
        const auto& paths = testing::StageTestModels::shared().paths;
        mel->loadModel(paths.melSpectrogram, ComputeUnits::cpuOnly, false);
        encoder->loadModel(paths.audioEncoder, ComputeUnits::cpuOnly, false);
        decoder->loadModel(paths.textDecoder, ComputeUnits::cpuOnly, false);
        prefill->loadModel(paths.textDecoderContextPrefill, ComputeUnits::cpuOnly, false);
        // The decoder gets the prefill stage here because the task's constructor has no argument
        // for it; the tokenizer goes to both.
        decoder->setPrefillData(prefill);
        decoder->setTokenizer(testing::whisperTokenizer());
        decoder->setIsModelMultilingual(true);
    }

    // No progress object is passed, so the one the test reads later is the task's own.
    std::shared_ptr<TranscribeTask> task() const {
        return std::make_shared<TranscribeTask>(TranscriptionTimings{}, nullptr, nullptr, encoder, mel,
                                                std::make_shared<SegmentSeeker>(), decoder,
                                                testing::whisperTokenizer());
    }
};

TEST(TranscribeTaskModelTest, SixtyFiveSecondsRunThreeWindowsWithTimingsThatAddUpAndCompleteProgress) {
    struct Case {
        const char* name;
        DecodingOptions options;
    };
    // Few positions and no fallbacks keep the random model's windows short; its first token is
    // improbable, so the first-token check would end every window at once.
    const Case cases[] = {
        {"text only",
         {.temperatureFallbackCount = 0,
          .sampleLength = 24,
          .withoutTimestamps = true,
          .firstTokenLogProbThreshold = std::nullopt}},
        {"with word timings",
         {.temperatureFallbackCount = 0,
          .sampleLength = 24,
          .withoutTimestamps = true,
          .wordTimestamps = true,
          .firstTokenLogProbThreshold = std::nullopt}},
    };
    const RealStages stages;
    // 65 s is 1040000 samples: two full windows of 480000 and a last one of 80000, which gives the
    // three runs expected below.
    const auto audio = toneSamples(65 * 16000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto task = stages.task();
        std::vector<std::int64_t> windowSeeks;
        // Adds one entry per segment, so a window with several segments repeats its seek.
        task->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
            for (const auto& segment : segments) windowSeeks.push_back(segment.seek);
        });
        std::int64_t reports = 0;
        const auto result = task->run(audio, c.options, [&](const TranscriptionProgress&) -> std::optional<bool> {
            ++reports;
            return true;
        });
        // The counter is a plain local captured by reference, so the decoder's reports have to be
        // finished before it is read and before it goes out of scope.
        stages.decoder->waitForProgressReports();

        const auto t = task->timings();
        EXPECT_EQ(t.totalAudioProcessingRuns, 3.0);
        EXPECT_EQ(t.totalLogmelRuns, 3.0);
        EXPECT_EQ(t.totalEncodingRuns, 3.0);
        EXPECT_EQ(t.totalDecodingWindows, 3.0);
        EXPECT_EQ(t.totalTimestampAlignmentRuns, c.options.wordTimestamps ? 3.0 : 0.0);
        EXPECT_GT(t.totalDecodingLoops, 0.0);
        EXPECT_DOUBLE_EQ(t.inputAudioSeconds, 65.0);
        // These stages are taken as separate stretches of the run, so their sum must fit in the
        // full pipeline time. The decoding loop is compared by itself and not added.
        const double stageSum = t.decodingInit + t.prefill + t.audioProcessing + t.logmels + t.encoding +
                                t.decodingPredictions + t.decodingWindowing;
        EXPECT_GT(stageSum, 0.0);
        EXPECT_LE(stageSum, t.fullPipeline);
        EXPECT_LE(t.decodingLoop, t.fullPipeline);
        EXPECT_GT(t.encoding, 0.0);

        const std::vector<std::int64_t> windowStarts{0, 480000, 960000};
        std::vector<std::int64_t> distinctSeeks = windowSeeks;
        // Removes adjacent repeats alone: a run that went back to an earlier window would leave an
        // extra entry and fail the comparison.
        distinctSeeks.erase(std::unique(distinctSeeks.begin(), distinctSeeks.end()), distinctSeeks.end());
        EXPECT_EQ(distinctSeeks, windowStarts);
        // Word timings align over the whole padded model window, so a segment may reach past the audio
        // but never past its window.
        for (const auto& segment : result->segments()) {
            EXPECT_LE(segment.start, segment.end);
            EXPECT_GE(segment.start, static_cast<float>(segment.seek) / 16000);
            // For the last window, at seek 960000, the limits are 60 s and 90 s, although the
            // audio ends at 65 s.
            EXPECT_LE(segment.end, static_cast<float>(segment.seek + 480000) / 16000);
        }
        // Progress is counted in samples, not in windows.
        EXPECT_EQ(task->progress()->completedUnitCount(), 65 * 16000);
        EXPECT_TRUE(task->progress()->isFinished());
        EXPECT_DOUBLE_EQ(task->progress()->fractionCompleted(), 1.0);
        EXPECT_GT(reports, 0);
        EXPECT_FALSE(result->language().empty());
    }
}

}  // namespace
}  // namespace sonara
