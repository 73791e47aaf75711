#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/MultiArray.h"
#include "platform/ml/Tensor.h"
#include "platform/ml/TextDecoderStep.h"

// The records through which the four model stages talk to their models: one input and one output
// record per model. The feature names are the interface to the model files and match exactly,
// case included.
namespace sonara {

// A feature name and the array presented under it.
struct NamedFeature {
    std::string_view name;
    const platform::ml::MultiArray* array;
};

// What every input record offers the runtime: its names, its arrays by name and the provider a
// prediction takes. A record's arrays are handles shared with the caller, never copies, so the caller
// must not change them while a prediction reads them.
template <typename Record>
class ModelInputFeatures {
public:
    std::set<std::string> featureNames() const {
        std::set<std::string> names;
        for (const auto& feature : features()) names.emplace(feature.name);
        return names;
    }

    // A new handle on the array of that name; nothing for any other name.
    std::optional<platform::ml::MultiArray> featureValue(std::string_view name) const {
        for (const auto& feature : features()) {
            if (feature.name == name) return *feature.array;
        }
        return std::nullopt;
    }

    platform::ml::FeatureProvider featureProvider() const {
        platform::ml::FeatureProvider provider;
        for (const auto& feature : features()) provider.set(std::string(feature.name), *feature.array);
        return provider;
    }

private:
    auto features() const { return static_cast<const Record&>(*this).namedFeatures(); }
};

class MelSpectrogramInput : public ModelInputFeatures<MelSpectrogramInput> {
public:
    explicit MelSpectrogramInput(platform::ml::MultiArray audio) : audio(std::move(audio)) {}

    platform::ml::MultiArray audio;

    std::array<NamedFeature, 1> namedFeatures() const { return {{{"audio", &audio}}}; }
};

class AudioEncoderInput : public ModelInputFeatures<AudioEncoderInput> {
public:
    explicit AudioEncoderInput(platform::ml::MultiArray melspectrogram_features)
        : melspectrogram_features(std::move(melspectrogram_features)) {}

    platform::ml::MultiArray melspectrogram_features;

    std::array<NamedFeature, 1> namedFeatures() const {
        return {{{"melspectrogram_features", &melspectrogram_features}}};
    }
};

class TextDecoderInput : public ModelInputFeatures<TextDecoderInput> {
public:
    TextDecoderInput(platform::ml::MultiArray input_ids, platform::ml::MultiArray cache_length,
                     platform::ml::MultiArray key_cache, platform::ml::MultiArray value_cache,
                     platform::ml::MultiArray kv_cache_update_mask, platform::ml::MultiArray encoder_output_embeds,
                     platform::ml::MultiArray decoder_key_padding_mask)
        : input_ids(std::move(input_ids)),
          cache_length(std::move(cache_length)),
          key_cache(std::move(key_cache)),
          value_cache(std::move(value_cache)),
          kv_cache_update_mask(std::move(kv_cache_update_mask)),
          encoder_output_embeds(std::move(encoder_output_embeds)),
          decoder_key_padding_mask(std::move(decoder_key_padding_mask)) {}

    platform::ml::MultiArray input_ids;
    platform::ml::MultiArray cache_length;
    platform::ml::MultiArray key_cache;
    platform::ml::MultiArray value_cache;
    platform::ml::MultiArray kv_cache_update_mask;
    platform::ml::MultiArray encoder_output_embeds;
    platform::ml::MultiArray decoder_key_padding_mask;

    std::array<NamedFeature, 7> namedFeatures() const {
        using Step = platform::ml::TextDecoderStep;
        return {{{Step::inputIds, &input_ids},
                 {Step::cacheLength, &cache_length},
                 {Step::keyCache, &key_cache},
                 {Step::valueCache, &value_cache},
                 {Step::updateMask, &kv_cache_update_mask},
                 {Step::encoderOutput, &encoder_output_embeds},
                 {Step::paddingMask, &decoder_key_padding_mask}}};
    }
};

class TextDecoderCachePrefillInput : public ModelInputFeatures<TextDecoderCachePrefillInput> {
public:
    TextDecoderCachePrefillInput(platform::ml::MultiArray task, platform::ml::MultiArray language)
        : task(std::move(task)), language(std::move(language)) {}

    platform::ml::MultiArray task;
    platform::ml::MultiArray language;

    std::array<NamedFeature, 2> namedFeatures() const { return {{{"task", &task}, {"language", &language}}}; }
};

// What every output record shares: the provider a prediction returned, its names and arrays passed
// through unchanged. An accessor of an output the model did not give returns nothing; the calling
// stage turns that into its own error.
class ModelOutputFeatures {
public:
    explicit ModelOutputFeatures(platform::ml::FeatureProvider features) : provider(std::move(features)) {}

    platform::ml::FeatureProvider provider;

    std::set<std::string> featureNames() const;
    std::optional<platform::ml::MultiArray> featureValue(std::string_view name) const;

protected:
    // The named output as a new half-precision tensor of its shape; nothing when it is absent.
    std::optional<platform::ml::Tensor> halfShapedArray(std::string_view name) const;
};

class MelSpectrogramOutput : public ModelOutputFeatures {
public:
    using ModelOutputFeatures::ModelOutputFeatures;
    explicit MelSpectrogramOutput(platform::ml::MultiArray melspectrogram_features);

    std::optional<platform::ml::MultiArray> melspectrogramFeatures() const;
    std::optional<platform::ml::Tensor> melspectrogram_featuresShapedArray() const;
};

class AudioEncoderOutput : public ModelOutputFeatures {
public:
    using ModelOutputFeatures::ModelOutputFeatures;
    explicit AudioEncoderOutput(platform::ml::MultiArray encoder_output_embeds);

    std::optional<platform::ml::MultiArray> encoder_output_embeds() const;
    std::optional<platform::ml::Tensor> encoder_output_embedsShapedArray() const;
};

class TextDecoderOutput : public ModelOutputFeatures {
public:
    using ModelOutputFeatures::ModelOutputFeatures;
    // The index of the largest logit is accepted for the model's calling shape and dropped: the
    // provider holds the three other arrays only.
    TextDecoderOutput(platform::ml::MultiArray logits, platform::ml::MultiArray key_cache_updates,
                      platform::ml::MultiArray value_cache_updates, const platform::ml::MultiArray& logitsArgmax);

    std::optional<platform::ml::MultiArray> logits() const;
    std::optional<platform::ml::MultiArray> key_cache_updates() const;
    std::optional<platform::ml::MultiArray> value_cache_updates() const;
    // Only decoders built for word timings give this output.
    std::optional<platform::ml::MultiArray> alignment_heads_weights() const;

    std::optional<platform::ml::Tensor> logitsShapedArray() const;
    std::optional<platform::ml::Tensor> key_cache_updatesShapedArray() const;
    std::optional<platform::ml::Tensor> value_cache_updatesShapedArray() const;
    std::optional<platform::ml::Tensor> alignment_heads_weightsShapedArray() const;
};

class TextDecoderCachePrefillOutput : public ModelOutputFeatures {
public:
    using ModelOutputFeatures::ModelOutputFeatures;
    TextDecoderCachePrefillOutput(platform::ml::MultiArray key_cache_prefill,
                                  platform::ml::MultiArray value_cache_prefill);

    std::optional<platform::ml::MultiArray> key_cache_prefill() const;
    std::optional<platform::ml::MultiArray> value_cache_prefill() const;
    std::optional<platform::ml::Tensor> key_cache_prefillShapedArray() const;
    std::optional<platform::ml::Tensor> value_cache_prefillShapedArray() const;
};

}  // namespace sonara
