#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// Gathers the frames a stream has captured into buffers of framesPerBuffer and hands each on once full.
// It reads only what has arrived, never waiting: PortAudio's blocking read waits for a whole device period,
// which grows with the buffer (about 90 ms for 4096 frames at 44.1 kHz), and a pause asked meanwhile would
// wait for it too, taking in what the device captured after it was asked.
class Reader {
public:
    Reader(PaStream* stream, const AudioFormat& format, std::uint32_t framesPerBuffer, const CaptureHandler& handler)
        : stream_(stream),
          format_(format),
          framesPerBuffer_(framesPerBuffer),
          handler_(handler),
          interleaved_(static_cast<std::size_t>(framesPerBuffer) * format.channelCount) {}

    enum class Outcome { caughtUp, handedOn, failed };

    // Reads what the device has captured until a buffer is full, and hands that on.
    Outcome collect() {
        for (;;) {
            const long available = Pa_GetStreamReadAvailable(stream_);
            if (available < 0) return Outcome::failed;
            if (available == 0) return Outcome::caughtUp;
            const auto frames = static_cast<std::uint32_t>(std::min<long>(available, framesPerBuffer_ - gathered_));
            // An overflow only means frames were lost upstream.
            const PaError error = Pa_ReadStream(stream_, interleaved_.data() + gathered_ * format_.channelCount,
                                                frames);
            if (error != paNoError && error != paInputOverflowed) return Outcome::failed;
            gathered_ += frames;
            if (gathered_ == framesPerBuffer_) {
                handOn();
                return Outcome::handedOn;
            }
        }
    }

    // Hands on everything captured up to now, the last buffer shorter: stopping the stream would drop it,
    // and a reader that fell behind may have up to a second of the take to read.
    void drain() {
        while (collect() == Outcome::handedOn) {
        }
        if (gathered_ > 0) handOn();
    }

    // Forgets what was gathered and not handed on (the stream stops with no one wanting it).
    void drop() { gathered_ = 0; }

private:
    void handOn() {
        auto buffer = PcmBuffer::create(format_, gathered_);
        for (std::uint32_t c = 0; c < format_.channelCount; ++c) {
            float* channel = buffer->floatChannelData(c);
            for (std::uint32_t i = 0; i < gathered_; ++i) channel[i] = interleaved_[i * format_.channelCount + c];
        }
        buffer->setFrameLength(gathered_);
        gathered_ = 0;
        handler_(*buffer);
    }

    PaStream* stream_;
    AudioFormat format_;
    std::uint32_t framesPerBuffer_;
    const CaptureHandler& handler_;
    std::vector<float> interleaved_;
    std::uint32_t gathered_ = 0;
};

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

    // How often a running stream looks for captured frames, and so how long a buffer may wait once full.
    static constexpr auto readInterval = std::chrono::milliseconds(10);

    static void readLoop(StreamState& state, PaStream* stream, const AudioFormat& format, std::uint32_t framesPerBuffer,
                         const CaptureHandler& handler) {
        Reader reader(stream, format, framesPerBuffer, handler);
        // After a buffer the next is looked for at once (a reader that fell behind catches up), once a handler's
        // command, if any, has been taken.
        auto last = Reader::Outcome::caughtUp;
        while (true) {
            Command command;
            {
                std::unique_lock lock(state.mutex);
                const auto asked = [&] { return state.command != Command::none; };
                if (!state.running) state.changed.wait(lock, asked);
                else if (last != Reader::Outcome::handedOn) state.changed.wait_for(lock, readInterval, asked);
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
                            reader.drain();
                            lock.lock();
                        }
                        reader.drop();
                        Pa_StopStream(stream);
                    }
                    state.running = false;
                    answer(state, paNoError);
                    if (command == Command::close) break;
                }
                if (!state.running) continue;
            }
            last = reader.collect();
            if (last == Reader::Outcome::failed) {
                std::lock_guard lock(state.mutex);
                if (state.running) Pa_StopStream(stream);
                state.running = false;
                reader.drop();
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
