#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"

// Live audio input: the device list and input streams that deliver float PCM buffers. The system
// backend runs on PortAudio (ALSA, and PulseAudio through ALSA's pulse plugin); tests substitute a
// scripted backend through the same interface.
namespace platform::audio {

struct CaptureDevice {
    std::uint32_t id = 0;  // valid until the backend reads its device list anew (see defaultInputDevice)
    std::string name;
    std::uint32_t inputChannels = 0;
    double defaultSampleRate = 0;
};

class CaptureError : public std::runtime_error {
public:
    CaptureError(const std::string& message, int status) : std::runtime_error(message), status_(status) {}
    // The backend's status code (PortAudio's error number for the system backend).
    int status() const { return status_; }

private:
    int status_;
};

// Called once per captured buffer, on the stream's own delivery thread (never a real-time audio
// thread), with buffers in the stream's format. A handler may stop or destroy its stream.
using CaptureHandler = std::function<void(const PcmBuffer&)>;

// One open input stream. Destroying it stops it; once the destructor returns no handler call runs
// (when it runs on the delivery thread itself, none follows the current one). A pause, and a destruction on
// another thread, first deliver what was captured up to that moment (the device's buffer may hold the last
// second of a take), the last buffer shorter, and nothing captured after it.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // The delivered format: the device's rate and channel count, deinterleaved floats.
    virtual AudioFormat format() const = 0;
    virtual std::uint32_t deviceId() const = 0;
    // Starts (or restarts after a pause) delivery. Throws CaptureError.
    virtual void start() = 0;
    // Stops delivery and keeps the stream open for another start.
    virtual void pause() = 0;
};

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // Input-capable devices in the backend's order; empty when there is no audio system.
    virtual std::vector<CaptureDevice> inputDevices() = 0;
    // The default input. When the backend knows none and no stream is open, it first reads its device
    // list anew (for PortAudio a restart, which takes a while and silences stderr meanwhile), so a sound
    // server or microphone that appeared since is found; ids given out before may then name other
    // devices. Asked on demand, not polled: hasDefaultInput() is the question to poll.
    virtual std::optional<std::uint32_t> defaultInputDevice() = 0;
    // Whether the sound system has a default input now, read anew at every call, from any thread, without
    // touching the device list or open streams. It may wait on a slow sound server.
    virtual bool hasDefaultInput() { return defaultInputDevice().has_value(); }
    // 0 when `id` names an input device, else the backend's error status for it.
    virtual int checkInputDevice(std::uint32_t id) = 0;
    // Opens an input stream on `id` (none: the default input) that delivers `framesPerBuffer` frames
    // at a time at the device's own rate. A default input that cannot be opened (a sound server that
    // went away, a microphone unplugged) makes the backend read its device list anew once, as above,
    // and try again. Throws CaptureError.
    virtual std::unique_ptr<CaptureStream> openInput(std::optional<std::uint32_t> id, std::uint32_t framesPerBuffer,
                                                     CaptureHandler handler) = 0;

    // The process's PortAudio backend. PortAudio starts at its first use and again whenever the
    // default input is missing while no stream is open; hasDefaultInput() asks ALSA directly.
    static std::shared_ptr<CaptureBackend> system();
};

}  // namespace platform::audio
