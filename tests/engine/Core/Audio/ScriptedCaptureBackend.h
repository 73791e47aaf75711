/*
 * Replaces real audio input in tests. openInput picks one of the scripted devices, fills a
 * StreamRecord and returns a stream working on that record, while the backend keeps a share of it
 * for the test to inspect. Starting, pausing or destroying the stream changes the record's flags,
 * and deliver() checks them before it passes a buffer on. The backend's mutex guards the lists,
 * each record's mutex guards that stream's state, and where both are held the backend's is taken
 * first.
 */
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio/CaptureBackend.h"

namespace sonara::testing {

using platform::audio::AudioFormat;
using platform::audio::CaptureDevice;
using platform::audio::CaptureError;
using platform::audio::PcmBuffer;

// A capture backend whose devices, failures and buffers a test scripts. Buffers are delivered by
// the test calling deliver() on any thread, which then acts as the stream's delivery thread; the
// stream contract holds: once a stream is paused or destroyed (from another thread) no handler
// call is running or follows.
class ScriptedCaptureBackend final : public platform::audio::CaptureBackend {
public:
    // Returned by checkInputDevice for an id that findDevice rejects, and carried by the errors
    // openInput throws when it finds no device to open.
    static constexpr int invalidDeviceStatus = -9996;

    // What the test sees of one opened stream; it outlives the stream.
    struct StreamRecord {
        // Empty when the caller asked for the default device; `deviceId` then tells which one that
        // was.
        std::optional<std::uint32_t> requestedId;
        std::uint32_t deviceId = 0;
        std::uint32_t framesPerBuffer = 0;
        AudioFormat format;

        // Guards the flags, the counts and `delivering`. The fields above it are filled in before
        // the record is shared, so the stream reads them without locking.
        mutable std::mutex mutex;
        std::condition_variable idle;
        platform::audio::CaptureHandler handler;
        bool open = true;
        bool running = false;
        int starts = 0;
        int pauses = 0;
        // One entry for each handler call in progress; a thread appears twice if it delivers again
        // from inside the handler.
        std::vector<std::thread::id> delivering;

        // Hands the buffer to the handler if the stream is open and running; false when dropped.
        bool deliver(const PcmBuffer& buffer) {
            platform::audio::CaptureHandler call;
            {
                std::lock_guard lock(mutex);
                if (!open || !running) return false;
                // Noted under the same lock as the check above, so a pause that comes later finds
                // the entry and waits for the call; with a gap between the two, pause could return
                // just before the handler ran.
                delivering.push_back(std::this_thread::get_id());
                call = handler;
            }
            // Called without the mutex, which is not recursive: a handler that pauses its own
            // stream or asks isRunning() would otherwise deadlock.
            call(buffer);
            {
                std::lock_guard lock(mutex);
                // Removes a single entry, so a nested delivery ending here leaves the outer call's
                // entry in place.
                delivering.erase(std::find(delivering.begin(), delivering.end(), std::this_thread::get_id()));
            }
            idle.notify_all();
            return true;
        }
        bool isOpen() const {
            std::lock_guard lock(mutex);
            return open;
        }
        bool isRunning() const {
            std::lock_guard lock(mutex);
            return running;
        }
        int startCount() const {
            std::lock_guard lock(mutex);
            return starts;
        }

        // Waits until no other thread is inside the handler.
        void settle(std::unique_lock<std::mutex>& lock) {
            // The caller's own entries are ignored, so a handler that pauses its stream does not
            // wait for itself. Callers clear `running` first, which keeps new entries out, and the
            // wait gives up the lock so that deliver() can remove its entry.
            const auto self = std::this_thread::get_id();
            idle.wait(lock, [&] {
                return std::all_of(delivering.begin(), delivering.end(), [&](auto id) { return id == self; });
            });
        }
    };

    std::vector<CaptureDevice> devices;
    std::optional<std::uint32_t> defaultDevice;
    int openFailureStatus = 0;                  // non-zero: openInput throws with it
    int startFailureStatus = 0;                 // non-zero: start throws with it
    std::optional<AudioFormat> formatOverride;  // the format streams report instead of the device's

    std::vector<CaptureDevice> inputDevices() override {
        std::lock_guard lock(mutex_);
        return devices;
    }
    std::optional<std::uint32_t> defaultInputDevice() override {
        std::lock_guard lock(mutex_);
        return defaultDevice;
    }
    int checkInputDevice(std::uint32_t id) override {
        std::lock_guard lock(mutex_);
        return findDevice(id) ? 0 : invalidDeviceStatus;
    }

