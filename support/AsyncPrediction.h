#pragma once

#include <future>
#include <memory>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"

namespace ferrox {

// Runs one prediction on a thread of the engine's own (kept for later predictions) and hands back its
// future. The model is kept alive until the prediction has finished, even when the caller drops it
// meanwhile; the prediction's error reaches the caller unchanged through the future. A started
// prediction is not interrupted. The future is a deferred one that waits for the prediction in get() or
// wait() (wait_for says "deferred"); the prediction runs whether or not they are called.
std::future<platform::ml::FeatureProvider> asyncPrediction(std::shared_ptr<const platform::ml::Model> model,
                                                           platform::ml::FeatureProvider input,
                                                           platform::ml::PredictionOptions options = {});

}  // namespace ferrox
