/*
 * Builds, serialises, hashes and prints the channel choice used when audio becomes mono. The two
 * factories fill the field their case does not use with a fixed value, and the other functions
 * branch on the tag before reading a field. Encoding and decoding share the key constants, so a
 * value written by one is read back by the other.
 */
#include "engine/Core/Audio/AudioInputConfig.h"

#include <utility>

namespace sonara {
namespace {

constexpr const char* kSpecificChannel = "specificChannel";
constexpr const char* kSumChannels = "sumChannels";

// Mixes the shifted seed back in, so the result depends on order: lists [0, 2] and [2, 0], which
// compare unequal, normally hash apart.
void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

}  // namespace

using ChannelMode = AudioInputConfig::ChannelMode;

ChannelMode ChannelMode::specificChannel(std::int64_t channel) {
    return ChannelMode(Tag::specificChannel, channel, std::nullopt);
}

ChannelMode ChannelMode::sumChannels(Channels channels) {
    return ChannelMode(Tag::sumChannels, 0, std::move(channels));
}

OrderedJSON ChannelMode::encode() const {
    OrderedJSON payload = OrderedJSON::object();
    if (tag() == Tag::specificChannel) {
        payload["_0"] = channel();
        return OrderedJSON{{kSpecificChannel, std::move(payload)}};
    }
    // An absent list leaves the key out while an empty one still writes it, which keeps the two
    // distinct through decode.
    if (channels()) payload["_0"] = encodeInt64Array(*channels());
    return OrderedJSON{{kSumChannels, std::move(payload)}};
}

ChannelMode ChannelMode::decode(const JSONReader& reader) {
    const bool specific = reader.contains(kSpecificChannel);
    const bool sum = reader.contains(kSumChannels);
    // Equal flags mean that neither name is present or both are.
    if (specific == sum) {
        throw DecodingError(DecodingError::Kind::typeMismatch, reader.codingPath(),
                            "Invalid number of keys found, expected one.");
    }
    if (specific) return specificChannel(reader[kSpecificChannel]["_0"].int64());
    const auto payload = reader[kSumChannels];
    if (const auto list = payload.optional("_0")) return sumChannels(list->int64Array());
    return sumChannels(std::nullopt);
}

std::size_t ChannelMode::hashValue() const {
    std::size_t seed = 0;
    combine(seed, static_cast<std::size_t>(tag_));
    if (tag() == Tag::specificChannel) {
        combine(seed, std::hash<std::int64_t>{}(channel()));
        return seed;
    }
    // Hashing presence first separates an absent list (0, then stop) from an empty one (1, then
    // length 0).
    combine(seed, channels().has_value() ? 1 : 0);
    if (!channels()) return seed;
    combine(seed, channels()->size());
    for (const auto channel : *channels()) combine(seed, std::hash<std::int64_t>{}(channel));
    return seed;
}

std::ostream& operator<<(std::ostream& out, const ChannelMode& mode) {
    if (mode.tag() == ChannelMode::Tag::specificChannel) return out << "specificChannel(" << mode.channel() << ")";
    if (!mode.channels()) return out << "sumChannels(nil)";
    out << "sumChannels([";
    for (std::size_t i = 0; i < mode.channels()->size(); ++i) out << (i ? ", " : "") << (*mode.channels())[i];
    return out << "])";
}

}  // namespace sonara
