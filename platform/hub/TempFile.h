#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// A file written beside its final place under a hidden, unique name and renamed over the target
// only when complete, so a reader never sees a partial file. Removed on destruction unless committed.
namespace platform::hub {

class TempFile {
public:
    // Creates the parent folder when needed. `subject` names the repository and file in errors.
    // Throws HubError(io).
    TempFile(std::filesystem::path target, std::string subject);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void append(std::string_view bytes);
    // Closes and renames over the target. There is no fsync: after a crash a short file is caught
    // by the size check of the next snapshot, which fetches it again.
    void commit();

    const std::filesystem::path& path() const noexcept { return path_; }

    // Whether a folder entry is a leftover of an interrupted write.
    static bool isTemporaryName(std::string_view fileName);

private:
    [[noreturn]] void fail(std::string_view what, int error) const;
    void close();

    std::filesystem::path target_;
    std::filesystem::path path_;
    std::string subject_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace platform::hub
