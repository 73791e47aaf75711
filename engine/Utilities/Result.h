#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace sonara {

// One outcome of a batch operation: a value, or the error that one input failed with. Batch
// operations return one per input instead of throwing.
template <typename T>
class Result {
public:
    static Result success(T value) { return Result(std::move(value), nullptr); }
    static Result failure(std::exception_ptr error) { return Result(std::nullopt, std::move(error)); }

    bool isSuccess() const { return value_.has_value(); }
    // The value; rethrows the error of a failure.
    const T& get() const {
        if (!value_) std::rethrow_exception(error_);
        return *value_;
    }
    T& get() {
        if (!value_) std::rethrow_exception(error_);
        return *value_;
    }
    std::exception_ptr error() const { return error_; }
    // The failure's what() text; empty for a success.
    std::string errorMessage() const {
        if (!error_) return {};
        try {
            std::rethrow_exception(error_);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown error";
        }
    }

private:
    Result(std::optional<T> value, std::exception_ptr error) : value_(std::move(value)), error_(std::move(error)) {}
    std::optional<T> value_;
    std::exception_ptr error_;
};

}  // namespace sonara
