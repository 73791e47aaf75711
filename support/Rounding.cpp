/*
 * Rounds by scaling, so 1.25 to one place becomes 12.5, 13, then 1.3.
 */
#include "support/Rounding.h"

#include <cmath>

namespace ferrox {

float rounded(float value, int places) {
    const float multiplier = std::pow(10.0f, static_cast<float>(places));
    return std::round(value * multiplier) / multiplier;
}

}  // namespace ferrox
