/*
 * Exercises the input preparation, prompt building and cache prefill that TextDecoding gives its
 * subclasses, together with its static copy routines. A minimal subclass supplies dimensions,
 * tokenizer and prefill holder, while the shared base code does the work under test. Most flows
 * run in a fixed order: set up the decoder, call prepareDecoderInputs for fresh arrays, then let
 * prefillDecoderInputs rewrite the prompt and, when a loaded prefill model applies, fill the first
 * cache columns. Small readers turn the masks into lists of positions, so each step can be checked
 * as plain numbers. The copy tests work on bare arrays and also check that calls which do not fit
 * are refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/Core/CancellationError.h"
#include "engine/Core/TextDecoding.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/ml/Half.h"
#include "platform/ml/Model.h"
#include "platform/ml/ModelError.h"
#include "support/ModelFiles.h"
#include "tests/engine/Core/ScriptedTextDecoder.h"
#include "tests/engine/Core/StageTestModels.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using platform::ml::ComputeUnits;
using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using Ids = std::vector<std::int64_t>;

// The shared tokenizer files, loaded once for every decoder test.
std::shared_ptr<const WhisperTokenizer> multilingualTokenizer() { return testing::whisperTokenizer("whisper-tiny"); }

// The smallest decoder: stored fields and dimensions as given, no decoding of its own.
class TestDecoder : public TextDecoding {
public:
    std::shared_ptr<const WhisperTokenizer> tokenizer() const override { return tokenizer_; }
    void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) override { tokenizer_ = std::move(tokenizer); }
    std::shared_ptr<WhisperMLModel> prefillData() const override { return prefillData_; }
    void setPrefillData(std::shared_ptr<WhisperMLModel> data) override { prefillData_ = std::move(data); }
    bool isModelMultilingual() const override { return multilingual_; }
    void setIsModelMultilingual(bool multilingual) override { multilingual_ = multilingual; }
    bool supportsWordTimestamps() const override { return false; }
    std::optional<std::int64_t> logitsSize() const override { return std::nullopt; }
    // The empty braces give a disengaged optional, so this decoder reports no filter list at all
    // rather than an empty one, and the setter below drops what it is given.
    std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> logitsFilters() const override { return {}; }
    void setLogitsFilters(std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>>) override {}
    // This and the next two sizes come straight from public fields, so a test can withhold one
    // dimension and see how preparation reacts.
    std::optional<std::int64_t> kvCacheEmbedDim() const override { return embedDim; }
    std::optional<std::int64_t> kvCacheMaxSequenceLength() const override { return maxSequenceLength; }
    std::optional<std::int64_t> windowSize() const override { return window; }
    std::optional<std::int64_t> embedSize() const override { return std::nullopt; }
    std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderMLMultiArrayInputType&,
                                                                   std::stop_token) override {
        return std::nullopt;
    }
    // The shared input preparation never decodes; these only complete the interface.
    DecodingResult decodeText(const AudioEncoderOutputType&, DecodingInputsType&, TokenSampling&,
                              const DecodingOptions&, const TranscriptionCallback&, std::stop_token) override {
        return {};
    }
    DecodingResult detectLanguage(const AudioEncoderOutputType&, DecodingInputsType&, TokenSampling&,
                                  const DecodingOptions&, platform::ml::Half, std::stop_token) override {
        return {};
    }

    // All three start unset, which preparation treats as a dimension it cannot determine; a test
    // must assign them before expecting success.
    std::optional<std::int64_t> embedDim, maxSequenceLength, window;

private:
    std::shared_ptr<const WhisperTokenizer> tokenizer_;
    std::shared_ptr<WhisperMLModel> prefillData_;
    // Multilingual is the starting point, so a test has to switch it off to get the English-only
    // prompt.
    bool multilingual_ = true;
};

// A decoder with the dimensions of the generated tiny model and the multilingual tokenizer.
std::unique_ptr<TestDecoder> tinyDecoder() {
    const auto& paths = testing::StageTestModels::shared().paths;
    // A function-local static loads the model on the first call and shares it with later ones;
    // only its input dimensions are read here, nothing is predicted with it.
    static const auto model = platform::ml::Model::load(paths.textDecoder);
    auto decoder = std::make_unique<TestDecoder>();
    // The key cache is laid out as [1, embedding, 1, positions], so index 1 gives the embedding
    // width and index 3 the longest sequence.
    decoder->embedDim = ferrox::ModelUtilities::getModelInputDimension(model, "key_cache", 1);
    decoder->maxSequenceLength = ferrox::ModelUtilities::getModelInputDimension(model, "key_cache", 3);
    decoder->window = ferrox::ModelUtilities::getModelInputDimension(model, "encoder_output_embeds", 3);
    decoder->setTokenizer(multilingualTokenizer());
    return decoder;
}

// The reference form of dynamic_cast throws std::bad_cast on another type, so a wrong input class
// fails the test instead of yielding a null pointer.
DecodingInputs& asInputs(DecodingInputsType& inputs) { return dynamic_cast<DecodingInputs&>(inputs); }

// Copies the elements into a vector, which lets gtest compare whole arrays and print both sides on
// a mismatch.
std::vector<std::int32_t> ints(const MultiArray& array) {
    const auto data = array.data<std::int32_t>();
    return {data.begin(), data.end()};
}

// Positions of the padding mask that are open (0); every other position must hold -10000.
std::vector<std::int64_t> openPositions(const MultiArray& mask) {
    std::vector<std::int64_t> open;
    const auto data = mask.data<Half>();
    for (std::size_t p = 0; p < data.size(); ++p) {
        if (data[p] == Half::zero()) {
            open.push_back(std::int64_t(p));
        } else {
            // Float16 holds -10000 exactly: sign 1, exponent 28 - 15 = 13 and fraction 226/1024
            // give 8192 + 226 * 8 = 10000, which is the pattern 0xF0E2. The check is not fatal, so
            // every wrong position is reported with its index.
            EXPECT_EQ(data[p].bits, 0xF0E2) << p;
        }
    }
    return open;
}

// Positions of the update mask that are not zero. The tests expect exactly one, the cache column
// that the next decoding step writes.
std::vector<std::int64_t> hotPositions(const MultiArray& mask) {
    std::vector<std::int64_t> hot;
    const auto data = mask.data<std::int32_t>();
    for (std::size_t p = 0; p < data.size(); ++p) {
        if (data[p] != 0) hot.push_back(std::int64_t(p));
    }
    return hot;
}

TEST(TextDecodingTest, PrepareChecksDimensionsInOrderAndBuildsTheFreshState) {
    struct Case {
        std::optional<std::int64_t> embedDim, maxSequenceLength, window;
        std::string error;
    };
    // Each of the first three rows supplies one more dimension than the row before, so the message
    // proves which check comes first. The last row has all three, but 100 positions are fewer than
    // the required 224.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, "Unable to determine kvCacheEmbedDim"},
        {8, std::nullopt, std::nullopt, "Unable to determine kvCacheMaxSequenceLength"},
        {8, 448, std::nullopt, "Unable to determine encoderOutputDim"},
        {8, 100, 20, "kvCacheMaxSequenceLength 100 is below the decoding bound of 224 positions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        TestDecoder decoder;
        decoder.embedDim = c.embedDim;
        decoder.maxSequenceLength = c.maxSequenceLength;
        decoder.window = c.window;
        try {
            decoder.prepareDecoderInputs({});
            // Reached only when nothing was thrown, so a missing exception counts as a failure
            // rather than passing silently.
            ADD_FAILURE() << "prepared";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::prepareDecoderInputsFailed);
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }

    TestDecoder decoder;
    decoder.embedDim = 8;
    // Exactly the bound of 224, which must still be accepted; the cases above cover a value below
    // it.
    decoder.maxSequenceLength = 224;
    decoder.window = 20;
    // An empty prompt and a prompt of one token must yield the same fresh arrays, since
    // preparation stores the prompt without consuming it.
    for (const Ids& prompt : {Ids{}, Ids{50258}}) {
        auto prepared = decoder.prepareDecoderInputs(prompt);
        auto& inputs = asInputs(*prepared);
        EXPECT_EQ(inputs.initialPrompt(), prompt);
        // Points into the prepared inputs instead of copying arrays; the pointers hold because
        // prepared lives until the end of the iteration.
        struct Shape {
            const MultiArray* array;
            platform::ml::Shape shape;
            DataType type;
        };
        for (const auto& s : std::vector<Shape>{{&inputs.inputIds(), {1}, DataType::int32},
                                                {&inputs.cacheLength(), {1}, DataType::int32},
                                                {&inputs.keyCache(), {1, 8, 1, 224}, DataType::float16},
                                                {&inputs.valueCache(), {1, 8, 1, 224}, DataType::float16},
                                                {&inputs.alignmentWeights(), {224, 20}, DataType::float16},
                                                {&inputs.kvCacheUpdateMask(), {1, 224}, DataType::int32},
                                                {&inputs.decoderKeyPaddingMask(), {1, 224}, DataType::float16},
                                                {&inputs.prefillKeyCache(), {1, 8, 1, 224}, DataType::float16},
                                                {&inputs.prefillValueCache(), {1, 8, 1, 224}, DataType::float16}}) {
            EXPECT_EQ(s.array->shape(), s.shape);
            EXPECT_EQ(s.array->dataType(), s.type);
        }
        // Fresh state means that nothing is cached: length 0, the next write goes to column 0, and
        // position 0 alone is open to attention.
        EXPECT_EQ(hotPositions(inputs.kvCacheUpdateMask()), (Ids{0}));
        EXPECT_EQ(openPositions(inputs.decoderKeyPaddingMask()), (Ids{0}));
        EXPECT_EQ(ints(inputs.cacheLength()), (std::vector<std::int32_t>{0}));
    }
}

TEST(TextDecodingTest, PromptFollowsOptionsModelKindAndCallerLists) {
    const auto multilingual = multilingualTokenizer();
    const auto english = testing::whisperTokenizer("whisper-tiny.en");
    const auto& m = multilingual->specialTokens();
    const auto ru = *multilingual->convertTokenToId("<|ru|>");

    // Every element encodes its own index, so a wrong cut shows up as shifted values; index 39,
    // for example, holds 1039.
    Ids previous150(150);
    for (std::size_t i = 0; i < previous150.size(); ++i) previous150[i] = std::int64_t(1000 + i);
    previous150[60] = m.endToken;         // inside the last 111
    previous150[100] = m.timeTokenBegin;  // inside the last 111
    Ids expectedPrevious{m.startOfPreviousToken};
    // The last 111 of 150 tokens start at index 150 - 111 = 39. The cut comes before the filter:
    // dropping the two special tokens first would let the window reach back to index 37 and keep
    // 111 ordinary tokens instead of 109.
    for (std::size_t i = 39; i < 150; ++i) {
        if (i != 60 && i != 100) expectedPrevious.push_back(previous150[i]);
    }
    ASSERT_EQ(expectedPrevious.size(), 110u);  // startOfPrevious + 109

    Ids prefix200(200);
    for (std::size_t i = 0; i < prefix200.size(); ++i) prefix200[i] = std::int64_t(2000 + i);
    prefix200[150] = -3;       // never a valid id
    prefix200[151] = 1000000;  // far past the vocabulary
    Ids expectedPrefix;
    // The last 112 of 200 tokens start at index 200 - 112 = 88. Here too the two invalid ids are
    // dropped after the cut and not replaced by earlier tokens, which leaves 110.
    for (std::size_t i = 88; i < 200; ++i) {
        if (i != 150 && i != 151) expectedPrefix.push_back(prefix200[i]);
    }

    const auto concat = [](std::initializer_list<Ids> parts) {
        Ids all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        std::string name;
        bool englishOnly;
        std::optional<DecodingOptions> options;
        Ids expected;
    };
    // The prompt that default options produce on a multilingual decoder: English, transcription
    // and timestamps. Cases with previous or prefix tokens add to it in front or behind.
    const Ids head{m.startOfTranscriptToken, m.englishToken, m.transcribeToken, m.timeTokenBegin};
    // Some rows pin down fallbacks. Without options the prompt keeps its start token alone, an
    // unknown language becomes English, and an English-only model gets neither language nor task
    // token. An empty list of previous tokens still adds the start-of-previous marker, whereas an
    // empty prefix adds nothing.
    const std::vector<Case> cases = {
        {"no options", false, std::nullopt, {m.startOfTranscriptToken}},
        {"English-only, timestamps",
         true,
         DecodingOptions{},
         {english->specialTokens().startOfTranscriptToken, english->specialTokens().timeTokenBegin}},
        {"multilingual ru without timestamps",
         false,
         DecodingOptions{.language = "ru", .withoutTimestamps = true},
         {m.startOfTranscriptToken, ru, m.transcribeToken, m.noTimestampsToken}},
        {"unknown language, translate",
         false,
         DecodingOptions{.task = DecodingTask::translate, .language = "xx"},
         {m.startOfTranscriptToken, m.englishToken, m.translateToken, m.timeTokenBegin}},
        {"150 previous tokens", false, DecodingOptions{.promptTokens = previous150}, concat({expectedPrevious, head})},
        {"empty previous tokens", false, DecodingOptions{.promptTokens = Ids{}},
         concat({{m.startOfPreviousToken}, head})},
        {"200 prefix tokens", false, DecodingOptions{.prefixTokens = prefix200}, concat({head, expectedPrefix})},
        {"empty prefix", false, DecodingOptions{.prefixTokens = Ids{}}, head},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = tinyDecoder();
        decoder->setIsModelMultilingual(!c.englishOnly);
        // The special token ids must come from the tokenizer that the decoder holds, so the
        // English-only case needs the matching one as well as the flag.
        if (c.englishOnly) decoder->setTokenizer(english);
        auto prepared = decoder->prepareDecoderInputs({m.startOfTranscriptToken});
        auto& inputs = asInputs(decoder->prefillDecoderInputs(*prepared, c.options));
        // The inputs are changed in place and handed back by reference, so the caller's object and
        // the result are one and the same.
        EXPECT_EQ(&inputs, prepared.get());
        EXPECT_EQ(inputs.initialPrompt(), c.expected);
        // tinyDecoder sets no prefill holder, so a longer prompt alone must not move the cache
        // length or either mask; the prompt tokens still have to be decoded from position 0.
        EXPECT_EQ(ints(inputs.cacheLength()), (std::vector<std::int32_t>{0}));
        EXPECT_EQ(hotPositions(inputs.kvCacheUpdateMask()), (Ids{0}));
        EXPECT_EQ(openPositions(inputs.decoderKeyPaddingMask()), (Ids{0}));
    }
}

// Supplies a loaded prefill holder and, as an independent reference, the raw output of the same
// model file.
class TextDecodingPrefillTest : public ::testing::Test {
protected:
    static std::shared_ptr<TextDecoderContextPrefill> loadedPrefill() {
        auto prefill = std::make_shared<TextDecoderContextPrefill>();
        prefill->loadModel(testing::StageTestModels::shared().paths.textDecoderContextPrefill, ComputeUnits::cpuOnly,
                           false);
        return prefill;
    }

    // The prefill model's own output for a task and a language token.
    static MultiArray directPrefill(const char* name, std::int32_t task, std::int32_t language) {
        // Loads the model separately from the decoder's holder, so the expected values do not pass
        // through the code under test.
        const auto model = platform::ml::Model::load(
            testing::StageTestModels::shared().paths.textDecoderContextPrefill);
        MultiArray taskArray({1}, DataType::int32), languageArray({1}, DataType::int32);
        taskArray.mutableData<std::int32_t>()[0] = task;
        languageArray.mutableData<std::int32_t>()[0] = language;
        return *model->predict({{"task", taskArray}, {"language", languageArray}}).featureValue(name);
    }
};

TEST_F(TextDecodingPrefillTest, PrefillFillsTheFirstColumnsAndOpensThePositions) {
    const auto& m = multilingualTokenizer()->specialTokens();
    const auto ru = *multilingualTokenizer()->convertTokenToId("<|ru|>");
    auto decoder = tinyDecoder();
    decoder->setPrefillData(loadedPrefill());
    auto prepared = decoder->prepareDecoderInputs({m.startOfTranscriptToken});
    auto& inputs = asInputs(
        decoder->prefillDecoderInputs(*prepared, DecodingOptions{.language = "ru", .withoutTimestamps = true}));

    EXPECT_EQ(inputs.initialPrompt(), (Ids{m.startOfTranscriptToken, ru, m.transcribeToken, m.noTimestampsToken}));
    // The prompt has four tokens and the prefill covers the first three, in columns 0 to 2. The
    // fourth, the no-timestamps token, is not cached yet.
    EXPECT_EQ(ints(inputs.cacheLength()), (std::vector<std::int32_t>{3}));
    // The next write lands in column 3, directly after the prefilled ones. The padding mask opens
    // positions 0 to 3, because the token about to be decoded must see itself as well as the three
    // cached ones.
    EXPECT_EQ(hotPositions(inputs.kvCacheUpdateMask()), (Ids{3}));
    EXPECT_EQ(openPositions(inputs.decoderKeyPaddingMask()), (Ids{0, 1, 2, 3}));

    for (const auto& [name, cache] :
         {std::pair{"key_cache_prefill", &inputs.keyCache()}, std::pair{"value_cache_prefill", &inputs.valueCache()}}) {
        SCOPED_TRACE(name);
        const auto expected = directPrefill(name, 0, std::int32_t(ru));
        // Fatal on purpose: the index arithmetic below takes 3 as the row length of the expected
        // array.
        ASSERT_EQ(expected.shape()[3], 3);
        const auto rows = cache->shape()[1], columns = cache->shape()[3];
        const auto got = cache->data<Half>(), want = expected.data<Half>();
        for (std::int64_t j = 0; j < rows; ++j) {
            for (std::int64_t k = 0; k < columns; ++k) {
                // The two arrays have different row lengths, so the same element sits at different
                // offsets: row 2, column 1 is element 7 of the model output but 2 * columns + 1 of
                // the cache. Bits are compared so that no rounding can hide a difference, and
                // columns from 3 on must still be zero.
                const auto value = got[std::size_t(j * columns + k)].bits;
                ASSERT_EQ(value, k < 3 ? want[std::size_t(j * 3 + k)].bits : 0) << j << ", " << k;
            }
        }
    }
    // Preparation gave this array the full sequence length; after the prefill it has the width of
    // the model's output.
    EXPECT_EQ(inputs.prefillKeyCache().shape()[3], 3);
}

TEST_F(TextDecodingPrefillTest, PrefillIsSkippedOrFailsAsTheCircumstancesSay) {
    const auto& m = multilingualTokenizer()->specialTokens();
    // An empty holder is an object on which no model was loaded, while none leaves the pointer
    // null. The two must behave differently: the first logs an error, the second is skipped
    // silently.
    enum class Holder { loaded, empty, none };
    struct Case {
        std::string name;
        Holder holder;
        DecodingOptions options;
        bool stopped;
        std::vector<std::string> logLines;
        bool cancelled;
    };
    // Previous text pushes the start token away from position 0, while the prefill fills columns
    // from 0 on, so that combination has to skip it. Only the stopped case may throw, and only the
    // holder without a model may log.
    const std::vector<Case> cases = {
        // clang-format off
        {"previous-text prompt skips the prefill", Holder::loaded, DecodingOptions{.promptTokens = Ids{5}}, false, {}, false},
        // clang-format on
        {"prefill cache switched off", Holder::loaded, DecodingOptions{.usePrefillCache = false}, false, {}, false},
        {"no holder", Holder::none, DecodingOptions{}, false, {}, false},
        {"holder without a model", Holder::empty, DecodingOptions{}, false, {"Unable to prefill cache"}, false},
        {"stopped before the prefill", Holder::loaded, DecodingOptions{}, true, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so the lines compared at the end belong to that case alone.
        testing::LogCapture log(Logging::LogLevel::error);
        auto decoder = tinyDecoder();
        if (c.holder == Holder::loaded) decoder->setPrefillData(loadedPrefill());
        if (c.holder == Holder::empty) decoder->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
        auto prepared = decoder->prepareDecoderInputs({m.startOfTranscriptToken});
        // The stop is requested before the call, so the outcome does not depend on timing between
        // threads.
        std::stop_source stop;
        if (c.stopped) stop.request_stop();
        bool cancelled = false;
        try {
            decoder->prefillDecoderInputs(*prepared, c.options, stop.get_token());
        } catch (const CancellationError&) {
            cancelled = true;
        }
        EXPECT_EQ(cancelled, c.cancelled);
        // The test owns the inputs, so they can be examined even after the call threw. In all five
        // cases the cache state must look as if no prefill had been tried.
        auto& inputs = asInputs(*prepared);
        EXPECT_FALSE(inputs.initialPrompt().empty());
        // Searches the whole prompt because the previous-text case puts other tokens in front of
        // the start token.
        EXPECT_NE(std::find(inputs.initialPrompt().begin(), inputs.initialPrompt().end(), m.startOfTranscriptToken),
                  inputs.initialPrompt().end());
        EXPECT_EQ(ints(inputs.cacheLength()), (std::vector<std::int32_t>{0}));
        EXPECT_EQ(hotPositions(inputs.kvCacheUpdateMask()), (Ids{0}));
        EXPECT_EQ(openPositions(inputs.decoderKeyPaddingMask()), (Ids{0}));
        EXPECT_EQ(log.lines(), c.logLines);
    }
}

TEST(TextDecodingTest, PrefillRefusesMissingTokenizerAndForeignInputs) {
    auto decoder = tinyDecoder();
    // The decoder still has its tokenizer here, so the type of the inputs is the one thing that
    // can be refused.
    testing::ForeignInputs foreign;
    try {
        decoder->prefillDecoderInputs(foreign, DecodingOptions{});
        ADD_FAILURE() << "accepted";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::prepareDecoderInputsFailed);
        EXPECT_EQ(std::string(error.what()), "Unable to cast decoderInputs to DecodingInputs");
    }
    // Preparation comes before the tokenizer is removed, which leaves the prefill step as the one
    // that must report it missing.
    auto prepared = decoder->prepareDecoderInputs({7});
    decoder->setTokenizer(nullptr);
    try {
        decoder->prefillDecoderInputs(*prepared, DecodingOptions{});
        ADD_FAILURE() << "accepted";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::tokenizerUnavailable);
        EXPECT_EQ(std::string(error.what()), "Tokenizer is unavailable");
    }
    // Token 7 is still there, so the refusal came before the prompt was rewritten.
    EXPECT_EQ(prepared->initialPrompt(), (Ids{7}));
}

// A [1, rows, 1, columns] float16 array whose element (j, k) holds base + j * 64 + k.
MultiArray numbered(std::int64_t rows, std::int64_t columns, float base) {
    MultiArray array({1, rows, 1, columns}, DataType::float16);
    auto data = array.mutableData<Half>();
    for (std::int64_t j = 0; j < rows; ++j) {
        // The largest value used is 1 + 599 * 64 + 1 = 38338, within float16 range. Its rounding
        // step there is 32, so rows that lie 64 apart stay distinct.
        for (std::int64_t k = 0; k < columns; ++k) data[std::size_t(j * columns + k)] = Half(base + float(j * 64 + k));
    }
    return array;
}

TEST(TextDecodingTest, KVCacheCopyWritesOnlyTheSliceColumns) {
    struct Case {
        std::string name;
        std::int64_t rows, sliceColumns, insertAt;
    };
    // 600 rows are spread over the thread pool; 4 are copied on the caller.
    for (const auto& c : std::vector<Case>{{"one column at 5", 4, 1, 5},
                                           {"three columns at 0", 4, 3, 0},
                                           {"many rows", 600, 2, 10},
                                           {"last column", 4, 1, 15}}) {
        SCOPED_TRACE(c.name);
        MultiArray key({1, c.rows, 1, 16}, DataType::float16), value({1, c.rows, 1, 16}, DataType::float16);
        // The bases keep every slice element away from zero for these sizes, so a column that was
        // not copied cannot pass as copied. They also differ between key and value, which exposes
        // swapped arguments.
        const auto keySlice = numbered(c.rows, c.sliceColumns, 1), valueSlice = numbered(c.rows, c.sliceColumns, -2000);
        TextDecoding::updateKVCache(key, keySlice, value, valueSlice, c.insertAt);
        for (std::int64_t j = 0; j < c.rows; ++j) {
            for (std::int64_t k = 0; k < 16; ++k) {
                const bool inSlice = k >= c.insertAt && k < c.insertAt + c.sliceColumns;
                const auto offset = std::size_t(j * 16 + k);
                // Destination rows are 16 wide and source rows sliceColumns wide. In the case with
                // many rows, row 3 and column 11 give offset 3 * 16 + 11 = 59 and source 3 * 2 +
                // (11 - 10) = 7. Outside the slice this index is meaningless and is not read.
                const auto from = std::size_t(j * c.sliceColumns + (k - c.insertAt));
                ASSERT_EQ(key.data<Half>()[offset].bits, inSlice ? keySlice.data<Half>()[from].bits : 0);
                ASSERT_EQ(value.data<Half>()[offset].bits, inSlice ? valueSlice.data<Half>()[from].bits : 0);
            }
        }
    }
}

TEST(TextDecodingTest, KVCacheCopyRefusesWhatDoesNotFitBeforeWriting) {
    struct Case {
        std::string name;
        platform::ml::Shape keyShape, sliceShape;
        DataType sliceType;
        std::int64_t insertAt;
    };
    // Each row breaks one condition and keeps the others valid. In the first, columns 15 and 16
    // would be written although 15 is the last; in the third, the slice has 5 rows against 4 in
    // the cache.
    const std::vector<Case> cases = {
        {"columns past the end", {1, 4, 1, 16}, {1, 4, 1, 2}, DataType::float16, 15},
        {"negative column", {1, 4, 1, 16}, {1, 4, 1, 1}, DataType::float16, -1},
        {"other width", {1, 4, 1, 16}, {1, 5, 1, 1}, DataType::float16, 0},
        {"wrong rank", {1, 4, 16}, {1, 4, 1, 1}, DataType::float16, 0},
        {"wrong element type", {1, 4, 1, 16}, {1, 4, 1, 1}, DataType::float32, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MultiArray key(c.keyShape, DataType::float16), value(c.keyShape, DataType::float16);
        MultiArray slice(c.sliceShape, c.sliceType);
        // Ones make a partial copy visible against the zeros of the cache. The float32 slice is
        // left alone because the fill value is a Half.
        if (c.sliceType == DataType::float16) slice.fill(Half(1.0f));
        EXPECT_THROW(TextDecoding::updateKVCache(key, slice, value, slice, c.insertAt), platform::ml::MultiArrayError);
        // The refusal has to precede the first write, so the key cache must still be all zeros
        // after the exception.
        for (auto h : key.data<Half>()) ASSERT_EQ(h.bits, 0);
    }
}

TEST(TextDecodingTest, AlignmentCopyFillsTheRowAfterThePosition) {
    MultiArray tensor({8, 6}, DataType::float16);
    MultiArray slice({1, 6}, DataType::float16);
    // Values 1 to 6 are all different from zero, so a misplaced or shifted row cannot be mistaken
    // for untouched memory.
    for (std::int64_t i = 0; i < 6; ++i) slice.mutableData<Half>()[std::size_t(i)] = Half(float(i + 1));
    TextDecoding::updateAlignmentWeights(tensor, slice, 5);
    for (std::int64_t row = 0; row < 8; ++row) {
        for (std::int64_t i = 0; i < 6; ++i) {
            // The weights go to the row after the given position: 5 fills row 6, so element 2 of
            // that row, at offset 6 * 6 + 2 = 38, holds 3. All other rows stay zero.
            EXPECT_EQ(tensor.data<Half>()[std::size_t(row * 6 + i)].toFloat(), row == 6 ? float(i + 1) : 0.0f);
        }
    }
    // Both land just outside the 8 rows once the one is added: 7 would mean row 8 and -2 would
    // mean row -1.
    for (std::int64_t insertAt : {7, -2}) {
        EXPECT_THROW(TextDecoding::updateAlignmentWeights(tensor, slice, insertAt), platform::ml::MultiArrayError);
    }
    // Five columns against six: a slice of another width is refused even though position 0 itself
    // is valid.
    const MultiArray narrow({1, 5}, DataType::float16);
    EXPECT_THROW(TextDecoding::updateAlignmentWeights(tensor, narrow, 0), platform::ml::MultiArrayError);
}

}  // namespace
}  // namespace sonara
