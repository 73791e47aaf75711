/*
 * Opens and reads files by path, refusing whatever is not a regular file and putting the cause
 * into words. readRegularFile builds on openRegularFile, so the type check precedes the size check
 * and the reading. The failure paths after a successful open close the descriptor before
 * returning; on success openRegularFile hands it to its caller, who must close it.
 */
#include "platform/sys/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::sys {
namespace {

std::string describe(const struct stat& status) {
    if (S_ISDIR(status.st_mode)) return "a folder, not a file";
    if (S_ISFIFO(status.st_mode)) return "a pipe, not a regular file";
    return "not a regular file";
}

std::string reason(int error) { return error == ENOENT ? "no such file" : std::generic_category().message(error); }

}  // namespace

int openRegularFile(const std::filesystem::path& path, std::string& why) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = reason(errno);
        return -1;
    }
    struct stat status {};
    // Asking the descriptor, not the path, ties the answer to what was opened, even if the path is
    // replaced meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        // Asked again to tell a failed query, which leaves errno to report, from a file of the
        // wrong type.
        why = ::fstat(fd, &status) == 0 ? describe(status) : reason(errno);
        ::close(fd);
        return -1;
    }
    // Reads of a regular file never block anyway; later readers get an ordinary descriptor.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::string& why, std::size_t maxBytes) {
    const int fd = openRegularFile(path, why);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        why = reason(errno);
        ::close(fd);
        return std::nullopt;
    }
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(status.st_size) > maxBytes) {
        why = "larger than " + std::to_string(maxBytes) + " bytes";
        ::close(fd);
        return std::nullopt;
    }
    std::string content(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    // One read may return fewer bytes than asked for, so it repeats until the size seen by fstat
    // is reached; bytes appended later are left out.
    while (done < content.size()) {
        const ssize_t got = ::read(fd, content.data() + done, content.size() - done);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the end came early, as when the file is truncated after fstat.
        if (got <= 0) {
            why = got == 0 ? "shorter than its size" : reason(errno);
            ::close(fd);
            return std::nullopt;
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return content;
}

// Follows symbolic links and opens nothing, so read permission on the file is not tested.
std::optional<std::string> notARegularFile(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return reason(errno);
    if (!S_ISREG(status.st_mode)) return describe(status);
    return std::nullopt;
}

}  // namespace platform::sys
