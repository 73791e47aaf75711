/*
 * Reads audio files into mono samples at targetSampleRate, whole or by time range.
 * loadAudioAsFloatArray() walks a recording in segments; for each, loadAudio() turns times into
 * frames and either reads them directly or passes them to resampleAudio(), which reads piece by
 * piece, mixes each piece down with convertToMono() and then converts its rate. The open file
 * carries the read position and the repairs between these calls, so the position must be set
 * before resampling, and repairs are reported after the last read. resampleAudio() and
 * convertToMono() log a failure and return null, which loadAudio() turns into a WhisperError.
 */
#include "engine/Core/Audio/AudioFileLoading.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>

#include "engine/Core/Audio/AudioFilePieces.h"
#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Utilities/AppendContents.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"
#include "support/ConcurrentForEach.h"

namespace sonara {

using platform::audio::AudioConverter;
using platform::audio::AudioFile;
using platform::audio::AudioFormat;
using platform::audio::PcmBuffer;

namespace {

using audiofile::maxFrames;
using audiofile::twoDecimals;

std::string describe(double value) { return Logging::describe(value); }

void requireFile(const std::string& path) {
    std::error_code ignored;
    // The overload with an error code does not throw on a path that cannot be examined; it returns
    // false, so the caller gets the same WhisperError as for a missing file.
    if (!std::filesystem::exists(path, ignored)) {
        throw WhisperError::loadAudioFailed("Resource path does not exist " + path);
    }
}

// A time argument must be a number and not negative before it becomes a frame position.
void requireTime(std::optional<double> time, const char* name) {
    if (time && (std::isnan(*time) || *time < 0)) {
        throw WhisperError::loadAudioFailed(std::string("Invalid ") + name + " time " + describe(*time));
    }
}

void logBufferDetails(const char* what, double rate, std::uint32_t channels, std::int64_t frames) {
    if (!Logging::enabled(Logging::LogLevel::debug)) return;
    Logging::debug(std::string(what) + " details - Sample Rate: " + describe(rate) +
                   " Hz, Channel Count: " + std::to_string(channels) + ", Frame Length: " + std::to_string(frames) +
                   ", Duration: " + describe(static_cast<double>(frames) / rate) + "s");
}

// Guards the pointer below, not the handler's run: files loaded in parallel may call the handler
// from several threads at once.
std::mutex warningMutex;
std::shared_ptr<const AudioFileLoading::WarningHandler> warningHandler;

void warn(const std::string& line) {
    // The handler is copied under the lock and called outside it. It may therefore call
    // setWarningHandler() itself without a deadlock, and it stays alive through the call even if
    // another thread replaces it meanwhile.
    std::shared_ptr<const AudioFileLoading::WarningHandler> handler;
    {
        std::lock_guard lock(warningMutex);
        handler = warningHandler;
    }
    if (handler) {
        (*handler)(line);
    } else {
        Logging::info(line);
    }
}

std::string counted(std::int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "m:ss.cc", with hours in front from the first hour on.
std::string clockTime(double seconds) {
    // Rounds to hundredths before splitting into fields, so that a carry reaches the minutes and
    // hours: 59.996 s becomes 6000 hundredths and prints as 1:00.00, not 0:60.00.
    const auto hundredths = static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * 100));
    const auto totalSeconds = hundredths / 100;
    char text[64];
    if (totalSeconds >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%02lld", static_cast<long long>(totalSeconds / 3600),
                      static_cast<long long>(totalSeconds / 60 % 60), static_cast<long long>(totalSeconds % 60),
                      static_cast<long long>(hundredths % 100));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld.%02lld", static_cast<long long>(totalSeconds / 60),
                      static_cast<long long>(totalSeconds % 60), static_cast<long long>(hundredths % 100));
    }
    return text;
}

std::string unusableRemark(const std::string& name, std::int64_t count) {
    return name + ": " +
           counted(count, "sample was NaN, infinite or out of range and was read as 0",
                   "samples were NaN, infinite or out of range and were read as 0");
}

// No samples give a peak of 0. A NaN is passed over, because std::max keeps its first argument
// when the comparison is false.
float peakOf(const float* samples, std::size_t count) {
    float peak = 0;
    for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(samples[i]));
    return peak;
}

}  // namespace

