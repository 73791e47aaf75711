#include "platform/hub/TempFile.h"

#include <fcntl.h>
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

// Removes what interrupted writes of `target` left behind. A live write touches its file at least every
// minute (slower transfers are ended), so one untouched for ten minutes is abandoned.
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

TempFile::TempFile(std::filesystem::path target, std::string subject)
    : target_(std::move(target)), subject_(std::move(subject)) {
    std::error_code error;
    std::filesystem::create_directories(target_.parent_path(), error);
    if (error) fail("cannot create folder " + target_.parent_path().string(), error.value());
    removeAbandoned(target_);
    path_ = target_.parent_path() /
            ("." + target_.filename().string() + "." + uniqueTag() + std::string(temporarySuffix));
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) fail("cannot create " + path_.string(), errno);
}

TempFile::~TempFile() {
    close();
    if (committed_) return;
    std::error_code error;
    std::filesystem::remove(path_, error);
    if (error) {
        platform::log::write(platform::log::LogType::error, "parlo.hub", "download",
                             "Cannot remove " + path_.string() + ": " + error.message());
    }
}

void TempFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("cannot write " + path_.string(), errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void TempFile::commit() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("cannot close " + path_.string(), errno);
    std::error_code error;
    std::filesystem::rename(path_, target_, error);
    if (error) fail("cannot rename into " + target_.string(), error.value());
    committed_ = true;
}

bool TempFile::isTemporaryName(std::string_view fileName) {
    return fileName.size() > temporarySuffix.size() + 1 && fileName.front() == '.' &&
           fileName.ends_with(temporarySuffix);
}

void TempFile::fail(std::string_view what, int error) const {
    throw HubError(HubError::Kind::io, "I/O error for " + subject_ + ": " + std::string(what) + ": " +
                                           std::generic_category().message(error));
}

void TempFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace platform::hub
