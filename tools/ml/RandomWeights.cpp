/*
 * Fills tensors with reproducible pseudo-random values and passes them to the writer as 32-bit or
 * half floats. Every value advances one shared state, so a tensor's contents depend on the tensors
 * added before it, and changing the order of add calls changes the weights. The sinusoid table is
 * computed separately and uses no randomness.
 */
#include "tools/ml/RandomWeights.h"

#include <cmath>
#include <stdexcept>

#include "platform/ml/Half.h"

namespace tools::ml {

using platform::ml::DataType;

float RandomWeights::uniform() {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 24 bits fit a float exactly and give the range -1 up to but not including 1: 0
    // becomes -1 and 1 << 23 becomes 0.
    return static_cast<float>(static_cast<std::int64_t>(z >> 40) - (1 << 23)) * 0x1p-23f;
}

void RandomWeights::add(std::string name, platform::ml::Shape shape, float deviation, float mean) {
    std::int64_t count = 0;
    if (!platform::ml::elementCount(shape, count)) throw std::invalid_argument("invalid shape for " + name);
    std::vector<float> values(static_cast<std::size_t>(count));
    const float halfWidth = deviation * std::sqrt(3.0f);  // a uniform of width 2a has deviation a / sqrt(3)
    // A deviation of 0.02 around mean 0 gives values within about 0.0346 of zero.
    for (auto& value : values) value = mean + halfWidth * uniform();
    addValues(std::move(name), std::move(shape), values);
}

void RandomWeights::addValues(std::string name, platform::ml::Shape shape, const std::vector<float>& values) {
    addValues(std::move(name), std::move(shape), values, type_);
}

void RandomWeights::addValues(std::string name, platform::ml::Shape shape, const std::vector<float>& values,
                              DataType type) {
    // Any type other than float32 is written as half floats.
    if (type == DataType::float32) return writer_.add<float>(std::move(name), std::move(shape), values);
    std::vector<platform::ml::Half> halves(values.size());
    platform::ml::floatToHalf(values, halves);
    writer_.add<platform::ml::Half>(std::move(name), std::move(shape), halves);
}

std::vector<float> sinusoids(std::int64_t length, std::int64_t channels) {
    const std::int64_t half = channels / 2;
    // Dividing by half - 1 makes the last frequency exactly 1 / 10000, and needs at least 4
    // channels. With 4, the angles at t are t and t / 10000; a row holds both sines, then both
    // cosines.
    const double increment = std::log(10000.0) / double(half - 1);
    std::vector<float> table(static_cast<std::size_t>(length * channels));
    for (std::int64_t t = 0; t < length; ++t) {
        for (std::int64_t i = 0; i < half; ++i) {
            const double angle = double(t) * std::exp(-increment * double(i));
            table[std::size_t(t * channels + i)] = static_cast<float>(std::sin(angle));
            table[std::size_t(t * channels + half + i)] = static_cast<float>(std::cos(angle));
        }
    }
    return table;
}

}  // namespace tools::ml
