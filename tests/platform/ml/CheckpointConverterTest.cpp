/*
 * Runs the checkpoint converter on real files, once on sound checkpoints and once on broken ones.
 * The first test has a Python script write a checkpoint, converts it, lets the reference compute
 * its outputs from the same checkpoint and compares the converted models with them. The second
 * writes the JSON files itself and looks only at the text of the exception. Both keep everything
 * in a temporary folder, with "checkpoint" as the converter's source and "models" as its target.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/fixtures/TestFolder.h"
#include "tests/platform/ml/WhisperReference.h"
#include "tools/ml/CheckpointConverter.h"

namespace platform::ml {
namespace {

using parlo::testing::TestFolder;

// Checkpoints the reference script writes in Hugging Face layout, converted and held to the reference's
// outputs on the checkpoint itself.
TEST(CheckpointConverterTest, ConvertedCheckpointsMatchTheReference) {
    if (!testing::torchAvailable()) GTEST_SKIP() << "PyTorch is not installed";
    struct Case {
        const char* dtype;
        std::int64_t nMels, vocabulary;
        std::vector<std::int32_t> prompt;
        std::vector<std::pair<std::int32_t, std::int32_t>> prefill;
    };
    // The cases change dtype, mel count and vocabulary together. The prompt ids follow the
    // vocabulary: with one more entry, 50359 and 50363 become 50360 and 50364. The second prefill
    // list is also in the opposite order, so key 1 comes before key 0.
    const Case cases[] = {
        {"F32", 80, 51865, {50258, 50259, 50359, 50363}, {{0, 50259}, {1, 50280}}},
        {"F16", 128, 51866, {50258, 50260, 50360, 50364}, {{1, 50260}, {0, 50358}}},
    };
    for (const auto& c : cases) {
        TestFolder folder;
        const std::string command = "/usr/bin/python3 '" + testing::referenceScript + "' checkpoint '" +
                                    (folder / "checkpoint").string() + "' 5 " + c.dtype + " " +
                                    std::to_string(c.nMels) + " " + std::to_string(c.vocabulary);
        // An assertion, not an expectation: without the script's checkpoint the conversion and the
        // reference run below have nothing to read.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const auto paths = tools::ml::convertCheckpoint(folder / "checkpoint", folder / "models");

        auto dimensions = parlo::testing::smallDimensions(c.nMels, c.vocabulary, 4);
        // Three decoder layers are needed because the alignment heads expected below name layer 2,
        // counted from zero.
        dimensions.nTextLayer = 3;
        const parlo::testing::WhisperTestModel model{"checkpoint", dimensions, 0, c.prompt, c.prefill};
        testing::runReference(folder / "checkpoint", folder / "reference.safetensors", model);
        testing::compareWithReference(paths, model, folder / "reference.safetensors");
        // Vectors compare in order, so {2, 3} must still come before {2, 1}: a converter that
        // sorted the pairs would fail here.
        EXPECT_EQ(Model::load(paths.textDecoder)->config().alignmentHeads,
                  (std::vector<std::array<std::int64_t, 2>>{{1, 0}, {2, 3}, {2, 1}}));
    }
}

TEST(CheckpointConverterTest, IncompleteCheckpointsAreRefusedByName) {
    TestFolder folder;
    struct Case {
        std::string config, generation, expected;
    };
    // A complete pair of descriptions. Each case spoils at most one of them, so the error can be
    // traced to a single file.
    const std::string config = R"({"num_mel_bins": 80, "max_source_positions": 1500, "d_model": 64,
        "encoder_attention_heads": 4, "encoder_layers": 2, "vocab_size": 51865, "max_target_positions": 448,
        "decoder_attention_heads": 4, "decoder_layers": 2})";
    const std::string generation = R"({"decoder_start_token_id": 50258, "lang_to_id": {"<|en|>": 50259},
        "task_to_id": {"transcribe": 50359, "translate": 50358}})";
    // The string "80" is reported as a wrong type although the other keys are missing too, so
    // num_mel_bins has to be checked before them. The last case has two good descriptions and gets
    // as far as the weights, which this test never writes.
    const Case cases[] = {
        {"{", generation, "config.json: not a JSON object"},
        {R"({"num_mel_bins": 80})", generation, "\"max_source_positions\" is missing"},
        {R"({"num_mel_bins": "80"})", generation, "\"num_mel_bins\" has the wrong type"},
        {config, R"({"decoder_start_token_id": 50258})", "\"task_to_id\" is missing"},
        {config, R"({"decoder_start_token_id": 1, "lang_to_id": {}, "task_to_id": {"transcribe": 2}})",
         "lacks transcribe or translate"},
        {config, generation, "model.safetensors: cannot open"},
    };
    for (const auto& c : cases) {
        // Both files are overwritten for each case, so nothing is left over from the case before.
        folder.write("checkpoint/config.json", c.config);
        folder.write("checkpoint/generation_config.json", c.generation);
        try {
            tools::ml::convertCheckpoint(folder / "checkpoint", folder / "models");
            ADD_FAILURE() << "accepted: " << c.expected;
        } catch (const std::exception& error) {
            // The exception's type is left open; what counts is that its message contains the
            // expected text.
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace platform::ml
