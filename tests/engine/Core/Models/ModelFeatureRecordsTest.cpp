/*
 * Checks the records that stand between typed model fields and the name-keyed providers a model
 * takes and returns. Input records are built from arrays, then queried by name and turned into a
 * provider; output records wrap a provider or arrays and offer accessors by name, plus shaped
 * views in half precision. Identity is mostly tested through shared storage rather than equal
 * contents, so a copy or a swapped field fails. The last test runs the whole path: input record,
 * provider, generated model, output record, encoder input.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/Core/Models/ModelFeatureRecords.h"
#include "platform/ml/Half.h"
#include "platform/ml/Model.h"
#include "tests/fixtures/TestFolder.h"
#include "tools/ml/TestModelGenerator.h"

namespace sonara {
namespace {

using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::Half;
using platform::ml::MultiArray;
using platform::ml::Tensor;

// Names that differ from a real one only in case or spacing.
std::vector<std::string> nearMisses(const std::string& name) {
    // The name must not be empty, because its first character is changed here. For "logits" the
    // results are "Logits", "LOGITS", "logits ", " logits" and the empty string.
    std::string capitalised = name;
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
    std::string upper = name;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return {capitalised, upper, name + " ", " " + name, ""};
}

// A distinct array per position, so a mix-up of two fields shows.
std::vector<MultiArray> arrays(std::size_t count) {
    std::vector<MultiArray> out;
    // Shapes run {1, 1}, {1, 2}, {1, 3} and so on, but the tests tell the arrays apart by storage,
    // since each one is constructed separately.
    for (std::size_t i = 0; i < count; ++i)
        out.emplace_back(platform::ml::Shape{1, std::int64_t(i) + 1}, DataType::float32);
    return out;
}

// Hides the record's type so that one loop can examine different input records. The provider is a
// snapshot taken when the probe is made, while value queries the live record.
struct InputProbe {
    std::set<std::string> names;
    std::function<std::optional<MultiArray>(std::string_view)> value;
    FeatureProvider provider;
};

template <typename Record>
InputProbe probe(std::shared_ptr<Record> record) {
    // The lambda copies the shared pointer, which keeps the record alive after this function
    // returns. Moving it in would leave nothing for featureProvider(), because a braced list is
    // evaluated from left to right.
    return {record->featureNames(), [record](std::string_view name) { return record->featureValue(name); },
            record->featureProvider()};
}

TEST(ModelFeatureRecordsTest, InputRecordsPresentExactlyTheirFieldsByName) {
    struct Case {
        const char* record;
        std::vector<std::string> names;  // field order
        std::function<InputProbe(const std::vector<MultiArray>&)> make;
    };
    // The names stand in constructor argument order, since fields[i] is passed as argument i and
    // later looked up under names[i]. A row in another order would fail even with a correct
    // record.
    const std::vector<Case> cases = {
        {"MelSpectrogramInput",
         {"audio"},
         [](const auto& a) { return probe(std::make_shared<MelSpectrogramInput>(a[0])); }},
        {"AudioEncoderInput",
         {"melspectrogram_features"},
         [](const auto& a) { return probe(std::make_shared<AudioEncoderInput>(a[0])); }},
        {"TextDecoderInput",
         {"input_ids", "cache_length", "key_cache", "value_cache", "kv_cache_update_mask", "encoder_output_embeds",
          "decoder_key_padding_mask"},
         [](const auto& a) {
             return probe(std::make_shared<TextDecoderInput>(a[0], a[1], a[2], a[3], a[4], a[5], a[6]));
         }},
        {"TextDecoderCachePrefillInput",
         {"task", "language"},
         [](const auto& a) { return probe(std::make_shared<TextDecoderCachePrefillInput>(a[0], a[1])); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const auto fields = arrays(c.names.size());
        const auto record = c.make(fields);
        EXPECT_EQ(record.names, std::set<std::string>(c.names.begin(), c.names.end()));
        // A matching size, together with the lookups below, leaves no room for an extra feature in
        // the provider.
        EXPECT_EQ(record.provider.size(), c.names.size());
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            SCOPED_TRACE(c.names[i]);
            const auto value = record.value(c.names[i]);
            ASSERT_TRUE(value.has_value());
            EXPECT_TRUE(value->sharesStorageWith(fields[i]));
            const MultiArray* provided = record.provider.featureValue(c.names[i]);
            ASSERT_NE(provided, nullptr);
            EXPECT_TRUE(provided->sharesStorageWith(fields[i]));
            for (const auto& miss : nearMisses(c.names[i])) EXPECT_FALSE(record.value(miss).has_value()) << miss;
        }
        EXPECT_FALSE(record.value("logits").has_value());
    }
}

TEST(ModelFeatureRecordsTest, AReplacedInputFieldIsWhatTheRecordPresents) {
    const auto fields = arrays(2);
    TextDecoderCachePrefillInput input(fields[0], fields[1]);
    // Replaces the field after construction: both the direct lookup and a newly made provider must
    // read the current member, not an array remembered from the constructor.
    input.language = fields[0];
    EXPECT_TRUE(input.featureValue("language")->sharesStorageWith(fields[0]));
    // The temporary provider lives until the end of the full expression, which covers the use of
    // the pointer its featureValue() returns.
    EXPECT_TRUE(input.featureProvider().featureValue("language")->sharesStorageWith(fields[0]));
}

using Accessor = std::function<std::optional<MultiArray>(const FeatureProvider&)>;
using ShapedAccessor = std::function<std::optional<Tensor>(const FeatureProvider&)>;

TEST(ModelFeatureRecordsTest, OutputAccessorsReadTheirNameExactly) {
    struct Case {
        const char* name;
        Accessor accessor;
        ShapedAccessor shaped;
    };
    const std::vector<Case> cases = {
        {"melspectrogram_features", [](const auto& p) { return MelSpectrogramOutput(p).melspectrogramFeatures(); },
         [](const auto& p) { return MelSpectrogramOutput(p).melspectrogram_featuresShapedArray(); }},
        {"encoder_output_embeds", [](const auto& p) { return AudioEncoderOutput(p).encoder_output_embeds(); },
         [](const auto& p) { return AudioEncoderOutput(p).encoder_output_embedsShapedArray(); }},
        {"logits", [](const auto& p) { return TextDecoderOutput(p).logits(); },
         [](const auto& p) { return TextDecoderOutput(p).logitsShapedArray(); }},
        {"key_cache_updates", [](const auto& p) { return TextDecoderOutput(p).key_cache_updates(); },
         [](const auto& p) { return TextDecoderOutput(p).key_cache_updatesShapedArray(); }},
        {"value_cache_updates", [](const auto& p) { return TextDecoderOutput(p).value_cache_updates(); },
         [](const auto& p) { return TextDecoderOutput(p).value_cache_updatesShapedArray(); }},
        {"alignment_heads_weights", [](const auto& p) { return TextDecoderOutput(p).alignment_heads_weights(); },
         [](const auto& p) { return TextDecoderOutput(p).alignment_heads_weightsShapedArray(); }},
        {"key_cache_prefill", [](const auto& p) { return TextDecoderCachePrefillOutput(p).key_cache_prefill(); },
         [](const auto& p) { return TextDecoderCachePrefillOutput(p).key_cache_prefillShapedArray(); }},
        {"value_cache_prefill", [](const auto& p) { return TextDecoderCachePrefillOutput(p).value_cache_prefill(); },
         [](const auto& p) { return TextDecoderCachePrefillOutput(p).value_cache_prefillShapedArray(); }},
    };
    MultiArray array({1, 2, 1, 3}, DataType::float16);
    // The six values run from -0.5 to 0.75 in steps of 0.25. They are exact in half precision, so
    // the element comparison below can demand equality.
    for (std::size_t i = 0; i < 6; ++i) array.mutableData<Half>()[i] = Half(0.25f * float(i) - 0.5f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second entry makes sure the accessor picks by name and doesn't simply take the
        // single feature present.
        const FeatureProvider provider{{c.name, array}, {"unrelated", MultiArray({1}, DataType::int32)}};
        const auto value = c.accessor(provider);
        ASSERT_TRUE(value.has_value());
        // The plain accessor must hand back the same storage; the shaped one is compared by shape
        // and value only.
        EXPECT_TRUE(value->sharesStorageWith(array));
        const auto shaped = c.shaped(provider);
        ASSERT_TRUE(shaped.has_value());
        EXPECT_EQ(shaped->shape(), array.shape());
        const auto halves = shaped->scalars<Half>();
        for (std::size_t i = 0; i < halves.size(); ++i) EXPECT_EQ(halves[i], array.data<Half>()[i]) << i;

        for (const auto& miss : nearMisses(c.name)) {
            // The array is present but under the wrong name, so both accessors must report absence
            // rather than trim spaces or fold case.
            const FeatureProvider wrong{{miss, array}};
            EXPECT_FALSE(c.accessor(wrong).has_value()) << miss;
            EXPECT_FALSE(c.shaped(wrong).has_value()) << miss;
        }
        EXPECT_FALSE(c.accessor(FeatureProvider{}).has_value());
    }
}

TEST(ModelFeatureRecordsTest, OutputRecordsPassNamesAndValuesThrough) {
    const auto fields = arrays(3);
    const FeatureProvider provider{{"logits", fields[0]},
                                   {"key_cache_updates", fields[1]},
                                   {"value_cache_updates", fields[2]}};
    const TextDecoderOutput output(provider);
    EXPECT_EQ(output.featureNames(), (std::set<std::string>{"logits", "key_cache_updates", "value_cache_updates"}));
    EXPECT_TRUE(output.featureValue("key_cache_updates")->sharesStorageWith(fields[1]));
    EXPECT_FALSE(output.featureValue("alignment_heads_weights").has_value());

    // A decoder without alignment heads: the optional output is absent, the required ones work.
    EXPECT_FALSE(output.alignment_heads_weights().has_value());
    EXPECT_FALSE(output.alignment_heads_weightsShapedArray().has_value());
    EXPECT_TRUE(output.logits()->sharesStorageWith(fields[0]));
    EXPECT_TRUE(output.value_cache_updates()->sharesStorageWith(fields[2]));
}

// The memberwise constructors choose the feature names themselves. The four-array decoder output
// presents three names, and the fourth array can't be reached through any of them.
TEST(ModelFeatureRecordsTest, MemberwiseOutputsHoldExactlyTheirNames) {
    const auto a = arrays(4);
    struct Case {
        const char* record;
        std::set<std::string> names;
        std::set<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"MelSpectrogramOutput", MelSpectrogramOutput(a[0]).featureNames(), {"melspectrogram_features"}},
        {"AudioEncoderOutput", AudioEncoderOutput(a[0]).featureNames(), {"encoder_output_embeds"}},
        {"TextDecoderOutput",
         TextDecoderOutput(a[0], a[1], a[2], a[3]).featureNames(),
         {"logits", "key_cache_updates", "value_cache_updates"}},
        {"TextDecoderCachePrefillOutput",
         TextDecoderCachePrefillOutput(a[0], a[1]).featureNames(),
         {"key_cache_prefill", "value_cache_prefill"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.names, c.expected) << c.record;

    const TextDecoderOutput decoder(a[0], a[1], a[2], a[3]);
    // Names alone wouldn't show the fourth array stored under another field's name, so the storage
    // is compared as well.
    for (const auto& name : decoder.featureNames()) EXPECT_FALSE(decoder.featureValue(name)->sharesStorageWith(a[3]));
    EXPECT_TRUE(decoder.value_cache_updates()->sharesStorageWith(a[2]));
}

TEST(ModelFeatureRecordsTest, ShapedViewsConvertToHalfPrecision) {
    MultiArray floats({2, 2}, DataType::float32);
    // 0.1 has no exact half value, 65504 is the largest finite half, and 1e-8 is below half the
    // smallest subnormal (about 6e-8), so it rounds to zero. The expected values go through Half
    // too, so the view must round the same way.
    const std::vector<float> floatValues = {0.1f, -3.0f, 65504.0f, 1e-8f};
    std::copy(floatValues.begin(), floatValues.end(), floats.mutableData<float>().begin());
    MultiArray ints({3}, DataType::int32);
    const std::vector<std::int32_t> intValues = {-7, 0, 2049};
    std::copy(intValues.begin(), intValues.end(), ints.mutableData<std::int32_t>().begin());

    const auto fromFloats = AudioEncoderOutput(floats).encoder_output_embedsShapedArray();
    ASSERT_TRUE(fromFloats.has_value());
    EXPECT_EQ(fromFloats->shape(), (platform::ml::Shape{2, 2}));
    for (std::size_t i = 0; i < floatValues.size(); ++i) {
        EXPECT_EQ(fromFloats->scalars<Half>()[i], Half(floatValues[i])) << i;
    }
    const auto fromInts = TextDecoderCachePrefillOutput(ints, ints).key_cache_prefillShapedArray();
    ASSERT_TRUE(fromInts.has_value());
    const std::vector<float> expected = {-7.0f, 0.0f, 2048.0f};  // 2049 rounds to even in half precision
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(fromInts->scalars<Half>()[i].toFloat(), expected[i]);
}

TEST(ModelFeatureRecordsTest, MelRecordsCarryARealPrediction) {
    // Declared first, so it is destroyed after the model that was loaded from it.
    parlo::testing::TestFolder folder;
    const auto model = platform::ml::Model::load(tools::ml::writeMelSpectrogramModel(folder.path(), 80));
    // 480000 samples become 3000 frames in the shape below, which is 160 samples per frame.
    const MelSpectrogramInput input(MultiArray({480000}, DataType::float32));
    const MelSpectrogramOutput output(model->predict(input.featureProvider()));
    const auto features = output.melspectrogramFeatures();
    ASSERT_TRUE(features.has_value());
    EXPECT_EQ(features->shape(), (platform::ml::Shape{1, 80, 1, 3000}));
    // Silence gives the floor value everywhere.
    for (float value : {features->at<Half>(std::vector<std::int64_t>{0, 0, 0, 0}).toFloat(),
                        features->at<Half>(std::vector<std::int64_t>{0, 79, 0, 2999}).toFloat()}) {
        EXPECT_FLOAT_EQ(value, -1.5f);
    }
    // The features go into the encoder's input record as they are, with no reshaping between the
    // two.
    EXPECT_EQ(AudioEncoderInput(*features).featureValue("melspectrogram_features")->shape(), features->shape());
}

}  // namespace
}  // namespace sonara
