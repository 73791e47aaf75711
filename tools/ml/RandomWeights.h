#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ml/DataType.h"
#include "platform/ml/SafeTensorsWriter.h"

namespace tools::ml {

// Adds seeded random tensors to a weights file. Values are uniform with the asked mean and standard
// deviation, drawn from one splitmix64 stream in the order tensors are added, so a seed and a sequence
// of calls give the same bits on every machine.
class RandomWeights {
public:
    RandomWeights(platform::ml::SafeTensorsWriter& writer, std::uint64_t seed, platform::ml::DataType type)
        : writer_(writer), state_(seed), type_(type) {}

    void add(std::string name, platform::ml::Shape shape, float deviation, float mean = 0.0f);

    // A tensor of given values, in the file's weight type unless one is named.
    void addValues(std::string name, platform::ml::Shape shape, const std::vector<float>& values);
    void addValues(std::string name, platform::ml::Shape shape, const std::vector<float>& values,
                   platform::ml::DataType type);

private:
    float uniform();  // in [-1, 1)

    platform::ml::SafeTensorsWriter& writer_;
    std::uint64_t state_;
    platform::ml::DataType type_;
};

// Whisper's sinusoidal position table [length x channels]: sines of position / 10000^(i / (channels / 2
// - 1)) for i below channels / 2, then the cosines.
std::vector<float> sinusoids(std::int64_t length, std::int64_t channels);

}  // namespace tools::ml
