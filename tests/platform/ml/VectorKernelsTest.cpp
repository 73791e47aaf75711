// The vectorised kernels against the scalar forms built on the C library, on every instruction set the
// processor offers, at lengths around their vector widths.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/ml/Half.h"
#include "platform/ml/Kernels.h"
#include "platform/ml/VectorKernels.h"

namespace platform::ml {
namespace {

// One instruction set's kernels, all built from the same body.
struct Forms {
    // Streamed into the failure messages, since one test body runs once for each entry.
    std::string name;
    std::function<float(const float*, const float*, std::size_t)> dot;
    std::function<float(const Half*, const float*, std::size_t)> dotHalf;
    // Adds the factor times the first array to the second in place: the tests expect b - 0.75 * a
    // in the array that held b.
    std::function<void(float, const float*, float*, std::size_t)> axpy;
    std::function<void(float, const Half*, float*, std::size_t)> axpyHalf;
    // The size arguments are stride, row count, and after the vector the row width. The stride
    // counts elements rather than bytes, and a swapped pair would still compile. The last array is
    // overwritten, whereas axpyHalfRows adds to its own.
    std::function<void(const Half*, std::size_t, std::size_t, const float*, std::size_t, float*)> dotHalfRows;
    std::function<void(const float*, const Half*, std::size_t, std::size_t, std::size_t, float*)> axpyHalfRows;
    std::function<void(const float*, float*, std::size_t)> add;
    std::function<void(float*, std::size_t)> gelu;
    std::function<void(float*, std::size_t)> softmax;
    std::function<float(float*, std::size_t)> exponentials;
};

// The tests loop over this list, so on a processor with neither set it is empty and they pass
// without checking a kernel.
std::vector<Forms> availableForms() {
    namespace v = kernels::vector;
    namespace w = kernels::vector512;
    std::vector<Forms> forms;
    if (v::available()) {
        // The initialisers follow the order of the fields. gelu and softmax have the same
        // signature, so exchanging them would compile and show only as failing values.
        forms.push_back({"avx2", v::dot, v::dotHalf, v::axpy, v::axpyHalf, v::dotHalfRows, v::axpyHalfRows, v::add,
                         v::gelu, v::softmax, v::exponentials});
    }
    if (w::available()) {
        forms.push_back({"avx512", w::dot, w::dotHalf, w::axpy, w::axpyHalf, w::dotHalfRows, w::axpyHalfRows, w::add,
                         w::gelu, w::softmax, w::exponentials});
    }
    return forms;
}

// One below, at and one above 8, 16 and 32 floats, so that a whole vector, a tail alone and a
// vector with a tail each occur. The long ones let rounding build up over many additions.
const std::size_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100, 1500, 51866};

// The generator is taken by reference and moves on with each call, so the values depend on the
// order of the calls before. Adding a draw changes the data of the cases after it.
std::vector<float> randomValues(std::size_t n, float spread, std::mt19937& random) {
    std::uniform_real_distribution<float> value(-spread, spread);
    std::vector<float> values(n);
    for (auto& v : values) v = value(random);
    return values;
}

TEST(VectorKernelsTest, HalfDotAndAxpyAgreeWithThePlainSums) {
    std::mt19937 random(3);
    for (const auto& form : availableForms()) {
        for (const std::size_t n : lengths) {
            const auto wide = randomValues(n, 2.0f, random), b = randomValues(n, 2.0f, random);
            std::vector<Half> a(n);
            // Rounding to half comes first and the expected sums read the rounded values back, so
            // the conversion's own error is not charged to the kernel.
            floatToHalf(wide, a);
            double expected = 0, magnitude = 0;
            for (std::size_t i = 0; i < n; ++i) {
                expected += double(a[i].toFloat()) * b[i];
                magnitude += std::abs(double(a[i].toFloat()) * b[i]);
            }
            // 2^-24 is the relative error of one float rounding, taken for n + 1 operations with a
            // factor of 4 to spare. It scales with the sum of absolute terms, not the result,
            // which may cancel to nearly zero. For n = 8 and a magnitude of 8 the bound is 4 * 9 *
            // 8 / 2^24, about 1.7e-5.
            EXPECT_NEAR(form.dotHalf(a.data(), b.data(), n), expected, 4 * double(n + 1) * 0x1p-24 * magnitude)
                << form.name << ", n " << n;
            std::vector<float> y(b);
            form.axpyHalf(-0.75f, a.data(), y.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                // Results stay within 2 + 1.5 = 3.5, where floats lie 2^-22 (about 2.4e-7) apart,
                // so the tolerance is about four spacings.
                ASSERT_NEAR(y[i], b[i] - 0.75f * a[i].toFloat(), 1e-6f) << form.name << ", n " << n << ", i " << i;
            }
        }
    }
}

// The float forms on every set against sums in double: a dot product within the bound of its float
// additions, axpy and add exact up to one rounding of each element.
// Cross-attention's forms: one head's keys (rows a model's width apart) against its query, and its values
// weighted by the attention; row counts around the lane widths, widths around the vectors.
TEST(VectorKernelsTest, HalfRowDotsAndWeightedRowsAgreeWithThePlainSums) {
    std::mt19937 random(5);
    for (const auto& form : availableForms()) {
        for (const std::size_t count : {1, 7, 8, 9, 15, 16, 17, 33, 64}) {
            for (const std::size_t n : {8, 16, 23, 64, 100}) {
                SCOPED_TRACE(form.name + ", " + std::to_string(count) + " rows of " + std::to_string(n));
                // The 13 elements between rows hold random values too, so a kernel that ran past a
                // row's width or stepped by n would get wrong sums. With n = 8 the rows start at
                // 0, 21, 42.
                const std::size_t stride = n + 13;
                std::vector<Half> rows(count * stride);
                floatToHalf(randomValues(rows.size(), 2.0f, random), rows);
                const auto x = randomValues(n, 2.0f, random), weights = randomValues(count, 1.0f, random);
                // One element more than there are rows, to catch a write past the end. The -7 is
                // not in the expected sums either, so the kernel must overwrite its outputs.
                std::vector<float> dots(count + 1, -7.0f);
                form.dotHalfRows(rows.data(), stride, count, x.data(), n, dots.data());
                for (std::size_t r = 0; r < count; ++r) {
                    double expected = 0, magnitude = 0;
                    for (std::size_t j = 0; j < n; ++j) {
                        const double term = double(rows[r * stride + j].toFloat()) * x[j];
                        expected += term;
                        magnitude += std::abs(term);
                    }
                    EXPECT_NEAR(dots[r], expected, 4 * double(n + 1) * 0x1p-24 * magnitude) << "row " << r;
                }
                EXPECT_EQ(dots[count], -7.0f) << "written past the rows";

                std::vector<float> y = randomValues(n + 1, 1.0f, random);
                const std::vector<float> before = y;
                form.axpyHalfRows(weights.data(), rows.data(), stride, count, n, y.data());
                for (std::size_t c = 0; c < n; ++c) {
                    // The output's starting value is one of the terms added up, so it counts
                    // towards the magnitude.
                    double sum = 0, magnitude = std::abs(double(before[c]));
                    for (std::size_t r = 0; r < count; ++r) {
                        const double term = double(weights[r]) * rows[r * stride + c].toFloat();
                        sum += term;
                        magnitude += std::abs(term);
                    }
                    // Each output sums down a column, so the error bound grows with the number of
                    // rows, not with their width.
                    EXPECT_NEAR(y[c], before[c] + sum, 4 * double(count + 1) * 0x1p-24 * magnitude) << "output " << c;
                }
                EXPECT_EQ(y[n], before[n]) << "written past the outputs";
            }
        }
    }
}

TEST(VectorKernelsTest, FloatDotAxpyAndAddAgreeWithThePlainSums) {
    std::mt19937 random(2);
    for (const auto& form : availableForms()) {
        for (const std::size_t n : lengths) {
            const auto a = randomValues(n, 2.0f, random), b = randomValues(n, 2.0f, random);
            double expected = 0, magnitude = 0;
            for (std::size_t i = 0; i < n; ++i) {
                expected += double(a[i]) * b[i];
                magnitude += std::abs(double(a[i]) * b[i]);
            }
            EXPECT_NEAR(form.dot(a.data(), b.data(), n), expected, 4 * double(n + 1) * 0x1p-24 * magnitude)
                << form.name << ", n " << n;
            std::vector<float> axpy(b), sum(b);
            form.axpy(-0.75f, a.data(), axpy.data(), n);
            form.add(a.data(), sum.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                // The tolerance is 2^-21, two float spacings at the largest result of 3.5. That
                // admits both a fused multiply-add and a separate product and sum.
                ASSERT_NEAR(axpy[i], b[i] - 0.75 * double(a[i]), 0x1p-23 * 4.0) << form.name << ", n " << n;
                // One float addition per element has a single correctly rounded result, so
                // equality is exact at any vector width.
                ASSERT_EQ(sum[i], b[i] + a[i]) << form.name << ", n " << n << ", i " << i;
            }
        }
    }
}

// exponentials is the softmax before its last pass: exp(value - largest), and 1 / their sum returned.
TEST(VectorKernelsTest, ExponentialsLeaveTheSoftmaxToOneScaling) {
    std::mt19937 random(6);
    for (const auto& form : availableForms()) {
        // An empty input returns 0 instead of dividing by a zero sum, and the null pointer must
        // not be read.
        EXPECT_EQ(form.exponentials(nullptr, 0), 0.0f) << form.name;
        for (const std::size_t n : lengths) {
            // Values lie at most 60 apart, and exp(-60) is about 9e-27, still a normal float, so
            // the check on the exponentials can be purely relative.
            const auto values = randomValues(n, 30.0f, random);
            auto exponentials = values, probabilities = values;
            const float inverse = form.exponentials(exponentials.data(), n);
            kernels::softmaxScalar(probabilities.data(), n);
            const float largest = *std::max_element(values.begin(), values.end());
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_NEAR(exponentials[i], std::exp(values[i] - largest), 4e-7f * std::exp(values[i] - largest))
                    << form.name << ", n " << n << ", i " << i;
                ASSERT_NEAR(exponentials[i] * inverse, probabilities[i], 1e-5f * probabilities[i] + 1e-12f)
                    << form.name << ", n " << n << ", i " << i;
            }
        }
    }
}

