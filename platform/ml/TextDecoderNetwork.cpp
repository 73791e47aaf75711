/*
 * Runs a transformer text decoder for one token at one position. Construction checks the
 * configuration and loads the embeddings, the blocks and the final norm. A prediction validates
 * its scalar inputs, obtains the cross-attention keys and values for the encoder output, adds
 * token and position embeddings, passes the result through the blocks in order and scores it
 * against the token embeddings. The key and value caches passed in are only read; each layer's new
 * column is returned as an output. Working buffers come from a pool and keep old contents between
 * calls, so buffers that are summed into must be cleared first.
 */
#include "platform/ml/TextDecoderNetwork.h"

#include <algorithm>
#include <string>

#include "platform/ml/Half.h"
#include "platform/ml/Kernels.h"
#include "platform/ml/ParallelKernels.h"
#include "platform/ml/TextDecoderStep.h"
#include "platform/ml/ThreadPool.h"
#include "platform/ml/WeightReader.h"

namespace platform::ml {
namespace {

WeightReader decoderWeights(const SafeTensors& file) { return WeightReader(file, "model.decoder"); }

[[noreturn]] void failLoad(const std::filesystem::path& file, const std::string& problem) {
    throw ModelLoadError(file.string() + ": " + problem);
}

}  // namespace

TextDecoderNetwork::Dimensions TextDecoderNetwork::Dimensions::read(const ModelConfig& config,
                                                                    const std::filesystem::path& file) {
    // The braces fill the fields by position, so the order here must follow the struct's
    // declaration.
    Dimensions d{config.dimension("n_vocab", file),      config.dimension("n_text_ctx", file),
                 config.dimension("n_text_state", file), config.dimension("n_text_head", file),
                 config.dimension("n_text_layer", file), config.dimension("n_audio_ctx", file)};
    // The width is split evenly among the heads: 384 with 6 heads gives 64 channels each, while
    // 384 with 5 leaves a remainder of 4 and is refused.
    if (d.width % d.heads != 0) {
        failLoad(file,
                 "n_text_head " + std::to_string(d.heads) + " does not divide n_text_state " + std::to_string(d.width));
    }
    return d;
}

void TextDecoderNetwork::Dimensions::writeTo(ModelConfig& config) const {
    config.dimensions["n_vocab"] = vocabulary;
    config.dimensions["n_text_ctx"] = positions;
    config.dimensions["n_text_state"] = width;
    config.dimensions["n_text_head"] = heads;
    config.dimensions["n_text_layer"] = layers;
    config.dimensions["n_audio_ctx"] = frames;
}

// Every buffer is sized from the dimensions up front: x holds one token's state, logits one score
// per vocabulary entry and alignment one weight per audio frame.
TextDecoderNetwork::Workspace::Workspace(const Dimensions& d)
    : x(size(d.width)),
      logits(size(d.vocabulary)),
      alignment(size(d.frames)),
      block(size(d.width), size(d.heads), size(d.positions), size(d.frames)) {}

// Alignment is produced only if the configuration's description lists that output, and its heads
// fall back to defaultAlignmentHeads() when none are configured. dimensions_ is initialized first
// because the later initializers read it. The workspace factory captures this, which ties it to
// the object's address.
TextDecoderNetwork::TextDecoderNetwork(const ModelConfig& config, const std::filesystem::path& configFile,
                                       const std::shared_ptr<const SafeTensors>& weights)
    : dimensions_(Dimensions::read(config, configFile)),
      withAlignment_(config.description.output(alignmentOutput) != nullptr),
      alignmentHeads_(config.alignmentHeads ? *config.alignmentHeads : defaultAlignmentHeads(dimensions_)),
      tokens_(decoderWeights(*weights).matrix("embed_tokens.weight", {dimensions_.vocabulary, dimensions_.width})),
      positions_(decoderWeights(*weights).matrix("embed_positions.weight", {dimensions_.positions, dimensions_.width})),
      finalNorm_(decoderWeights(*weights), "layer_norm", size(dimensions_.width)),
      workspaces_([this] { return std::make_unique<Workspace>(dimensions_); }) {
    for (const auto& [layer, head] : alignmentHeads_) {
        // predict() uses the head as an index into a layer's attention probabilities, so it must
        // be in range before the first step. With 4 layers and 6 heads, [3, 5] is the last pair
        // accepted.
        if (layer >= dimensions_.layers || head >= dimensions_.heads) {
            failLoad(configFile, "alignment head [" + std::to_string(layer) + ", " + std::to_string(head) +
                                     "] lies outside the decoder's layers and heads");
        }
    }
    // predict() divides by the number of heads, so an empty list cannot be allowed when the output
    // is wanted.
    if (withAlignment_ && alignmentHeads_.empty()) failLoad(configFile, "\"alignment_heads\" is empty");
    for (std::int64_t layer = 0; layer < dimensions_.layers; ++layer) {
        // Blocks are appended in layer order because predict() uses a block's index to find its
        // part of the caches and of the cross-attention data.
        blocks_.emplace_back(decoderWeights(*weights) / ("layers." + std::to_string(layer)), size(dimensions_.width),
                             size(dimensions_.heads));
    }
}

ModelDescription TextDecoderNetwork::descriptionFor(const Dimensions& d, bool withAlignment) {
    // The layers are stacked along one axis: with 4 layers of width 384 there are 1536 rows, and
    // layer 2 starts at row 768. The updates have the same rows but a single column, the one for
    // the current token.
    const std::int64_t cacheRows = d.layers * d.width;
    ModelDescription description{{{TextDecoderStep::inputIds, DataType::int32, {1}},
                                  {TextDecoderStep::cacheLength, DataType::int32, {1}},
                                  {TextDecoderStep::keyCache, DataType::float16, {1, cacheRows, 1, d.positions}},
                                  {TextDecoderStep::valueCache, DataType::float16, {1, cacheRows, 1, d.positions}},
                                  {TextDecoderStep::updateMask, DataType::int32, {1, d.positions}},
                                  {TextDecoderStep::encoderOutput, DataType::float16, {1, d.width, 1, d.frames}},
                                  {TextDecoderStep::paddingMask, DataType::float16, {1, d.positions}}},
                                 {{TextDecoderStep::logits, DataType::float16, {1, 1, d.vocabulary}},
                                  {TextDecoderStep::keyCacheUpdates, DataType::float16, {1, cacheRows, 1, 1}},
                                  {TextDecoderStep::valueCacheUpdates, DataType::float16, {1, cacheRows, 1, 1}}}};
    if (withAlignment) description.outputs.push_back({alignmentOutput, DataType::float16, {1, d.frames}});
    return description;
}

std::vector<std::array<std::int64_t, 2>> TextDecoderNetwork::defaultAlignmentHeads(const Dimensions& d) {
    std::vector<std::array<std::int64_t, 2>> heads;
    // Takes every head of the later half of the layers. The division rounds down, so 4 layers give
    // layers 2 and 3, 5 layers give 2, 3 and 4, and a single layer gives layer 0.
    for (std::int64_t layer = d.layers / 2; layer < d.layers; ++layer) {
        for (std::int64_t head = 0; head < d.heads; ++head) heads.push_back({layer, head});
    }
    return heads;
}

// Gathers the scalar inputs and checks them before they serve as indices: the token picks an
// embedding row, the position picks a positional row, and updateColumn is the cache column set by
// the mask.
TextDecoderNetwork::Step TextDecoderNetwork::readStep(const FeatureProvider& inputs) const {
    Step step{};
    step.token = inputs.featureValue(TextDecoderStep::inputIds)->data<std::int32_t>()[0];
    if (step.token < 0 || step.token >= dimensions_.vocabulary) {
        throw PredictionError("input_ids " + std::to_string(step.token) + " lies outside the vocabulary of " +
                              std::to_string(dimensions_.vocabulary) + " tokens");
    }
    step.position = inputs.featureValue(TextDecoderStep::cacheLength)->data<std::int32_t>()[0];
    if (step.position < 0 || step.position >= dimensions_.positions) {
        throw PredictionError("cache_length " + std::to_string(step.position) + " lies outside the " +
                              std::to_string(dimensions_.positions) + " positions");
    }
    const auto mask = inputs.featureValue(TextDecoderStep::updateMask)->data<std::int32_t>();
    // updateColumn means something only if this ends at exactly 1. Mask [0, 1, 0] gives column 1;
    // [0, 0, 0] leaves the count at 0 and [0, 1, 1] reaches 2, so both are refused.
    std::size_t ones = 0;
    for (std::size_t s = 0; s < mask.size(); ++s) {
        if (mask[s] == 1) {
            ++ones;
            step.updateColumn = s;
        } else if (mask[s] != 0) {
            ones = mask.size();  // any other value spoils it as surely as a second 1
        }
    }
    if (ones != 1) throw PredictionError("kv_cache_update_mask must hold a single 1 and zeros elsewhere");
    return step;
}

// Computes every block's keys and values for one encoder output. They depend on the audio and not
// on the token, so one result can serve many steps.
CrossAttentionCache TextDecoderNetwork::crossAttention(const MultiArray& encoder) const {
    ThreadPool& pool = ThreadPool::shared();
    const std::size_t width = size(dimensions_.width), frames = size(dimensions_.frames);
    const Half* channels = encoder.data<Half>().data();
    // In the scratch the encoder used before: it is not needed again until the next window.
    auto scratch = sharedScratch().acquire();
    // One buffer holds three equal parts: the transposed input, the keys and the values. It grows
    // only when too small, and must do so before the pointers below are taken, since resizing may
    // move the storage.
    if (scratch->size() < 3 * width * frames) scratch->resize(3 * width * frames);
    float* timeMajor = scratch->data();
    float* keys = timeMajor + width * frames;
    float* values = keys + width * frames;
    // Transposes [width, frames] into [frames, width] while widening to float. With width 4 and 3
    // frames, channel 2 at frame 1 moves from index 2 * 3 + 1 = 7 to 1 * 4 + 2 = 6. Each range
    // writes its own frames, so the workers need no locking.
    parallel::forRanges(pool, frames, 16, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t t = begin; t < end; ++t) {
            for (std::size_t c = 0; c < width; ++c) timeMajor[t * width + c] = channels[c * frames + t].toFloat();
        }
    });
    CrossAttentionCache cache;
    for (const auto& block : blocks_) {
        // keys and values are overwritten by the next block, so they have to be converted into the
        // cache before this pass ends.
        block.crossKeysValues(pool, timeMajor, frames, keys, values);
        auto& halfKeys = cache.keys.emplace_back(width * frames);
        auto& halfValues = cache.values.emplace_back(width * frames);
        parallel::forRanges(pool, frames, 16, [&](std::size_t begin, std::size_t end, std::size_t) {
            const std::size_t first = begin * width, count = (end - begin) * width;
            floatToHalf({keys + first, count}, {halfKeys.data() + first, count});
            floatToHalf({values + first, count}, {halfValues.data() + first, count});
        });
    }
    return cache;
}

