/*
 * Makes user-written paths absolute and filters name lists by shell pattern. resolveAbsolutePath
 * expands the tilde first, since the result may already be absolute, and asks for the working
 * folder only when it is not.
 */
#include "support/Paths.h"

#include <fnmatch.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "platform/sys/SystemInfo.h"

namespace ferrox {
namespace {

std::string expandTilde(std::string_view path) {
    if (path.empty() || path[0] != '~') return std::string(path);
    const auto slash = path.find('/');
    // For "~ann/x" the slash is at 4, so user is "ann" and rest is "/x". A bare "~" leaves user
    // empty and means the current user's home.
    const std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    std::string home;
    if (user.empty()) {
        home = platform::sys::homeFolder();
    } else {
        struct passwd pw {};
        struct passwd* result = nullptr;
        std::array<char, 4096> buffer{};
        const std::string name(user);
        // An unknown user also returns 0 but leaves result null, so both are tested. pw_dir points
        // into buffer and must be copied before this block ends.
        if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && pw.pw_dir) {
            home = pw.pw_dir;
        }
    }
    if (home.empty()) return std::string(path);  // an unknown user's tilde stays as written
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + std::string(rest);
}

std::string currentFolder() {
    // With a null buffer getcwd allocates the text itself, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    return cwd ? std::string(cwd.get()) : std::string("/");
}

}  // namespace

std::string resolveAbsolutePath(std::string_view path) {
    std::string expanded = expandTilde(path);
    // Trailing slashes survive here, while a joined path loses them: "models/" in "/work" gives
    // "/work/models".
    if (expanded.starts_with('/')) return expanded;
    std::string folder = currentFolder();
    if (expanded.empty()) return folder;
    if (!folder.ends_with('/')) folder.push_back('/');
    std::string joined = folder + expanded;
    while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
    return joined;
}

std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& glob) {
    std::vector<std::string> result;
    std::copy_if(names.begin(), names.end(), std::back_inserter(result),
                 [&](const std::string& name) { return ::fnmatch(glob.c_str(), name.c_str(), 0) == 0; });
    return result;
}

}  // namespace ferrox
