#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <vector>

#include "engine/Core/Audio/AudioFileLoading.h"
#include "engine/Core/Audio/VoiceActivityDetector.h"
#include "engine/Core/Audio/WaveformImage.h"
#include "platform/ml/MultiArray.h"

namespace sonara {

// What a padded model window is to the mel-spectrogram stage: a 32-bit float array of shape
// [window length].
using AudioProcessorOutputType = platform::ml::MultiArray;

// The engine's audio front end, held by this interface so that a host can replace it. File loading
// is not part of it: the engine always loads files through AudioProcessor's static operations.
class AudioProcessing {
public:
    virtual ~AudioProcessing() = default;

    // Loads a whole file (all channels summed) on another thread, always with AudioProcessor's loader,
    // whatever type implements the interface.
    static std::future<AudioBufferPtr> loadAudioAsync(const std::string& path);

    // One model window of `frameLength` samples taken from `startIndex`, zero-padded at the end;
    // nothing, after an error line, when `startIndex` lies outside the samples.
    virtual std::optional<AudioProcessorOutputType> padOrTrim(std::span<const float> audioArray,
                                                              std::int64_t startIndex,
                                                              std::int64_t frameLength) = 0;
};

// The default audio front end. Its static operations hold no state and may run on any thread.
// File loading and buffer conversion come from AudioFileLoading as static operations.
class AudioProcessor : public AudioProcessing, public AudioFileLoading {
public:
    // Root-mean-square energy and the largest and smallest magnitude of a stretch of samples.
    struct Energy {
        float avg = 0;
        float max = 0;
        float min = 0;
        friend bool operator==(const Energy&, const Energy&) = default;
    };

    AudioProcessor() = default;

    // Samples [startIndex, startIndex + frameLength) as a new float32 array of shape [frameLength],
    // zeros where the samples run out. Logs "startIndex is outside the buffer size" at error level
    // and gives nothing when startIndex is negative or not below the sample count; also nothing for
    // a window length below 1. `saveSegment` has no effect.
    static std::optional<platform::ml::MultiArray> padOrTrimAudio(std::span<const float> audioArray,
                                                                  std::int64_t startIndex,
                                                                  std::int64_t frameLength,
                                                                  bool saveSegment);

    std::optional<AudioProcessorOutputType> padOrTrim(std::span<const float> audioArray, std::int64_t startIndex,
                                                      std::int64_t frameLength) override;

    // Energy measures, one vectorised pass each; all give 0 for no samples.
    static Energy calculateEnergy(std::span<const float> signal);
    static float calculateAverageEnergy(std::span<const float> signal);
    // The level above `reference` (default 0.001, floor 1e-8) in decibels as a share of the
    // reference's distance below full scale, clamped to [0, 1]; a quotient that is not a number is 0.
    static float calculateRelativeEnergy(std::span<const float> signal, std::optional<float> reference = std::nullopt);

    // One decision per chunk: chunk i measures [i * frameLength, i * frameLength + frameLength + overlap),
    // cut at the signal's end, and is active when its energy is strictly above the threshold.
    // Refuses (gives no decisions) a negative chunk count, a frame length below 1, or a chunk that
    // would start past the signal's end.
    static std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> signal, std::int64_t chunkCount,
                                                            std::int64_t frameLengthSamples,
                                                            std::int64_t frameOverlapSamples, float energyThreshold);

    // Whether the newest `nextBufferInSeconds` of relative energies (each value covers 0.1 s), less
    // their newest 10 when more than 20 remain, hold one strictly above `silenceThreshold`. A duration
    // that is not finite or too large to count gives false.
    static bool isVoiceDetected(std::span<const float> relativeEnergies, float nextBufferInSeconds,
                                float silenceThreshold);

    // The active sample ranges that a default EnergyVAD finds in the samples.
    static std::vector<IndexRange> calculateNonSilentChunks(std::span<const float> signal);

    // The samples' raw bytes shown as 32-bit pixels (see WaveformImage); nothing for a size that is
    // not finite, below 1 or too large.
    static std::optional<WaveformImage> createWaveformImage(std::span<const float> samples, double width,
                                                            double height);
};

}  // namespace sonara
