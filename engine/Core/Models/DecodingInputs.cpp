/*
 * Holds the decoder's arrays and brings them back to the state that follows a cache prefill.
 * reset() first checks its arguments against the arrays, then writes the cache length and the two
 * masks through helpers that turn the run-time element type into a C++ type. Old key and value
 * entries are not cleared; the padding mask closes the positions after the next one to be written.
 */
#include "engine/Core/Models/DecodingInputs.h"

#include <string>
#include <type_traits>
#include <utility>

#include "platform/ml/DataType.h"
#include "platform/ml/Half.h"
#include "platform/ml/ModelError.h"

namespace sonara {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using platform::ml::MultiArrayError;

namespace {

// The largest whole number the element type holds exactly, along with every smaller one.
std::int64_t exactIntegerLimit(DataType type) {
    // The floating-point limits follow from the significant bits: float16 has 11, so 2048 is exact
    // while 2049 would round to 2048.
    switch (type) {
        case DataType::float16: return std::int64_t{1} << 11;
        case DataType::float32: return std::int64_t{1} << 24;
        case DataType::int32: return 2147483647;
        case DataType::bfloat16: return std::int64_t{1} << 8;
    }
    return 0;
}

template <typename T>
T convertTo(std::int64_t value) {
    // Half is built by way of float. The mask value -10000 is 625 times 16, so it is exact in
    // float16 too.
    if constexpr (std::is_same_v<T, Half>) {
        return Half(static_cast<float>(value));
    } else {
        return static_cast<T>(value);
    }
}

// T must be the array's own element type, which the switch in store() sees to. Indexes are flat;
// in a [1, L] mask, element i is therefore position i.
template <typename T, typename ValueAt>
void storeAs(MultiArray& array, std::int64_t count, ValueAt valueAt) {
    auto elements = array.mutableData<T>();
    for (std::int64_t i = 0; i < count; ++i) elements[static_cast<std::size_t>(i)] = convertTo<T>(valueAt(i));
}

// Writes valueAt(i) into elements 0 ..< count in the array's element type. The caller has checked
// that count lies inside the array and that every value fits the type.
template <typename ValueAt>
void store(MultiArray& array, std::int64_t count, ValueAt valueAt) {
    switch (array.dataType()) {
        case DataType::float16: storeAs<Half>(array, count, valueAt); break;
        case DataType::float32: storeAs<float>(array, count, valueAt); break;
        case DataType::int32: storeAs<std::int32_t>(array, count, valueAt); break;
        case DataType::bfloat16: break;  // weights only: no array holds it
    }
}

[[noreturn]] void refuseReset(const std::string& problem) { throw MultiArrayError("DecodingInputs.reset: " + problem); }

}  // namespace

// Shapes and types are not checked here; reset() checks what it needs of the arrays it writes.
DecodingInputs::DecodingInputs(std::vector<std::int64_t> initialPrompt, MultiArray inputIds, MultiArray cacheLength,
                               MultiArray keyCache, MultiArray valueCache, MultiArray alignmentWeights,
                               MultiArray kvCacheUpdateMask, MultiArray decoderKeyPaddingMask,
                               MultiArray prefillKeyCache, MultiArray prefillValueCache)
    : initialPrompt_(std::move(initialPrompt)),
      inputIds_(std::move(inputIds)),
      cacheLength_(std::move(cacheLength)),
      keyCache_(std::move(keyCache)),
      valueCache_(std::move(valueCache)),
      alignmentWeights_(std::move(alignmentWeights)),
      kvCacheUpdateMask_(std::move(kvCacheUpdateMask)),
      decoderKeyPaddingMask_(std::move(decoderKeyPaddingMask)),
      prefillKeyCache_(std::move(prefillKeyCache)),
      prefillValueCache_(std::move(prefillValueCache)) {}

void DecodingInputs::reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) {
    // The masks and cacheLength may have been replaced by a caller, so every bound is checked
    // against the arrays held now, before anything is written.
    auto& cacheLength = this->cacheLength();
    // Going through the virtual accessors means that an array supplied by an override is the one
    // checked and written.
    auto& updateMask = kvCacheUpdateMask();
    auto& paddingMask = decoderKeyPaddingMask();
    const std::int64_t size = prefilledCacheSize;
    const std::int64_t context = maxTokenContext;
    if (size < 0) refuseReset("prefilledCacheSize " + std::to_string(size) + " is negative");
    if (context < 0) refuseReset("maxTokenContext " + std::to_string(context) + " is negative");
    if (cacheLength.count() < 1) refuseReset("cacheLength has no element");
    if (size > exactIntegerLimit(cacheLength.dataType())) {
        refuseReset("prefilledCacheSize " + std::to_string(size) + " does not fit cacheLength's " +
                    std::string(platform::ml::name(cacheLength.dataType())) + " element");
    }
    // Only the context is held to the masks. A size beyond the context is accepted and dealt with
    // where `open` is chosen.
    if (context > updateMask.count() || context > paddingMask.count()) {
        refuseReset("maxTokenContext " + std::to_string(context) + " is past the masks (" +
                    std::to_string(updateMask.count()) + " and " + std::to_string(paddingMask.count()) + " positions)");
    }

    store(cacheLength, 1, [&](std::int64_t) { return size; });
    if (context == 0) return;
    // Position `size` is open as well, because the next step writes there. Size 3 with context 6
    // gives 0, 0, 0, 0, -10000, -10000.
    store(paddingMask, context, [&](std::int64_t i) { return i <= size ? std::int64_t{0} : std::int64_t{-10000}; });
    // Size 3 with context 6 puts the single 1 at position 3; size 6 or more puts it at 5, so the
    // mask still has exactly one.
    const std::int64_t open = size < context ? size : context - 1;
    store(updateMask, context, [&](std::int64_t i) { return i == open ? std::int64_t{1} : std::int64_t{0}; });
}

}  // namespace sonara
