/*
 * Runs small generated Whisper models from disk to check which inputs of a decoder step affect its
 * output, when remembered cross-attention may be reused, and which steps, prefill requests and
 * model descriptions are refused. The fixture writes the models once, runs the audio encoder once
 * and shares the decoder and that encoder output between its tests. A test brings a DecoderState
 * to position 5, turns it into a set of inputs, changes some of them and compares predictions byte
 * for byte. Since array copies share storage, inputs are cloned before they are written to.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/CrossAttentionMemo.h"
#include "platform/ml/Model.h"
#include "platform/ml/TextDecoderNetwork.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/platform/ml/WhisperTestModels.h"
#include "tools/ml/DecoderState.h"

namespace platform::ml {
namespace {

using parlo::testing::TestFolder;

bool sameBytes(const MultiArray& a, const MultiArray& b) {
    // A bitwise comparison: equal NaN patterns count as the same and 0.0 differs from -0.0. Shape
    // and element type are not compared.
    return a.byteCount() == b.byteCount() && std::memcmp(a.rawData(), b.rawData(), a.byteCount()) == 0;
}

bool sameOutputs(const FeatureProvider& a, const FeatureProvider& b) {
    // Equal name lists come first, so that each lookup in the loop finds a value on both sides
    // before it is dereferenced.
    if (a.featureNames() != b.featureNames()) return false;
    for (const auto& name : a.featureNames()) {
        if (!sameBytes(*a.featureValue(name), *b.featureValue(name))) return false;
    }
    return true;
}

class TextDecoderNetworkTest : public ::testing::Test {
protected:
    // Runs once for the suite, as writing and loading the models for each test would repeat the
    // same work. The decoder therefore carries its cross-attention memo from one test to the next.
    // The encoder is needed only here: the output kept in encoded_ outlives it.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TestFolder>();
        const auto& m = parlo::testing::whisperTestModels().front();
        tools::ml::TestModelOptions options;
        options.seed = m.seed;
        urls_ = tools::ml::writeWhisperTestModels(folder_->path(), m.dimensions, options);
        decoder_ = Model::load(urls_.textDecoder);
        const auto encoder = Model::load(urls_.audioEncoder);
        encoded_ = *encoder
                        ->predict(
                            {{"melspectrogram_features", parlo::testing::inputFeatures(m.dimensions.nMels, 3000)}})
                        .featureValue("encoder_output_embeds");
    }
    static void TearDownTestSuite() {
        // The static members would otherwise live until the program ends. The model goes first, so
        // it does not outlast the files it was loaded from.
        decoder_.reset();
        folder_.reset();
    }

    // A state at position 5, after the prompt and one more token.
    static tools::ml::DecoderState stateAtFive() {
        tools::ml::DecoderState state(*decoder_);
        // Five steps use columns 0 to 4, so the next one belongs to column 5. The column numbers
        // and mask indexes in the tests below depend on this count.
        for (std::int32_t token : {50258, 50259, 50359, 50363, 440}) state.step(token, encoded_);
        return state;
    }

    // Completes the state's caches and masks with the token, the position and the encoder output.
    // It does not advance the state, so repeated calls describe the same step.
    static FeatureProvider stepInputs(tools::ml::DecoderState& state, std::int32_t token) {
        FeatureProvider inputs = state.inputs();
        MultiArray ids({1}, DataType::int32), length({1}, DataType::int32);
        ids.mutableData<std::int32_t>()[0] = token;
        length.mutableData<std::int32_t>()[0] = static_cast<std::int32_t>(state.position());
        inputs.set("input_ids", ids);
        inputs.set("cache_length", length);
        inputs.set("encoder_output_embeds", encoded_);
        return inputs;
    }

    static inline std::unique_ptr<TestFolder> folder_;
    static inline tools::ml::WhisperModelPaths urls_;
    static inline std::shared_ptr<Model> decoder_;
    // Holds one element until SetUpTestSuite assigns the real output, because a MultiArray refuses
    // an empty shape.
    static inline MultiArray encoded_{{1}, DataType::float16};
};

TEST_F(TextDecoderNetworkTest, OnlyOpenCacheColumnsBeforeTheStepMatter) {
    auto state = stateAtFive();
    const auto inputs = stepInputs(state, 1000);
    const auto baseline = decoder_->predict(inputs);
    const std::int64_t length = state.cacheLength(), rows = state.keyCache().shape()[1];

    struct Case {
        std::string what;
        std::function<bool(std::int64_t column)> damaged;
        bool changesOutput;
    };
    // At position 5, columns 0 to 4 are open. The step's own column must not matter either,
    // although the update mask marks it: what it held before the step is stale.
    const Case cases[] = {
        {"the step's own column", [](std::int64_t c) { return c == 5; }, false},
        {"the masked columns", [](std::int64_t c) { return c > 5; }, false},
        {"an open column", [](std::int64_t c) { return c == 2; }, true},
    };
    for (const auto& c : cases) {
        FeatureProvider damaged = inputs;
        for (const char* name : {"key_cache", "value_cache"}) {
            // Without the clone the damage would land in the storage that inputs shares, and would
            // spill over into the following cases.
            MultiArray cache = damaged.featureValue(name)->clone();
            auto values = cache.mutableData<Half>();
            for (std::int64_t row = 0; row < rows; ++row) {
                for (std::int64_t column = 0; column < length; ++column) {
                    // A row's columns lie next to each other, so row 1, column 5 is at length + 5.
                    // The values run from 300 to 306, finite in half precision and large enough to
                    // show wherever they are read.
                    if (c.damaged(column)) values[std::size_t(row * length + column)] = Half(300.0f + float(row % 7));
                }
            }
            damaged.set(name, cache);
        }
        EXPECT_EQ(!sameOutputs(decoder_->predict(damaged), baseline), c.changesOutput) << c.what;
    }
}

// Windows transcribed one after another each leave their encoder output behind: the memo keeps the caches
// of the outputs still held, and drops the others' before it computes a new one.
TEST(CrossAttentionMemoTest, KeepsTheCachesOfEncoderOutputsStillHeldAlone) {
    CrossAttentionMemo memo(TextDecoderNetwork::memoCapacity);
    // The memo is tested without a model: an empty cache will do, as only the entries and
    // computations are counted.
    const auto compute = [](const MultiArray&) { return CrossAttentionCache{}; };
    const MultiArray held({1, 4}, DataType::float16);
    memo.get(held, compute);
    for (int window = 0; window < 3; ++window) {
        const MultiArray output({1, 4}, DataType::float16);
        memo.get(output, compute);
        // One entry is for held and one for the current output. The previous window's array is
        // gone by now, so its entry must have been dropped.
        EXPECT_EQ(memo.size(), 2u) << "window " << window;
    }
    // Another handle to the same storage: its entry serves.
    const MultiArray copy = held;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
    memo.get(copy, compute);
    // One computation for held and three for the windows. A fifth would mean that held had lost
    // its entry or that the copy was not recognised. Fewer would mean that a new window was served
    // an old one's entry, which could happen if arrays were told apart by an address that gets
    // reused.
    EXPECT_EQ(memo.computations(), 4u);
}

TEST_F(TextDecoderNetworkTest, MemoisedCrossAttentionGivesWhatAFreshModelGives) {
    auto state = stateAtFive();
    const auto inputs = stepInputs(state, 1000);
    const auto memoised = decoder_->predict(inputs);  // the memo holds this encoder output by now
    // A newly loaded model has nothing remembered, so it shows what the computation itself gives.
    const auto fresh = Model::load(urls_.textDecoder)->predict(inputs);
    EXPECT_TRUE(sameOutputs(memoised, fresh));

    // Writing into the encoder output in place must not serve the old cross-attention.
    FeatureProvider changed = inputs;
    MultiArray encoded = encoded_.clone();
    changed.set("encoder_output_embeds", encoded);
    // The clone has an id of its own, so this call computes and remembers its cross-attention,
    // equal to the original's because the contents are equal.
    const auto before = decoder_->predict(changed);
    EXPECT_TRUE(sameOutputs(before, memoised));
    // Mutable access has to come after the prediction above: it moves the version while the id
    // stays, and that difference is all that tells the memo its entry is out of date. The provider
    // shares this storage, so it needs no second set().
    auto values = encoded.mutableData<Half>();
    for (std::size_t i = 0; i < values.size(); i += 3) values[i] = Half(-values[i].toFloat());
    const auto after = decoder_->predict(changed);
    EXPECT_FALSE(sameOutputs(after, before));
    // Being different is not enough: the recomputed result must also equal that of a model that
    // never saw the old contents.
    EXPECT_TRUE(sameOutputs(after, Model::load(urls_.textDecoder)->predict(changed)));
}

TEST_F(TextDecoderNetworkTest, MalformedStepsAreRefused) {
    auto state = stateAtFive();
    struct Case {
        std::string what;
        std::function<void(FeatureProvider&)> damage;
    };
    auto setInt = [](const char* name, std::int64_t index, std::int32_t value) {
        // Captures by value because the closure runs after setInt has returned. The name is kept
        // as a pointer, which is fine for the string literals passed here.
        return [=](FeatureProvider& inputs) {
            MultiArray array = inputs.featureValue(name)->clone();
            array.mutableData<std::int32_t>()[std::size_t(index)] = value;
            inputs.set(name, array);
        };
    };
    // The valid mask has its single 1 at index 5, the step's position. Setting index 0 gives two
    // ones, clearing index 5 gives none, and the 2 at index 7 leaves that 1 in place. The limits
    // 51865 and 448 belong to the dimensions of the test model and must change with them.
    const Case cases[] = {
        {"negative token", setInt("input_ids", 0, -1)},
        {"token past the vocabulary", setInt("input_ids", 0, 51865)},
        {"negative position", setInt("cache_length", 0, -1)},
        {"position past the table", setInt("cache_length", 0, 448)},
        {"second 1 in the update mask", setInt("kv_cache_update_mask", 0, 1)},
        {"no 1 in the update mask", setInt("kv_cache_update_mask", 5, 0)},
        {"other value in the update mask", setInt("kv_cache_update_mask", 7, 2)},
        {"float32 token", [](FeatureProvider& inputs) { inputs.set("input_ids", MultiArray({1}, DataType::float32)); }},
        {"short cache",
         [](FeatureProvider& inputs) {
             // Only the last axis is wrong, and only in the key cache; the value cache keeps its
             // full length.
             inputs.set("key_cache", MultiArray({1, 128, 1, 447}, DataType::float16));
         }},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that one case's damage does not hide the next one's.
        FeatureProvider inputs = stepInputs(state, 1000);
        c.damage(inputs);
        EXPECT_THROW(decoder_->predict(inputs), PredictionError) << c.what;
    }
}

TEST_F(TextDecoderNetworkTest, PrefillRefusesUnknownTasksAndLanguages) {
    const auto prefill = Model::load(urls_.textDecoderContextPrefill);
    struct Case {
        std::int32_t task, language;
        bool valid;
    };
    // Tasks 0 and 1 are accepted. The languages test both ends of the range: 50259 and 50357 pass,
    // while their outer neighbours 50258 and 50358 are refused.
    const Case cases[] = {{0, 50259, true},  {1, 50357, true},  {2, 50259, false}, {-1, 50259, false},
                          {0, 50258, false}, {0, 50358, false}, {0, 1, false}};
    for (const auto& c : cases) {
        MultiArray task({1}, DataType::int32), language({1}, DataType::int32);
        task.mutableData<std::int32_t>()[0] = c.task;
        language.mutableData<std::int32_t>()[0] = c.language;
        const FeatureProvider inputs{{"task", task}, {"language", language}};
        if (c.valid) {
            const auto outputs = prefill->predict(inputs);
            EXPECT_EQ(outputs.featureValue("key_cache_prefill")->shape(), (Shape{1, 128, 1, 3}));
        } else {
            EXPECT_THROW(prefill->predict(inputs), PredictionError) << c.task << " " << c.language;
        }
    }
}

TEST_F(TextDecoderNetworkTest, AlignmentHeadsMustNameHeadsOfTheDecoder) {
    struct Case {
        std::string heads;
        std::string problem;  // empty when the folder loads
    };
    // The decoder has layers 0 and 1 with heads 0 to 3, so [1, 3] is the last valid pair, and [2,
    // 0] and [0, 4] are each one step too far. A negative entry is reported as a malformed pair,
    // not as one lying outside.
    const Case cases[] = {
        {"[[1, 0], [1, 3]]", ""},
        {"[[2, 0]]", "alignment head [2, 0] lies outside"},
        {"[[0, 4]]", "alignment head [0, 4] lies outside"},
        {"[]", "\"alignment_heads\" is empty"},
        {"[[0]]", "is not a [layer, head] pair"},
        {"[[-1, 0]]", "is not a [layer, head] pair"},
        {"\"all\"", "\"alignment_heads\" must be a list"},
    };
    const auto description = urls_.textDecoder / "model.json";
    std::ifstream in(description);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& c : cases) {
        TestFolder copy;
        // Works on a copy because the other tests load the shared folder. Without the recursive
        // option, only the files directly in the model folder are copied.
        std::filesystem::copy(urls_.textDecoder, copy / "TextDecoder.mlmodelc");
        // Cuts the text at its last closing brace and puts the new member there: {"a": 1} becomes
        // {"a": 1, "alignment_heads": []}. The comma relies on the object already having a member.
        const std::string edited = original.substr(0, original.rfind('}')) + ", \"alignment_heads\": " + c.heads + "}";
        copy.write("TextDecoder.mlmodelc/model.json", edited);
        if (c.problem.empty()) {
            const auto model = Model::load(copy / "TextDecoder.mlmodelc");
            EXPECT_EQ(model->config().alignmentHeads->size(), 2u);
            continue;
        }
        try {
            Model::load(copy / "TextDecoder.mlmodelc");
            ADD_FAILURE() << "loaded with " << c.heads;
        } catch (const ModelLoadError& error) {
            EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace platform::ml