namespace audiofile {

std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Times become frames by rounding down, and the end is held at the file's length. At 44100 Hz with
// 441000 frames, 1.5 s to 20 s starts at frame 66150, ends at 441000 and so holds 374850 frames.
// Equal start and end give an empty range.
FrameRange frameRange(double sampleRate, std::int64_t length, std::optional<double> startTime,
                      std::optional<double> endTime) {
    const double startFrame = std::floor(startTime.value_or(0) * sampleRate);
    const double endFrame = endTime ? std::min(static_cast<double>(length), std::floor(*endTime * sampleRate))
                                    : static_cast<double>(length);
    // The start is not held at the length, so one past the end of the file fails here. So does an
    // infinite start, before the casts below, which need values that fit an integer.
    if (startFrame > endFrame) {
        throw WhisperError::loadAudioFailed("Start frame " + describe(startFrame) + " lies after end frame " +
                                            describe(endFrame));
    }
    const auto start = static_cast<std::int64_t>(startFrame);
    return {start, static_cast<std::int64_t>(endFrame) - start};
}

// Mixing down comes before resampling, so the converter has one channel to work on instead of all
// the file's. Either step's failure is passed on as null.
AudioBufferPtr convertPiece(const AudioBufferPtr& read, const AudioInputConfig::ChannelMode& channelMode,
                            const AudioFormat& output) {
    const auto mono = AudioFileLoading::convertToMono(read, channelMode);
    if (!mono) {
        Logging::error("Failed to process audio channels");
        return nullptr;
    }
    auto piece = AudioFileLoading::resampleAudio(*mono, output.sampleRate, output.channelCount);
    if (!piece) Logging::error("Failed to resample audio chunk");
    return piece;
}

}  // namespace audiofile

void AudioFileLoading::setWarningHandler(WarningHandler handler) {
    // An empty handler is stored as null, which sends warnings back to Logging::info().
    auto shared = handler ? std::make_shared<const WarningHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(warningMutex);
    warningHandler = std::move(shared);
}

void AudioFileLoading::reportRepairs(const std::string& name, const AudioFile::Repairs& repairs) {
    if (repairs.skippedFrames > 0) {
        std::string line = name + ": " +
                           counted(repairs.skippedFrames, "frame could not be decoded and was skipped",
                                   "frames could not be decoded and were skipped") +
                           ", at ";
        for (std::size_t i = 0; i < repairs.skippedFrameTimes.size(); ++i) {
            line += (i > 0 ? ", " : "") + clockTime(repairs.skippedFrameTimes[i]);
        }
        // The list of times can be shorter than the count: with 12 skipped frames and 10 known
        // times, the line names those 10 and closes with this remark.
        if (repairs.skippedFrames > static_cast<std::int64_t>(repairs.skippedFrameTimes.size())) line += " and later";
        warn(line);
    }
    if (repairs.unusableSamples > 0) warn(unusableRemark(name, repairs.unusableSamples));
}

std::optional<std::vector<float>> AudioFileLoading::repairedSamples(std::span<const float> samples,
                                                                    const std::string& name) {
    // Nothing to repair returns no vector, so the caller can go on with its own samples and no
    // copy is made.
    if (std::none_of(samples.begin(), samples.end(), AudioFile::isUnusableSample)) return std::nullopt;
    std::vector<float> repaired(samples.begin(), samples.end());
    std::int64_t replaced = 0;
    for (auto& sample : repaired) {
        if (AudioFile::isUnusableSample(sample)) {
            sample = 0;
            ++replaced;
        }
    }
    warn(unusableRemark(name, replaced));
    return repaired;
}

AudioBufferPtr AudioFileLoading::loadAudio(const std::string& path, const AudioInputConfig::ChannelMode& channelMode,
                                           std::optional<double> startTime, std::optional<double> endTime,
                                           std::optional<std::uint32_t> maxReadFrameSize) {
    requireFile(path);
    auto file = AudioFile::open(path);
    auto buffer = loadAudio(*file, channelMode, startTime, endTime, maxReadFrameSize);
    // Reached only when the load succeeds; if it throws, the error is reported without the
    // repairs.
    reportRepairs(path, file->repairs());
    return buffer;
}

