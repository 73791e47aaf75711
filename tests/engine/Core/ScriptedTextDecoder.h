#pragma once

// A text decoder whose model is a script, for the decoding-loop and language-detection tests.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/Core/Models/WhisperTokenizerWrapper.h"
#include "engine/Core/TextDecoder.h"
#include "platform/ml/Half.h"
#include "platform/tokenizer/BpeTokenizer.h"

namespace sonara::testing {

using Ids = std::vector<std::int64_t>;

// The Whisper tokenizer of a shared-data folder ("whisper-tiny", "whisper-tiny.en"), loaded once.
inline std::shared_ptr<const WhisperTokenizer> whisperTokenizer(const std::string& name = "whisper-tiny") {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const WhisperTokenizer>> loaded;
    std::lock_guard lock(mutex);
    auto& tokenizer = loaded[name];
    if (!tokenizer) {
        const auto folder = std::filesystem::path(PARLO_SHARED_DATA) / "tokenizers" / "openai" / name;
        tokenizer = std::make_shared<WhisperTokenizerWrapper>(platform::tokenizer::BpeTokenizer::fromFolder(folder),
                                                              folder);
    }
    return tokenizer;
}

inline const SpecialTokens& whisperSpecialTokens() { return whisperTokenizer()->specialTokens(); }

// Start of transcript, English, transcribe, no timestamps.
inline Ids whisperPrompt() {
    const auto& s = whisperSpecialTokens();
    return {s.startOfTranscriptToken, s.englishToken, s.transcribeToken, s.noTimestampsToken};
}

// Inputs of another kind than DecodingInputs, holding only the prompt and the two one-element arrays.
struct ForeignInputs : DecodingInputsType {
    Ids prompt{whisperSpecialTokens().startOfTranscriptToken};
    platform::ml::MultiArray ids{{1}, platform::ml::DataType::int32}, length{{1}, platform::ml::DataType::int32};
    Ids& initialPrompt() override { return prompt; }
    const Ids& initialPrompt() const override { return prompt; }
    platform::ml::MultiArray& inputIds() override { return ids; }
    const platform::ml::MultiArray& inputIds() const override { return ids; }
    platform::ml::MultiArray& cacheLength() override { return length; }
    const platform::ml::MultiArray& cacheLength() const override { return length; }
    void reset(std::int64_t, std::int64_t) override {}
};

// The model is a script: at each position one token gets its logit and every other token 0. Each step
// records what it was fed and checks the inputs it sees against the decoder's invariants: cache length
// t, update mask one-hot at t, padding mask open over exactly 0 ... t, and key and value columns below
// t holding what earlier positions (or the test's prefill) wrote there.
class ScriptedTextDecoder : public TextDecoder {
public:
    struct Choice {
        std::int64_t token;
        float logit = 12;
        // A second token with a logit of its own, when not negative.
        std::int64_t rival = -1;
        float rivalLogit = 0;
    };
    // The choice at a position, given the token fed there.
    using Script = std::function<Choice(std::int64_t position, std::int64_t fedToken)>;
    struct Step {
        std::int64_t position;
        std::int64_t token;
        friend bool operator==(const Step&, const Step&) = default;
    };

    static constexpr std::int64_t embedDim = 4;
    static constexpr std::int64_t cachePositions = 224;
    static constexpr std::int64_t frames = 6;

    explicit ScriptedTextDecoder(Script script, std::int64_t vocabulary = 51865)
        : script_(std::move(script)), vocabulary_(vocabulary) {
        setTokenizer(whisperTokenizer());
    }

    // What the model leaves out, from the given position on.
    std::int64_t noLogitsFrom = std::numeric_limits<std::int64_t>::max();
    std::int64_t noCacheFrom = std::numeric_limits<std::int64_t>::max();
    bool nanLogits = false;
    bool alignment = true;
    // Lets every report of earlier steps arrive first, so an early stop lands at a known position.
    bool waitForReportsBeforeEachStep = false;

    // Column c of the caches holds ±keyValue(c) once position c has run.
    static float keyValue(std::int64_t position) { return static_cast<float>(position + 1); }

    // Fills columns 0 ..< count as a cache prefill would and opens positions 0 ... count.
    static void prefill(DecodingInputs& inputs, std::int64_t count) {
        for (std::int64_t c = 0; c < count; ++c) writeColumn(inputs.keyCache(), inputs.valueCache(), c);
        inputs.reset(count, cachePositions);
    }

    // An encoder output of the scripted model's window; the script never reads it.
    static const platform::ml::MultiArray& encoderOutput() {
        static const platform::ml::MultiArray output({1, 8, 1, frames}, platform::ml::DataType::float16);
        return output;
    }

    std::vector<Step> steps() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    std::vector<std::string> violations() const {
        std::lock_guard lock(mutex_);
        return violations_;
    }

    std::optional<std::int64_t> logitsSize() const override { return vocabulary_; }
    std::optional<std::int64_t> kvCacheEmbedDim() const override { return embedDim; }
    std::optional<std::int64_t> kvCacheMaxSequenceLength() const override { return cachePositions; }
    std::optional<std::int64_t> windowSize() const override { return frames; }

