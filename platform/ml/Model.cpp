/*
 * Loads a model folder into a runnable model and runs predictions on it. Loading finds the
 * description file, picks a network factory by the kind it names, opens the weights beside it and
 * builds the network, whose own features must then match the declared ones. Predictions check
 * their inputs against that same description before the network sees them, and run under both the
 * model's and the call's thread limits.
 */
#include "platform/ml/Model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "platform/ml/AudioEncoderNetwork.h"
#include "platform/ml/MelSpectrogramNetwork.h"
#include "platform/ml/TextDecoderContextPrefillNetwork.h"
#include "platform/ml/TextDecoderNetwork.h"
#include "platform/ml/ThreadPool.h"

namespace platform::ml {
namespace {

using NetworkFactory = std::function<std::unique_ptr<const Network>(const ModelConfig&, const std::filesystem::path&,
                                                                    std::shared_ptr<const SafeTensors>)>;

// Makes a map entry from a network class: its kind constant is the key, and the lambda hides its
// constructor behind the common factory type. A class can be listed once it has both, with these
// constructor parameters.
template <typename Kind>
std::pair<const std::string, NetworkFactory> factoryOf() {
    return {Kind::kind, [](const ModelConfig& config, const std::filesystem::path& file,
                           std::shared_ptr<const SafeTensors> weights) {
                return std::make_unique<const Kind>(config, file, std::move(weights));
            }};
}

// The network kinds a model folder may name.
const std::map<std::string, NetworkFactory, std::less<>>& networkFactories() {
    // Built on first use, which the language makes thread-safe, and constant afterwards. Every
    // call returns the same map, so the find() and end() iterators that load() takes from separate
    // calls can be compared.
    static const std::map<std::string, NetworkFactory, std::less<>> factories{
        factoryOf<MelSpectrogramNetwork>(),
        factoryOf<AudioEncoderNetwork>(),
        factoryOf<TextDecoderNetwork>(),
        factoryOf<TextDecoderContextPrefillNetwork>(),
    };
    return factories;
}

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& problem) {
    throw ModelLoadError(file.string() + ": " + problem);
}

// The description file of a compiled folder, a package folder or a package's inner file.
std::filesystem::path descriptionFile(const std::filesystem::path& path) {
    // The error_code overloads do not throw: a path that cannot be examined counts as absent and
    // ends in the failure below.
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        if (!std::filesystem::exists(path, error)) fail(path, "no model at this location");
        return path;
    }
    auto package = path / Model::packageDescriptionPath;
    // The .mlpackage extension settles the layout by itself. Any other folder counts as a package
    // only when it lacks model.json and has the inner description, so model.json wins where both
    // exist.
    if (path.extension() == ".mlpackage" || (!std::filesystem::exists(path / Model::descriptionFileName, error) &&
                                             std::filesystem::exists(package, error))) {
        return package;
    }
    return path / Model::descriptionFileName;
}

// The declared features must be exactly the ones the network computes.
void checkDeclared(const char* what, const std::vector<FeatureDescription>& declared,
                   const std::vector<FeatureDescription>& computed, const std::filesystem::path& file) {
    auto named = [](const std::vector<FeatureDescription>& list, const std::string& name) {
        return std::find_if(list.begin(), list.end(), [&](const FeatureDescription& f) { return f.name == name; });
    };
    // Matching is by name, so the order of declaration does not matter. This pass finds computed
    // features that are undeclared or differ; the next finds declared ones that nothing computes.
    for (const auto& feature : computed) {
        const auto match = named(declared, feature.name);
        if (match == declared.end()) fail(file, std::string(what) + " " + feature.name + " is not declared");
        if (!(*match == feature)) {
            fail(file, std::string(what) + " " + feature.name + " is declared " + describe(*match) +
                           " but the network has " + describe(feature));
        }
    }
    for (const auto& feature : declared) {
        if (named(computed, feature.name) == computed.end()) {
            fail(file, std::string(what) + " " + feature.name + " is declared but the network has no such feature");
        }
    }
}

// The weights may hold no layer beyond those the description counts: such a file was made for another model
// (a description that says fewer layers than the weights would run a part of the network as if it were whole).
void checkLayerCount(const ModelConfig& config, const SafeTensors& weights, const std::filesystem::path& file) {
    const std::pair<const char*, const char*> stacks[] = {{"encoder.layers.", "n_audio_layer"},
                                                          {"decoder.layers.", "n_text_layer"}};
    for (const auto& [marker, dimension] : stacks) {
        const auto described = config.dimensions.find(dimension);
        // A description without this dimension, such as that of a network with no such stack, is
        // not held to a count.
        if (described == config.dimensions.end()) continue;
        for (const auto& name : weights.names()) {
            const auto at = name.find(marker);
            if (at == std::string::npos) continue;
            // strtol stops at the first character that is not a digit: "decoder.layers.4.weight"
            // leaves "4.weight", which gives 4. Layers count from zero, so a description with 4
            // layers accepts 0 to 3 and rejects this one.
            const auto number = name.substr(at + std::strlen(marker));
            const long layer = std::strtol(number.c_str(), nullptr, 10);
            if (layer >= described->second) {
                fail(file, std::string("the weights hold ") + marker + std::to_string(layer) +
                               " but the description has " + dimension + " = " + std::to_string(described->second));
            }
        }
    }
}

}  // namespace

std::shared_ptr<Model> Model::load(const std::filesystem::path& path, ComputeUnits computeUnits,
                                   std::optional<std::size_t> threads) {
    // The constructor is private, which std::make_shared could not reach.
    std::shared_ptr<Model> model(new Model());
    model->path_ = path;
    model->computeUnits_ = computeUnits;
    model->threads_ = threads;
    const auto configFile = descriptionFile(path);
    model->config_ = ModelConfig::read(configFile);
    const auto factory = networkFactories().find(model->config_.kind);
    if (factory == networkFactories().end()) fail(configFile, "unknown model kind \"" + model->config_.kind + "\"");
    // Taken from the description file's folder rather than from path, so a folder, a package and
    // an inner file all lead to the right weights.
    auto weights = SafeTensors::open(configFile.parent_path() / weightsFileName);
    // Has to come before the factory call, which moves the weights pointer away.
    checkLayerCount(model->config_, *weights, configFile);
    model->network_ = factory->second(model->config_, configFile, std::move(weights));
    const auto computed = model->network_->description();
    checkDeclared("input", model->config_.description.inputs, computed.inputs, configFile);
    checkDeclared("output", model->config_.description.outputs, computed.outputs, configFile);
    return model;
}

// Walks the declared inputs only, so extra features pass unnoticed. Shapes must be equal in every
// dimension; nothing is broadcast or reshaped.
void Model::validateInputs(const FeatureProvider& inputs) const {
    for (const auto& feature : description().inputs) {
        const MultiArray* value = inputs.featureValue(feature.name);
        if (value == nullptr) throw PredictionError("Required input feature " + feature.name + " is missing");
        if (value->dataType() != feature.dataType || value->shape() != feature.shape) {
            throw PredictionError("Input feature " + feature.name + " is " + std::string(name(value->dataType())) +
                                  " " + ml::describe(value->shape()) + " but the model expects " + describe(feature));
        }
    }
}

FeatureProvider Model::predict(const FeatureProvider& inputs, const PredictionOptions& options) const {
    validateInputs(inputs);
    // The limits are named objects because they must last until the network returns; temporaries
    // would end before it starts. The call's limit is set inside the model's, and can only narrow
    // it.
    const ThreadPool::Limit model(threads_), call(options.threads);
    return network_->predict(inputs);
}

}  // namespace platform::ml
