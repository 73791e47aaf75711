/*
 * Runs the prediction at once and stores its result or exception in a promise whose future is then
 * returned.
 */
#include "support/AsyncPrediction.h"

#include <exception>
#include <utility>

namespace ferrox {

std::future<platform::ml::FeatureProvider> asyncPrediction(std::shared_ptr<const platform::ml::Model> model,
                                                           const platform::ml::FeatureProvider& input,
                                                           platform::ml::PredictionOptions options) {
    std::promise<platform::ml::FeatureProvider> outcome;
    try {
        // Owned inside the try block, so this reference is dropped before the future is returned,
        // also when predict throws.
        const auto held = std::move(model);
        outcome.set_value(held->predict(input, options));
    } catch (...) {
        outcome.set_exception(std::current_exception());
    }
    return outcome.get_future();
}

}  // namespace ferrox