FeatureProvider TextDecoderNetwork::predict(const FeatureProvider& inputs) const {
    ThreadPool& pool = ThreadPool::shared();
    // Runs first so that a bad token, position or mask is rejected before any cross-attention work
    // is done.
    const Step step = readStep(inputs);
    // The result holds one key buffer and one value buffer per layer, which the loop below picks
    // by layer index.
    const auto cross = memo_.get(*inputs.featureValue(TextDecoderStep::encoderOutput),
                                 [this](const MultiArray& encoder) { return crossAttention(encoder); });
    auto workspace = workspaces_.acquire();
    const std::size_t width = size(dimensions_.width), frames = size(dimensions_.frames);
    const std::size_t length = size(dimensions_.positions);

    tokens_.widenRows(size(step.token), size(step.token) + 1, workspace->x.data());
    // normed serves here as a spare buffer for the position embedding, which is then added onto
    // the token embedding in x. Its contents are not needed after the addition.
    positions_.widenRows(size(step.position), size(step.position) + 1, workspace->block.normed.data());
    kernels::add(workspace->block.normed.data(), workspace->x.data(), width);
    // Prepared once, because the padding mask and the update column are the same for every layer
    // of this step.
    workspace->columns.assign(inputs.featureValue(TextDecoderStep::paddingMask)->data<Half>().data(), length,
                              step.updateColumn);

    const Half* keys = inputs.featureValue(TextDecoderStep::keyCache)->data<Half>().data();
    const Half* values = inputs.featureValue(TextDecoderStep::valueCache)->data<Half>().data();
    const Shape updateShape{1, dimensions_.layers * dimensions_.width, 1, 1};
    MultiArray newKeys(updateShape, DataType::float16), newValues(updateShape, DataType::float16);
    // The heads are summed into this buffer, and a reused workspace still holds the previous
    // step's weights.
    std::fill(workspace->alignment.begin(), workspace->alignment.end(), 0.0f);
    for (std::size_t layer = 0; layer < blocks_.size(); ++layer) {
        auto& scratch = workspace->block;
        // Each layer owns width rows of length columns. With width 4 and length 5, layer 2 starts
        // at element 2 * 4 * 5 = 40.
        const DecoderBlock::CacheView cache{keys + layer * width * length, values + layer * width * length, length};
        blocks_[layer].step(pool, workspace->x.data(), cache, workspace->columns, cross->keys[layer].data(),
                            cross->values[layer].data(), frames, scratch);
        // After the step, the second and third width-sized parts of qkv hold this token's key and
        // value. With width 4, floats 4 to 7 are the key, and for layer 2 they go to rows 8 to 11.
        // All layers share the scratch, so this must happen before the next block runs.
        floatToHalf({scratch.qkv.data() + width, width}, newKeys.mutableData<Half>().subspan(layer * width, width));
        floatToHalf({scratch.qkv.data() + 2 * width, width},
                    newValues.mutableData<Half>().subspan(layer * width, width));
        for (const auto& [alignedLayer, head] : alignmentHeads_) {
            if (size(alignedLayer) != layer) continue;
            // Adds the head's row of frame weights, also before the next layer overwrites the
            // scratch. A pair listed twice is added twice and counted twice in the divisor below.
            kernels::add(scratch.probabilities.data() + size(head) * frames, workspace->alignment.data(), frames);
        }
    }

    finalNorm_.applyVector(workspace->x.data(), workspace->block.normed.data());
    std::fill(workspace->logits.begin(), workspace->logits.end(), 0.0f);
    // The token embedding matrix doubles as the output projection: each logit is the dot product
    // of the normalized state with that token's embedding row.
    parallel::dotRows(pool, tokens_, workspace->block.normed.data(), workspace->logits.data());

    FeatureProvider outputs;
    MultiArray logits({1, 1, dimensions_.vocabulary}, DataType::float16);
    floatToHalf(workspace->logits, logits.mutableData<Half>());
    outputs.set(TextDecoderStep::logits, std::move(logits));
    outputs.set(TextDecoderStep::keyCacheUpdates, std::move(newKeys));
    outputs.set(TextDecoderStep::valueCacheUpdates, std::move(newValues));
    if (withAlignment_) {
        MultiArray alignment({1, dimensions_.frames}, DataType::float16);
        // Turns the sum into a mean over the selected heads, for example a factor of 1/12 for 12
        // heads. The constructor has already ruled out an empty list here. Scaling in place is
        // fine because the buffer is cleared at the next step.
        const float scale = 1.0f / static_cast<float>(alignmentHeads_.size());
        for (auto& weight : workspace->alignment) weight *= scale;
        floatToHalf(workspace->alignment, alignment.mutableData<Half>());
        outputs.set(alignmentOutput, std::move(alignment));
    }
    return outputs;
}

}  // namespace platform::ml
