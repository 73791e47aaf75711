/*
 * Opens the lock file and takes an exclusive flock on its descriptor; the returned object owns
 * that descriptor, so the lock lasts only as long as the object does.
 */
#include "app/InstanceLock.h"

#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace parlo {

InstanceLock::Attempt InstanceLock::take(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {nullptr, false, "cannot open " + file.string() + ": " + std::generic_category().message(errno)};
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting for it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return {nullptr, true, "another parlo holds " + file.string()};
        return {nullptr, false, "cannot lock " + file.string() + ": " + std::generic_category().message(error)};
    }
    return {std::unique_ptr<InstanceLock>(new InstanceLock(fd)), false, {}};
}

std::filesystem::path InstanceLock::defaultFile() {
    return std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString()) /
           "parlo.lock";
}

// Closing releases the lock; the file itself stays behind.
InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace parlo
