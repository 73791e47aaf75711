/*
 * Turns named intervals into begin and end events and hands each one to the process-wide recorder
 * or, when none is installed, to the system log if the environment asks for it. beginSignpost
 * draws an identifier and emits the first event; endSignpost emits the second under the same
 * identifier, which is how the two are paired. The stages share one recorder slot, but each
 * signposter counts its own identifiers.
 */
#include "engine/Utilities/Logging.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/log/SystemLog.h"

namespace sonara {
namespace {

constexpr std::string_view kSubsystem = "com.ferrox.sonara";
constexpr std::string_view kIntervalAlreadyEnded = "[Error] Interval already ended";

bool environmentEnablesSignposts() {
    // Read once, at the first call, so later changes to the variable go unnoticed. Non-empty text
    // enables signposts whatever it says, even "0".
    static const bool enabled = [] {
        const char* value = std::getenv("SONARA_SIGNPOSTS");
        return value != nullptr && *value != '\0';
    }();
    return enabled;
}

// The process-wide recorder: the pointer is swapped under the mutex and called outside it.
struct RecorderSlot {
    std::mutex mutex;
    std::shared_ptr<const Signposter::Recorder> recorder;
    // Mirrors whether recorder is set, so that isEnabled can answer without taking the mutex.
    std::atomic<bool> installed{false};
};

RecorderSlot& recorderSlot() {
    static RecorderSlot slot;
    return slot;
}

void writeToSystemLog(const SignpostEvent& event) {
    // An interval "load" ended twice gives "[Signpost] end load id=7: [Error] Interval already
    // ended" the second time.
    std::string line = event.kind == SignpostEvent::Kind::intervalBegin ? "[Signpost] begin " : "[Signpost] end ";
    line += event.name + " id=" + std::to_string(event.signpostID);
    if (!event.message.empty()) line += ": " + event.message;
    platform::log::write(platform::log::LogType::debug, event.subsystem, event.category, line);
}

}  // namespace

SystemLogger::SystemLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

Signposter::Signposter(const SystemLogger& logger) : logger_(logger) {}

bool Signposter::isEnabled() const {
    return recorderSlot().installed.load(std::memory_order_acquire) || environmentEnablesSignposts();
}

// Relaxed order is enough: the identifier must be unique but orders no other memory.
std::uint64_t Signposter::makeSignpostID() { return nextID_.fetch_add(1, std::memory_order_relaxed); }

void Signposter::emit(SignpostEvent::Kind kind, std::string_view name, std::uint64_t signpostID,
                      std::string_view message) const {
    std::shared_ptr<const Recorder> recorder;
    {
        auto& slot = recorderSlot();
        std::lock_guard lock(slot.mutex);
        // The copied pointer keeps the recorder alive through the call below even if setRecorder
        // replaces it meanwhile. Calling it unlocked lets a recorder emit events itself without
        // deadlock.
        recorder = slot.recorder;
    }
    const SignpostEvent event{kind,       logger_.subsystem(), logger_.category(), std::string(name),
                              signpostID, std::string(message)};
    if (recorder) {
        (*recorder)(event);
    } else if (environmentEnablesSignposts()) {
        writeToSystemLog(event);
    }
}

void Signposter::setRecorder(Recorder recorder) {
    auto replacement = recorder ? std::make_shared<const Recorder>(std::move(recorder)) : nullptr;
    auto& slot = recorderSlot();
    // Declared outside the locked block so that the previous recorder is destroyed after the mutex
    // is released; destroying what it captured may run code that needs the same lock.
    std::shared_ptr<const Recorder> old;
    {
        std::lock_guard lock(slot.mutex);
        slot.installed.store(replacement != nullptr, std::memory_order_release);
        old = std::exchange(slot.recorder, std::move(replacement));
    }
}

std::string Logging::formatTimestamp(float seconds) {
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(seconds));
    // snprintf returns the length without the terminator: 63 still fits the 64 bytes, 64 would be
    // cut.
    if (length < static_cast<int>(sizeof buffer)) return std::string(buffer, static_cast<std::size_t>(length));
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.2f", static_cast<double>(seconds));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The signposter keeps a reference to its logger. Calling logger() while the signposter is being
// built completes the logger first, so it is also destroyed last.
#define SONARA_STAGE_LOGGER(Stage)                                         \
    const SystemLogger& Logging::Stage::logger() {                         \
        static const SystemLogger logger(std::string(kSubsystem), #Stage); \
        return logger;                                                     \
    }                                                                      \
    Signposter& Logging::Stage::signposter() {                             \
        static Signposter signposter(logger());                            \
        return signposter;                                                 \
    }

SONARA_STAGE_LOGGER(AudioEncoding)
SONARA_STAGE_LOGGER(FeatureExtractor)
SONARA_STAGE_LOGGER(TranscribeTask)

#undef SONARA_STAGE_LOGGER

SignpostIntervalState Logging::beginSignpost(std::string_view name, Signposter& signposter) {
    SignpostIntervalState interval(signposter.makeSignpostID());
    if (signposter.isEnabled()) signposter.emit(SignpostEvent::Kind::intervalBegin, name, interval.signpostID(), "");
    return interval;
}

void Logging::endSignpost(std::string_view name, SignpostIntervalState& interval, Signposter& signposter) {
    // While signposts are disabled the interval is not marked as ended, so a later call can still
    // end it normally.
    if (!signposter.isEnabled()) return;
    const bool wasOpen = std::exchange(interval.open_, false);
    signposter.emit(SignpostEvent::Kind::intervalEnd, name, interval.signpostID(),
                    wasOpen ? "" : kIntervalAlreadyEnded);
}

}  // namespace sonara
