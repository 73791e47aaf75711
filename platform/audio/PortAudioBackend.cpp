#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/audio/CaptureBackend.h"

namespace platform::audio {
namespace {

std::string paText(PaError error) { return Pa_GetErrorText(error); }

// ALSA reports every device it probes and fails to open on stderr; our errors reach callers as
// CaptureError instead.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

PaError initialisePortAudio() {
    // Probing the JACK host API must not launch a JACK server. Only this writes the environment once threads
    // run, and glibc keeps every earlier environment readable, so a getenv beside it reads the old or the new.
    ::setenv("JACK_NO_START_SERVER", "1", 0);  // NOLINT(concurrency-mt-unsafe)
    // The JACK library prints a dozen lines to stderr when no JACK server runs, as on most desktops; the
    // probe's outcome reaches us as PortAudio's status, so its chatter goes nowhere.
    const int savedError = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (savedError >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    const PaError error = Pa_Initialize();
    if (savedError >= 0 && null >= 0) ::dup2(savedError, STDERR_FILENO);
    if (null >= 0) ::close(null);
    if (savedError >= 0) ::close(savedError);
    return error;
}

// PortAudio reads the device list only when it starts, so a sound server or microphone that appears later
// is found only by starting it again, which must wait until no stream is open and no other thread is
// inside PortAudio. The backend and its open streams share this.
struct Session {
    std::mutex mutex;               // held around every PortAudio call outside a stream's own thread
    std::optional<PaError> status;  // nothing until PortAudio is first started
    int openStreams = 0;            // from a successful open until its reader thread has closed the stream

    ~Session() {
        if (status == paNoError) Pa_Terminate();
    }
    // Under `mutex`: PortAudio's status, starting it on first use.
    PaError started() {
        if (!status) status = initialisePortAudio();
        return *status;
    }
    // Under `mutex`: starts PortAudio again, reading the device list anew, unless a stream is open;
    // whether it did.
    bool restart() {
        if (openStreams > 0) return false;
        if (status == paNoError) Pa_Terminate();
        status = initialisePortAudio();
        return true;
    }
    void streamClosed() {
        std::lock_guard lock(mutex);
        --openStreams;
    }
};

// Whether ALSA's default capture device opens now (busy: held by another program, there all the same).
// The configuration is read for each probe: ALSA keeps the one it read first, and its "default" is
// PulseAudio's only if a server was running then.
bool defaultCaptureOpens() {
    snd_config_t* config = nullptr;
    snd_config_update_t* update = nullptr;
    int status = snd_config_update_r(&config, &update, nullptr);
    if (status >= 0) {
        snd_pcm_t* pcm = nullptr;
        status = snd_pcm_open_lconf(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK, config);
        if (status >= 0) snd_pcm_close(pcm);
    }
    if (config) snd_config_delete(config);
    if (update) snd_config_update_free(update);
    return status >= 0 || status == -EBUSY;
}

// What the owner asks of the reader thread; the thread alone makes every PortAudio stream call.
enum class Command { none, start, pause, close };

struct StreamState {
    std::mutex mutex;
    std::condition_variable changed;
    Command command = Command::none;
    bool running = false;
    std::optional<std::promise<PaError>> reply;  // answers start and pause
    std::thread::id readerThread;
    // The command came from inside a handler: its owner may be gone, or wants no more buffers.
    bool askedByHandler = false;
};

class PortAudioStream final : public CaptureStream {
public:
    // Counted among the session's open streams by the opener; the reader thread takes it off once it has
    // closed `stream`.
    PortAudioStream(std::shared_ptr<Session> session, PaStream* stream, AudioFormat format, std::uint32_t deviceId,
                    std::uint32_t framesPerBuffer, CaptureHandler handler)
        : format_(format), deviceId_(deviceId), state_(std::make_shared<StreamState>()) {
        thread_ = std::thread([session = std::move(session), state = state_, stream, format, framesPerBuffer,
                               handler = std::move(handler)] {
            readLoop(*state, stream, format, framesPerBuffer, handler);
            session->streamClosed();
        });
        std::lock_guard lock(state_->mutex);
        state_->readerThread = thread_.get_id();
    }

    ~PortAudioStream() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->command = Command::close;
            state_->askedByHandler = std::this_thread::get_id() == state_->readerThread;
        }
        state_->changed.notify_all();
        // A handler that destroys its own stream must not wait for itself: the thread closes the
        // stream on its own once the handler returns, and calls no handler after that.
        if (std::this_thread::get_id() == thread_.get_id()) thread_.detach();
        else thread_.join();
    }

