#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/Logging.h"

namespace sonara {

// A trace handle of the engine's subsystem and one category. It writes no message lines; it only
// names where its signposter's intervals belong.
class SystemLogger {
public:
    SystemLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

struct SignpostEvent {
    enum class Kind { intervalBegin, intervalEnd };
    Kind kind;
    std::string subsystem;
    std::string category;
    std::string name;
    std::uint64_t signpostID;
    std::string message;
};

// Records named intervals (begin and end events per identifier) for performance tools. Signposts
// are enabled while a recorder is installed, or for the whole process when the environment variable
// SONARA_SIGNPOSTS is set to a non-empty value, in which case events go to the system log at
// debug level. The engine-wide threshold and callback do not affect them.
class Signposter {
public:
    using Recorder = std::function<void(const SignpostEvent&)>;

    explicit Signposter(const SystemLogger& logger);
    Signposter(const Signposter&) = delete;
    Signposter& operator=(const Signposter&) = delete;

    const SystemLogger& logger() const { return logger_; }
    bool isEnabled() const;
    // A new identifier, unique within this signposter, never 0.
    std::uint64_t makeSignpostID();
    void emit(SignpostEvent::Kind kind, std::string_view name, std::uint64_t signpostID,
              std::string_view message) const;

    // Replaces the process-wide recorder; an empty one disables signposts again (unless the
    // environment enables them). The recorder may be called from several threads at once.
    static void setRecorder(Recorder recorder);

private:
    const SystemLogger& logger_;
    std::atomic<std::uint64_t> nextID_{1};
};

// One open interval; ending it closes it. Used by the task that began it.
class SignpostIntervalState {
public:
    SignpostIntervalState(std::uint64_t signpostID) : signpostID_(signpostID) {}
    SignpostIntervalState(SignpostIntervalState&&) = default;
    SignpostIntervalState& operator=(SignpostIntervalState&&) = default;

    std::uint64_t signpostID() const { return signpostID_; }
    bool isOpen() const { return open_; }

private:
    friend class Logging;
    std::uint64_t signpostID_;
    bool open_ = true;
};

// The engine's logger: the support module's shared logger plus the per-stage signposters and the
// timestamp text of segment lines.
class Logging : public ferrox::Logging {
public:
    Logging() = delete;

    // "%.2f" of the time widened to double: two decimals, no unit.
    static std::string formatTimestamp(float seconds);

    struct AudioEncoding {
        static const SystemLogger& logger();
        static Signposter& signposter();
    };
    struct FeatureExtractor {
        static const SystemLogger& logger();
        static Signposter& signposter();
    };
    struct TranscribeTask {
        static const SystemLogger& logger();
        static Signposter& signposter();
    };

    // Begins an interval named `name`; nothing is emitted while signposts are disabled.
    static SignpostIntervalState beginSignpost(std::string_view name, Signposter& signposter);
    // Ends it under the same name. Ending it again emits "[Error] Interval already ended".
    static void endSignpost(std::string_view name, SignpostIntervalState& interval, Signposter& signposter);
};

}  // namespace sonara
