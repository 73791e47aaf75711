#include "app/AppError.h"

#include "engine/Utilities/WhisperError.h"

namespace parlo {

AppError AppError::from(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppError& own) {
        return own;
    } catch (const sonara::WhisperError& engine) {
        return {"Sonara", static_cast<int>(engine.kind()), engine.what()};
    } catch (const std::exception& other) {
        return {"Parlo.system", 0, other.what()};
    } catch (...) {
        return {"Parlo.system", 0, "unknown error"};
    }
}

}  // namespace parlo
