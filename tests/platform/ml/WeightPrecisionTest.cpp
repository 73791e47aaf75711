// Weights read as their file stores them: the vector kernels and the packed product against the plain
// ones, matrices made of several tensors, and a float32 model file against the float16 one it was widened
// from.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "platform/ml/Conv1d.h"
#include "platform/ml/CpuFeatures.h"
#include "platform/ml/Half.h"
#include "platform/ml/Linear.h"
#include "platform/ml/Model.h"
#include "platform/ml/PanelProduct.h"
#include "platform/ml/ParallelKernels.h"
#include "platform/ml/SafeTensorsWriter.h"
#include "platform/ml/WeightKernels.h"
#include "platform/ml/WeightReader.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/platform/ml/WhisperTestModels.h"
#include "tools/ml/DecoderState.h"
#include "tools/ml/WhisperModelWriter.h"

namespace platform::ml {
namespace {

using parlo::testing::TestFolder;

std::vector<float> randomFloats(std::size_t n, std::mt19937& random) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> values(n);
    for (auto& v : values) v = value(random);
    return values;
}

// The bfloat16 nearest to a float (ties to even), as its bits.
std::uint16_t bfloat16Bits(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    return static_cast<std::uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

float bfloat16Value(std::uint16_t bits) {
    const std::uint32_t widened = std::uint32_t{bits} << 16;
    float value = 0;
    std::memcpy(&value, &widened, 4);
    return value;
}

// A [rows x n] matrix stored as `type` at a byte offset from an aligned buffer, as a weights file may
// place it; `exact` holds the stored values as floats.
struct StoredMatrix {
    StoredMatrix(DataType type, std::size_t rows, std::size_t n, std::size_t offset, std::mt19937& random)
        : bytes(offset + rows * n * elementSize(type)), exact(randomFloats(rows * n, random)), offset(offset) {
        for (std::size_t i = 0; i < exact.size(); ++i) {
            std::byte* at = bytes.data() + offset + i * elementSize(type);
            if (type == DataType::float16) {
                const Half h(exact[i]);
                exact[i] = h.toFloat();
                std::memcpy(at, &h.bits, 2);
            } else if (type == DataType::bfloat16) {
                const std::uint16_t bits = bfloat16Bits(exact[i]);
                exact[i] = bfloat16Value(bits);
                std::memcpy(at, &bits, 2);
            } else {
                std::memcpy(at, &exact[i], 4);
            }
        }
    }
    const void* data() const { return bytes.data() + offset; }

    std::vector<std::byte> bytes;
    std::vector<float> exact;
    std::size_t offset;
};

// The product in double precision, and the bound a float sum of n terms stays within.
void reference(const std::vector<float>& a, std::size_t rows, std::size_t n, const std::vector<float>& x,
               std::vector<double>& y, std::vector<double>& bound) {
    y.assign(rows, 0.0);
    bound.assign(rows, 0.0);
    for (std::size_t i = 0; i < rows; ++i) {
        double magnitude = 0;
        for (std::size_t j = 0; j < n; ++j) {
            y[i] += double(a[i * n + j]) * x[j];
            magnitude += std::abs(double(a[i * n + j]) * x[j]);
        }
        bound[i] = 4 * double(n + 1) * 0x1p-24 * magnitude + 1e-30;
    }
}

// Widths and hidden sizes of tiny, base and large-v3-turbo, with odd sizes around the vector lengths,
// and row counts around the four-row blocks.
TEST(WeightKernelsTest, EveryInstructionSetAgreesWithTheExactProduct) {
    std::mt19937 random(5);
    const std::size_t widths[] = {1, 7, 8, 15, 16, 17, 33, 63, 64, 100, 384, 512, 1280, 1536, 2048, 5120};
    const std::size_t rowCounts[] = {1, 3, 4, 5, 11};
    for (const DataType type : {DataType::float16, DataType::bfloat16, DataType::float32}) {
        for (const std::size_t n : widths) {
            for (const std::size_t rows : rowCounts) {
                // 16-bit weights at an odd byte offset: read in place, they need not be aligned.
                const StoredMatrix a(type, rows, n, type == DataType::float32 ? 4 : 1, random);
                const auto x = randomFloats(n, random);
                std::vector<double> expected, bound;
                reference(a.exact, rows, n, x, expected, bound);
                for (const InstructionSet set : availableInstructionSets()) {
                    std::vector<float> y(rows, 0.5f);
                    kernels::dotRows(set, type, a.data(), rows, n, x.data(), y.data());
                    for (std::size_t i = 0; i < rows; ++i) {
                        ASSERT_NEAR(y[i], expected[i] + 0.5, bound[i] + 1e-6)
                            << "set " << int(set) << ", " << name(type) << ", rows " << rows << ", n " << n << ", row "
                            << i;
                    }
                }
                std::vector<float> widened(rows * n);
                kernels::widen(type, a.data(), rows * n, widened.data());
                ASSERT_EQ(widened, a.exact) << name(type) << ", n " << n;
            }
        }
    }
}

// The encoder's packed product against the exact one: every type, depths across the kernel's depth
// blocks (1024 also puts the activation rows a multiple of 2 KB apart, which the kernel copies), output
// counts around the panel width and row counts around the kernel's row tiles. Packing is exact, so
// every instruction set packs the same panels.
TEST(PanelProductTest, PackedProductsAgreeWithTheExactProduct) {
    std::mt19937 random(11);
    for (const DataType type : {DataType::float16, DataType::bfloat16, DataType::float32}) {
        for (const std::size_t inputs : {1, 17, 48, 300, 1024}) {
            for (const std::size_t outputs : {1, 31, 32, 33, 97}) {
                const StoredMatrix w(type, outputs, inputs, type == DataType::float32 ? 4 : 1, random);
                const std::size_t panels = kernels::panelCount(outputs);
                std::vector<const std::byte*> rows(outputs);
                for (std::size_t o = 0; o < outputs; ++o) {
                    rows[o] = static_cast<const std::byte*>(w.data()) + o * inputs * elementSize(type);
                }
                std::vector<std::vector<float>> packed;
                for (const InstructionSet set : availableInstructionSets()) {
                    auto& out = packed.emplace_back(kernels::panelFloats(outputs, inputs), -1.0f);
                    for (std::size_t p = 0; p < panels; ++p) {
                        const std::size_t first = p * kernels::panelWidth;
                        kernels::packPanel(set, type, rows.data() + first,
                                           std::min(kernels::panelWidth, outputs - first), inputs,
                                           out.data() + p * kernels::panelWidth * inputs);
                    }
                    ASSERT_EQ(out, packed.front()) << "set " << int(set) << ", " << name(type);
                }
                for (const std::size_t count : {1, 13, 14, 15, 45}) {
                    const auto x = randomFloats(count * inputs, random);
                    std::vector<double> expected(count * outputs), bound(count * outputs);
                    for (std::size_t r = 0; r < count; ++r) {
                        const std::vector<float> row(x.begin() + std::ptrdiff_t(r * inputs),
                                                     x.begin() + std::ptrdiff_t((r + 1) * inputs));
                        std::vector<double> y, b;
                        reference(w.exact, outputs, inputs, row, y, b);
                        std::copy(y.begin(), y.end(), expected.begin() + std::ptrdiff_t(r * outputs));
                        std::copy(b.begin(), b.end(), bound.begin() + std::ptrdiff_t(r * outputs));
                    }
                    const auto check = [&](const std::vector<float>& y, const std::string& how) {
                        for (std::size_t i = 0; i < y.size(); ++i) {
                            ASSERT_NEAR(y[i], expected[i] + 0.5, bound[i] + 1e-6)
                                << how << ", " << name(type) << ", inputs " << inputs << ", outputs " << outputs
                                << ", rows " << count << ", element " << i;
                        }
                    };
                    // W^T as it lies (inputs x outputs, rows padded to whole panels) read in place, each row's
                    // products scaled, the output overwritten: the attention's values product.
                    const std::size_t padded = panels * kernels::panelWidth;
                    std::vector<float> transposed(inputs * padded, 0.0f), rowScales(count);
                    for (std::size_t o = 0; o < outputs; ++o) {
                        for (std::size_t i = 0; i < inputs; ++i) transposed[i * padded + o] = w.exact[o * inputs + i];
                    }
                    for (std::size_t r = 0; r < count; ++r) rowScales[r] = 0.25f * float(r % 4 + 1);
                    const auto bias = randomFloats(outputs, random);
                    for (const InstructionSet set : availableInstructionSets()) {
                        std::vector<float> y(count * outputs, 0.5f);
                        // clang-format off
                        kernels::panelProduct(set,
                                              {.x = x.data(), .ldx = inputs, .panels = packed.front().data(),
                                               .panelStride = kernels::panelWidth * inputs, .inputs = inputs,
                                               .outputs = outputs, .y = y.data(), .ldy = outputs},
                                              0, count, 0, panels);
                        // clang-format on
                        check(y, "set " + std::to_string(int(set)));

                        // In two calls, the second starting part-way down.
                        std::vector<float> scaled(count * outputs, std::nanf(""));
                        // clang-format off
                        const kernels::PanelOperands inPlace{
                            .x = x.data(), .ldx = inputs, .panels = transposed.data(), .rowStride = padded,
                            .panelStride = kernels::panelWidth, .inputs = inputs, .outputs = outputs,
                            .y = scaled.data(), .ldy = outputs, .scale = 2.0f, .rowScales = rowScales.data(),
                            .accumulate = false};
                        // clang-format on
                        kernels::panelProduct(set, inPlace, 0, count / 2, 0, panels);
                        kernels::panelProduct(set, inPlace, count / 2, count - count / 2, 0, panels);
                        for (std::size_t i = 0; i < scaled.size(); ++i) {
                            const double factor = 2.0 * rowScales[i / outputs];
                            scaled[i] = static_cast<float>(scaled[i] / factor + 0.5);
                        }
                        check(scaled, "in place, scaled, set " + std::to_string(int(set)));

                        // The bias added and GELU applied as the sums are stored: the MLP's first layer. GELU's
                        // slope is below 1.13, and its erf is within 1.5e-7.
                        std::vector<float> activated(count * outputs, std::nanf(""));
                        // clang-format off
                        kernels::panelProduct(set,
                                              {.x = x.data(), .ldx = inputs, .panels = packed.front().data(),
                                               .panelStride = kernels::panelWidth * inputs, .inputs = inputs,
                                               .outputs = outputs, .y = activated.data(), .ldy = outputs,
                                               .accumulate = false, .bias = bias.data(),
                                               .activation = kernels::Activation::gelu},
                                              0, count, 0, panels);
                        // clang-format on
                        for (std::size_t i = 0; i < activated.size(); ++i) {
                            const double v = expected[i] + bias[i % outputs];
                            const double gelu = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
                            ASSERT_NEAR(activated[i], gelu, 1.13 * bound[i] + 1e-6 * (1.0 + std::abs(v)))
                                << "bias and GELU, set " << int(set) << ", " << name(type) << ", inputs " << inputs
                                << ", outputs " << outputs << ", rows " << count << ", element " << i;
                        }
                    }
                }
            }
        }
    }
}

// The encoder's products through the thread pool: row blocks and panel groups (the last one partial),
// however many threads there are.
TEST(PanelProductTest, ProductsSplitOverThreadsAgreeWithTheExactProduct) {
    std::mt19937 random(13);
    const std::size_t outputs = 97, inputs = 400;
    const auto weights = randomFloats(outputs * inputs, random);
    std::vector<Half> halves(weights.size());
    floatToHalf(weights, halves);
    std::vector<float> exact(weights.size());
    halfToFloat(halves, exact);
    TestFolder folder;
    SafeTensorsWriter writer;
    writer.add<Half>("w.weight", {std::int64_t(outputs), std::int64_t(inputs)}, halves);
    writer.write(folder / "w.safetensors");
    const auto file = SafeTensors::open(folder / "w.safetensors");
    WeightMatrix matrix(inputs);
    WeightReader(*file).appendTo(matrix, "w.weight", {std::int64_t(outputs), std::int64_t(inputs)});

    for (const std::size_t threads : {1, 3, 8}) {
        ThreadPool pool(threads - 1);
        std::vector<float> panels;
        parallel::packPanels(pool, matrix, panels);
        for (const std::size_t rows : {1, 45, 300}) {
            const auto x = randomFloats(rows * inputs, random);
            std::vector<float> y(rows * outputs, 0.5f);
            // clang-format off
            parallel::panelProduct(pool,
                                   {.x = x.data(), .ldx = inputs, .panels = panels.data(),
                                    .panelStride = kernels::panelWidth * inputs, .inputs = inputs, .outputs = outputs,
                                    .y = y.data(), .ldy = outputs},
                                   rows);
            // clang-format on
            for (std::size_t r = 0; r < rows; ++r) {
                const std::vector<float> row(x.begin() + std::ptrdiff_t(r * inputs),
                                             x.begin() + std::ptrdiff_t((r + 1) * inputs));
                std::vector<double> expected, bound;
                reference(exact, outputs, inputs, row, expected, bound);
                for (std::size_t o = 0; o < outputs; ++o) {
                    ASSERT_NEAR(y[r * outputs + o], expected[o] + 0.5, bound[o] + 1e-6)
                        << threads << " threads, " << rows << " rows, row " << r << ", output " << o;
                }
            }
        }
    }
}

// A projection wider than one part of packed panels (2 MB: 16 panels of 1024 inputs) packs and runs a
// part at a time. Each output's sum is the same whichever part computes it, so every product form (bias,
// GELU, added to its output, rows further apart than their width) gives the bits of one product over the
// whole matrix packed at once, with its weights packed ahead or not, on any number of threads.
TEST(PanelProductTest, ProjectionsPackedPartByPartComputeWhatOneWholePackingDoes) {
    if (bestInstructionSet() == InstructionSet::plain) GTEST_SKIP() << "no panel kernel here";
    std::mt19937 random(17);
    const std::size_t inputs = 1024, outputs = 1100, rows = 45, ldx = inputs + 24;  // 35 panels, the last partial
    std::vector<Half> halves(outputs * inputs);
    floatToHalf(randomFloats(halves.size(), random), halves);
    const auto bias = randomFloats(outputs, random);
    TestFolder folder;
    SafeTensorsWriter writer;
    writer.add<Half>("p.weight", {std::int64_t(outputs), std::int64_t(inputs)}, halves);
    writer.add<float>("p.bias", {std::int64_t(outputs)}, bias);
    writer.write(folder / "p.safetensors");
    const auto file = SafeTensors::open(folder / "p.safetensors");
    const Linear projection(WeightReader(*file), "p", inputs, outputs);
    const auto x = randomFloats(rows * ldx, random);
    const auto start = randomFloats(rows * (outputs + 16), random);

    for (const std::size_t threads : {1, 4, 8}) {
        ThreadPool pool(threads - 1);
        std::vector<float> panels;
        parallel::packPanels(pool, projection.weight(), panels);
        const auto whole = [&](kernels::Activation activation, bool accumulate, ProductStrides strides) {
            const std::size_t ldy = strides.ldy == 0 ? outputs : strides.ldy;
            std::vector<float> y(start.begin(), start.begin() + std::ptrdiff_t(rows * ldy));
            // clang-format off
            parallel::panelProduct(pool,
                                   {.x = x.data(), .ldx = strides.ldx == 0 ? inputs : strides.ldx,
                                    .panels = panels.data(), .panelStride = kernels::panelWidth * inputs,
                                    .inputs = inputs, .outputs = outputs, .y = y.data(), .ldy = ldy,
                                    .accumulate = accumulate, .bias = bias.data(), .activation = activation},
                                   rows);
            // clang-format on
            return y;
        };
        for (const bool ahead : {false, true}) {
            const auto packed = [&] { return ahead ? projection.pack(pool, rows) : Linear::Packed(); };
            const auto where = std::to_string(threads) + " threads, packed ahead " + std::to_string(ahead);
            const auto check = [&](auto product, kernels::Activation activation, bool accumulate,
                                   ProductStrides strides, const char* what) {
                const std::size_t ldy = strides.ldy == 0 ? outputs : strides.ldy;
                std::vector<float> y(start.begin(), start.begin() + std::ptrdiff_t(rows * ldy));
                (projection.*product)(pool, x.data(), rows, y.data(), packed(), strides);
                EXPECT_EQ(y, whole(activation, accumulate, strides)) << what << ", " << where;
            };
            check(&Linear::apply, kernels::Activation::none, false, {}, "apply");
            check(&Linear::applyGelu, kernels::Activation::gelu, false, {}, "applyGelu");
            // Rows apart by more than their width: the encoder's MLP and attention output.
            check(&Linear::applyGelu, kernels::Activation::gelu, false, {.ldx = ldx, .ldy = outputs + 16},
                  "applyGelu, strided");
            check(&Linear::applyAdding, kernels::Activation::none, true, {.ldx = ldx}, "applyAdding, strided");
        }
    }
}

// The encoder's convolutions (width 3, a zero of padding either side, stride 1 and 2) read their input
// in place between two rows of zeros, with weights packed from the file's 16-bit values in each call,
// against the exact convolution with its bias and GELU; a partial last panel of outputs.
TEST(PanelProductTest, ConvolutionsAgreeWithTheExactConvolution) {
    std::mt19937 random(19);
    const std::size_t in = 80, out = 97, length = 90;
    std::vector<Half> halves(out * in * Conv1d::width);
    floatToHalf(randomFloats(halves.size(), random), halves);
    const auto bias = randomFloats(out, random);
    TestFolder folder;
    SafeTensorsWriter writer;
    writer.add<Half>("c.weight", {std::int64_t(out), std::int64_t(in), std::int64_t(Conv1d::width)}, halves);
    writer.add<float>("c.bias", {std::int64_t(out)}, bias);
    writer.write(folder / "c.safetensors");
    const auto file = SafeTensors::open(folder / "c.safetensors");
    std::vector<float> padded = randomFloats((length + 2) * in, random);
    std::fill_n(padded.begin(), in, 0.0f);
    std::fill_n(padded.end() - std::ptrdiff_t(in), in, 0.0f);
    const float* x = padded.data() + in;

    ThreadPool pool(3);
    for (const std::size_t stride : {1, 2}) {
        const Conv1d conv(WeightReader(*file), "c", in, out, stride);
        const std::size_t outLength = conv.outputLength(length);
        ASSERT_EQ(outLength, stride == 1 ? length : length / 2);
        std::vector<float> scratch(conv.scratchSize(length), std::nanf("")), y(outLength * out, std::nanf(""));
        conv.apply(pool, padded.data(), length, scratch.data(), y.data(), kernels::Activation::gelu);
        for (std::size_t t = 0; t < outLength; ++t) {
            for (std::size_t o = 0; o < out; ++o) {
                double sum = bias[o], magnitude = std::abs(bias[o]);
                for (std::size_t k = 0; k < Conv1d::width; ++k) {
                    const auto source = std::ptrdiff_t(t * stride + k) - 1;
                    if (source < 0 || source >= std::ptrdiff_t(length)) continue;
                    for (std::size_t i = 0; i < in; ++i) {
                        const double term = double(halves[(o * in + i) * Conv1d::width + k].toFloat()) *
                                            x[std::size_t(source) * in + i];
                        sum += term;
                        magnitude += std::abs(term);
                    }
                }
                const double bound = 4 * double(in * Conv1d::width + 2) * 0x1p-24 * magnitude;
                const double gelu = 0.5 * sum * (1.0 + std::erf(sum / std::sqrt(2.0)));
                ASSERT_NEAR(y[t * out + o], gelu, 1.13 * bound + 1e-6 * (1.0 + std::abs(sum)))
                    << "stride " << stride << ", step " << t << ", output " << o;
            }
        }
    }
}

// A matrix stacked from a float16 and a float32 tensor, read over ranges that cross from one to the other.
TEST(WeightMatrixTest, RowsOfStackedTensorsOfEitherTypeReadAsOneMatrix) {
    std::mt19937 random(9);
    const std::size_t n = 19;
    const auto top = randomFloats(5 * n, random), bottom = randomFloats(6 * n, random);
    std::vector<Half> topHalves(top.size());
    floatToHalf(top, topHalves);
    TestFolder folder;
    SafeTensorsWriter writer;
    writer.add<Half>("top.weight", {5, std::int64_t(n)}, topHalves);
    writer.add<float>("bottom.weight", {6, std::int64_t(n)}, bottom);
    writer.write(folder / "w.safetensors");
    const auto file = SafeTensors::open(folder / "w.safetensors");

    WeightMatrix matrix(n);
    WeightReader(*file).appendTo(matrix, "top.weight", {5, std::int64_t(n)});
    WeightReader(*file).appendTo(matrix, "bottom.weight", {6, std::int64_t(n)});
    ASSERT_EQ(matrix.rows(), 11u);
    EXPECT_EQ(matrix.bytes(), 5 * n * 2 + 6 * n * 4);

    std::vector<float> exact(11 * n);
    for (std::size_t i = 0; i < top.size(); ++i) exact[i] = topHalves[i].toFloat();
    std::copy(bottom.begin(), bottom.end(), exact.begin() + std::ptrdiff_t(top.size()));
    // The whole matrix through the packed product, whose only panel holds rows of both types.
    ThreadPool pool(2);
    std::vector<float> panels;
    parallel::packPanels(pool, matrix, panels);
    const auto xs = randomFloats(3 * n, random);
    std::vector<float> product(3 * 11, 0.0f);
    // clang-format off
    parallel::panelProduct(pool,
                           {.x = xs.data(), .ldx = n, .panels = panels.data(), .panelStride = kernels::panelWidth * n,
                            .inputs = n, .outputs = 11, .y = product.data(), .ldy = 11},
                           3);
    // clang-format on
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t o = 0; o < 11; ++o) {
            double expected = 0;
            for (std::size_t j = 0; j < n; ++j) expected += double(exact[o * n + j]) * xs[r * n + j];
            EXPECT_NEAR(product[r * 11 + o], expected, 1e-5) << "row " << r << ", output " << o;
        }
    }

