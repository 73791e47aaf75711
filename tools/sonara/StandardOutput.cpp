/*
 * Sends results straight to the standard output descriptor, unbuffered, so a failure surfaces at
 * the call that caused it. The descriptors have to be prepared before any other file is opened.
 */
#include "tools/sonara/StandardOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

#include "tools/sonara/CommandError.h"

namespace tools::cli {

std::optional<std::string> writeStandardOutput(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::generic_category().message(errno);
        }
        // A write may take only part of the text: if 4 of 10 bytes went out, the next round sends
        // the other 6.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

void printOrFail(std::string_view text) {
    if (const auto why = writeStandardOutput(text)) {
        throw CommandError(ExitStatus::ioError, std::string(standardOutputFailure) + ": " + *why);
    }
}

void prepareStandardDescriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", O_RDONLY);
        // open returns the lowest free number, usually fd itself, which must then stay open.
        if (held < 0 || held == fd) continue;
        ::dup2(held, fd);
        ::close(held);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace tools::cli
