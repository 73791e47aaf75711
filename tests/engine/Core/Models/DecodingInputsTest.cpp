/*
 * Checks how reset prepares the decoder's arrays: it writes the cache length and two masks and
 * leaves the caches, weights and token arrays as they are. Arrays start out full of a sentinel, so
 * a missing write and an unwanted one both show. Positions that are out of range must be refused
 * before anything is written. Further tests check that arrays share storage with the caller's
 * handles, and that an overridden reset is reached through the base interface.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "engine/Core/Models/DecodingInputs.h"
#include "platform/ml/Half.h"
#include "platform/ml/ModelError.h"

namespace sonara {
namespace {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using platform::ml::MultiArrayError;

// Expected at padding positions that are not open yet. A float16 holds -10000 exactly, so the
// tests can compare with equality.
constexpr float kMasked = -10000.0f;
// Written into every array before a reset, so an element the reset must not touch is recognisable.
constexpr float kSentinel = 7.0f;

MultiArray filled(platform::ml::Shape shape, DataType type, float value) {
    MultiArray array(std::move(shape), type);
    // The value is converted to the element type first, so it should be exact in each type used.
    // The sentinel 7 is exact in all three that are filled here.
    switch (type) {
        case DataType::float16: array.fill(Half(value)); break;
        case DataType::float32: array.fill(value); break;
        case DataType::int32: array.fill(static_cast<std::int32_t>(value)); break;
        case DataType::bfloat16: break;  // weights only: no array holds it
    }
    return array;
}

// Every element as a float, whatever the element type.
std::vector<float> values(const MultiArray& array) {
    std::vector<float> out;
    switch (array.dataType()) {
        case DataType::float16:
            for (Half h : array.data<Half>()) out.push_back(h.toFloat());
            break;
        case DataType::float32:
            for (float f : array.data<float>()) out.push_back(f);
            break;
        case DataType::int32:
            // A float holds integers exactly up to 2^24, well above the values these tests store.
            for (std::int32_t i : array.data<std::int32_t>()) out.push_back(static_cast<float>(i));
            break;
        case DataType::bfloat16: break;  // weights only: no array holds it
    }
    return out;
}

// Element types of the three arrays that reset writes. They vary independently, since reset must
// write each array in its own type.
struct Types {
    DataType cacheLength = DataType::int32;
    DataType updateMask = DataType::int32;
    DataType paddingMask = DataType::float16;
};

// Inputs as the decoder lays them out (E = 2, W = 3), every array full of the sentinel.
std::unique_ptr<DecodingInputs> makeInputs(std::int64_t length, Types types = {}, std::int64_t paddingLength = -1) {
    // A negative paddingLength gives the padding mask the same length as the update mask; another
    // value makes the two differ, so the shorter one can set the limit.
    const std::int64_t e = 2;
    return std::make_unique<DecodingInputs>(
        std::vector<std::int64_t>{50258, 50259}, filled({1}, DataType::int32, kSentinel),
        filled({1}, types.cacheLength, kSentinel), filled({1, e, 1, length}, DataType::float16, kSentinel),
        filled({1, e, 1, length}, DataType::float16, kSentinel), filled({length, 3}, DataType::float16, kSentinel),
        filled({1, length}, types.updateMask, kSentinel),
        filled({1, paddingLength < 0 ? length : paddingLength}, types.paddingMask, kSentinel),
        filled({1, e, 1, length}, DataType::float16, kSentinel),
        filled({1, e, 1, length}, DataType::float16, kSentinel));
}

void expectUntouched(const MultiArray& array, const char* name) {
    // ASSERT leaves only this helper, not the calling test: a wrong array is reported once, at its
    // first bad element, and the arrays after it are still checked.
    for (float v : values(array)) ASSERT_EQ(v, kSentinel) << name;
}

// With S prefilled positions and a context of N, padding positions 0 to min(S, N - 1) are opened
// with 0 and the rest below N are masked. The update mask gets a single 1, at the last open
// position. For S = 3 and N = 8, positions 0 to 3 are open, 4 to 7 masked, and the 1 stands at 3.
// For S = 9 and N = 4, all four are open and the 1 again stands at 3.
TEST(DecodingInputsTest, ResetOpensThePrefilledPositionsAndLeavesTheRestAlone) {
    struct Case {
        const char* name;
        std::int64_t size;           // S
        std::int64_t context;        // N
        std::int64_t length;         // L
        std::vector<float> padding;  // positions 0 ..< N
        std::vector<float> update;   // positions 0 ..< N
        Types types{};
    };
    const float m = kMasked;
    const std::vector<Case> cases = {
        // clang-format off
        {"S3 N8", 3, 8, 16, {0, 0, 0, 0, m, m, m, m}, {0, 0, 0, 1, 0, 0, 0, 0}},
        {"S0 N8", 0, 8, 16, {0, m, m, m, m, m, m, m}, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"S=N=4", 4, 4, 16, {0, 0, 0, 0}, {0, 0, 0, 1}},
        {"S above N", 9, 4, 16, {0, 0, 0, 0}, {0, 0, 0, 1}},
        {"N0", 5, 0, 16, {}, {}},
        {"whole mask", 2, 5, 5, {0, 0, 0, m, m}, {0, 0, 1, 0, 0}},
        {"float32 padding, float16 update, float32 length", 1, 3, 6, {0, 0, m}, {0, 1, 0},
         {DataType::float32, DataType::float16, DataType::float32}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inputs = makeInputs(c.length, c.types);
        inputs->reset(c.size, c.context);

        // The length takes S as given, not limited to N: it is 9 where N is 4, and it is written
        // even when N is 0.
        EXPECT_EQ(values(inputs->cacheLength()), std::vector<float>{static_cast<float>(c.size)});
        const auto padding = values(inputs->decoderKeyPaddingMask());
        const auto update = values(inputs->kvCacheUpdateMask());
        const auto n = static_cast<std::size_t>(c.context);
        EXPECT_EQ(std::vector<float>(padding.begin(), padding.begin() + n), c.padding);
        EXPECT_EQ(std::vector<float>(update.begin(), update.begin() + n), c.update);
        // The arrays may be longer than the context; positions from N on must still hold the
        // sentinel.
        for (std::size_t i = n; i < padding.size(); ++i) EXPECT_EQ(padding[i], kSentinel) << "padding " << i;
        for (std::size_t i = n; i < update.size(); ++i) EXPECT_EQ(update[i], kSentinel) << "update " << i;

        expectUntouched(inputs->inputIds(), "inputIds");
        expectUntouched(inputs->keyCache(), "keyCache");
        expectUntouched(inputs->valueCache(), "valueCache");
        expectUntouched(inputs->alignmentWeights(), "alignmentWeights");
        expectUntouched(inputs->prefillKeyCache(), "prefillKeyCache");
        expectUntouched(inputs->prefillValueCache(), "prefillValueCache");
        EXPECT_EQ(inputs->initialPrompt(), (std::vector<std::int64_t>{50258, 50259}));
    }
}

TEST(DecodingInputsTest, MaskedPositionsHoldTheExactHalfBitPattern) {
    auto inputs = makeInputs(4);
    inputs->reset(0, 4);
    const auto padding = inputs->decoderKeyPaddingMask().data<Half>();
    EXPECT_EQ(padding[0].bits, 0x0000);
    // How -10000 becomes these bits: 10000 = 2^13 * (1 + 226/1024), so the exponent field is 13 +
    // 15 = 28 and the fraction 226, or 0xE2. With the sign bit set that gives 0xF0E2.
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(padding[i].bits, 0xF0E2) << i;
}

TEST(DecodingInputsTest, ResetRefusesOutOfRangePositionsBeforeWritingAnything) {
    struct Case {
        const char* name;
        std::int64_t size;
        std::int64_t context;
        Types types{};
        std::int64_t paddingLength = -1;
    };
    // N must fit the shorter mask: 12 fits an update mask of 16 but not a padding mask of 10. A
    // negative S is refused even when N is 0 and no mask position would be written. S must also
    // fit the type of the length array; float16 holds every integer only up to 2048, and 4096 is
    // refused.
    const std::vector<Case> cases = {
        {"negative S", -1, 8},
        {"negative S with N0", -1, 0},
        {"negative N", 3, -1},
        {"N past both masks", 3, 17},
        {"N past the shorter padding mask", 3, 12, {}, 10},
        {"S beyond int32", std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1, 8},
        {"S beyond exact float16", 4096, 8, {DataType::float16, DataType::int32, DataType::float16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inputs = makeInputs(16, c.types, c.paddingLength);
        EXPECT_THROW(inputs->reset(c.size, c.context), MultiArrayError);
        // All three arrays that reset writes must still be full of the sentinel; a reset stopped
        // halfway would leave the length and the masks disagreeing.
        expectUntouched(inputs->cacheLength(), "cacheLength");
        expectUntouched(inputs->kvCacheUpdateMask(), "kvCacheUpdateMask");
        expectUntouched(inputs->decoderKeyPaddingMask(), "decoderKeyPaddingMask");
    }
}

TEST(DecodingInputsTest, ResetOnAnEmptyCacheLengthThrows) {
    auto inputs = makeInputs(8);
    // The accessor returns a reference, so this replaces the array itself. The new one has no
    // element to hold S, and reset must notice that before it touches the padding mask.
    inputs->cacheLength() = MultiArray({0}, DataType::int32);
    EXPECT_THROW(inputs->reset(0, 4), MultiArrayError);
    expectUntouched(inputs->decoderKeyPaddingMask(), "decoderKeyPaddingMask");
}

TEST(DecodingInputsTest, ArraysAreSharedWithTheCallerAndReplaceable) {
    MultiArray padding = filled({1, 8}, DataType::float16, kSentinel);
    MultiArray length = filled({1}, DataType::int32, 0);
    DecodingInputs inputs({}, filled({1}, DataType::int32, 0), length, filled({1, 2, 1, 8}, DataType::float16, 0),
                          filled({1, 2, 1, 8}, DataType::float16, 0), filled({8, 3}, DataType::float16, 0),
                          filled({1, 8}, DataType::int32, 0), padding, filled({1, 2, 1, 8}, DataType::float16, 0),
                          filled({1, 2, 1, 8}, DataType::float16, 0));
    // Passing an array in copies the handle and not the elements, which is why the test can read
    // the results of reset through its own variables.
    EXPECT_TRUE(inputs.decoderKeyPaddingMask().sharesStorageWith(padding));

    // Through the decoder-side interface: the same fields, the class's own reset.
    DecodingInputsType& shared = inputs;
    shared.reset(2, 8);
    EXPECT_EQ(length.data<std::int32_t>()[0], 2);
    // S = 2 opens positions 0 to 2, so position 3 is the first masked one.
    EXPECT_EQ(values(padding)[3], kMasked);

    // A replaced array is the one the next reset writes.
    MultiArray replacement = filled({1, 8}, DataType::float16, kSentinel);
    // Assignment points the field at other storage; it does not copy elements into the old array.
    inputs.decoderKeyPaddingMask() = replacement;
    shared.initialPrompt() = {1, 2, 3};
    shared.reset(5, 8);
    EXPECT_EQ(values(replacement), (std::vector<float>{0, 0, 0, 0, 0, 0, kMasked, kMasked}));
    // Position 5 was masked by the first reset, and the second one, with S = 5, would have opened
    // it.
    EXPECT_EQ(values(padding)[5], kMasked);  // the earlier array is no longer written
    EXPECT_EQ(inputs.initialPrompt(), (std::vector<std::int64_t>{1, 2, 3}));
}

// A subclass that changes reset is the one the decoder-side interface reaches.
class CountingInputs : public DecodingInputs {
public:
    using DecodingInputs::DecodingInputs;
    void reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) override {
        ++resets;
        // The qualified call runs the base version, so the arrays are still written; an
        // unqualified call would call this method again without end.
        DecodingInputs::reset(prefilledCacheSize, maxTokenContext);
    }
    int resets = 0;
};

TEST(DecodingInputsTest, ResetCanBeOverridden) {
    CountingInputs inputs({}, filled({1}, DataType::int32, 0), filled({1}, DataType::int32, 0),
                          filled({1, 1, 1, 4}, DataType::float16, 0), filled({1, 1, 1, 4}, DataType::float16, 0),
                          filled({4, 3}, DataType::float16, 0), filled({1, 4}, DataType::int32, 0),
                          filled({1, 4}, DataType::float16, 0), filled({1, 1, 1, 4}, DataType::float16, 0),
                          filled({1, 1, 1, 4}, DataType::float16, 0));
    DecodingInputsType& shared = inputs;
    // The call goes through the base interface, so the count rises only if reset is dispatched
    // virtually.
    shared.reset(1, 4);
    EXPECT_EQ(inputs.resets, 1);
    // The 1 at position 1, from S = 1, shows that the base version ran as well.
    EXPECT_EQ(values(inputs.kvCacheUpdateMask()), (std::vector<float>{0, 1, 0, 0}));
}

}  // namespace
}  // namespace sonara
