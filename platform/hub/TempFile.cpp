#include "platform/hub/TempFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <system_error>

#include "platform/hub/HubError.h"
#include "platform/log/SystemLog.h"

namespace platform::hub {
namespace {

constexpr std::string_view temporarySuffix = ".incomplete";

std::string uniqueTag() {
    static std::atomic<unsigned long> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    char tag[40];
    std::snprintf(tag, sizeof tag, "%08lx%04lx", static_cast<unsigned long>(random() & 0xffffffffu),
                  counter.fetch_add(1) & 0xffffu);
    return tag;
}

void logError(const std::string& line) {
    platform::log::write(platform::log::LogType::error, "parlo.hub", "download", line);
}

// Opens `path` with `flags` and takes its lock without waiting; -1 with errno otherwise (EWOULDBLOCK: another
// writer holds it). A sweep may remove the file between the open and the lock, so the lock counts only while
// the name still leads to the file locked.
int openLocked(const std::filesystem::path& path, int flags) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino) {
            if (S_ISREG(opened.st_mode)) return fd;
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        ::close(fd);
    }
    errno = EBUSY;
    return -1;
}

// A symbolic link at a partial file's name is none of this client's making and would fail every later download of
// that file: it is removed (the link itself; what it points to is never opened). False, with errno ELOOP, when
// another kind of entry has the name or the link cannot be removed.
bool removeLink(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT;  // gone meanwhile: the name is free
    if (!S_ISLNK(status.st_mode)) {
        errno = ELOOP;
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        const int error = errno;
        logError("Cannot remove the symbolic link " + path.string() + ": " + std::generic_category().message(error));
        errno = ELOOP;
        return false;
    }
    platform::log::write(platform::log::LogType::info, "parlo.hub", "download",
                         "Removed the symbolic link " + path.string() + " from the partial downloads");
    return true;
}

// Removes what interrupted writes of `target` by earlier versions of this client left beside it. Those
// writes touched their file at least every minute, so one untouched for ten minutes is abandoned.
void removeAbandoned(const std::filesystem::path& target) {
    const std::string prefix = "." + target.filename().string() + ".";
    const auto abandoned = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10);
    std::error_code error;
    for (std::filesystem::directory_iterator it(target.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(prefix) || !TempFile::isTemporaryName(name)) continue;
        std::error_code ignored;
        const auto modified = std::filesystem::last_write_time(it->path(), ignored);
        if (!ignored && modified < abandoned) std::filesystem::remove(it->path(), ignored);
    }
}

}  // namespace

TempFile::TempFile(std::filesystem::path target, const std::filesystem::path& folder, std::string subject)
    : target_(std::move(target)), subject_(std::move(subject)) {
    prepare(folder);
    createUnique(folder);
}

TempFile::TempFile(std::filesystem::path target, const std::filesystem::path& folder, std::string subject,
                   std::string_view name)
    : target_(std::move(target)), subject_(std::move(subject)) {
    prepare(folder);
    path_ = folder / std::string(name);
    fd_ = openLocked(path_, O_RDWR | O_CREAT | O_APPEND);
    if (fd_ < 0 && errno == ELOOP && removeLink(path_)) fd_ = openLocked(path_, O_RDWR | O_CREAT | O_APPEND);
    if (fd_ < 0) {
        // Another download of the same file is under way, or something no download makes (a folder, a FIFO, a
        // link that could not be removed) has the name: either way a file of its own does, not continued.
        if (errno != EWOULDBLOCK && errno != ELOOP && errno != EISDIR && errno != EINVAL && errno != ENXIO) {
            fail("cannot open " + path_.string(), errno);
        }
        createUnique(folder);
        return;
    }
    continuable_ = true;
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        fail("cannot read the size of " + path_.string(), error);
    }
    size_ = static_cast<std::uint64_t>(status.st_size);
}

void TempFile::prepare(const std::filesystem::path& folder) {
    for (const auto& needed : {target_.parent_path(), folder}) {
        std::error_code error;
        std::filesystem::create_directories(needed, error);
        if (error) fail("cannot create folder " + needed.string(), error.value());
    }
    removeAbandoned(target_);
}

void TempFile::createUnique(const std::filesystem::path& folder) {
    for (int attempt = 0;; ++attempt) {
        path_ = folder / (uniqueTag() + std::string(temporarySuffix));
        fd_ = openLocked(path_, O_RDWR | O_CREAT | O_EXCL | O_APPEND);
        if (fd_ >= 0) return;
        // The name is taken, or a sweep of unused files (removeUnused) locked the file just made before this
        // writer could, and removes it: either way another name does.
        if ((errno != EEXIST && errno != EWOULDBLOCK) || attempt == 8) fail("cannot create " + path_.string(), errno);
    }
}

TempFile::~TempFile() {
    if (fd_ < 0) return;
    // Removed while still locked, so that no other writer has taken it up in between.
    if (!committed_ && !(continuable_ && keep_ && size_ > 0) && ::unlink(path_.c_str()) != 0) {
        logError("Cannot remove " + path_.string() + ": " + std::generic_category().message(errno));
    }
    ::close(fd_);
}

void TempFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("cannot write " + path_.string(), errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        size_ += static_cast<std::uint64_t>(written);
    }
}

void TempFile::restart() {
    if (::ftruncate(fd_, 0) != 0) fail("cannot empty " + path_.string(), errno);
    size_ = 0;
}

void TempFile::commit() {
    // Renamed while still locked: a sweep of the folder must not take the finished file.
    std::error_code error;
    std::filesystem::rename(path_, target_, error);
    if (error) fail("cannot rename into " + target_.string(), error.value());
    committed_ = true;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("cannot close " + path_.string(), errno);
}

bool TempFile::isTemporaryName(std::string_view fileName) {
    return fileName.size() > temporarySuffix.size() + 1 && fileName.front() == '.' &&
           fileName.ends_with(temporarySuffix);
}

void TempFile::removeUnused(const std::filesystem::path& folder,
                            const std::function<bool(std::string_view fileName)>& wanted) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (!name.ends_with(temporarySuffix) || wanted(name)) continue;
        const int fd = openLocked(it->path(), O_RDONLY);
        if (fd < 0) continue;  // being written, or gone
        if (::unlink(it->path().c_str()) != 0) {
            logError("Cannot remove " + it->path().string() + ": " + std::generic_category().message(errno));
        }
        ::close(fd);
    }
}

void TempFile::fail(std::string_view what, int error) const {
    throw HubError(HubError::Kind::io, "I/O error for " + subject_ + ": " + std::string(what) + ": " +
                                           std::generic_category().message(error));
}

}  // namespace platform::hub
