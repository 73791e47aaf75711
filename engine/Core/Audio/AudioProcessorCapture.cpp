// AudioProcessor's live capture: one capture stream at a time feeding a locked store of samples and
// energy records. Stream calls that wait for the capture thread (open, start, pause, close) never
// run under the store's lock, so a callback may call back into the processor.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"

namespace sonara {

using platform::audio::AudioConverter;
using platform::audio::AudioFormat;
using platform::audio::CaptureBackend;
using platform::audio::CaptureError;
using platform::audio::CaptureStream;
using platform::audio::PcmBuffer;

namespace {

constexpr std::size_t referenceWindow = 20;  // records the relative energy's reference looks back on

// What the capture thread keeps for one stream: its converter, fed every frame once.
struct Tap {
    std::unique_ptr<AudioConverter> converter;
};

// The 16 kHz mono samples of one captured buffer, resampled as part of a continuous stream.
std::vector<float> resampleLiveBuffer(const PcmBuffer& buffer, AudioConverter& converter) {
    const double ratio = converter.outputFormat().sampleRate / converter.inputFormat().sampleRate;
    // Room for the frames the filter held back from earlier buffers as well.
    const double capacity = std::ceil(buffer.frameLength() * ratio) + 64;
    if (!(capacity <= std::numeric_limits<std::uint32_t>::max())) {
        throw WhisperError::audioProcessingFailed("Captured buffer of " + std::to_string(buffer.frameLength()) +
                                                  " frames is too large");
    }
    auto output = PcmBuffer::create(converter.outputFormat(), static_cast<std::uint32_t>(capacity));
    if (!output) throw WhisperError::audioProcessingFailed("Failed to create converted buffer");
    converter.convert(buffer, *output, /*flush=*/false);
    return AudioProcessor::convertBufferToArray(*output, AudioProcessor::arrayChunkSize);
}

std::string describeRecord(const AudioProcessor::EnergyRecord& record) {
    return "(" + Logging::describe(record.rel) + ", " + Logging::describe(record.avg) + ", " +
           Logging::describe(record.max) + ", " + Logging::describe(record.min) + ")";
}

// One opened capture stream (the audio engine of a capture).
struct CaptureSession {
    std::uint64_t id = 0;
    std::unique_ptr<CaptureStream> stream;
};

}  // namespace

struct AudioProcessor::Capture : std::enable_shared_from_this<Capture> {
    explicit Capture(std::shared_ptr<CaptureBackend> backend) : backend_(std::move(backend)) {}

    CaptureBackend& backend() {
        std::call_once(backendResolved_, [this] {
            if (!backend_) backend_ = CaptureBackend::system();
        });
        return *backend_;
    }

    mutable std::mutex mutex;
    std::vector<float> samples;
    std::vector<EnergyRecord> energy;
    std::int64_t relativeEnergyWindow = 20;
    std::int64_t minBufferLength = 1600;
    AudioBufferCallback callback;
    std::optional<std::uint32_t> lastInputDevice;
    std::shared_ptr<CaptureSession> session;  // the held stream, running or paused
    std::uint64_t activeSession = 0;          // only this session's buffers are recorded
    std::uint64_t nextSession = 1;
    std::atomic<bool> inputSuppressed{false};

    // Takes the held stream out and closes it (outside the lock: closing waits for the capture
    // thread). From then on none of its buffers is recorded.
    void retire(bool emptyStore) {
        std::shared_ptr<CaptureSession> old;
        {
            std::lock_guard lock(mutex);
            old = std::move(session);
            activeSession = 0;
            if (emptyStore) {
                samples.clear();
                energy.clear();
            }
        }
    }

    // Opens a stream on the device (or the default input when the id is unknown) with a converter
    // to 16 kHz mono; it is not started yet.
    std::shared_ptr<CaptureSession> setupEngine(std::optional<std::uint32_t> inputDeviceID);

