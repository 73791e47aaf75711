#pragma once

#include <ostream>
#include <string_view>

namespace ferrox {

// Where a model stands in its life. The order is the case position, used for hashing.
enum class ModelState {
    unloading,
    unloaded,
    loading,
    loaded,
    prewarming,
    prewarmed,
    downloading,
    downloaded,
};

// "Unloading", "Unloaded", "Loading", "Loaded", "Specializing", "Specialized", "Downloading", "Downloaded".
std::string_view description(ModelState state);

// True while a transition is under way: unloading, loading, prewarming or downloading.
constexpr bool isBusy(ModelState state) {
    return state == ModelState::unloading || state == ModelState::loading || state == ModelState::prewarming ||
           state == ModelState::downloading;
}

inline std::ostream& operator<<(std::ostream& out, ModelState state) { return out << description(state); }

}  // namespace ferrox
