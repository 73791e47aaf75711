/*
 * Gives each ModelState its fixed display text; the views refer to string literals and stay valid
 * for the whole run.
 */
#include "support/ModelState.h"

namespace ferrox {

std::string_view description(ModelState state) {
    switch (state) {
        case ModelState::unloading: return "Unloading";
        case ModelState::unloaded: return "Unloaded";
        case ModelState::loading: return "Loading";
        case ModelState::loaded: return "Loaded";
        case ModelState::prewarming: return "Specializing";
        case ModelState::prewarmed: return "Specialized";
        case ModelState::downloading: return "Downloading";
        case ModelState::downloaded: return "Downloaded";
    }
    // Reached only by a value outside the enumerators.
    return "Unloaded";
}

}  // namespace ferrox