    AudioFormat format() const override { return format_; }
    std::uint32_t deviceId() const override { return deviceId_; }

    void start() override {
        const PaError error = request(Command::start);
        if (error != paNoError) throw CaptureError("Cannot start audio input: " + paText(error), error);
    }

    void pause() override { request(Command::pause); }

private:
    PaError request(Command command) {
        std::future<PaError> answer;
        {
            std::lock_guard lock(state_->mutex);
            if (std::this_thread::get_id() == state_->readerThread) {
                // From inside a handler: the loop acts on it after the handler returns.
                state_->command = command;
                state_->askedByHandler = true;
                return paNoError;
            }
            state_->reply.emplace();
            answer = state_->reply->get_future();
            state_->command = command;
            state_->askedByHandler = false;
        }
        state_->changed.notify_all();
        return answer.get();
    }

    static void answer(StreamState& state, PaError error) {
        if (state.reply) {
            state.reply->set_value(error);
            state.reply.reset();
        }
    }

    // Reads `frames` frames (blocking until they are there) and hands them on; false when the read failed.
    static bool deliver(PaStream* stream, const AudioFormat& format, std::uint32_t frames,
                        std::vector<float>& interleaved, const CaptureHandler& handler) {
        // An overflow only means frames were lost upstream.
        const PaError error = Pa_ReadStream(stream, interleaved.data(), frames);
        if (error != paNoError && error != paInputOverflowed) return false;
        auto buffer = PcmBuffer::create(format, frames);
        for (std::uint32_t c = 0; c < format.channelCount; ++c) {
            float* channel = buffer->floatChannelData(c);
            for (std::uint32_t i = 0; i < frames; ++i) channel[i] = interleaved[i * format.channelCount + c];
        }
        buffer->setFrameLength(frames);
        handler(*buffer);
        return true;
    }

    // Hands on what the device has captured and not yet delivered, in buffers of at most framesPerBuffer:
    // stopping the stream drops it, and with a high input latency that is up to a second of the take.
    static void drain(PaStream* stream, const AudioFormat& format, std::uint32_t framesPerBuffer,
                      std::vector<float>& interleaved, const CaptureHandler& handler) {
        for (;;) {
            const long available = Pa_GetStreamReadAvailable(stream);
            if (available <= 0) return;
            const auto frames = static_cast<std::uint32_t>(std::min<long>(available, framesPerBuffer));
            if (!deliver(stream, format, frames, interleaved, handler)) return;
        }
    }

    static void readLoop(StreamState& state, PaStream* stream, const AudioFormat& format, std::uint32_t framesPerBuffer,
                         const CaptureHandler& handler) {
        std::vector<float> interleaved(static_cast<std::size_t>(framesPerBuffer) * format.channelCount);
        while (true) {
            Command command;
            {
                std::unique_lock lock(state.mutex);
                state.changed.wait(lock, [&] { return state.command != Command::none || state.running; });
                command = std::exchange(state.command, Command::none);
                const bool askedByHandler = std::exchange(state.askedByHandler, false);
                if (command == Command::start) {
                    const PaError error = state.running ? paNoError : Pa_StartStream(stream);
                    state.running = state.running || error == paNoError;
                    answer(state, error);
                } else if (command == Command::pause || command == Command::close) {
                    if (state.running) {
                        // Delivered with the lock let go (a handler may ask for a pause itself); the owner
                        // waits for the answer meanwhile.
                        if (!askedByHandler) {
                            lock.unlock();
                            drain(stream, format, framesPerBuffer, interleaved, handler);
                            lock.lock();
                        }
                        Pa_StopStream(stream);
                    }
                    state.running = false;
                    answer(state, paNoError);
                    if (command == Command::close) break;
                }
                if (!state.running) continue;
            }
            // Blocking read outside the lock.
            if (!deliver(stream, format, framesPerBuffer, interleaved, handler)) {
                std::lock_guard lock(state.mutex);
                if (state.running) Pa_StopStream(stream);
                state.running = false;
            }
        }
        Pa_CloseStream(stream);
    }

    AudioFormat format_;
    std::uint32_t deviceId_;
    std::shared_ptr<StreamState> state_;
    std::thread thread_;
};

class PortAudioBackend final : public CaptureBackend {
public:
    PortAudioBackend() { snd_lib_error_set_handler(&quietAlsa); }

