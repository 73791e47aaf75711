#pragma once

#include <string>
#include <string_view>
#include <vector>

// Absolute paths, and shell-style filters over path names.
namespace ferrox {

// Expands a leading "~" or "~user", then returns an absolute path as is or joins a relative one to
// the current working folder. Dot components stay as written.
std::string resolveAbsolutePath(std::string_view path);

// The names that match the shell-style pattern, as fnmatch(pattern, name, 0) decides: "*" and "?"
// also match "/", and a backslash quotes the next character.
std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& glob);

}  // namespace ferrox