    const auto x = randomFloats(n, random);
    for (const auto& [begin, end] : {std::pair<std::size_t, std::size_t>{0, 11}, {3, 9}, {5, 6}, {4, 5}, {7, 11}}) {
        std::vector<float> y(end - begin, 0.0f), widened((end - begin) * n);
        matrix.dotRows(begin, end, x.data(), y.data());
        matrix.widenRows(begin, end, widened.data());
        for (std::size_t r = begin; r < end; ++r) {
            double expected = 0;
            for (std::size_t j = 0; j < n; ++j) expected += double(exact[r * n + j]) * x[j];
            EXPECT_NEAR(y[r - begin], expected, 1e-5) << "rows " << begin << "..<" << end << ", row " << r;
            EXPECT_TRUE(std::equal(widened.begin() + std::ptrdiff_t((r - begin) * n),
                                   widened.begin() + std::ptrdiff_t((r - begin + 1) * n),
                                   exact.begin() + std::ptrdiff_t(r * n)))
                << "row " << r;
        }
    }
}

// How the float16 tensors of a model folder are rewritten.
enum class Rewrite {
    float32,           // the same values as float32
    bfloat16,          // rounded to bfloat16
    float32OfBfloat16  // the bfloat16 values, as float32
};

void rewriteWeights(const std::filesystem::path& modelFolder, Rewrite rewrite) {
    const auto path = modelFolder / Model::weightsFileName;
    SafeTensorsWriter writer;
    {
        const auto file = SafeTensors::open(path);
        for (const auto& name : file->names()) {
            const auto& tensor = *file->find(name);
            if (tensor.dataType != DataType::float16) {
                writer.add(name, tensor.dataType, tensor.shape, {tensor.bytes, tensor.byteCount});
                continue;
            }
            std::vector<float> values(static_cast<std::size_t>(tensor.count()));
            halfToFloat(tensor.values<Half>(), values);
            if (rewrite == Rewrite::float32) {
                writer.add<float>(name, tensor.shape, values);
                continue;
            }
            std::vector<std::uint16_t> bits(values.size());
            for (std::size_t i = 0; i < values.size(); ++i) {
                bits[i] = bfloat16Bits(values[i]);
                values[i] = bfloat16Value(bits[i]);
            }
            if (rewrite == Rewrite::bfloat16) {
                writer.add(name, DataType::bfloat16, tensor.shape, std::as_bytes(std::span(bits)));
            } else {
                writer.add<float>(name, tensor.shape, values);
            }
        }
    }
    writer.write(path);
}

