/*
 * Escapes the control characters in a load error's message before storing it.
 */
#include "platform/ml/ModelError.h"

#include "platform/sys/Printable.h"

namespace platform::ml {

ModelLoadError::ModelLoadError(const std::string& message)
    : ModelError(sys::printable(message, sys::Escape::controls)) {}

}  // namespace platform::ml
