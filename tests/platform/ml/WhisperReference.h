/*
 * Runs a Python script that writes expected outputs, and compares the encoder, decoder and prefill
 * models with a file of such outputs. The two halves meet only in that file: one passes the
 * prompt, step count and prefill pairs to the script, the other opens the result and feeds the
 * same inputs to the loaded models. Both take these inputs from the same test model description,
 * so a file made from another description does not fit. Differences are measured on strided
 * samples and held to a fixed tolerance for each kind of output.
 */
#pragma once

// Running the independent PyTorch reference (whisper_reference.py) and holding our networks to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/SafeTensors.h"
#include "tests/platform/ml/WhisperTestModels.h"
#include "tools/ml/DecoderState.h"

namespace platform::ml::testing {

using parlo::testing::floats;
using parlo::testing::WhisperTestModel;

inline const std::string referenceScript = std::string(PARLO_SOURCE_ROOT) + "/tests/platform/ml/whisper_reference.py";

// Half-precision tolerances: the runtime keeps its inputs, caches and outputs in 16-bit floats, the
// reference computes in 32-bit throughout. Encoder outputs and logits reach about 8, alignment weights
// about 3e-3; the differences seen are a third of these bounds or less.
inline constexpr float encoderTolerance = 1e-2f;
inline constexpr float logitTolerance = 2e-2f;
inline constexpr float alignmentTolerance = 1e-5f;
inline constexpr float prefillTolerance = 1e-2f;
// Counts the prompt's tokens as well as the chosen ones. The script receives it and the comparison
// asserts that the file holds exactly this many tokens, so changing it means writing the fixtures
// again.
inline constexpr int steps = 12;

inline bool torchAvailable() {
    // The static makes the import run once per process, since starting Python with torch is slow;
    // later calls return the stored answer. A missing interpreter also gives a non-zero status and
    // so counts as unavailable.
    static const bool available = std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") == 0;
    return available;
}

inline std::string joined(const std::vector<std::int32_t>& values, char separator) {
    std::string text;
    // The separator goes before every value but the first: 1, 2, 3 with ',' gives "1,2,3", and an
    // empty list gives an empty string.
    for (auto value : values) text += (text.empty() ? "" : std::string(1, separator)) + std::to_string(value);
    return text;
}

// Runs the reference on a folder of models (ours or a checkpoint) into `out`.
inline void runReference(const std::filesystem::path& source, const std::filesystem::path& out,
                         const WhisperTestModel& m) {
    // Pairs are written task:language and joined by commas, in the order in which the comparison
    // later indexes the prefill outputs.
    std::string pairs;
    for (const auto& [task, language] : m.prefillPairs) {
        pairs += (pairs.empty() ? "" : ",") + std::to_string(task) + ":" + std::to_string(language);
    }
    const std::string command = "/usr/bin/python3 '" + referenceScript + "' outputs '" + source.string() + "' '" +
                                out.string() + "' " + joined(m.prompt, ',') + " " + std::to_string(steps) + " " + pairs;
    // ASSERT_EQ needs a void function and returns from this one only, so a caller carries on after
    // a failed run unless it checks for the failure itself.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The largest |a[i * stride] - b[j]| over the reference's subsampled values.
inline float worstDifference(std::span<const float> ours, std::size_t stride, std::span<const float> reference) {
    float worst = 0;
    // The reference's length sets the loop, so ours must hold more than (size - 1) * stride
    // values. With stride 5, reference value 3 is compared with our value 15.
    for (std::size_t j = 0; j < reference.size(); ++j) {
        worst = std::max(worst, std::abs(ours[j * stride] - reference[j]));
    }
    return worst;
}

inline std::span<const float> row(const TensorData& tensor, std::size_t index) {
    // Treats the tensor as rows of its last dimension, whatever dimensions come before. The result
    // is a view, so the tensor must outlive it.
    const std::size_t width = static_cast<std::size_t>(tensor.shape.back());
    return tensor.values<float>().subspan(index * width, width);
}

// Our networks on the reference's inputs, checked against the reference outputs in `fixture`.
inline void compareWithReference(const tools::ml::WhisperModelPaths& paths, const WhisperTestModel& m,
                                 const std::filesystem::path& fixture) {
    const auto reference = SafeTensors::open(fixture);
    const auto encoder = Model::load(paths.audioEncoder);
    const auto decoder = Model::load(paths.textDecoder);
    const auto prefill = Model::load(paths.textDecoderContextPrefill);
    const auto& d = m.dimensions;

    const auto encoded =
        *encoder->predict({{"melspectrogram_features", parlo::testing::inputFeatures(d.nMels, 2 * d.nAudioCtx)}})
             .featureValue("encoder_output_embeds");
    const auto ourEncoded = floats(encoded);
    const auto& expectedEncoded = *reference->find("encoder_output");
    for (std::int64_t c = 0; c < d.nAudioState; ++c) {
        // Our values lie channel after channel, nAudioCtx to each; the span starts at channel c
        // and the stride of 5 picks the positions the reference kept.
        const auto ours = std::span<const float>(ourEncoded).subspan(std::size_t(c * d.nAudioCtx));
        ASSERT_LE(worstDifference(ours, 5, row(expectedEncoded, std::size_t(c))), encoderTolerance) << "channel " << c;
    }

    const auto tokens = reference->find("tokens")->values<std::int32_t>();
    ASSERT_EQ(tokens.size(), std::size_t(steps));
    EXPECT_TRUE(std::equal(m.prompt.begin(), m.prompt.end(), tokens.begin()));
    // One state serves all steps in order. It is fed the reference's tokens rather than our own
    // choices, so one differing choice cannot change the input of every later step.
    tools::ml::DecoderState state(*decoder);
    for (int t = 0; t < steps; ++t) {
        const auto outputs = state.step(tokens[std::size_t(t)], encoded);
        const auto logits = floats(*outputs.featureValue("logits"));
        EXPECT_LE(worstDifference(logits, 16, row(*reference->find("logits"), std::size_t(t))), logitTolerance)
            << "step " << t;
        // The strided check sees only every 16th logit, so the largest one is also compared, taken
        // over the whole vocabulary.
        const auto top = row(*reference->find("top_logits"), std::size_t(t));
        const auto best = std::max_element(logits.begin(), logits.end());
        EXPECT_NEAR(*best, top[0], logitTolerance) << "step " << t;
        // Greedy choices agree wherever the reference's choice is clear by more than the tolerance.
        const bool sampled = std::size_t(t) + 1 >= m.prompt.size();
        // Each logit may be off by the tolerance, so a lead above twice that cannot be reversed:
        // with 5.00 against 4.95, ours are at least 4.98 and at most 4.97. Steps inside the prompt
        // are left out because their next token is given, and the last step has no next token to
        // compare.
        if (sampled && t + 1 < steps && top[0] - top[1] > 2 * logitTolerance) {
            EXPECT_EQ(best - logits.begin(), tokens[std::size_t(t + 1)]) << "step " << t;
        }
        const auto alignment = floats(*outputs.featureValue("alignment_heads_weights"));
        EXPECT_LE(worstDifference(alignment, 5, row(*reference->find("alignment"), std::size_t(t))), alignmentTolerance)
            << "step " << t;
    }

    const auto& keys = *reference->find("prefill_keys");
    const auto& values = *reference->find("prefill_values");
    for (std::size_t pair = 0; pair < m.prefillPairs.size(); ++pair) {
        MultiArray task({1}, DataType::int32), language({1}, DataType::int32);
        task.mutableData<std::int32_t>()[0] = m.prefillPairs[pair].first;
        language.mutableData<std::int32_t>()[0] = m.prefillPairs[pair].second;
        const auto outputs = prefill->predict({{"task", task}, {"language", language}});
        // One pair's block in the reference is the product of the last two dimensions, so pair 2
        // starts at value 2 * size.
        const std::size_t size = static_cast<std::size_t>(keys.shape[1] * keys.shape[2]);
        EXPECT_LE(worstDifference(floats(*outputs.featureValue("key_cache_prefill")), 1,
                                  keys.values<float>().subspan(pair * size, size)),
                  prefillTolerance)
            << "pair " << pair;
        EXPECT_LE(worstDifference(floats(*outputs.featureValue("value_cache_prefill")), 1,
                                  values.values<float>().subspan(pair * size, size)),
                  prefillTolerance)
            << "pair " << pair;
    }
}

}  // namespace platform::ml::testing
