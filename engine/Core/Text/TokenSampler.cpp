/*
 * Picks the next decoder token from one row of logits: the most probable at temperature zero,
 * otherwise a random draw among the top k. Sampling works in buffers that the sampler object keeps
 * between calls, so one object must not sample on two threads at once. Each update returns the
 * extended token and log-probability lists and reports whether the end token was drawn; finalizing
 * closes the lists with that token if needed. Random bits come from the caller's source or from an
 * engine seeded when the sampler is built.
 */
#include "engine/Core/Text/TokenSampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/ml/Kernels.h"

namespace sonara {

using platform::ml::Half;
using platform::ml::MultiArray;

namespace {

struct Candidate {
    float probability;
    std::int64_t token;
};

// The k most probable tokens, most probable first, the lower id first among equals. The caller has
// made sure no probability is NaN.
std::vector<Candidate> topCandidates(std::span<const float> probabilities, std::size_t k) {
    // Breaking ties by id makes this a total order, so both selection paths below return the same
    // list.
    const auto before = [](const Candidate& a, const Candidate& b) {
        return a.probability > b.probability || (a.probability == b.probability && a.token < b.token);
    };
    std::vector<Candidate> best;
    // The extra slot holds the candidate inserted just before the worst one is dropped.
    best.reserve(k + 1);
    if (k <= 64) {
        // One comparison per token for the usual small k.
        for (std::size_t i = 0; i < probabilities.size(); ++i) {
            const Candidate candidate{probabilities[i], static_cast<std::int64_t>(i)};
            // Ids arrive in ascending order, so a tie with the last kept entry loses. With k = 2
            // and 0.2, 0.5, 0.2, 0.3, the second 0.2 is skipped, then 0.3 pushes out the first,
            // leaving tokens 1 and 3.
            if (best.size() == k && !before(candidate, best.back())) continue;
            best.insert(std::upper_bound(best.begin(), best.end(), candidate, before), candidate);
            if (best.size() > k) best.pop_back();
        }
        return best;
    }
    std::vector<Candidate> all(probabilities.size());
    for (std::size_t i = 0; i < probabilities.size(); ++i) all[i] = {probabilities[i], static_cast<std::int64_t>(i)};
    // Needs k to be no larger than the vocabulary; sample() clamps it.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(), before);
    all.resize(k);
    return all;
}

// Audio reaches the models finite and in range (it is repaired as it is read), so logits that are not
// numbers come from the model itself: its weights, not the audio, are at fault.
[[noreturn]] void samplingFailed(const std::string& description) {
    Logging::error("Sampling error: " + description);
    throw WhisperError::decodingLogitsFailed("Model fault: " + description);
}

// The process-wide seed, plus one: 0 means none.
std::atomic<std::uint64_t> samplingSeed{0};

RandomSource systemRandomSource(Half temperature) {
    const std::uint64_t seed = samplingSeed.load(std::memory_order_relaxed);
    std::shared_ptr<std::mt19937> engine;
    if (seed == 0) {
        engine = std::make_shared<std::mt19937>(std::random_device{}());
    } else {
        // Mixing in the temperature gives samplers with one seed but different temperatures their
        // own sequences, while the same pair repeats its sequence.
        std::seed_seq sequence{static_cast<std::uint32_t>(seed - 1), static_cast<std::uint32_t>(temperature.bits)};
        engine = std::make_shared<std::mt19937>(sequence);
    }
    // Copies of this closure share one engine and advance it together.
    return [engine] { return static_cast<std::uint32_t>((*engine)()); };
}

// The mask drops the sign bit, so negative zero counts as zero too.
bool isZero(Half value) { return (value.bits & 0x7FFF) == 0; }

}  // namespace

GreedyTokenSampler::GreedyTokenSampler(Half temperature, std::int64_t eotToken, DecodingOptions decodingOptions,
                                       RandomSource random)
    : temperature_(temperature),
      eotToken_(eotToken),
      decodingOptions_(std::move(decodingOptions)),
      random_(random ? std::move(random) : systemRandomSource(temperature)) {}

void setSamplingSeed(std::optional<std::uint32_t> seed) {
    // Widened before adding one, so seed 0 is stored as 1 and the largest 32-bit seed does not
    // wrap round to 0, the mark for none. Samplers already built keep their engine.
    samplingSeed.store(seed ? std::uint64_t{*seed} + 1 : 0, std::memory_order_relaxed);
}

// A uniform draw from zero up to but excluding `upper`, which must be positive: with zero no draw
// would pass the test and the loop would not end.
float GreedyTokenSampler::uniformBelow(float upper) {
    for (;;) {
        // A float holds 24 bits exactly, so the conversion cannot round up to 1.
        const auto bits = random_() >> 8;  // 24 bits
        const float draw = static_cast<float>(bits) * 0x1p-24f * upper;
        if (draw < upper) return draw;
    }
}

std::pair<std::int64_t, float> GreedyTokenSampler::sample(const MultiArray& logits) {
    const auto halves = logits.data<Half>();
    const auto n = halves.size();
    scratch_.resize(n);
    if (isZero(temperature_)) {
        platform::ml::halfToFloat(halves, scratch_);
    } else {
        // Logits scaled by 1 / temperature, the scale and the scaled values in half precision.
        const float scale = Half(1.0f / temperature_.toFloat()).toFloat();
        platform::ml::halfToFloat(halves, scratch_);
        // At temperature 0.5 the scale is 2: logits 1 and 3 become 2 and 6, which favours the
        // likelier token more.
        for (auto& value : scratch_) value *= scale;
        scaledHalves_.resize(n);
        platform::ml::floatToHalf(scratch_, scaledHalves_);
        platform::ml::halfToFloat(scaledHalves_, scratch_);
    }

    // NaN ranks below every number, so it wins only if all entries are NaN; equal maxima go to the
    // lowest id. The index is taken now because softmax overwrites the buffer.
    const auto largest = std::max_element(scratch_.begin(), scratch_.end(),
                                          [](float a, float b) { return std::isnan(a) || (!std::isnan(b) && a < b); });
    if (largest == scratch_.end() || !std::isfinite(*largest)) samplingFailed("the logits hold no finite value");
    const auto argmax = static_cast<std::int64_t>(largest - scratch_.begin());

    platform::ml::kernels::softmax(scratch_.data(), n);
    if (isZero(temperature_)) return {argmax, std::log(scratch_[static_cast<std::size_t>(argmax)])};

    // A NaN beside a finite maximum passes the earlier check but would break the ordering used to
    // pick candidates.
    if (std::any_of(scratch_.begin(), scratch_.end(), [](float p) { return std::isnan(p); })) {
        samplingFailed("the probabilities are not numbers");
    }
    // An empty row has already failed, so the upper bound is at least 1.
    const auto k = static_cast<std::size_t>(std::clamp<std::int64_t>(decodingOptions_.topK, 1, std::int64_t(n)));
    const auto candidates = topCandidates(scratch_, k);
    float sum = 0;
    for (const auto& candidate : candidates) sum += candidate.probability;
    if (!(sum > 0) || !std::isfinite(sum)) samplingFailed("the top-k probabilities do not add up to a positive number");

    // Drawing below the sum avoids renormalizing the candidates. With 0.5 and 0.3 the sum is 0.8;
    // a threshold of 0.6 passes over the first and picks the second at 0.8.
    const float threshold = uniformBelow(sum);
    auto chosen = candidates.front().token;
    float running = 0;
    for (const auto& candidate : candidates) {
        running += candidate.probability;
        if (running > threshold) {
            chosen = candidate.token;
            break;
        }
    }
    // The log probability is that of the full softmax, not of the share within the top k.
    return {chosen, std::log(scratch_[static_cast<std::size_t>(chosen)])};
}

SamplingResult GreedyTokenSampler::update(std::span<const std::int64_t> tokens, const MultiArray& logits,
                                          std::span<const float> logProbs) {
    const auto [token, logProb] = sample(logits);
    SamplingResult result{{tokens.begin(), tokens.end()}, {logProbs.begin(), logProbs.end()}, token == eotToken_};
    result.tokens.push_back(token);
    result.logProbs.push_back(logProb);
    return result;
}

SamplingResult GreedyTokenSampler::finalize(std::span<const std::int64_t> tokens, std::span<const float> logProbs) {
    SamplingResult result{{tokens.begin(), tokens.end()}, {logProbs.begin(), logProbs.end()}, true};
    // The added end token gets log probability 0, that is probability 1, so it leaves the sum
    // unchanged and the lists equally long.
    if (tokens.empty() || tokens.back() != eotToken_) {
        result.tokens.push_back(eotToken_);
        result.logProbs.push_back(0);
    }
    return result;
}

BeamSearchTokenSampler::BeamSearchTokenSampler(std::int64_t beamSize, std::int64_t eotToken, float patience)
    : beamSize_(beamSize), eotToken_(eotToken), patience_(patience) {
    const float product = static_cast<float>(beamSize) * patience;
    // Checked before the cast, since converting NaN or infinity to an integer is undefined. Beam
    // size 5 with patience 1.5 gives 7 candidates; 1 with 0.5 truncates to 0 and is rejected.
    if (!std::isfinite(product) || std::trunc(product) <= 0) {
        throw std::invalid_argument("Invalid beam size " + std::to_string(beamSize) + " or patience " +
                                    Logging::describe(patience));
    }
    maxCandidates_ = static_cast<std::int64_t>(product);
}

SamplingResult BeamSearchTokenSampler::update(std::span<const std::int64_t>, const MultiArray&,
                                              std::span<const float>) {
    throw WhisperError::decodingFailed("Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(std::span<const std::int64_t>, std::span<const float>) {
    throw WhisperError::decodingFailed("Not implemented: finalize(tokens:logProbs:)");
}

}  // namespace sonara
