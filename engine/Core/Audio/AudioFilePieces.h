#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/Core/Audio/AudioFileLoading.h"
#include "engine/Core/Audio/AudioInputConfig.h"
#include "platform/audio/AudioFormat.h"

// The steps a file's samples go through on their way to 16 kHz mono, shared by the loaders that hold a whole
// stretch (AudioFileLoading) and the reader that hands it on a piece at a time (AudioFileStream), so that both
// give the same samples.
namespace sonara::audiofile {

// Frame counts of buffers are 32-bit.
inline constexpr double maxFrames = 4294967295.0;

// The frames of a file's [startTime, endTime) stretch (absent: its start, its end). Frame positions drop the
// fraction, and the comparisons happen in double, so that huge times cannot overflow. Throws WhisperError
// loadAudioFailed when the start lies after the end.
struct FrameRange {
    std::int64_t start = 0;
    std::int64_t count = 0;
};
FrameRange frameRange(double sampleRate, std::int64_t length, std::optional<double> startTime,
                      std::optional<double> endTime);

// A number of seconds with two decimals, as the conversion's debug lines write them.
std::string twoDecimals(double value);

// One read of a file (`read`, at the file's rate and channel count), down-mixed and converted on its own to
// `output`; nothing, after an error line, when a step fails.
AudioBufferPtr convertPiece(const AudioBufferPtr& read, const AudioInputConfig::ChannelMode& channelMode,
                            const platform::audio::AudioFormat& output);

}  // namespace sonara::audiofile