    using TextDecoder::predictLogits;
    std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderMLMultiArrayInputType& in,
                                                                   std::stop_token) override {
        if (waitForReportsBeforeEachStep) waitForProgressReports();
        const auto t = std::int64_t(in.cacheLength.data<std::int32_t>()[0]);
        const auto token = std::int64_t(in.inputIds.data<std::int32_t>()[0]);
        check(in, t);
        {
            std::lock_guard lock(mutex_);
            steps_.push_back({t, token});
        }
        TextDecoderMLMultiArrayOutputType output;
        if (t < noLogitsFrom) {
            const auto choice = script_(t, token);
            platform::ml::MultiArray logits({1, 1, vocabulary_}, platform::ml::DataType::float16);
            logits.fill(platform::ml::Half(nanLogits ? std::nanf("") : 0.0f));
            if (!nanLogits) {
                auto values = logits.mutableData<platform::ml::Half>();
                values[std::size_t(choice.token)] = platform::ml::Half(choice.logit);
                if (choice.rival >= 0) values[std::size_t(choice.rival)] = platform::ml::Half(choice.rivalLogit);
            }
            output.logits = logits;
        }
        if (t < noCacheFrom) {
            platform::ml::MultiArray key({1, embedDim, 1, 1}, platform::ml::DataType::float16);
            platform::ml::MultiArray value({1, embedDim, 1, 1}, platform::ml::DataType::float16);
            key.fill(platform::ml::Half(keyValue(t)));
            value.fill(platform::ml::Half(-keyValue(t)));
            DecodingCache cache{key, value, std::nullopt};
            if (alignment) {
                platform::ml::MultiArray weights({1, frames}, platform::ml::DataType::float16);
                weights.fill(platform::ml::Half(keyValue(t)));
                cache.alignmentWeights = weights;
            }
            output.cache = cache;
        }
        return output;
    }

private:
    static void writeColumn(platform::ml::MultiArray& key, platform::ml::MultiArray& value, std::int64_t c) {
        for (std::int64_t j = 0; j < embedDim; ++j) {
            key.mutableData<platform::ml::Half>()[std::size_t(j * cachePositions + c)] = platform::ml::Half(
                keyValue(c));
            value.mutableData<platform::ml::Half>()[std::size_t(j * cachePositions + c)] = platform::ml::Half(
                -keyValue(c));
        }
    }

    void check(const TextDecoderMLMultiArrayInputType& in, std::int64_t t) {
        std::vector<std::string> found;
        const auto update = in.kvCacheUpdateMask.data<std::int32_t>();
        const auto padding = in.decoderKeyPaddingMask.data<platform::ml::Half>();
        for (std::int64_t p = 0; p < std::int64_t(update.size()); ++p) {
            if (update[std::size_t(p)] != (p == t ? 1 : 0)) found.push_back("update mask at " + std::to_string(p));
            const auto expected = p <= t ? platform::ml::Half::zero() : platform::ml::Half::minusTenThousand();
            if (padding[std::size_t(p)].bits != expected.bits) found.push_back("padding mask at " + std::to_string(p));
        }
        const auto key = in.keyCache.data<platform::ml::Half>();
        const auto value = in.valueCache.data<platform::ml::Half>();
        for (std::int64_t c = 0; c < t; ++c) {
            for (std::int64_t j = 0; j < embedDim; ++j) {
                const auto at = std::size_t(j * cachePositions + c);
                if (key[at].toFloat() != keyValue(c) || value[at].toFloat() != -keyValue(c)) {
                    found.push_back("cache column " + std::to_string(c));
                }
            }
        }
        std::lock_guard lock(mutex_);
        for (auto& line : found) violations_.push_back("step " + std::to_string(t) + ": " + line);
    }

    Script script_;
    std::int64_t vocabulary_;
    mutable std::mutex mutex_;
    std::vector<Step> steps_;
    std::vector<std::string> violations_;
};

// The Whisper tokenizer with extra tokens counted as language tokens; counts the reads of that set.
class LanguageTokenizer : public WhisperTokenizer {
public:
    explicit LanguageTokenizer(std::shared_ptr<const WhisperTokenizer> base, const Ids& extra = {})
        : base_(std::move(base)), languages_(base_->allLanguageTokens()) {
        languages_.insert(extra.begin(), extra.end());
    }

    std::vector<std::int64_t> encode(std::string_view text) const override { return base_->encode(text); }
    std::string decode(std::span<const std::int64_t> tokens) const override { return base_->decode(tokens); }
    std::optional<std::int64_t> convertTokenToId(std::string_view token) const override {
        return base_->convertTokenToId(token);
    }
    std::optional<std::string> convertIdToToken(std::int64_t id) const override { return base_->convertIdToToken(id); }
    const SpecialTokens& specialTokens() const override { return base_->specialTokens(); }
    const std::unordered_set<std::int64_t>& allLanguageTokens() const override {
        ++languageTokenReads;
        return languages_;
    }
    WordTokens splitToWordTokens(std::span<const std::int64_t> tokenIds,
                                 std::optional<std::string_view> language) const override {
        return base_->splitToWordTokens(tokenIds, language);
    }

    mutable std::atomic<int> languageTokenReads{0};

private:
    std::shared_ptr<const WhisperTokenizer> base_;
    std::unordered_set<std::int64_t> languages_;
};

}  // namespace sonara::testing