// Leaves the file's repairs unreported, so that a caller loading many segments from one file can
// report them once at the end.
AudioBufferPtr AudioFileLoading::loadAudio(AudioFile& file, const AudioInputConfig::ChannelMode& channelMode,
                                           std::optional<double> startTime, std::optional<double> endTime,
                                           std::optional<std::uint32_t> maxReadFrameSize) {
    const double rate = file.fileFormat().sampleRate;
    const std::uint32_t channels = file.fileFormat().channelCount;
    const std::int64_t length = file.length();
    requireTime(startTime, "start");
    // Infinity is accepted as an end, since frameRange() holds it at the file's length. A negative
    // end needs no check of its own: it lies before any valid start and fails there.
    if (endTime && std::isnan(*endTime)) throw WhisperError::loadAudioFailed("Invalid end time nan");
    // Buffers count frames in 32 bits, so the length is limited before the casts further down.
    if (static_cast<double>(length) > maxFrames) {
        throw WhisperError::loadAudioFailed("Audio file is too long: " + std::to_string(length) + " frames");
    }
    if (maxReadFrameSize && *maxReadFrameSize == 0)
        throw WhisperError::loadAudioFailed("Read size must be at least 1 frame");

    const auto [start, frameCount] = audiofile::frameRange(rate, length, startTime, endTime);
    file.setFramePosition(start);

    AudioBufferPtr buffer;
    // Audio already at the target rate with one channel is read in a single call, without
    // conversion; channelMode and maxReadFrameSize have no effect on this path.
    if (rate == targetSampleRate && channels == 1) {
        buffer = PcmBuffer::create(file.processingFormat(), static_cast<std::uint32_t>(frameCount));
        if (!buffer) throw WhisperError::loadAudioFailed("Unable to create audio buffer");
        try {
            file.read(*buffer, static_cast<std::uint32_t>(frameCount));
        } catch (const std::exception& error) {
            throw WhisperError::loadAudioFailed(std::string("Failed to read audio file: ") + error.what());
        }
    } else {
        buffer = resampleAudio(file, targetSampleRate, 1, channelMode, frameCount,
                               maxReadFrameSize.value_or(
                                   static_cast<std::uint32_t>(Constants::defaultAudioReadFrameSize)));
        if (!buffer) throw WhisperError::loadAudioFailed("Failed to process audio buffer");
    }
    logBufferDetails("Audio source", rate, channels, length);
    logBufferDetails("Audio buffer", buffer->format().sampleRate, buffer->format().channelCount, buffer->frameLength());
    Logging::logCurrentMemoryUsage("After loadAudio function");
    return buffer;
}