    // Holds `fresh` as the capture's stream and starts it. `callback`, when given, is stored first
    // so that no buffer misses it; a failed start drops the stream and restores the callback.
    void installAndStart(const std::shared_ptr<CaptureSession>& fresh, std::optional<AudioBufferCallback> callback,
                         std::optional<std::uint32_t> device);

    // Runs on the capture thread for every buffer of session `id`.
    void receive(const PcmBuffer& buffer, Tap& tap, std::uint64_t id);

    // Records one buffer; with a session id only while that session is the active one.
    void record(std::vector<float> buffer, std::optional<std::uint64_t> id);

    void stop() { retire(false); }

private:
    std::once_flag backendResolved_;
    std::shared_ptr<CaptureBackend> backend_;
};

std::shared_ptr<CaptureSession> AudioProcessor::Capture::setupEngine(std::optional<std::uint32_t> inputDeviceID) {
    std::int64_t frames = 0;
    auto session = std::make_shared<CaptureSession>();
    {
        std::lock_guard lock(mutex);
        frames = minBufferLength;
        session->id = nextSession++;
    }
    if (frames < 1 || frames > std::numeric_limits<std::uint32_t>::max()) {
        throw WhisperError::audioProcessingFailed("Invalid capture buffer length of " + std::to_string(frames) +
                                                  " frames");
    }
    auto& system = backend();
    std::optional<std::uint32_t> device;
    if (inputDeviceID) {
        // An unknown device is no reason to fail: capture goes on from the default input.
        if (const int status = system.checkInputDevice(*inputDeviceID); status != 0) {
            Logging::error("Error setting Audio Unit property: " + std::to_string(status));
        } else {
            Logging::info("Successfully set input device.");
            device = inputDeviceID;
        }
    }
    auto tap = std::make_shared<Tap>();
    try {
        session->stream = system.openInput(device, static_cast<std::uint32_t>(frames),
                                           [weak = weak_from_this(), tap, id = session->id](const PcmBuffer& buffer) {
                                               if (auto capture = weak.lock()) capture->receive(buffer, *tap, id);
                                           });
    } catch (const CaptureError& error) {
        throw WhisperError::microphoneUnavailable(error.what());
    }
    const auto delivered = session->stream->format();
    const auto nodeFormat = AudioFormat::standard(delivered.sampleRate, delivered.channelCount);
    if (!nodeFormat) throw WhisperError::audioProcessingFailed("Failed to create node format");
    const auto desiredFormat = AudioFormat::standard(targetSampleRate, 1);
    if (!desiredFormat) throw WhisperError::audioProcessingFailed("Failed to create desired format");
    // The stream delivers nothing before it is started, so the tap is complete before its first use.
    tap->converter = AudioConverter::create(*nodeFormat, *desiredFormat);
    if (!tap->converter) throw WhisperError::audioProcessingFailed("Failed to create audio converter");
    return session;
}

void AudioProcessor::Capture::installAndStart(const std::shared_ptr<CaptureSession>& fresh,
                                              std::optional<AudioBufferCallback> callback,
                                              std::optional<std::uint32_t> device) {
    std::shared_ptr<CaptureSession> displaced;  // a concurrent start's stream, closed after unlocking
    AudioBufferCallback previous;
    {
        std::lock_guard lock(mutex);
        displaced = std::exchange(session, fresh);
        activeSession = fresh->id;
        if (callback) previous = std::exchange(this->callback, std::move(*callback));
    }
    displaced.reset();
    try {
        fresh->stream->start();
    } catch (const CaptureError& error) {
        {
            std::lock_guard lock(mutex);
            if (session == fresh) {
                session.reset();
                activeSession = 0;
            }
            if (callback) std::swap(this->callback, previous);
        }
        throw WhisperError::microphoneUnavailable(error.what());
    }
    std::lock_guard lock(mutex);
    lastInputDevice = device;
}

void AudioProcessor::Capture::receive(const PcmBuffer& buffer, Tap& tap, std::uint64_t id) {
    std::vector<float> converted;
    if (buffer.format().sampleRate != targetSampleRate) {
        try {
            converted = resampleLiveBuffer(buffer, *tap.converter);
        } catch (const std::exception& error) {
            Logging::error(std::string("Failed to resample buffer: ") + error.what());
            return;
        }
    } else if (const float* first = buffer.floatChannelData(0)) {
        // Already at 16 kHz: the first channel as it came.
        converted.assign(first, first + buffer.frameLength());
    }
    if (inputSuppressed.load()) std::fill(converted.begin(), converted.end(), 0.0f);
    record(std::move(converted), id);
}

void AudioProcessor::Capture::record(std::vector<float> buffer, std::optional<std::uint64_t> id) {
    EnergyRecord newest;
    AudioBufferCallback deliver;
    std::size_t sampleCount = 0;
    std::int64_t period = 0;
    {
        std::lock_guard lock(mutex);
        if (id && *id != activeSession) return;
        samples.insert(samples.end(), buffer.begin(), buffer.end());
        float reference = std::numeric_limits<float>::infinity();
        const std::size_t looked = std::min(referenceWindow, energy.size());
        for (auto it = energy.end() - static_cast<std::ptrdiff_t>(looked); it != energy.end(); ++it) {
            reference = std::min(reference, it->avg);
        }
        const auto measured = calculateEnergy(buffer);
        newest = {calculateRelativeEnergy(buffer, reference), measured.avg, measured.max, measured.min};
        energy.push_back(newest);
        deliver = callback;
        sampleCount = samples.size();
        if (__builtin_mul_overflow(minBufferLength, relativeEnergyWindow, &period)) period = 0;
    }
    if (deliver) deliver(buffer);
    if (period > 0 && sampleCount % static_cast<std::uint64_t>(period) == 0 &&
        Logging::enabled(Logging::LogLevel::debug)) {
        Logging::debug("Current audio size: " + std::to_string(sampleCount) + " samples, most recent buffer: " +
                       std::to_string(buffer.size()) + " samples, most recent energy: " + describeRecord(newest));
    }
}

AudioProcessor::AudioProcessor() : AudioProcessor(nullptr) {}

AudioProcessor::AudioProcessor(std::shared_ptr<CaptureBackend> backend)
    : capture_(std::make_shared<Capture>(std::move(backend))) {}

AudioProcessor::~AudioProcessor() { capture_->stop(); }

std::vector<float> AudioProcessor::audioSamples() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->samples;
}

