#pragma once

#include <stdexcept>
#include <string>

// The model runtime's errors, one type per family; what() carries the whole message.
namespace platform::ml {

struct ModelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A model folder that cannot be loaded: the message names the file and the problem. Names read from the files
// (features, tensors, kinds) go into it, so their control characters are escaped.
struct ModelLoadError : ModelError {
    explicit ModelLoadError(const std::string& message);
};

// Inputs a prediction refuses (missing feature, wrong type or shape).
struct PredictionError : ModelError {
    using ModelError::ModelError;
};

// An array that cannot be made, or an access outside its shape or of another element type.
struct MultiArrayError : ModelError {
    using ModelError::ModelError;
};

}  // namespace platform::ml
