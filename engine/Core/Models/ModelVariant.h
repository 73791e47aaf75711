#pragma once

#include <array>
#include <ostream>
#include <string_view>

#include "engine/Utilities/AllCases.h"

namespace sonara {

// The Whisper model size the engine runs, found from the loaded models' dimensions.
enum class ModelVariant { tiny, tinyEn, base, baseEn, small, smallEn, medium, mediumEn, large, largev2, largev3 };

template <>
inline constexpr std::array<ModelVariant, 11> allCases<ModelVariant>{ModelVariant::tiny,   ModelVariant::tinyEn,
                                                                     ModelVariant::base,   ModelVariant::baseEn,
                                                                     ModelVariant::small,  ModelVariant::smallEn,
                                                                     ModelVariant::medium, ModelVariant::mediumEn,
                                                                     ModelVariant::large,  ModelVariant::largev2,
                                                                     ModelVariant::largev3};

// The display and naming text: "tiny", "tiny.en", ..., "large-v2", "large-v3".
std::string_view description(ModelVariant variant);
std::ostream& operator<<(std::ostream& out, ModelVariant variant);

// False only for the four English-only sizes.
bool isMultilingual(ModelVariant variant);

}  // namespace sonara
