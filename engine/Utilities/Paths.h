#pragma once

#include <string>
#include <string_view>

#include "support/Paths.h"

namespace sonara {

// The support module's path resolution: "~" expanded, relative paths joined to the working folder.
inline std::string resolveAbsolutePath(std::string_view path) { return ferrox::resolveAbsolutePath(path); }

}  // namespace sonara
