/*
 * Tests loading and input checking of model folders, mostly by damaging good ones. A typical test
 * generates models, edits or cuts a file on disk, loads the folder and compares the error text,
 * which has to tell a user what is wrong. The edits are plain text replacements in model.json, so
 * they depend on how the generator formats it. The remaining tests load both folder forms and pass
 * unsuitable inputs to a sound model.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ml/MelSpectrogramNetwork.h"
#include "platform/ml/Model.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/platform/ml/WhisperTestModels.h"
#include "tools/ml/TestModelGenerator.h"

namespace platform::ml {
namespace {

using parlo::testing::TestFolder;

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the first occurrence only. Text that is not found fails the test, since the file would
// otherwise stay intact and the case would check nothing.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

TEST(ModelTest, LoadsBothFolderFormsWithTheirDescription) {
    TestFolder folder;
    struct Case {
        tools::ml::Form form;
        std::int64_t nMels;
        ComputeUnits units;
    };
    // Form, mel count and compute units change together, so a loader that ignored the arguments
    // and used fixed values would fail one of the two cases.
    const Case cases[] = {
        {tools::ml::Form::compiled, 80, ComputeUnits::cpuOnly},
        {tools::ml::Form::package, 128, ComputeUnits::cpuAndNeuralEngine},
    };
    for (const auto& c : cases) {
        // The folder is named after the mel count; the check after the loop relies on this to find
        // the package under "128".
        const auto path = tools::ml::writeMelSpectrogramModel(folder / std::to_string(c.nMels), c.nMels, c.form);
        const auto model = Model::load(path, c.units);
        EXPECT_EQ(model->kind(), "MelSpectrogram");
        EXPECT_EQ(model->computeUnits(), c.units);
        EXPECT_EQ(model->config().dimensions.at("n_mels"), c.nMels);
        ASSERT_NE(model->description().output("melspectrogram_features"), nullptr);
        EXPECT_EQ(model->description().output("melspectrogram_features")->shape, (Shape{1, c.nMels, 1, 3000}));
        EXPECT_EQ(model->description().input("audio")->dataType, DataType::float32);
        // Inputs and outputs are looked up separately: the name of an output gives null when asked
        // for as an input.
        EXPECT_EQ(model->description().input("melspectrogram_features"), nullptr);
    }
    // A package folder itself loads as well as its inner description file.
    EXPECT_EQ(Model::load(folder / "128" / "MelSpectrogram.mlpackage")->config().dimensions.at("n_mels"), 128);
}

// Each case damages a freshly generated compiled mel model; loading must fail naming the file and problem.
TEST(ModelTest, MalformedModelFoldersAreRefused) {
    using Damage = std::function<void(const std::filesystem::path& model)>;
    // Returns the edit instead of making it, because the model does not exist yet when the table
    // is built. The strings are captured by value since the parameters are gone by the time the
    // edit runs.
    auto editJson = [](const std::string& from, const std::string& to) -> Damage {
        return [from, to](const std::filesystem::path& model) {
            auto text = readText(model / "model.json");
            replaceOnce(text, from, to);
            // The temporary stream closes at the end of the statement, so the new text is on disk
            // before the model is loaded.
            std::ofstream(model / "model.json", std::ios::trunc) << text;
        };
    };
    auto truncateWeights = [](std::uintmax_t keep) -> Damage {
        return [keep](const std::filesystem::path& model) {
            std::filesystem::resize_file(model / "weights.safetensors", keep);
        };
    };
    // Writes a well-formed weights file with a single tensor of zeros, so only its shape or dtype
    // can be at fault.
    auto replaceWeights = [](const Shape& shape, DataType type) -> Damage {
        return [shape, type](const std::filesystem::path& model) {
            SafeTensorsWriter writer;
            std::int64_t count = 0;
            elementCount(shape, count);
            // The byte count has to fit the shape and type: 80 * 200 floats take 64000 bytes.
            writer.add("mel_filters", type, shape, std::vector<std::byte>(std::size_t(count) * elementSize(type)));
            writer.write(model / "weights.safetensors");
        };
    };
    struct Case {
        const char* what;
        Damage damage;
        const char* file;
        const char* problem;
    };
    // The three cut lengths reach different checks. A safetensors file starts with an 8-byte
    // header length, so 6 bytes do not even hold that; 40 bytes hold the length but not the header
    // it announces; 1000 bytes hold the header but only a part of the 80 * 201 * 4 = 64320 bytes
    // of data. The filterbank cases replace the whole file instead, so it can be read and fails
    // only when compared with what the model expects.
    const Case cases[] = {
        {"missing model.json", [](auto& m) { std::filesystem::remove(m / "model.json"); }, "model.json",
         "cannot read the model description"},
        {"model.json not JSON", editJson("{", "["), "model.json", "not valid JSON"},
        {"wrong kind", editJson("\"MelSpectrogram\"", "\"AudioDecoder\""), "model.json",
         "unknown model kind \"AudioDecoder\""},
        // The file's own text reaches a terminal: its control characters are escaped, a NUL does not cut it.
        {"kind with control characters", editJson("\"MelSpectrogram\"", "\"Mel\\u001b[2J\\u0000\\u0007\""),
         "model.json", "unknown model kind \"Mel\\x1B[2J\\x00\\x07\""},
        {"n_mels missing", editJson("\"n_mels\"", "\"n_mel\""), "model.json", "dimension n_mels is missing"},
        {"n_mels zero", editJson("\"n_mels\": 80", "\"n_mels\": 0"), "model.json", "must lie between"},
        {"n_mels negative", editJson("\"n_mels\": 80", "\"n_mels\": -80"), "model.json", "must lie between"},
        {"n_mels text", editJson("\"n_mels\": 80", "\"n_mels\": \"80\""), "model.json", "not an integer"},
        {"n_mels huge", editJson("\"n_mels\": 80", "\"n_mels\": 1e300"), "model.json", "not an integer"},
        {"unknown dtype", editJson("\"float32\"", "\"float64\""), "model.json", "no valid dtype"},
        {"declared output shape", editJson("3000", "2999"), "model.json",
         "output melspectrogram_features is declared float16 [1, 80, 1, 2999]"},
        {"declared output type", editJson("\"float16\"", "\"float32\""), "model.json", "is declared float32"},
        {"renamed input", editJson("\"audio\"", "\"samples\""), "model.json", "input audio is not declared"},
        {"missing weights", [](auto& m) { std::filesystem::remove(m / "weights.safetensors"); }, "weights.safetensors",
         "cannot open"},
        {"truncated weights", truncateWeights(6), "weights.safetensors", "truncated"},
        {"weights cut inside the header", truncateWeights(40), "weights.safetensors", "overruns the file"},
        {"weights cut inside the data", truncateWeights(1000), "weights.safetensors", "lie outside the data"},
        {"filterbank of another shape", replaceWeights({80, 200}, DataType::float32), "weights.safetensors",
         "tensor mel_filters is F32 [80, 200], expected F32 [80, 201]"},
        {"filterbank of another dtype", replaceWeights({80, 201}, DataType::float16), "weights.safetensors",
         "tensor mel_filters is F16 [80, 201]"},
        {"filterbank missing", [](auto& m) { SafeTensorsWriter().write(m / "weights.safetensors"); },
         "weights.safetensors", "missing tensor mel_filters"},
    };
    TestFolder folder;
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets a new model in a numbered folder, so damage does not add up from one case
        // to the next.
        const auto path = tools::ml::writeMelSpectrogramModel(folder / std::to_string(index++), 80);
        c.damage(path);
        try {
            Model::load(path);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const ModelLoadError& error) {
            const std::string message = error.what();
            // The message must hold the full path of the faulty file followed by a colon, so
            // naming only the model folder is not enough.
            EXPECT_NE(message.find((path / c.file).string() + ": "), std::string::npos) << c.what << ": " << message;
            EXPECT_NE(message.find(c.problem), std::string::npos) << c.what << ": " << message;
        }
    }
    // A path that does not exist must give the same exception type as a damaged folder.
    EXPECT_THROW(Model::load(folder / "nowhere.mlmodelc"), ModelLoadError);
}

TEST(ModelTest, WeightsHoldingMoreLayersThanTheDescriptionAreRefused) {
    TestFolder folder;
    const auto dimensions = parlo::testing::whisperTestModels().front().dimensions;  // 2 + 2 layers
    const auto paths = tools::ml::writeWhisperTestModels(folder.path(), dimensions, {});
    const std::pair<std::filesystem::path, const char*> cases[] = {{paths.audioEncoder, "n_audio_layer"},
                                                                   {paths.textDecoder, "n_text_layer"}};
    for (const auto& [path, dimension] : cases) {
        auto text = readText(path / "model.json");
        // Lowering the count from 2 to 1 leaves the second layer's tensors in the weights without
        // a use. All the tensors the description asks for are still there, so only a check for
        // surplus layers can notice.
        replaceOnce(text, "\"" + std::string(dimension) + "\": 2", "\"" + std::string(dimension) + "\": 1");
        std::ofstream(path / "model.json", std::ios::trunc) << text;
        try {
            Model::load(path);
            ADD_FAILURE() << dimension << " 1 was accepted";
        } catch (const ModelLoadError& error) {
            // The message has to quote the dimension with its edited value, for example
            // "n_audio_layer = 1".
            EXPECT_NE(std::string(error.what()).find(std::string(dimension) + " = 1"), std::string::npos)
                << error.what();
        }
    }
}

// Every dimension of the four models has a limit, checked before anything is sized by it: a decoder that
// claimed a billion layers once had a list of alignment heads of gigabytes built before its weights were read.
TEST(ModelTest, DimensionsBeyondTheirLimitsAreRefusedBeforeAnythingIsBuilt) {
    // One table serves all four models, as a name has the same limit wherever it appears. The
    // limits themselves are allowed, and 1 << 24 is 16777216.
    const std::map<std::string, std::int64_t> limits{
        {"n_mels", 1024},        {"n_audio_ctx", 65536}, {"n_audio_state", 16384}, {"n_audio_head", 1024},
        {"n_audio_layer", 1024}, {"n_vocab", 1 << 24},   {"n_text_ctx", 65536},    {"n_text_state", 16384},
        {"n_text_head", 1024},   {"n_text_layer", 1024}, {"n_prefill", 65536},     {"n_languages", 1024},
    };
    TestFolder folder;
    const auto paths = tools::ml::writeWhisperTestModels(folder.path(),
                                                         parlo::testing::whisperTestModels().front().dimensions);
    struct Case {
        std::filesystem::path path;
        std::string dimension;
        std::int64_t value;
    };
    // This case is far above its limit; those added below are above by just one, such as 1025 for
    // n_mels, and so pin the exact boundary.
    std::vector<Case> cases{{paths.textDecoder, "n_text_layer", 1'000'000'000}};
    for (const auto& path :
         {paths.melSpectrogram, paths.audioEncoder, paths.textDecoder, paths.textDecoderContextPrefill}) {
        // The names come from the generated descriptions, so a dimension added to a model later is
        // tested too, and fails here until the table has a limit for it.
        for (const auto& [dimension, value] : ModelConfig::read(path / "model.json").dimensions) {
            ASSERT_TRUE(limits.contains(dimension)) << dimension << " has no limit";
            cases.push_back({path, dimension, limits.at(dimension) + 1});
        }
    }
    for (const auto& c : cases) {
        const auto file = c.path / "model.json";
        const auto original = readText(file);
        auto text = original;
        // The current value is needed to build the exact text to replace, for example "n_mels":
        // 80, so it is read before the file is overwritten.
        const auto was = ModelConfig::read(file).dimensions.at(c.dimension);
        replaceOnce(text, "\"" + c.dimension + "\": " + std::to_string(was),
                    "\"" + c.dimension + "\": " + std::to_string(c.value));
        std::ofstream(file, std::ios::trunc) << text;
        try {
            Model::load(c.path);
            ADD_FAILURE() << c.dimension << " " << c.value << " was accepted in " << file;
        } catch (const ModelLoadError& error) {
            // The whole message is compared, not a part of it. If another check failed first, such
            // as one on tensor shapes, the text would differ, which shows that the limit is tested
            // before the rest.
            EXPECT_EQ(std::string(error.what()), file.string() + ": dimension " + c.dimension +
                                                     " must lie between 1 and " +
                                                     std::to_string(limits.at(c.dimension)));
        }
        // The models are shared by all cases, so the description is put back; otherwise the next
        // case would start with two dimensions out of range.
        std::ofstream(file, std::ios::trunc) << original;
    }
}

TEST(ModelTest, PredictionRefusesMissingOrMisshapenInputs) {
    TestFolder folder;
    const auto model = Model::load(tools::ml::writeMelSpectrogramModel(folder.path(), 80));
    struct Case {
        const char* what;
        FeatureProvider inputs;
        const char* message;
    };
    // The wrong type has the right shape, and the wrong shape has the right type and the same
    // 480000 elements. So each property must be checked by itself, and an extra leading dimension
    // of 1 is not accepted as equal.
    const Case cases[] = {
        {"no input", {}, "Required input feature audio is missing"},
        {"wrong name", {{"samples", MultiArray({480000}, DataType::float32)}}, "Required input feature audio"},
        {"wrong type",
         {{"audio", MultiArray({480000}, DataType::float16)}},
         "Input feature audio is float16 [480000] but the model expects float32 [480000]"},
        {"wrong shape", {{"audio", MultiArray({1, 480000}, DataType::float32)}}, "is float32 [1, 480000]"},
    };
    for (const auto& c : cases) {
        try {
            // One model serves all the cases, so a refused call must leave it able to check the
            // next one.
            model->predict(c.inputs);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const PredictionError& error) {
            // The text has to name the feature; for a mismatch it also gives what was passed, so a
            // caller can see the difference.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.what << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace platform::ml
