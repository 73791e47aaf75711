#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// A file written under a short name in a temporary folder (a repository's own, inside its local
// folder) and renamed over its target only when complete, so a reader never sees a partial file and
// a long target name never grows past what the file system allows. While open it holds an advisory
// lock, so that no other writer continues it and no sweep of the folder removes it.
namespace platform::hub {

class TempFile {
public:
    // A new file under a unique name in `folder` (created when needed), removed on destruction
    // unless committed. `subject` names the repository and file in errors. Throws HubError(io).
    TempFile(std::filesystem::path target, const std::filesystem::path& folder, std::string subject);
    // The file `name` in `folder`, continued from what an interrupted write left in it and, unless
    // committed or discarded, left in place for a later write to continue. When another writer holds
    // it, a new file under a unique name instead, as above.
    TempFile(std::filesystem::path target, const std::filesystem::path& folder, std::string subject,
             std::string_view name);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // The bytes in the file: those an earlier write left, then those appended.
    std::uint64_t size() const noexcept { return size_; }
    void append(std::string_view bytes);
    // Empties the file, to write it anew.
    void restart();
    // Removes the file on destruction even when it could be continued: its bytes are wrong.
    void discard() noexcept { keep_ = false; }
    // Renames over the target and closes. There is no fsync: after a crash a short file is caught
    // by the size check of the next snapshot, which fetches it again.
    void commit();

    const std::filesystem::path& path() const noexcept { return path_; }

    // Whether a folder entry is a leftover of an interrupted write of an earlier version of this
    // client, which wrote beside the target under a hidden name.
    static bool isTemporaryName(std::string_view fileName);
    // Removes the temporary files of `folder` that no writer holds, except those `wanted` names.
    static void removeUnused(const std::filesystem::path& folder,
                             const std::function<bool(std::string_view fileName)>& wanted);

private:
    void prepare(const std::filesystem::path& folder);
    void createUnique(const std::filesystem::path& folder);
    [[noreturn]] void fail(std::string_view what, int error) const;

    std::filesystem::path target_;
    std::filesystem::path path_;
    std::string subject_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool continuable_ = false;
    bool keep_ = true;
    bool committed_ = false;
};

}  // namespace platform::hub