// GELU's vector erf is within 1.5e-7 of the true one; softmax's exp within a few ulps (its float sums of
// 51866 values within 1e-5), and values far
// below the largest (down to where exp underflows) come out as the C library's do.
TEST(VectorKernelsTest, GeluAndSoftmaxAgreeWithTheScalarForms) {
    std::mt19937 random(4);
    for (const auto& form : availableForms()) {
        for (const std::size_t n : lengths) {
            // A spread of 120 puts values up to 240 below the largest, while float's exp reaches
            // zero near -104.
            for (const float spread : {1.0f, 10.0f, 120.0f}) {
                const auto values = randomValues(n, spread, random);
                auto ours = values, reference = values;
                form.gelu(ours.data(), n);
                kernels::geluScalar(reference.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    // GELU is x / 2 * (1 + erf(x / sqrt 2)), so an error in erf is scaled by |x| /
                    // 2. At x = -10 the reference is almost zero and only the first term, 2e-6,
                    // leaves room.
                    ASSERT_NEAR(ours[i], reference[i], 2e-7f * std::abs(values[i]) + 2e-6f * std::abs(reference[i]))
                        << form.name << " gelu, n " << n << ", x " << values[i];
                }
                // Both kernels work in place, so the inputs are restored before softmax.
                ours = values, reference = values;
                form.softmax(ours.data(), n);
                kernels::softmaxScalar(reference.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    // The absolute 1e-12 is for probabilities at or near zero, where a relative
                    // tolerance vanishes.
                    ASSERT_NEAR(ours[i], reference[i], 1e-5f * reference[i] + 1e-12f)
                        << form.name << " softmax, n " << n << ", spread " << spread << ", i " << i;
                }
            }
            // Suppressed tokens' logits are -inf: they get nothing, the rest what they would without them.
            auto values = randomValues(n, 10.0f, random);
            // A single value would become -inf itself, leaving no finite largest value to
            // subtract.
            if (n < 2) continue;
            // Starting at index 0 makes the first element -inf, so a search for the largest cannot
            // rely on it. For n = 2 the result is {0, 1}.
            for (std::size_t i = 0; i < n; i += 2) values[i] = -std::numeric_limits<float>::infinity();
            auto reference = values;
            form.softmax(values.data(), n);
            kernels::softmaxScalar(reference.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                if (i % 2 == 0) {
                    // exp(-inf) is exactly 0 and stays so when scaled, so no tolerance is given.
                    ASSERT_EQ(values[i], 0.0f) << form.name << ", n " << n << ", i " << i;
                } else {
                    ASSERT_NEAR(values[i], reference[i], 1e-5f * reference[i] + 1e-12f) << form.name << ", n " << n;
                }
            }
        }
    }
}

}  // namespace
}  // namespace platform::ml
