#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/Core/Audio/AsyncThrowingStream.h"
#include "engine/Core/Audio/AudioDevice.h"
#include "engine/Core/Audio/AudioFileLoading.h"
#include "engine/Core/Audio/VoiceActivityDetector.h"
#include "engine/Core/Audio/WaveformImage.h"
#include "platform/audio/CaptureBackend.h"
#include "platform/ml/MultiArray.h"

namespace sonara {

// What a padded model window is to the mel-spectrogram stage: a 32-bit float array of shape
// [window length].
using AudioProcessorOutputType = platform::ml::MultiArray;

// The engine's audio front end, held by this interface so that a host can replace it. File loading
// is not part of it: the engine always loads files through AudioProcessor's static operations.
class AudioProcessing {
public:
    // Receives each captured buffer's 16 kHz mono samples, on the capture thread.
    using AudioBufferCallback = std::function<void(const std::vector<float>&)>;
    using SampleStream = AsyncThrowingStream<std::vector<float>>;

    virtual ~AudioProcessing() = default;

    // Loads a whole file (all channels summed) on another thread, always with AudioProcessor's loader,
    // whatever type implements the interface.
    static std::future<AudioBufferPtr> loadAudioAsync(const std::string& path);

    // One model window of `frameLength` samples taken from `startIndex`, zero-padded at the end;
    // nothing, after an error line, when `startIndex` lies outside the samples.
    virtual std::optional<AudioProcessorOutputType> padOrTrim(std::span<const float> audioArray,
                                                              std::int64_t startIndex, std::int64_t frameLength) = 0;

    // Every 16 kHz mono sample captured since the last start, less what was purged.
    virtual std::vector<float> audioSamples() const = 0;
    // How many samples audioSamples() would return, without copying them.
    virtual std::int64_t audioSampleCount() const { return static_cast<std::int64_t>(audioSamples().size()); }
    // Keeps only the newest `keepingLast` samples.
    virtual void purgeAudioSamples(std::int64_t keepingLast) = 0;
    // One relative energy in [0, 1] per captured buffer, oldest first.
    virtual std::vector<float> relativeEnergy() const = 0;
    virtual std::int64_t relativeEnergyWindow() const = 0;
    virtual void setRelativeEnergyWindow(std::int64_t window) = 0;

    // Starts a new capture on `inputDeviceID` (none: the default input), calling `callback` with each
    // buffer. Throws WhisperError when capture cannot be set up or started.
    virtual void startRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                                    AudioBufferCallback callback = nullptr) = 0;
    // Starts a capture whose buffers go to the returned stream; a start failure is the stream's
    // error, and ending the stream stops the capture.
    virtual std::pair<SampleStream, SampleStream::Continuation> startStreamingRecordingLive(
        std::optional<std::uint32_t> inputDeviceID = std::nullopt) = 0;
    virtual void pauseRecording() = 0;
    // Ends capture; does nothing when none runs.
    virtual void stopRecording() = 0;
    // Continues a paused capture, or captures from another device, keeping the samples so far.
    virtual void resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                                     AudioBufferCallback callback = nullptr) = 0;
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

    // One record per captured buffer: its relative energy, then its Energy.
    struct EnergyRecord {
        float rel = 0;
        float avg = 0;
        float max = 0;
        float min = 0;
        friend bool operator==(const EnergyRecord&, const EnergyRecord&) = default;
    };

    // Captures through the process's audio system (opened on first use).
    AudioProcessor();
    // Captures through `backend` instead.
    explicit AudioProcessor(std::shared_ptr<platform::audio::CaptureBackend> backend);
    // Stops capture first: no buffer is recorded or passed to the callback afterwards.
    ~AudioProcessor() override;
    AudioProcessor(const AudioProcessor&) = delete;
    AudioProcessor& operator=(const AudioProcessor&) = delete;

    // Samples [startIndex, startIndex + frameLength) as a new float32 array of shape [frameLength],
    // zeros where the samples run out. Logs "startIndex is outside the buffer size" at error level
    // and gives nothing when startIndex is negative or not below the sample count; also nothing for
    // a window length below 1. `saveSegment` has no effect.
    static std::optional<platform::ml::MultiArray> padOrTrimAudio(std::span<const float> audioArray,
                                                                  std::int64_t startIndex, std::int64_t frameLength,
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

    // Live capture (AudioProcessorCapture.cpp). Every member may be called from any thread, also
    // from the buffer callback, which runs on the capture thread with no lock held.

    std::vector<float> audioSamples() const override;
    std::int64_t audioSampleCount() const override;
    // A negative count is refused (nothing changes). The energy records are never purged.
    void purgeAudioSamples(std::int64_t keepingLast) final;
    std::vector<EnergyRecord> audioEnergy() const;
    std::vector<float> relativeEnergy() const override;
    // Only sets how often the size line is logged (every minBufferLength x window samples); the
    // relative energy's reference always spans the last 20 records.
    std::int64_t relativeEnergyWindow() const override;
    void setRelativeEnergyWindow(std::int64_t window) override;
    AudioBufferCallback audioBufferCallback() const;
    void setAudioBufferCallback(AudioBufferCallback callback);
    // Frames per captured buffer at the device's rate; a start refuses values outside 1 to 2^32 - 1.
    std::int64_t minBufferLength() const;
    void setMinBufferLength(std::int64_t frames);
    // While set, captured samples are recorded (and passed on) as zeros.
    bool isInputSuppressed() const;
    void setInputSuppressed(bool suppressed);
    // The device asked for by the last successful start or device-changing resume.
    std::optional<std::uint32_t> lastInputDevice() const;
    // The device the held capture stream reads from; nothing when idle.
    std::optional<std::uint32_t> captureDeviceID() const;

    // Closes any running capture, empties the samples and energies and captures anew. An unknown
    // device id is logged and the default input used. Throws WhisperError: audioProcessingFailed
    // when the stream's format cannot be converted, microphoneUnavailable when no input opens or starts.
    void startRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                            AudioBufferCallback callback = nullptr) final;
    std::pair<SampleStream, SampleStream::Continuation> startStreamingRecordingLive(
        std::optional<std::uint32_t> inputDeviceID = std::nullopt) final;
    void pauseRecording() final;
    // Samples, energies, callback and last device are kept.
    void stopRecording() final;
    // With the last device: restarts the held stream, if any. With another: closes the held stream
    // and captures from that device. A given callback replaces the stored one. Throws like a start.
    void resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                             AudioBufferCallback callback = nullptr) final;

    // Records one buffer of 16 kHz mono samples as if captured: appends it, writes its energy
    // record, passes it to the callback and logs the size line at whole multiples of the period.
    void processBuffer(std::vector<float> samples);

    // Input-capable devices of the process's audio system (or of `backend`); empty without one.
    static std::vector<AudioDevice> getAudioDevices();
    static std::vector<AudioDevice> getAudioDevices(platform::audio::CaptureBackend& backend);
    // Whether recording is possible: the audio system is up and has a default input. Otherwise
    // logs "Microphone access denied" and gives false.
    static bool requestRecordPermission();
    static bool requestRecordPermission(platform::audio::CaptureBackend& backend);

private:
    // The sample store and the capture stream, shared weakly with the capture thread.
    struct Capture;
    std::shared_ptr<Capture> capture_;
};

}  // namespace sonara
