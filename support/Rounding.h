#pragma once

namespace ferrox {

// `value` rounded to `places` decimals in single precision, halves away from zero.
float rounded(float value, int places);

}  // namespace ferrox
