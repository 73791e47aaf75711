#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace parlo {

// One running program per user: two would both hear right Alt, and every take would be recorded and pasted
// twice. An exclusive lock on a file in the user's runtime folder, held until the process ends (the system
// drops it with the process, however that ends).
class InstanceLock {
public:
    struct Attempt {
        std::unique_ptr<InstanceLock> lock;  // none: not taken
        bool heldElsewhere = false;          // another process holds it
        std::string why;                     // why not, when not
    };
    static Attempt take(const std::filesystem::path& file);
    // $XDG_RUNTIME_DIR/parlo.lock (Qt's runtime folder when the variable is unset).
    static std::filesystem::path defaultFile();

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace parlo
