#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/Core/Configurations/DecodingOptions.h"
#include "platform/ml/Half.h"
#include "platform/ml/MultiArray.h"

namespace sonara {

// One sampling step's outcome: the token list with the new token, the log-probability list with its
// natural-log probability, and whether the sequence has ended.
struct SamplingResult {
    std::vector<std::int64_t> tokens;
    std::vector<float> logProbs;
    bool completed = false;

    friend bool operator==(const SamplingResult&, const SamplingResult&) = default;
};

// Turns the filtered logits of one position (float16, shape [1, 1, V]) into the next token, and
// closes a sequence at the end of a window.
class TokenSampling {
public:
    virtual ~TokenSampling() = default;
    virtual SamplingResult update(std::span<const std::int64_t> tokens, const platform::ml::MultiArray& logits,
                                  std::span<const float> logProbs) = 0;
    virtual SamplingResult finalize(std::span<const std::int64_t> tokens, std::span<const float> logProbs) = 0;
};

// 32 random bits per call. Samplers take one so that tests can seed the draw.
using RandomSource = std::function<std::uint32_t()>;

// Process-wide: a sampler made without a random source draws from a generator of its own seeded with this
// seed and its temperature, so one input decodes the same way on every run and whatever the threads do;
// none (the default) seeds it from std::random_device.
void setSamplingSeed(std::optional<std::uint32_t> seed);

// Temperature 0 takes the largest logit. Any other temperature draws from the softmax of
// logits / temperature restricted to the `topK` most probable tokens (topK cut to 1 ..< V + 1); the
// log-probability reported is the token's under the tempered softmax over the whole vocabulary.
// Logits with no finite value are a fault of the model: WhisperError::decodingLogitsFailed "Model fault: ...".
class GreedyTokenSampler : public TokenSampling {
public:
    // Without a random source the sampler seeds one of its own from the system.
    GreedyTokenSampler(platform::ml::Half temperature, std::int64_t eotToken, DecodingOptions decodingOptions,
                       RandomSource random = {});

    platform::ml::Half temperature() const { return temperature_; }
    std::int64_t eotToken() const { return eotToken_; }
    const DecodingOptions& decodingOptions() const { return decodingOptions_; }

    SamplingResult update(std::span<const std::int64_t> tokens, const platform::ml::MultiArray& logits,
                          std::span<const float> logProbs) override;
    // Appends the end token with log-probability 0 unless the list already ends with it.
    SamplingResult finalize(std::span<const std::int64_t> tokens, std::span<const float> logProbs) override;

private:
    std::pair<std::int64_t, float> sample(const platform::ml::MultiArray& logits);
    float uniformBelow(float upper);

    platform::ml::Half temperature_;
    std::int64_t eotToken_;
    DecodingOptions decodingOptions_;
    RandomSource random_;
    std::vector<float> scratch_;
    std::vector<platform::ml::Half> scaledHalves_;
};

// Beam search's settings and parameter check; sampling itself is not implemented.
class BeamSearchTokenSampler : public TokenSampling {
public:
    // Throws std::invalid_argument "Invalid beam size <b> or patience <p>" when beamSize × patience is
    // not finite or truncates to 0 or less.
    BeamSearchTokenSampler(std::int64_t beamSize, std::int64_t eotToken, float patience = 1);

    std::int64_t beamSize() const { return beamSize_; }
    std::int64_t eotToken() const { return eotToken_; }
    float patience() const { return patience_; }
    std::int64_t maxCandidates() const { return maxCandidates_; }
    const std::vector<float>& finishedSequences() const { return finishedSequences_; }

    void reset() { finishedSequences_.clear(); }
    // Both throw WhisperError::decodingFailed "Not implemented: ...".
    SamplingResult update(std::span<const std::int64_t> tokens, const platform::ml::MultiArray& logits,
                          std::span<const float> logProbs) override;
    SamplingResult finalize(std::span<const std::int64_t> tokens, std::span<const float> logProbs) override;

private:
    std::int64_t beamSize_;
    std::int64_t eotToken_;
    float patience_;
    std::int64_t maxCandidates_ = 0;
    std::vector<float> finishedSequences_;
};

}  // namespace sonara
