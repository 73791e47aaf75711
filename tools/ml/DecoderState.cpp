/*
 * Holds the decoder's inputs between calls and feeds each step's key and value columns back into
 * the caches. The constructor, step, prefill and rewind all finish in open, the one place that
 * changes the position, so both masks agree with it. Caches and masks are put into the inputs once
 * and later written in place, which relies on the inputs sharing storage with the members.
 */
#include "tools/ml/DecoderState.h"

#include <stdexcept>

#include "platform/ml/TextDecoderStep.h"

namespace tools::ml {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using Step = platform::ml::TextDecoderStep;

namespace {

const platform::ml::Shape& keyCacheShape(const platform::ml::Model& decoder) {
    const auto* feature = decoder.description().input(Step::keyCache);
    if (feature == nullptr || feature->shape.size() != 4) throw std::runtime_error("not a text decoder model");
    return feature->shape;
}

}  // namespace

// The model is held by reference and must outlive this object. The masks are sized by length_,
// which is declared before them and so is initialised first.
DecoderState::DecoderState(const platform::ml::Model& decoder)
    : decoder_(decoder),
      rows_(keyCacheShape(decoder)[1]),
      length_(keyCacheShape(decoder)[3]),
      keyCache_(keyCacheShape(decoder), DataType::float16),
      valueCache_(keyCacheShape(decoder), DataType::float16),
      updateMask_({1, length_}, DataType::int32),
      paddingMask_({1, length_}, DataType::float16) {
    // The token and length set here are placeholders that every step replaces; the encoder output
    // is first set by step.
    inputs_.set(Step::inputIds, MultiArray({1}, DataType::int32));
    inputs_.set(Step::cacheLength, MultiArray({1}, DataType::int32));
    inputs_.set(Step::keyCache, keyCache_);
    inputs_.set(Step::valueCache, valueCache_);
    inputs_.set(Step::updateMask, updateMask_);
    inputs_.set(Step::paddingMask, paddingMask_);
    open(0);
}

void DecoderState::open(std::int64_t position) {
    position_ = position;
    auto padding = paddingMask_.mutableData<Half>();
    auto update = updateMask_.mutableData<std::int32_t>();
    // With a length of 4 and position 1, the padding is 0, 0, -10000, -10000 and the update mask
    // 0, 1, 0, 0. At position 4, after the last column is filled, no update entry is set.
    for (std::int64_t s = 0; s < length_; ++s) {
        padding[std::size_t(s)] = s <= position ? Half::zero() : Half::minusTenThousand();
        update[std::size_t(s)] = s == position ? 1 : 0;
    }
}

// Nothing is erased: columns from `position` on keep their old values, hidden by the padding mask
// until later steps overwrite them.
void DecoderState::rewind(std::int64_t position) { open(position); }

void DecoderState::copyColumns(const MultiArray& source, MultiArray& cache, std::int64_t column) {
    const std::int64_t columns = source.shape()[3];
    const auto from = source.data<Half>();
    auto to = cache.mutableData<Half>();
    for (std::int64_t row = 0; row < rows_; ++row) {
        for (std::int64_t k = 0; k < columns; ++k) {
            // Column plus columns must not exceed length_, or values would run into the next row.
            // With a length of 448, a single column going to column 2 puts row 1 at index 450.
            to[std::size_t(row * length_ + column + k)] = from[std::size_t(row * columns + k)];
        }
    }
}

platform::ml::FeatureProvider DecoderState::step(std::int32_t token, const MultiArray& encoderOutput) {
    MultiArray ids({1}, DataType::int32), length({1}, DataType::int32);
    ids.mutableData<std::int32_t>()[0] = token;
    length.mutableData<std::int32_t>()[0] = static_cast<std::int32_t>(position_);
    inputs_.set(Step::inputIds, ids);
    inputs_.set(Step::cacheLength, length);
    inputs_.set(Step::encoderOutput, encoderOutput);
    auto outputs = decoder_.predict(inputs_);
    // Both copies need the position the step ran at, so they come before open moves it on.
    copyColumns(*outputs.featureValue(Step::keyCacheUpdates), keyCache_, position_);
    copyColumns(*outputs.featureValue(Step::valueCacheUpdates), valueCache_, position_);
    open(position_ + 1);
    return outputs;
}

void DecoderState::prefill(const MultiArray& keys, const MultiArray& values) {
    copyColumns(keys, keyCache_, 0);
    copyColumns(values, valueCache_, 0);
    open(keys.shape()[3]);
}

}  // namespace tools::ml