std::int64_t AudioProcessor::audioSampleCount() const {
    std::lock_guard lock(capture_->mutex);
    return static_cast<std::int64_t>(capture_->samples.size());
}

void AudioProcessor::purgeAudioSamples(std::int64_t keepingLast) {
    if (keepingLast < 0) return;
    std::lock_guard lock(capture_->mutex);
    auto& samples = capture_->samples;
    if (samples.size() > static_cast<std::uint64_t>(keepingLast)) {
        samples.erase(samples.begin(), samples.end() - keepingLast);
    }
}

std::vector<AudioProcessor::EnergyRecord> AudioProcessor::audioEnergy() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->energy;
}

std::vector<float> AudioProcessor::relativeEnergy() const {
    std::lock_guard lock(capture_->mutex);
    std::vector<float> relative;
    relative.reserve(capture_->energy.size());
    for (const auto& record : capture_->energy) relative.push_back(record.rel);
    return relative;
}

std::int64_t AudioProcessor::relativeEnergyWindow() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->relativeEnergyWindow;
}

void AudioProcessor::setRelativeEnergyWindow(std::int64_t window) {
    std::lock_guard lock(capture_->mutex);
    capture_->relativeEnergyWindow = window;
}

AudioProcessing::AudioBufferCallback AudioProcessor::audioBufferCallback() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->callback;
}

void AudioProcessor::setAudioBufferCallback(AudioBufferCallback callback) {
    {
        std::lock_guard lock(capture_->mutex);
        std::swap(capture_->callback, callback);
    }
    // The replaced callback is destroyed here, outside the lock.
}

std::int64_t AudioProcessor::minBufferLength() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->minBufferLength;
}