    std::vector<CaptureDevice> inputDevices() override {
        std::lock_guard lock(session_->mutex);
        std::vector<CaptureDevice> devices;
        if (session_->started() != paNoError) return devices;
        const PaDeviceIndex count = Pa_GetDeviceCount();
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (info == nullptr || info->maxInputChannels < 1) continue;
            devices.push_back({static_cast<std::uint32_t>(i), info->name ? info->name : "",
                               static_cast<std::uint32_t>(info->maxInputChannels), info->defaultSampleRate});
        }
        return devices;
    }

    std::optional<std::uint32_t> defaultInputDevice() override {
        std::lock_guard lock(session_->mutex);
        if (const auto device = knownDefault()) return device;
        if (session_->restart()) return knownDefault();
        return std::nullopt;
    }

    int checkInputDevice(std::uint32_t id) override {
        std::lock_guard lock(session_->mutex);
        return check(id);
    }

    bool hasDefaultInput() override { return defaultCaptureOpens(); }

    std::unique_ptr<CaptureStream> openInput(std::optional<std::uint32_t> id, std::uint32_t framesPerBuffer,
                                             CaptureHandler handler) override {
        if (framesPerBuffer == 0) throw CaptureError("A capture buffer needs at least one frame", paBadBufferPtr);
        std::lock_guard lock(session_->mutex);
        if (id) return open(*id, framesPerBuffer, handler);
        bool readAnew = false;
        auto device = knownDefault();
        if (!device) {
            readAnew = session_->restart();
            device = knownDefault();
        }
        if (!device) throw noDefaultInput();
        try {
            return open(*device, framesPerBuffer, handler);
        } catch (const CaptureError&) {
            // Listed but gone (a sound server that stopped, a microphone unplugged): one more try on a fresh list.
            if (readAnew || !session_->restart()) throw;
        }
        device = knownDefault();
        if (!device) throw noDefaultInput();
        return open(*device, framesPerBuffer, handler);
    }

private:
    // The rest run under the session's lock.
    std::optional<std::uint32_t> knownDefault() {
        if (session_->started() != paNoError) return std::nullopt;
        const PaDeviceIndex index = Pa_GetDefaultInputDevice();
        if (index == paNoDevice) return std::nullopt;
        return static_cast<std::uint32_t>(index);
    }

    CaptureError noDefaultInput() {
        const PaError status = session_->started();
        if (status != paNoError) return CaptureError("No audio system: " + paText(status), status);
        return CaptureError("No audio input device", paNoDevice);
    }

    int check(std::uint32_t id) {
        if (const PaError status = session_->started(); status != paNoError) return status;
        if (id >= static_cast<std::uint32_t>(std::max(0, Pa_GetDeviceCount()))) return paInvalidDevice;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(id));
        return info != nullptr && info->maxInputChannels > 0 ? paNoError : paInvalidChannelCount;
    }

    // `handler` is taken only when the stream opens.
    std::unique_ptr<CaptureStream> open(std::uint32_t device, std::uint32_t framesPerBuffer, CaptureHandler& handler) {
        if (const PaError status = session_->started(); status != paNoError) {
            throw CaptureError("No audio system: " + paText(status), status);
        }
        if (const int status = check(device); status != paNoError) {
            throw CaptureError("Not an audio input device: " + std::to_string(device), status);
        }
        const PaDeviceInfo* info = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device));
        // Mono or stereo covers every microphone; plugin devices offer dozens of virtual channels.
        const int channels = std::min(info->maxInputChannels, 2);
        PaStreamParameters parameters{static_cast<PaDeviceIndex>(device), channels, paFloat32,
                                      info->defaultHighInputLatency, nullptr};
        PaStream* stream = nullptr;
        const PaError error = Pa_OpenStream(&stream, &parameters, nullptr, info->defaultSampleRate, framesPerBuffer,
                                            paClipOff, nullptr, nullptr);
        if (error != paNoError) throw CaptureError("Cannot open audio input: " + paText(error), error);
        const auto format = AudioFormat::standard(info->defaultSampleRate, static_cast<std::uint32_t>(channels));
        auto opened = std::make_unique<PortAudioStream>(session_, stream, *format, device, framesPerBuffer,
                                                        std::move(handler));
        ++session_->openStreams;  // its reader thread takes it off under this lock, so never before this
        return opened;
    }

    std::shared_ptr<Session> session_ = std::make_shared<Session>();
};

}  // namespace

std::shared_ptr<CaptureBackend> CaptureBackend::system() {
    static const std::shared_ptr<CaptureBackend> backend = std::make_shared<PortAudioBackend>();
    return backend;
}

}  // namespace platform::audio