    // The scripted failure comes first, then a missing default, then an unknown device. The record
    // is made only after these checks, so a failed open leaves streams() as it was.
    std::unique_ptr<platform::audio::CaptureStream> openInput(std::optional<std::uint32_t> id,
                                                              std::uint32_t framesPerBuffer,
                                                              platform::audio::CaptureHandler handler) override {
        std::lock_guard lock(mutex_);
        if (openFailureStatus != 0) throw CaptureError("Cannot open audio input: scripted failure", openFailureStatus);
        const auto chosen = id ? id : defaultDevice;
        if (!chosen) throw CaptureError("No audio input device", invalidDeviceStatus);
        const CaptureDevice* device = findDevice(*chosen);
        if (!device) throw CaptureError("Not an audio input device: " + std::to_string(*chosen), invalidDeviceStatus);
        auto record = std::make_shared<StreamRecord>();
        record->requestedId = id;
        record->deviceId = device->id;
        record->framesPerBuffer = framesPerBuffer;
        // At most two channels are reported: a device with six inputs gives 2, one with a single
        // input gives 1. An override replaces the whole format, not just the channel count.
        record->format = formatOverride.value_or(
            AudioFormat{device->defaultSampleRate, std::min(device->inputChannels, 2u), false});
        record->handler = std::move(handler);
        streams_.push_back(record);
        // Taken after the new record is added, so a caller that opens a second stream before
        // destroying the first shows up as 2.
        maxOpenAtOnce_ = std::max(maxOpenAtOnce_, openCountLocked());
        return std::make_unique<Stream>(*this, record);
    }

    // In the order of opening, closed streams included.
    std::vector<std::shared_ptr<StreamRecord>> streams() const {
        std::lock_guard lock(mutex_);
        return streams_;
    }
    std::shared_ptr<StreamRecord> lastStream() const {
        std::lock_guard lock(mutex_);
        return streams_.empty() ? nullptr : streams_.back();
    }
    int openCount() const {
        std::lock_guard lock(mutex_);
        return openCountLocked();
    }
    // The most streams that were open at one time.
    int maxOpenAtOnce() const {
        std::lock_guard lock(mutex_);
        return maxOpenAtOnce_;
    }

private:
    // Holds the backend by reference, so the backend must outlive its streams; the record is
    // shared and may live longer than both.
    class Stream final : public platform::audio::CaptureStream {
    public:
        Stream(ScriptedCaptureBackend& backend, std::shared_ptr<StreamRecord> record)
            : backend_(backend), record_(std::move(record)) {}
        ~Stream() override {
            std::unique_lock lock(record_->mutex);
            record_->open = false;
            record_->running = false;
            record_->settle(lock);
        }
        AudioFormat format() const override { return record_->format; }
        std::uint32_t deviceId() const override { return record_->deviceId; }
        void start() override {
            int failure = 0;
            {
                // This lock is released before the record's is taken. A scripted failure throws
                // before the record is touched, so `starts` counts successful starts only.
                std::lock_guard lock(backend_.mutex_);
                failure = backend_.startFailureStatus;
            }
            if (failure != 0) throw CaptureError("Cannot start audio input: scripted failure", failure);
            std::lock_guard lock(record_->mutex);
            record_->running = true;
            ++record_->starts;
        }
        void pause() override {
            std::unique_lock lock(record_->mutex);
            // Cleared before settling: a delivery that comes during the wait is dropped and cannot
            // prolong it.
            record_->running = false;
            ++record_->pauses;
            record_->settle(lock);
        }

    private:
        ScriptedCaptureBackend& backend_;
        std::shared_ptr<StreamRecord> record_;
    };

    // A device without input channels counts as absent. The caller holds `mutex_`, and the pointer
    // is good only while `devices` stays unchanged.
    const CaptureDevice* findDevice(std::uint32_t id) const {
        const auto it = std::find_if(devices.begin(), devices.end(),
                                     [id](const CaptureDevice& d) { return d.id == id && d.inputChannels > 0; });
        return it == devices.end() ? nullptr : &*it;
    }
    // The caller holds `mutex_`; isOpen() then locks each record in turn, so code holding a
    // record's mutex must not ask the backend for this count.
    int openCountLocked() const {
        return static_cast<int>(
            std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return s->isOpen(); }));
    }

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<StreamRecord>> streams_;
    int maxOpenAtOnce_ = 0;
};

// A buffer in `format` whose every channel holds `samples` (cut or zero-padded to the frame count).
inline std::unique_ptr<PcmBuffer> scriptedBuffer(const AudioFormat& format, const std::vector<float>& samples) {
    // Made for exactly as many frames as there are samples, and the length set below is the same
    // number.
    auto buffer = PcmBuffer::create(format, static_cast<std::uint32_t>(samples.size()));
    for (std::uint32_t c = 0; c < format.bufferCount(); ++c) {
        std::copy(samples.begin(), samples.end(), buffer->floatChannelData(c));
    }
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return buffer;
}

}  // namespace sonara::testing
