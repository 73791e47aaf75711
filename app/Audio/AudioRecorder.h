#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio/AudioConverter.h"
#include "platform/audio/CaptureBackend.h"

namespace parlo {

// What the dictation flow needs of a recorder.
class Recording {
public:
    virtual ~Recording() = default;
    // Begins a take (nothing when one runs); throws when the microphone cannot be opened.
    virtual void start() = 0;
    // Ends the take: its 16 kHz mono samples, or nothing when no take ran.
    virtual std::optional<std::vector<float>> stop() = 0;
};

// Records the default microphone while the hotkey is held and hands the take over as 16 kHz mono float
// samples. Capture runs on the stream's own thread, which converts each 4096-frame buffer and appends it
// under a lock; one resampler runs through the whole take and is drained at stop, so the take is the
// recording resampled as one piece. start() and stop() are called on the main thread.
class AudioRecorder final : public Recording {
public:
    static constexpr std::uint32_t bufferFrames = 4096;
    static constexpr double targetRate = 16000;
    static constexpr std::uint32_t capacitySlack = 32;

    explicit AudioRecorder(std::shared_ptr<platform::audio::CaptureBackend> backend = nullptr);
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Begins a new take; nothing when one is running. Throws AppError "audio converter init failed" when
    // the input's format cannot be converted, and the audio layer's CaptureError when the input cannot be
    // opened or started; a failed start leaves nothing open.
    void start() override;
    // Ends the take and returns its samples (possibly none at all); nothing when no take is running.
    std::optional<std::vector<float>> stop() override;
    bool isRunning() const { return stream_ != nullptr; }

    // Output room for a buffer of `frames` frames at `rate`: the exact rate ratio plus the slack, or
    // nothing when that is no frame count (for a rate no working converter has).
    static std::optional<std::uint32_t> outputCapacity(double rate, std::uint32_t frames);

private:
    void process(const platform::audio::PcmBuffer& buffer);
    void append(const platform::audio::PcmBuffer& converted);

    std::shared_ptr<platform::audio::CaptureBackend> backend_;
    std::mutex lock_;  // guards samples_ only
    std::vector<float> samples_;
    // Used by the capture thread while a stream runs, and by stop() once it has gone.
    std::unique_ptr<platform::audio::AudioConverter> converter_;
    std::unique_ptr<platform::audio::PcmBuffer> output_;  // the capture thread's scratch
    std::unique_ptr<platform::audio::CaptureStream> stream_;
};

}  // namespace parlo
