#pragma once

#include <stdexcept>
#include <string>

namespace platform::tokenizer {

// A tokenizer file that cannot be read, is not well-formed JSON, or asks for something this
// tokenizer does not do. The message names the file and the field.
class TokenizerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace platform::tokenizer
