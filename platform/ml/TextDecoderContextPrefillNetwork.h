#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/ml/Half.h"
#include "platform/ml/ModelConfig.h"
#include "platform/ml/Network.h"
#include "platform/ml/SafeTensors.h"

namespace platform::ml {

// The key-value cache of the first prompt positions (start of transcript, language, task), looked up in
// a table computed when the model folder was made: "task" int32 [1] (0 transcribe, 1 translate) and
// "language" int32 [1] (a language token id) to "key_cache_prefill" and "value_cache_prefill" float16
// [1, E, 1, P], E = n_text_layer * n_text_state, P = n_prefill. The weights hold the tables
// "key_cache_prefill" and "value_cache_prefill" float16 [2, n_languages, E, P] and the language token of
// each table row, "language_tokens" int32 [n_languages].
class TextDecoderContextPrefillNetwork final : public Network {
public:
    static constexpr const char* kind = "TextDecoderContextPrefill";
    static constexpr const char* keyTable = "key_cache_prefill";
    static constexpr const char* valueTable = "value_cache_prefill";
    static constexpr const char* languageTokens = "language_tokens";
    static constexpr std::int64_t tasks = 2;

    struct Dimensions {
        std::int64_t layers;     // n_text_layer
        std::int64_t width;      // n_text_state
        std::int64_t prefill;    // n_prefill: the positions filled
        std::int64_t languages;  // n_languages: table rows

        static Dimensions read(const ModelConfig& config, const std::filesystem::path& file);
        void writeTo(ModelConfig& config) const;
        std::int64_t cacheRows() const { return layers * width; }
    };

    TextDecoderContextPrefillNetwork(const ModelConfig& config, const std::filesystem::path& configFile,
                                     std::shared_ptr<const SafeTensors> weights);

    static ModelDescription descriptionFor(const Dimensions& dimensions);

    ModelDescription description() const override { return descriptionFor(dimensions_); }
    // Throws PredictionError for a task other than 0 or 1 and for a language token the table lacks.
    FeatureProvider predict(const FeatureProvider& inputs) const override;

private:
    Dimensions dimensions_;
    std::shared_ptr<const SafeTensors> weights_;
    const Half* keys_;
    const Half* values_;
    std::map<std::int32_t, std::int64_t> rows_;  // language token -> table row
};

}  // namespace platform::ml
