/*
 * Presents a model's results under fixed feature names. A record either wraps the provider a
 * prediction returned or builds one from arrays in hand, and both kinds answer the same accessors.
 * The plain accessors go through featureValue for the array as stored, the ShapedArray ones
 * through halfShapedArray for a converted tensor. A name that does not match the provider's entry
 * shows up only as an empty optional, so the constructors and accessors must agree on the exact
 * text.
 */
#include "engine/Core/Models/ModelFeatureRecords.h"

#include <algorithm>
#include <vector>

#include "platform/ml/Half.h"

namespace sonara {

using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::Half;
using platform::ml::MultiArray;
using platform::ml::Tensor;
using Step = platform::ml::TextDecoderStep;

std::set<std::string> ModelOutputFeatures::featureNames() const {
    const auto names = provider.featureNames();
    return {names.begin(), names.end()};
}

// Turns the provider's pointer, null for an absent name, into an optional. The caller gets a
// MultiArray object of its own and does not depend on the provider's entry staying in place.
std::optional<MultiArray> ModelOutputFeatures::featureValue(std::string_view name) const {
    const MultiArray* value = provider.featureValue(name);
    if (value == nullptr) return std::nullopt;
    return *value;
}

// The stored element type decides the conversion. Each call allocates a buffer and converts the
// whole array again, so a caller that needs the tensor more than once should keep the result.
std::optional<Tensor> ModelOutputFeatures::halfShapedArray(std::string_view name) const {
    const MultiArray* array = provider.featureValue(name);
    if (array == nullptr) return std::nullopt;
    // Sized in full beforehand, because the copy and the transform below write through begin() and
    // do not grow the vector.
    std::vector<Half> halves(static_cast<std::size_t>(array->count()));
    switch (array->dataType()) {
        case DataType::float16: std::ranges::copy(array->data<Half>(), halves.begin()); break;
        case DataType::float32: platform::ml::floatToHalf(array->data<float>(), halves); break;
        case DataType::int32:
            // Half precision holds whole numbers exactly only up to 2048 in magnitude: 2049, for
            // example, has no half value of its own. Large ids or counts should therefore be read
            // through featureValue instead.
            std::ranges::transform(array->data<std::int32_t>(), halves.begin(),
                                   [](std::int32_t value) { return Half(static_cast<float>(value)); });
            break;
        case DataType::bfloat16: break;  // weights only: no array holds it
    }
    return Tensor::make<Half>(array->shape(), halves);
}

// Builds a one-entry provider under the same name that both accessors below look up.
MelSpectrogramOutput::MelSpectrogramOutput(MultiArray melspectrogram_features)
    : ModelOutputFeatures(FeatureProvider{{"melspectrogram_features", std::move(melspectrogram_features)}}) {}

std::optional<MultiArray> MelSpectrogramOutput::melspectrogramFeatures() const {
    return featureValue("melspectrogram_features");
}
std::optional<Tensor> MelSpectrogramOutput::melspectrogram_featuresShapedArray() const {
    return halfShapedArray("melspectrogram_features");
}

AudioEncoderOutput::AudioEncoderOutput(MultiArray encoder_output_embeds)
    : ModelOutputFeatures(FeatureProvider{{"encoder_output_embeds", std::move(encoder_output_embeds)}}) {}

std::optional<MultiArray> AudioEncoderOutput::encoder_output_embeds() const {
    return featureValue("encoder_output_embeds");
}
std::optional<Tensor> AudioEncoderOutput::encoder_output_embedsShapedArray() const {
    return halfShapedArray("encoder_output_embeds");
}

// Alignment weights have no parameter here, so alignment_heads_weights() returns nothing for a
// record built this way. They can be present only when the record wraps a provider that already
// holds them.
TextDecoderOutput::TextDecoderOutput(MultiArray logits, MultiArray key_cache_updates, MultiArray value_cache_updates,
                                     const MultiArray& /*logitsArgmax*/)
    : ModelOutputFeatures(FeatureProvider{{Step::logits, std::move(logits)},
                                          {Step::keyCacheUpdates, std::move(key_cache_updates)},
                                          {Step::valueCacheUpdates, std::move(value_cache_updates)}}) {}

std::optional<MultiArray> TextDecoderOutput::logits() const { return featureValue(Step::logits); }
std::optional<MultiArray> TextDecoderOutput::key_cache_updates() const { return featureValue(Step::keyCacheUpdates); }
std::optional<MultiArray> TextDecoderOutput::value_cache_updates() const {
    return featureValue(Step::valueCacheUpdates);
}
std::optional<MultiArray> TextDecoderOutput::alignment_heads_weights() const {
    return featureValue(Step::alignmentWeights);
}
std::optional<Tensor> TextDecoderOutput::logitsShapedArray() const { return halfShapedArray(Step::logits); }
std::optional<Tensor> TextDecoderOutput::key_cache_updatesShapedArray() const {
    return halfShapedArray(Step::keyCacheUpdates);
}
std::optional<Tensor> TextDecoderOutput::value_cache_updatesShapedArray() const {
    return halfShapedArray(Step::valueCacheUpdates);
}
std::optional<Tensor> TextDecoderOutput::alignment_heads_weightsShapedArray() const {
    return halfShapedArray(Step::alignmentWeights);
}

// The two names are written out here and again in the four accessors below, so a renamed output
// must be changed in every one of these places.
TextDecoderCachePrefillOutput::TextDecoderCachePrefillOutput(MultiArray key_cache_prefill,
                                                             MultiArray value_cache_prefill)
    : ModelOutputFeatures(FeatureProvider{{"key_cache_prefill", std::move(key_cache_prefill)},
                                          {"value_cache_prefill", std::move(value_cache_prefill)}}) {}

std::optional<MultiArray> TextDecoderCachePrefillOutput::key_cache_prefill() const {
    return featureValue("key_cache_prefill");
}
std::optional<MultiArray> TextDecoderCachePrefillOutput::value_cache_prefill() const {
    return featureValue("value_cache_prefill");
}
std::optional<Tensor> TextDecoderCachePrefillOutput::key_cache_prefillShapedArray() const {
    return halfShapedArray("key_cache_prefill");
}
std::optional<Tensor> TextDecoderCachePrefillOutput::value_cache_prefillShapedArray() const {
    return halfShapedArray("value_cache_prefill");
}

}  // namespace sonara