void AudioProcessor::setMinBufferLength(std::int64_t frames) {
    std::lock_guard lock(capture_->mutex);
    capture_->minBufferLength = frames;
}

bool AudioProcessor::isInputSuppressed() const { return capture_->inputSuppressed.load(); }

void AudioProcessor::setInputSuppressed(bool suppressed) { capture_->inputSuppressed.store(suppressed); }

std::optional<std::uint32_t> AudioProcessor::lastInputDevice() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->lastInputDevice;
}

std::optional<std::uint32_t> AudioProcessor::captureDeviceID() const {
    std::lock_guard lock(capture_->mutex);
    if (!capture_->session) return std::nullopt;
    return capture_->session->stream->deviceId();
}

void AudioProcessor::startRecordingLive(std::optional<std::uint32_t> inputDeviceID, AudioBufferCallback callback) {
    // The old stream is closed before the new one opens: one producer per store.
    capture_->retire(true);
    const auto session = capture_->setupEngine(inputDeviceID);
    capture_->installAndStart(session, std::move(callback), inputDeviceID);
}

std::pair<AudioProcessing::SampleStream, AudioProcessing::SampleStream::Continuation>
AudioProcessor::startStreamingRecordingLive(std::optional<std::uint32_t> inputDeviceID) {
    auto [stream, continuation] = SampleStream::makeStream();
    continuation.setOnTermination([weak = std::weak_ptr<Capture>(capture_)](SampleStream::Termination) {
        if (auto capture = weak.lock()) {
            AudioBufferCallback dropped;
            {
                std::lock_guard lock(capture->mutex);
                dropped = std::exchange(capture->callback, nullptr);
            }
            capture->stop();
        }
    });
    try {
        startRecordingLive(inputDeviceID,
                           [sink = continuation](const std::vector<float>& samples) { sink.yield(samples); });
    } catch (...) {
        continuation.finish(std::current_exception());
    }
    return {std::move(stream), continuation};
}

void AudioProcessor::pauseRecording() {
    std::shared_ptr<CaptureSession> held;
    {
        std::lock_guard lock(capture_->mutex);
        held = capture_->session;
    }
    if (held) held->stream->pause();
}

void AudioProcessor::stopRecording() { capture_->stop(); }

void AudioProcessor::resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID, AudioBufferCallback callback) {
    std::optional<AudioBufferCallback> replacement;
    if (callback) replacement = std::move(callback);
    std::shared_ptr<CaptureSession> held;
    bool sameDevice = false;
    {
        std::lock_guard lock(capture_->mutex);
        sameDevice = inputDeviceID == capture_->lastInputDevice;
        held = capture_->session;
    }
    if (!sameDevice) {
        capture_->retire(false);
        held.reset();
        const auto session = capture_->setupEngine(inputDeviceID);
        capture_->installAndStart(session, std::move(replacement), inputDeviceID);
        return;
    }
    if (held) {
        try {
            held->stream->start();
        } catch (const CaptureError& error) {
            throw WhisperError::microphoneUnavailable(error.what());
        }
    }
    if (replacement) setAudioBufferCallback(std::move(*replacement));
}

void AudioProcessor::processBuffer(std::vector<float> samples) { capture_->record(std::move(samples), std::nullopt); }

std::vector<AudioDevice> AudioProcessor::getAudioDevices() { return getAudioDevices(*CaptureBackend::system()); }

std::vector<AudioDevice> AudioProcessor::getAudioDevices(CaptureBackend& backend) {
    std::vector<AudioDevice> devices;
    for (const auto& device : backend.inputDevices()) {
        if (device.inputChannels >= 1) devices.push_back({device.id, device.name});
    }
    return devices;
}

bool AudioProcessor::requestRecordPermission() { return requestRecordPermission(*CaptureBackend::system()); }

bool AudioProcessor::requestRecordPermission(CaptureBackend& backend) {
    if (backend.defaultInputDevice()) return true;
    Logging::error("Microphone access denied");
    return false;
}

}  // namespace sonara
