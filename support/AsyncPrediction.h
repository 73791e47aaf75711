#pragma once

#include <future>
#include <memory>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"

namespace ferrox {

// Runs one prediction and hands back its future, already ready. The prediction runs on the calling
// thread before this returns, so it keeps that thread's ThreadPool::Limit, and a decoding window's
// hundreds of steps pay no hop to another thread and back each. The prediction's error reaches the
// caller unchanged through the future; the model is let go before this returns.
std::future<platform::ml::FeatureProvider> asyncPrediction(std::shared_ptr<const platform::ml::Model> model,
                                                           const platform::ml::FeatureProvider& input,
                                                           platform::ml::PredictionOptions options = {});

}  // namespace ferrox