// Encoder outputs and the logits of the prompt's steps.
std::vector<std::vector<float>> run(const tools::ml::WhisperModelPaths& paths,
                                    const parlo::testing::WhisperTestModel& m) {
    const FeatureProvider features{
        {"melspectrogram_features", parlo::testing::inputFeatures(m.dimensions.nMels, 2 * m.dimensions.nAudioCtx)}};
    const auto encoder = Model::load(paths.audioEncoder);
    const auto decoder = Model::load(paths.textDecoder);
    const auto encoded = *encoder->predict(features).featureValue("encoder_output_embeds");
    std::vector<std::vector<float>> outputs{parlo::testing::floats(encoded)};
    tools::ml::DecoderState state(*decoder);
    for (const auto token : m.prompt) {
        outputs.push_back(parlo::testing::floats(*state.step(token, encoded).featureValue("logits")));
    }
    return outputs;
}

// The same weights in two storage types run through different kernels (sgemm on float32 in place, or on
// 16-bit rows widened; the float32, float16 or bfloat16 row products): encoder outputs and logits agree to
// float rounding, their outputs being float16 either way.
TEST(WeightPrecisionTest, ModelFilesOfEveryWeightTypeComputeWhatTheirFloat32FormDoes) {
    const auto& m = parlo::testing::whisperTestModels().front();
    const struct {
        const char* name;
        std::optional<Rewrite> stored;
        Rewrite reference;
        DataType storedType;
    } cases[] = {{"float16", std::nullopt, Rewrite::float32, DataType::float16},
                 {"bfloat16", Rewrite::bfloat16, Rewrite::float32OfBfloat16, DataType::bfloat16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        tools::ml::TestModelOptions options;
        options.seed = m.seed;
        options.contextPrefill = false;
        const auto stored = tools::ml::writeWhisperTestModels(folder / "stored", m.dimensions, options);
        const auto widened = tools::ml::writeWhisperTestModels(folder / "widened", m.dimensions, options);
        for (const auto& model : {stored.audioEncoder, stored.textDecoder}) {
            if (c.stored) rewriteWeights(model, *c.stored);
        }
        for (const auto& model : {widened.audioEncoder, widened.textDecoder}) rewriteWeights(model, c.reference);
        const auto tokens = [](const std::filesystem::path& model) {
            return SafeTensors::open(model / Model::weightsFileName)
                ->find("model.decoder.embed_tokens.weight")
                ->dataType;
        };
        ASSERT_EQ(tokens(stored.textDecoder), c.storedType);
        ASSERT_EQ(tokens(widened.textDecoder), DataType::float32);

        const auto ours = run(stored, m), reference = run(widened, m);
        ASSERT_EQ(ours.size(), reference.size());
        for (std::size_t i = 0; i < ours.size(); ++i) {
            ASSERT_EQ(ours[i].size(), reference[i].size());
            for (std::size_t j = 0; j < ours[i].size(); ++j) {
                // Two float16 roundings of values up to about 8 apart: 2 ulps of float16 at 8.
                ASSERT_NEAR(ours[i][j], reference[i][j], 2 * 8 * 0x1p-10) << "output " << i << ", element " << j;
            }
        }
    }
}

}  // namespace
}  // namespace platform::ml