// Converts the stretch that begins at the file's current position, so the caller has to move there
// first. Besides the full output, one reusable read buffer is held in the file's own format,
// however long the stretch is.
AudioBufferPtr AudioFileLoading::resampleAudio(AudioFile& file, double sampleRate, std::uint32_t channelCount,
                                               const AudioInputConfig::ChannelMode& channelMode,
                                               std::optional<std::int64_t> frameCount, std::uint32_t maxReadFrameSize) {
    const double inputRate = file.fileFormat().sampleRate;
    const std::int64_t startPosition = file.framePosition();
    const std::int64_t frames = std::max<std::int64_t>(0, frameCount.value_or(file.length()));
    const std::int64_t endPosition = std::min(startPosition + frames, file.length());

    const auto outputFormat = AudioFormat::standard(sampleRate, channelCount);
    if (!outputFormat) {
        Logging::error("Failed to create output audio format");
        return nullptr;
    }
    Logging::debug("Resampling " + twoDecimals(static_cast<double>(frames) / inputRate) + " seconds of audio");
    // The output is sized for the whole stretch: 441000 frames at 44100 Hz become 160000 at 16000
    // Hz. The negated comparison below also refuses NaN, which a plain test for "greater" would
    // let through to the cast.
    const double capacity = std::floor(static_cast<double>(frames) / inputRate * sampleRate);
    if (!(capacity <= maxFrames)) {
        Logging::error("Converted audio would hold " + describe(capacity) + " frames, more than a buffer can");
        return nullptr;
    }
    AudioBufferPtr output = PcmBuffer::create(*outputFormat, static_cast<std::uint32_t>(capacity));
    if (!output) {
        Logging::error("Failed to create output buffer");
        return nullptr;
    }
    AudioBufferPtr readBuffer = maxReadFrameSize > 0
                                    ? AudioBufferPtr(PcmBuffer::create(file.processingFormat(), maxReadFrameSize))
                                    : nullptr;
    if (!readBuffer) {
        Logging::error("Failed to create read buffer of " + std::to_string(maxReadFrameSize) + " frames");
        return nullptr;
    }
    // An empty stretch is a success with an empty buffer, not null, which the caller would take
    // for a failure.
    if (startPosition >= endPosition) return output;

    while (true) {
        const std::int64_t position = file.framePosition();
        // The last read is shortened to stop at the end of the stretch: 441000 frames in reads of
        // 100000 take four full reads and one of 41000.
        const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(endPosition - position, maxReadFrameSize));
        const std::int64_t next = position + count;
        Logging::debug("Resampling " + twoDecimals(static_cast<double>(position) / inputRate) + "s - " +
                       twoDecimals(static_cast<double>(next) / inputRate) + "s");
        try {
            file.read(*readBuffer, count);
        } catch (const std::exception& error) {
            Logging::error(std::string("Error reading audio file: ") + error.what());
            return nullptr;
        }
        // A short read means the file holds less than it declared: it has ended.
        const bool ended = readBuffer->frameLength() < count;
        // A read that delivers nothing has nothing to convert, so it goes straight to the end test
        // with what was gathered so far.
        if (readBuffer->frameLength() > 0) {
            const auto piece = audiofile::convertPiece(readBuffer, channelMode, *outputFormat);
            // One failed piece gives up the whole output, as leaving it out would move all later
            // audio forward in time.
            if (!piece) return nullptr;
            if (!appendContents(*output, *piece, 0, piece->frameLength())) {
                Logging::error("Failed to append audio chunk");
                return nullptr;
            }
        }
        // The position is asked of the file anew in each round, so a file that runs out early
        // might never reach endPosition; the second condition stops the loop then and returns the
        // shorter audio.
        if (next >= endPosition || ended) return output;
    }
}

// Each call makes a converter of its own, so no resampler state passes from one piece to the next.
// Errors thrown by resampleBuffer() are logged and become null.
AudioBufferPtr AudioFileLoading::resampleAudio(const PcmBuffer& buffer, double sampleRate, std::uint32_t channelCount) {
    const auto outputFormat = AudioFormat::standard(sampleRate, channelCount);
    if (!outputFormat) {
        Logging::error("Failed to create output audio format");
        return nullptr;
    }
    auto converter = AudioConverter::create(buffer.format(), *outputFormat);
    if (!converter) {
        Logging::error("Failed to create audio converter");
        return nullptr;
    }
    try {
        return resampleBuffer(buffer, *converter);
    } catch (const std::exception& error) {
        Logging::error(std::string("Failed to resample buffer: ") + error.what());
        return nullptr;
    }
}

AudioBufferPtr AudioFileLoading::resampleBuffer(const PcmBuffer& buffer, AudioConverter& converter) {
    double capacity = converter.outputFormat().sampleRate * buffer.frameLength() / converter.inputFormat().sampleRate;
    if (capacity != std::floor(capacity)) {
        // 1024 frames from 44100 Hz to 16000 Hz come to about 371.52 and are rounded to 372. A
        // single frame comes to about 0.36 and would round to 0, so at least one frame is kept.
        const double rounded = std::max(1.0, std::nearbyint(capacity));  // ties go to the even neighbour
        Logging::debug("Rounding buffer frame capacity from " + describe(capacity) + " to " + describe(rounded) +
                       " to better fit new sample rate");
        capacity = rounded;
    }
    if (!(capacity <= maxFrames)) {
        throw WhisperError::audioProcessingFailed("Converted buffer of " + describe(capacity) + " frames is too large");
    }
    AudioBufferPtr output = PcmBuffer::create(converter.outputFormat(), static_cast<std::uint32_t>(capacity));
    if (!output) throw WhisperError::audioProcessingFailed("Failed to create converted buffer");
    try {
        converter.convert(buffer, *output);
    } catch (const std::exception& error) {
        throw WhisperError::audioProcessingFailed(std::string("Error converting audio: ") + error.what());
    }
    // The resampler sees each input frame once and may end a frame or two short of the computed
    // length; holding the last value keeps every piece at that length without a click.
    const auto& format = output->format();
    // Needs at least one converted frame, since the last one is repeated, and separate channels,
    // since the fill runs along one channel's samples. If 370 of 372 frames were made, the last
    // two take the value of the one at index 369.
    if (output->frameLength() > 0 && output->frameLength() < output->frameCapacity() && !format.interleaved) {
        for (std::uint32_t c = 0; c < format.channelCount; ++c) {
            float* samples = output->floatChannelData(c);
            std::fill(samples + output->frameLength(), samples + output->frameCapacity(),
                      samples[output->frameLength() - 1]);
        }
        output->setFrameLength(output->frameCapacity());
    }
    return output;
}

