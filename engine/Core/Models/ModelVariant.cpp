/*
 * Maps each model size to its text and tells whether it is multilingual, with stream output
 * reusing the text from description.
 */
#include "engine/Core/Models/ModelVariant.h"

namespace sonara {

std::string_view description(ModelVariant variant) {
    // Without a default label, compilers can warn when a new size has no text. The "unknown" below
    // is reached only by a value outside the enumerators.
    switch (variant) {
        case ModelVariant::tiny: return "tiny";
        case ModelVariant::tinyEn: return "tiny.en";
        case ModelVariant::base: return "base";
        case ModelVariant::baseEn: return "base.en";
        case ModelVariant::small: return "small";
        case ModelVariant::smallEn: return "small.en";
        case ModelVariant::medium: return "medium";
        case ModelVariant::mediumEn: return "medium.en";
        case ModelVariant::large: return "large";
        case ModelVariant::largev2: return "large-v2";
        case ModelVariant::largev3: return "large-v3";
    }
    return "unknown";
}

std::ostream& operator<<(std::ostream& out, ModelVariant variant) { return out << description(variant); }

bool isMultilingual(ModelVariant variant) {
    switch (variant) {
        case ModelVariant::tinyEn:
        case ModelVariant::baseEn:
        case ModelVariant::smallEn:
        case ModelVariant::mediumEn: return false;
        // A size added later counts as multilingual unless it is listed above.
        default: return true;
    }
}

}  // namespace sonara
