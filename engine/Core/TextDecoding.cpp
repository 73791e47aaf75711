/*
 * Prepares the arrays a decoder works on and copies model output into them. A caller first
 * allocates the inputs with closed masks and an empty cache, then has the prompt built and, where
 * possible, the first cache columns filled by a separate prefill model. From then on the decoding
 * loop stores each prediction's key and value column, and its alignment row, through the same copy
 * routines. The input arrays are the shared state and are changed in place, so cache length, masks
 * and cache contents must agree on the next position.
 */
#include "engine/Core/TextDecoding.h"

#include <algorithm>
#include <string>

#include "engine/Core/CancellationError.h"
#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Models/ModelFeatureRecords.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/ml/Half.h"
#include "platform/ml/ThreadPool.h"
#include "support/AsyncPrediction.h"
#include "support/MLMultiArray.h"

namespace sonara {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using platform::ml::MultiArrayError;

namespace {

// With the start-of-previous token put in front of them, the earlier text takes at most 112 prompt
// positions.
constexpr std::size_t maxPreviousTokens = 111;
constexpr std::size_t maxPrefixTokens = 112;

// The last `count` caller tokens that are text tokens, in their order.
std::vector<std::int64_t> lastTextTokens(const std::vector<std::int64_t>& tokens, std::size_t count,
                                         std::int64_t specialTokenBegin) {
    std::vector<std::int64_t> kept;
    // The tail is cut first and filtered afterwards, so fewer than count tokens may come back.
    // With count 3 and [5, 6, S, 7], where S is a special token, the tail [6, S, 7] yields [6, 7].
    const auto from = tokens.size() > count ? tokens.end() - static_cast<std::ptrdiff_t>(count) : tokens.begin();
    std::copy_if(from, tokens.end(), std::back_inserter(kept),
                 [specialTokenBegin](std::int64_t id) { return id >= 0 && id < specialTokenBegin; });
    return kept;
}

// Turns a dimension the model does not report into an error that names it, before any array is
// sized with it.
std::int64_t required(std::optional<std::int64_t> value, const char* name) {
    if (!value) throw WhisperError::prepareDecoderInputsFailed(std::string("Unable to determine ") + name);
    return *value;
}

// The copy routines cast raw storage to Half and index strides by axis. This check has to come
// first, since another type or rank would make them read the wrong memory.
void requireHalfRank(const MultiArray& array, std::size_t rank, const char* role) {
    if (array.rank() != rank || array.dataType() != DataType::float16) {
        throw MultiArrayError(std::string(role) + " must be a float16 array of rank " + std::to_string(rank) +
                              ", not " + std::string(platform::ml::name(array.dataType())) + " " +
                              platform::ml::describe(array.shape()));
    }
}

void requireColumns(const MultiArray& tensor, const MultiArray& slice, std::int64_t columns, std::int64_t insertAt,
                    const char* role) {
    // The columns must fit behind the insert position: 3 columns at 446 would end at 449 and are
    // refused by a tensor of 448. The slice must also be at least as wide as the number of columns
    // to copy.
    if (slice.shape()[1] != tensor.shape()[1] || slice.shape()[3] < columns || insertAt < 0 ||
        insertAt + columns > tensor.shape()[3]) {
        throw MultiArrayError(std::string("Cannot copy ") + role + " slice " + platform::ml::describe(slice.shape()) +
                              " into " + platform::ml::describe(tensor.shape()) + " at column " +
                              std::to_string(insertAt));
    }
}

}  // namespace

// Allocates inputs for decoding from position 0. The prompt is stored as given, and
// prefillDecoderInputs later replaces it.
std::unique_ptr<DecodingInputsType> TextDecoding::prepareDecoderInputs(std::vector<std::int64_t> prompt) {
    const auto embedDim = required(kvCacheEmbedDim(), "kvCacheEmbedDim");
    const auto maxSequenceLength = required(kvCacheMaxSequenceLength(), "kvCacheMaxSequenceLength");
    const auto encoderOutputDim = required(windowSize(), "encoderOutputDim");
    // A shorter cache would run out of columns before the decoding bound, so it is refused here
    // and not in the middle of a window.
    if (maxSequenceLength < Constants::maxTokenContext) {
        throw WhisperError::prepareDecoderInputsFailed("kvCacheMaxSequenceLength " + std::to_string(maxSequenceLength) +
                                                       " is below the decoding bound of " +
                                                       std::to_string(Constants::maxTokenContext) + " positions");
    }
    using ferrox::MLMultiArray;
    // Channels lie on axis 1 and token positions on axis 3; the bounds check and the copy loops
    // rely on this layout.
    const platform::ml::Shape cacheShape{1, embedDim, 1, maxSequenceLength};
    auto inputIds = MLMultiArray::make({1}, DataType::int32, std::int32_t{0});
    auto cacheLength = MLMultiArray::make({1}, DataType::int32, std::int32_t{0});
    auto keyCache = MLMultiArray::make(cacheShape, DataType::float16, Half::zero());
    auto valueCache = MLMultiArray::make(cacheShape, DataType::float16, Half::zero());
    auto alignmentWeights = MLMultiArray::make({maxSequenceLength, encoderOutputDim}, DataType::float16, Half::zero());
    auto updateMask = MLMultiArray::make({1, maxSequenceLength}, DataType::int32, std::int32_t{0});
    // All positions start closed, and only entry 0 is opened below. The decoding loop opens one
    // more after each step.
    auto paddingMask = MLMultiArray::make({1, maxSequenceLength}, DataType::float16, Half::minusTenThousand());
    // These two get no fill value here; a successful prefill assigns the model's arrays to them.
    MultiArray prefillKeyCache(cacheShape, DataType::float16);
    MultiArray prefillValueCache(cacheShape, DataType::float16);
    updateMask.mutableData<std::int32_t>()[0] = 1;
    paddingMask.mutableData<Half>()[0] = Half::zero();
    return std::make_unique<DecodingInputs>(std::move(prompt), inputIds, cacheLength, keyCache, valueCache,
                                            alignmentWeights, updateMask, paddingMask, prefillKeyCache,
                                            prefillValueCache);
}

// Builds the prompt, then readies the cache and masks for the first step. It changes the given
// object and returns a reference to it. It expects fresh inputs: without a prefill it sets only
// mask entry 0 and leaves the cache length alone.
DecodingInputsType& TextDecoding::prefillDecoderInputs(DecodingInputsType& decoderInputs,
                                                       const std::optional<DecodingOptions>& options,
                                                       std::stop_token stop) {
    const auto tokenizer = this->tokenizer();
    if (!tokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    auto* inputs = dynamic_cast<DecodingInputs*>(&decoderInputs);
    if (!inputs) throw WhisperError::prepareDecoderInputsFailed("Unable to cast decoderInputs to DecodingInputs");

    const auto& special = tokenizer->specialTokens();
    // Without options the prompt is this single token. The language and task defaults below also
    // serve a model that is not multilingual, whose prompt holds neither.
    std::vector<std::int64_t> prompt{special.startOfTranscriptToken};
    std::int64_t languageToken = special.englishToken;
    std::int64_t taskToken = special.transcribeToken;
    if (options) {
        if (isModelMultilingual()) {
            const auto language = "<|" + options->language.value_or("en") + "|>";
            // A language the tokenizer does not know falls back to the English token without an
            // error.
            languageToken = tokenizer->convertTokenToId(language).value_or(special.englishToken);
            prompt.push_back(languageToken);
            const auto task = "<|" + std::string(description(options->task)) + "|>";
            taskToken = tokenizer->convertTokenToId(task).value_or(special.transcribeToken);
            prompt.push_back(taskToken);
        }
        // For a multilingual model the core prompt is now start, language, task and a timestamp or
        // no-timestamps token, 4 in all.
        prompt.push_back(options->withoutTimestamps ? special.noTimestampsToken : special.timeTokenBegin);
        if (options->promptTokens) {
            auto previous = lastTextTokens(*options->promptTokens, maxPreviousTokens, special.specialTokenBegin);
            // The marker goes in even when no text token survives the filter. With text a and b,
            // the order is marker, a, b, start of transcript, and the rest.
            previous.insert(previous.begin(), special.startOfPreviousToken);
            prompt.insert(prompt.begin(), previous.begin(), previous.end());
        }
        if (options->prefixTokens) {
            const auto prefix = lastTextTokens(*options->prefixTokens, maxPrefixTokens, special.specialTokenBegin);
            prompt.insert(prompt.end(), prefix.begin(), prefix.end());
        }
    }
    inputs->initialPrompt() = prompt;

    auto& updateMask = inputs->kvCacheUpdateMask();
    auto& paddingMask = inputs->decoderKeyPaddingMask();
    // Earlier text rules out the prefill, because it would push the start-of-transcript token away
    // from position 0, while the cache length and masks below count from 0. An empty promptTokens
    // list rules it out as well, since only its presence is tested.
    const bool prefillCache = options && options->usePrefillCache && prefillData() && !options->promptTokens;
    if (!prefillCache) {
        updateMask.mutableData<std::int32_t>()[0] = 1;
        paddingMask.mutableData<Half>()[0] = Half::zero();
        return *inputs;
    }

    // The prefill model takes 0 for transcription and 1 for any other task.
    const std::int64_t taskValue[] = {taskToken == special.transcribeToken ? 0 : 1};
    const std::int64_t languageValue[] = {languageToken};
    const auto cache = prefillKVCache(ferrox::MLMultiArray::from(taskValue, 1),
                                      ferrox::MLMultiArray::from(languageValue, 1), stop);
    // A failed prefill is not fatal: the masks and cache length stay untouched, and fresh inputs
    // are decoded from position 0, only with more steps.
    if (!cache || !cache->keyCache || !cache->valueCache) {
        Logging::error("Unable to prefill cache");
        return *inputs;
    }
    const auto prefilled = cache->keyCache->shape().back();
    // The position after the prefill needs a mask entry too: 3 prefilled columns need at least 4
    // entries.
    if (prefilled + 1 > updateMask.count() || prefilled + 1 > paddingMask.count()) {
        throw WhisperError::prefillFailed("A prefill of " + std::to_string(prefilled) +
                                          " positions does not fit a cache of " + std::to_string(updateMask.count()));
    }
    const auto sot = std::find(prompt.begin(), prompt.end(), special.startOfTranscriptToken);
    const auto column = sot == prompt.end() ? 0 : static_cast<std::int64_t>(sot - prompt.begin());
    // The copy keeps to the threads the prefill's prediction could use.
    const auto holder = prefillData();
    const auto prefillModel = holder ? holder->model() : nullptr;
    const platform::ml::ThreadPool::Limit limit(prefillModel ? prefillModel->threads() : std::nullopt);
    updateKVCache(inputs->keyCache(), *cache->keyCache, inputs->valueCache(), *cache->valueCache, column);
    inputs->prefillKeyCache() = *cache->keyCache;
    inputs->prefillValueCache() = *cache->valueCache;

    // The loop reads its start from here. After a prefill of 3, it begins at position 3, which is
    // the last token of a 4-token prompt.
    inputs->cacheLength().mutableData<std::int32_t>()[0] = static_cast<std::int32_t>(prefilled);
    auto update = updateMask.mutableData<std::int32_t>();
    auto padding = paddingMask.mutableData<Half>();
    // Opens the prefilled positions and the next one, and clears the update marks. For a prefill
    // of 3, padding entries 0 to 3 are open and the only mark left in that range is at 3.
    for (std::int64_t p = 0; p <= prefilled; ++p) {
        update[std::size_t(p)] = 0;
        padding[std::size_t(p)] = Half::zero();
    }
    update[std::size_t(prefilled)] = 1;
    return *inputs;
}

// Looks up the first cache columns for a task and language. It gives no value when there is no
// prefill data, no loaded model or an incomplete output, and the caller then goes on without a
// prefill.
std::optional<DecodingCache> TextDecoding::prefillKVCache(const MultiArray& task, const MultiArray& language,
                                                          std::stop_token stop) {
    const auto holder = prefillData();
    if (!holder) return std::nullopt;
    const auto model = holder->model();
    if (!model) return std::nullopt;
    // Cancellation is tested before the prediction starts; once started, it is waited for.
    checkCancellation(stop);
    const TextDecoderCachePrefillInput input(task, language);
    const TextDecoderCachePrefillOutput output(ferrox::asyncPrediction(model, input.featureProvider()).get());
    auto key = output.key_cache_prefill();
    auto value = output.value_cache_prefill();
    if (!key || !value) return std::nullopt;
    return DecodingCache{std::move(key), std::move(value), std::nullopt};
}

// Copies a slice of one or more columns into both caches at insertAtIndex. The decoding loop
// passes one position and the prefill several. All checks come before the first write, so a
// mismatch leaves both caches unchanged.
void TextDecoding::updateKVCache(MultiArray& keyTensor, const MultiArray& keySlice, MultiArray& valueTensor,
                                 const MultiArray& valueSlice, std::int64_t insertAtIndex) {
    requireHalfRank(keyTensor, 4, "The key cache");
    requireHalfRank(keySlice, 4, "The key slice");
    requireHalfRank(valueTensor, 4, "The value cache");
    requireHalfRank(valueSlice, 4, "The value slice");
    // The key slice sets the width for both copies. A narrower value slice is refused, and of a
    // wider one only the first columns are used.
    const auto columns = keySlice.shape()[3];
    requireColumns(keyTensor, keySlice, columns, insertAtIndex, "key");
    requireColumns(valueTensor, valueSlice, columns, insertAtIndex, "value");

    const auto rows = keyTensor.shape()[1];
    const auto keyStrides = keyTensor.strides(), valueStrides = valueTensor.strides();
    const auto& keySliceStrides = keySlice.strides();
    const auto& valueSliceStrides = valueSlice.strides();
    auto* key = static_cast<Half*>(keyTensor.mutableRawData());
    auto* value = static_cast<Half*>(valueTensor.mutableRawData());
    const auto* keyIn = static_cast<const Half*>(keySlice.rawData());
    const auto* valueIn = static_cast<const Half*>(valueSlice.rawData());
    const auto copyRows = [&](std::int64_t first, std::int64_t last) {
        for (auto j = first; j < last; ++j) {
            for (std::int64_t k = 0; k < columns; ++k) {
                // Strides are used because an array's rows may be padded. With strides of 448 and
                // 1, row 2 at column 5 is element 2 * 448 + 5 = 901.
                key[j * keyStrides[1] + (insertAtIndex + k) * keyStrides[3]] =
                    keyIn[j * keySliceStrides[1] + k * keySliceStrides[3]];
                value[j * valueStrides[1] + (insertAtIndex + k) * valueStrides[3]] =
                    valueIn[j * valueSliceStrides[1] + k * valueSliceStrides[3]];
            }
        }
    };
    // Each block owns its rows, so no two threads write the same elements.
    auto& pool = platform::ml::ThreadPool::shared();
    // Up to 255 rows stay on the calling thread, as 255 / 256 + 1 is 1. For 1000 rows it asks for
    // 4 blocks, fewer if the pool has fewer threads.
    const auto blocks = static_cast<std::int64_t>(
        std::min<std::size_t>(pool.concurrency(), std::size_t(rows / 256 + 1)));
    if (blocks <= 1) return copyRows(0, rows);
    pool.parallelFor(std::size_t(blocks), [&](std::size_t block, std::size_t) {
        // Each block ends where the next begins, so no row is missed: 1000 rows in 4 blocks split
        // at 250, 500 and 750.
        copyRows(rows * std::int64_t(block) / blocks, rows * std::int64_t(block + 1) / blocks);
    });
}

void TextDecoding::updateAlignmentWeights(MultiArray& alignmentTensor, const MultiArray& alignmentSlice,
                                          std::int64_t insertAtIndex) {
    requireHalfRank(alignmentTensor, 2, "The alignment weights");
    requireHalfRank(alignmentSlice, 2, "The alignment slice");
    // The weights produced at position t belong to the token that follows, so they go one row
    // down: t = 3 fills row 4. The last position of the tensor therefore has no row to write and
    // is refused.
    const auto row = insertAtIndex + 1;
    const auto frames = alignmentTensor.shape()[1];
    if (alignmentSlice.shape()[1] != frames || row < 0 || row >= alignmentTensor.shape()[0]) {
        throw MultiArrayError("Cannot copy alignment slice " + platform::ml::describe(alignmentSlice.shape()) +
                              " into row " + std::to_string(row) + " of " +
                              platform::ml::describe(alignmentTensor.shape()));
    }
    const auto tensorStrides = alignmentTensor.strides(), sliceStrides = alignmentSlice.strides();
    auto* tensor = static_cast<Half*>(alignmentTensor.mutableRawData());
    const auto* slice = static_cast<const Half*>(alignmentSlice.rawData());
    for (std::int64_t i = 0; i < frames; ++i) {
        // Only the first row of the slice is read, one value for each audio frame.
        tensor[row * tensorStrides[0] + i * tensorStrides[1]] = slice[i * sliceStrides[1]];
    }
}

}  // namespace sonara