AudioBufferPtr AudioFileLoading::convertToMono(const AudioBufferPtr& buffer,
                                               const AudioInputConfig::ChannelMode& mode) {
    const auto& format = buffer->format();
    const std::uint32_t channels = format.channelCount;
    // Mono audio is returned as the same buffer, not a copy, so the result may share its samples
    // with the argument.
    if (channels < 2) return buffer;
    if (format.interleaved || buffer->floatChannelData(0) == nullptr) {
        Logging::error("Buffer did not contain floatChannelData.");
        return nullptr;
    }
    const auto monoFormat = AudioFormat::standard(format.sampleRate, 1);
    if (!monoFormat) {
        Logging::error("Failed to create AVAudioFormat object.");
        return nullptr;
    }
    AudioBufferPtr mono = PcmBuffer::create(*monoFormat, buffer->frameCapacity());
    if (!mono) {
        Logging::error("Failed to create mono buffer.");
        return nullptr;
    }
    const std::size_t n = buffer->frameLength();
    mono->setFrameLength(buffer->frameLength());
    float* out = mono->floatChannelData(0);
    // The mix adds each channel onto what is already there, so the buffer has to start at zero.
    std::fill(out, out + n, 0.0f);
    auto copyChannel = [&](std::uint32_t channel) {
        const float* in = buffer->floatChannelData(channel);
        std::copy(in, in + n, out);
    };

    if (mode.tag() == AudioInputConfig::ChannelMode::Tag::specificChannel) {
        const auto channel = mode.channel();
        // A channel the audio does not have falls back to the first one: asking for channel 5 of a
        // stereo file gives channel 0.
        copyChannel(channel >= 0 && channel < channels ? static_cast<std::uint32_t>(channel) : 0);
        return mono;
    }
    std::vector<std::uint32_t> chosen;
    const auto& list = mode.channels();
    // A missing or empty list means all channels, whereas a list with no usable entry means the
    // first channel alone. Unusable entries are skipped but repeats are kept: for stereo, the list
    // 1, 7, 1 adds channel 1 twice.
    if (list && !list->empty()) {
        for (auto channel : *list) {
            if (channel >= 0 && channel < channels) chosen.push_back(static_cast<std::uint32_t>(channel));
        }
        if (chosen.empty()) {
            copyChannel(0);
            Logging::debug("No valid channel indices provided, defaulting to first channel");
            return mono;
        }
    } else {
        for (std::uint32_t c = 0; c < channels; ++c) chosen.push_back(c);
    }
    float peak = 0;
    for (auto channel : chosen) {
        const float* in = buffer->floatChannelData(channel);
        peak = std::max(peak, peakOf(in, n));
        for (std::size_t i = 0; i < n; ++i) out[i] += in[i];
    }
    // The sum is brought back to the loudest chosen channel's peak.
    const float scale = peak / std::max(peakOf(out, n), peakFloor);
    // Two equal channels peaking at 0.8 sum to 1.6 and are scaled by 0.5, back to 0.8. Channels
    // that cancel each other out leave a sum of zeros, where peakFloor keeps the division from
    // being by zero.
    for (std::size_t i = 0; i < n; ++i) out[i] *= scale;
    return mono;
}

