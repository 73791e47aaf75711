#pragma once

// Small helpers shared by the FFmpeg-backed audio classes.

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <string>

namespace platform::audio::ffmpeg {

inline std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
    return text;
}

// A layout that FFmpeg's converter accepts for `channels` channels: the source's own when it names
// its channels, else the default order for that count.
inline AVChannelLayout usableLayout(const AVChannelLayout& source, int channels) {
    AVChannelLayout layout{};
    if (source.order != AV_CHANNEL_ORDER_UNSPEC && source.nb_channels == channels &&
        av_channel_layout_copy(&layout, &source) == 0) {
        return layout;
    }
    av_channel_layout_default(&layout, channels);
    return layout;
}

}  // namespace platform::audio::ffmpeg
