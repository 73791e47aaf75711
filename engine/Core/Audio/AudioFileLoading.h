#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/Core/Audio/AudioInputConfig.h"
#include "engine/Utilities/Result.h"
#include "platform/audio/AudioConverter.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/PcmBuffer.h"

namespace sonara {

// A PCM buffer shared between the steps that convert it (down-mixing may hand back the same one).
using AudioBufferPtr = std::shared_ptr<platform::audio::PcmBuffer>;

// Turning audio files into 16 kHz mono float samples, and the buffer steps live capture reuses.
// Every operation is a static of AudioProcessor (it inherits them from here); none keeps state but the
// process-wide warning handler.
struct AudioFileLoading {
    static constexpr double targetSampleRate = 16000;
    static constexpr double segmentLength = 600;  // seconds loaded per step by loadAudioAsFloatArray
    static constexpr float peakFloor = 0.0001f;
    static constexpr std::int64_t arrayChunkSize = 1024;

    // Where the remarks on repaired input go (samples that were no sound, frames that could not be
    // decoded), one line each naming the input: to the handler when one is installed, else to the engine
    // log at info level. Process-wide; the handler may be called from several threads at once.
    using WarningHandler = std::function<void(const std::string&)>;
    static void setWarningHandler(WarningHandler handler);
    // Delivers the remarks on what reading the input `name` had to repair; none when nothing was.
    static void reportRepairs(const std::string& name, const platform::audio::AudioFile::Repairs& repairs);
    // Samples handed in as an array are held to what files are: a copy with every sample that is no sound
    // (AudioFile::isUnusableSample) set to 0, after a remark naming `name`; nothing when every sample is sound.
    static std::optional<std::vector<float>> repairedSamples(std::span<const float> samples, const std::string& name);

    // A 16 kHz mono buffer of the file's [startTime, endTime) stretch (seconds; absent: the whole
    // file), read `maxReadFrameSize` frames at a time (default 1323000), with a remark on what had to be
    // repaired. Throws WhisperError loadAudioFailed, or the file's own error when it cannot be opened as
    // audio.
    static AudioBufferPtr loadAudio(const std::string& path, const AudioInputConfig::ChannelMode& channelMode,
                                    std::optional<double> startTime = std::nullopt,
                                    std::optional<double> endTime = std::nullopt,
                                    std::optional<std::uint32_t> maxReadFrameSize = std::nullopt);
    // The same from an opened file, whose read position it moves; the file keeps what was repaired.
    static AudioBufferPtr loadAudio(platform::audio::AudioFile& file, const AudioInputConfig::ChannelMode& channelMode,
                                    std::optional<double> startTime = std::nullopt,
                                    std::optional<double> endTime = std::nullopt,
                                    std::optional<std::uint32_t> maxReadFrameSize = std::nullopt);

    // The whole file's samples, decoded in segments of at most 600 s, with a remark on what had to be repaired.
    // It holds the whole file: transcription reads files window by window through a SampleSource instead.
    static std::vector<float> loadAudioAsFloatArray(const std::string& path,
                                                    const AudioInputConfig::ChannelMode& channelMode,
                                                    std::optional<double> startTime = std::nullopt,
                                                    std::optional<double> endTime = std::nullopt);

    // One outcome per path, in path order; files load concurrently on a bounded set of threads.
    static std::vector<Result<std::vector<float>>> loadAudio(const std::vector<std::string>& paths,
                                                             const AudioInputConfig::ChannelMode& channelMode);

    // The file's frames from its read position, `frameCount` of them (absent: to the end), down-mixed
    // and converted piece by piece; nothing, after an error line, when a step fails.
    static AudioBufferPtr resampleAudio(platform::audio::AudioFile& file, double sampleRate, std::uint32_t channelCount,
                                        const AudioInputConfig::ChannelMode& channelMode,
                                        std::optional<std::int64_t> frameCount, std::uint32_t maxReadFrameSize);
    static AudioBufferPtr resampleAudio(const platform::audio::PcmBuffer& buffer, double sampleRate,
                                        std::uint32_t channelCount);
    // Converts a whole buffer into one of the converter's output format. Throws WhisperError
    // audioProcessingFailed.
    static AudioBufferPtr resampleBuffer(const platform::audio::PcmBuffer& buffer,
                                         platform::audio::AudioConverter& converter);

    // A mono buffer: the same one when it has fewer than two channels; nothing after an error line.
    static AudioBufferPtr convertToMono(const AudioBufferPtr& buffer, const AudioInputConfig::ChannelMode& mode);

    // The first channel's samples, copied `chunkSize` at a time and cleared behind the copy.
    static std::vector<float> convertBufferToArray(platform::audio::PcmBuffer& buffer, std::int64_t chunkSize);
};

}  // namespace sonara
