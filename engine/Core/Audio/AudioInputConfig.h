#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "engine/Utilities/JSONCoding.h"

namespace sonara {

// How the audio front end reads its input; the engine configuration carries one.
struct AudioInputConfig {
    // How audio with two or more channels becomes mono when a file is loaded.
    class ChannelMode {
    public:
        enum class Tag { specificChannel, sumChannels };
        using Channels = std::optional<std::vector<std::int64_t>>;

        // Only this channel (counted from 0); an index outside the file's channels reads channel 0.
        static ChannelMode specificChannel(std::int64_t channel);
        // The listed channels added and rescaled; an absent or empty list means every channel.
        // Absent and empty stay distinct values although they select the same channels.
        static ChannelMode sumChannels(Channels channels = std::nullopt);

        Tag tag() const { return tag_; }
        // The channel of `specificChannel`; 0 for the other case.
        std::int64_t channel() const { return channel_; }
        // The list of `sumChannels`; absent for the other case.
        const Channels& channels() const { return channels_; }

        // {"specificChannel":{"_0":1}}, {"sumChannels":{"_0":[0,2]}}, or {"sumChannels":{}} for no list.
        OrderedJSON encode() const;
        // Exactly one of the two case names must be present (other keys are ignored), else a
        // typeMismatch DecodingError "Invalid number of keys found, expected one.".
        static ChannelMode decode(const JSONReader& reader);

        // Same case and equal values; lists compare by length and elements in order.
        friend bool operator==(const ChannelMode&, const ChannelMode&) = default;

        // Agrees with equality: the tag, then the channel, or the list's presence, length and elements.
        std::size_t hashValue() const;

    private:
        ChannelMode(Tag tag, std::int64_t channel, Channels channels)
            : tag_(tag), channel_(channel), channels_(std::move(channels)) {}

        // The value of the other case keeps its empty form, so member-wise equality is case equality.
        Tag tag_;
        std::int64_t channel_;
        Channels channels_;
    };

    ChannelMode channelMode = ChannelMode::sumChannels();
};

// "specificChannel(1)", "sumChannels(nil)", "sumChannels([0, 2])".
std::ostream& operator<<(std::ostream& out, const AudioInputConfig::ChannelMode& mode);

}  // namespace sonara

template <>
struct std::hash<sonara::AudioInputConfig::ChannelMode> {
    std::size_t operator()(const sonara::AudioInputConfig::ChannelMode& mode) const { return mode.hashValue(); }
};