// Moves the first channel out rather than copying it: each chunk is zeroed once it has been
// appended, so afterwards the buffer keeps its length but holds silence and cannot be converted
// again.
std::vector<float> AudioFileLoading::convertBufferToArray(PcmBuffer& buffer, std::int64_t chunkSize) {
    float* samples = buffer.floatChannelData(0);
    if (samples == nullptr) return {};
    // A step of 0 would never advance the loop below, and a negative one would turn into a huge
    // unsigned number.
    if (chunkSize < 1) {
        Logging::error("Invalid chunk size " + std::to_string(chunkSize) + ": must be at least 1");
        return {};
    }
    const std::size_t n = buffer.frameLength();
    std::vector<float> result;
    result.reserve(n);
    for (std::size_t start = 0; start < n; start += static_cast<std::size_t>(chunkSize)) {
        const std::size_t end = std::min(start + static_cast<std::size_t>(chunkSize), n);
        result.insert(result.end(), samples + start, samples + end);
        std::fill(samples + start, samples + end, 0.0f);
    }
    return result;
}

std::vector<float> AudioFileLoading::loadAudioAsFloatArray(const std::string& path,
                                                           const AudioInputConfig::ChannelMode& channelMode,
                                                           std::optional<double> startTime,
                                                           std::optional<double> endTime) {
    requireFile(path);
    auto file = AudioFile::open(path);
    requireTime(startTime, "start");
    if (endTime && std::isnan(*endTime)) throw WhisperError::loadAudioFailed("Invalid end time nan");
    const double duration = static_cast<double>(file->length()) / file->fileFormat().sampleRate;
    double time = startTime.value_or(0);
    const double end = std::min(duration, endTime.value_or(duration));
    std::vector<float> samples;
    // Room for the whole recording up front, so that growing never copies hours of samples: pages are
    // only used once written, and a length the file merely claims costs nothing it does not deliver.
    try {
        // The comparison also protects the cast, because a negative length cannot be converted to
        // an unsigned size. The reservation is only a hint, and the samples actually read decide
        // the final size.
        if (end > time) samples.reserve(static_cast<std::size_t>(std::ceil((end - time) * targetSampleRate)) + 16000);
    } catch (const std::exception&) {
        // A length beyond any memory: the vector grows as the samples come.
    }
    // A start at or past the end returns an empty vector: asking for 90 s in a 60 s file is no
    // error here, although loadAudio() throws for the same start.
    while (time < end) {
        const double segmentEnd = std::min(end, time + segmentLength);
        // The segment's buffer is released at the end of each step; its samples are appended directly.
        const auto segment = loadAudio(*file, channelMode, time, segmentEnd);
        const float* channel = segment->floatChannelData(0);
        if (channel) samples.insert(samples.end(), channel, channel + segment->frameLength());
        // The next segment starts at exactly the time this one ended, and frameRange() rounds both
        // to the same frame, so segments neither overlap nor leave a gap.
        time = segmentEnd;
    }
    reportRepairs(path, file->repairs());
    return samples;
}

std::vector<Result<std::vector<float>>> AudioFileLoading::loadAudio(const std::vector<std::string>& paths,
                                                                    const AudioInputConfig::ChannelMode& channelMode) {
    // Each worker writes only the slot of its own index, so the slots need no lock and the results
    // keep the order of the paths, whichever file finishes first.
    std::vector<std::optional<Result<std::vector<float>>>> outcomes(paths.size());
    const auto workers = static_cast<std::size_t>(ferrox::ConcurrencyUtilities::activeProcessorCount());
    ferrox::concurrentForEach(paths.size(), workers, [&](std::size_t i) {
        try {
            outcomes[i] = Result<std::vector<float>>::success(loadAudioAsFloatArray(paths[i], channelMode, 0.0));
        } catch (...) {
            // An exception is kept as that file's outcome, so one unreadable file does not stop
            // the others.
            outcomes[i] = Result<std::vector<float>>::failure(std::current_exception());
        }
    });
    std::vector<Result<std::vector<float>>> results;
    results.reserve(paths.size());
    // Both branches above fill the slot, so each optional holds a value by the time it is taken
    // out.
    for (auto& outcome : outcomes) results.push_back(std::move(*outcome));
    return results;
}

// Runs on a thread of its own with a copy of the path, so the caller's string may go away. A
// failure is thrown by the future's get(), and destroying the future without waiting blocks until
// the load is done.
std::future<AudioBufferPtr> AudioProcessing::loadAudioAsync(const std::string& path) {
    return std::async(std::launch::async,
                      [path] { return AudioProcessor::loadAudio(path, AudioInputConfig::ChannelMode::sumChannels()); });
}

}  // namespace sonara
