#include "platform/audio/AudioFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/audio/FFmpegSupport.h"

#include "platform/sys/RegularFile.h"

namespace platform::audio {
namespace {

using ffmpeg::errorText;

// Demuxers of plain audio and media files. Anything that can point at other resources (playlists,
// concat lists, image sequences, network manifests) is missing on purpose.
constexpr const char* allowedFormats =
    "wav,w64,rf64,aiff,caf,au,voc,flac,mp3,ogg,matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,aac,ac3,eac3,dts,truehd,"
    "amr,ape,wv,tta,mpc,mpc8,asf,avi,flv,mpeg,mpegts,s16le,f32le";

// Sets the samples that are no sound to 0 and returns how many there were.
std::int64_t replaceUnusable(float* samples, std::size_t count) {
    std::int64_t replaced = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (AudioFile::isUnusableSample(samples[i])) {
            samples[i] = 0;
            ++replaced;
        }
    }
    return replaced;
}

}  // namespace

struct AudioFile::Impl {
    std::string path;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* converter = nullptr;  // codec's sample format -> planar float, same rate and layout
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    AudioFormat fileFormat;
    std::int64_t length = 0;
    std::int64_t position = 0;  // index of the next frame read() delivers

    // Decoded frames not yet delivered: pending[c][pendingOffset..] starts at `position`.
    std::vector<std::vector<float>> pending;
    std::size_t pendingOffset = 0;
    bool draining = false;
    bool ended = false;

    // Packets of the stream sent to the decoder since the start (a rewind starts again), and the
    // furthest one found undecodable, so that decoding a stretch again counts none twice.
    std::int64_t sentPackets = 0;
    std::int64_t lastSkippedPacket = 0;
    double sentPacketTime = 0;  // seconds into the stream where the last sent packet begins
    bool decodedAny = false;
    int firstDecodeError = 0;
    Repairs repairs;

    ~Impl() {
        swr_free(&converter);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }

    [[noreturn]] void fail(const std::string& what, int code) const {
        throw AudioFileError(what + " " + path + ": " + errorText(code));
    }

    std::size_t pendingFrames() const { return pending.empty() ? 0 : pending[0].size() - pendingOffset; }

    void openConverter() {
        AVChannelLayout layout = ffmpeg::usableLayout(codec->ch_layout, static_cast<int>(fileFormat.channelCount));
        const int rate = static_cast<int>(fileFormat.sampleRate);
        swr_free(&converter);
        int rc = swr_alloc_set_opts2(&converter, &layout, AV_SAMPLE_FMT_FLTP, rate, &layout, codec->sample_fmt, rate, 0,
                                     nullptr);
        av_channel_layout_uninit(&layout);
        if (rc >= 0) rc = swr_init(converter);
        if (rc < 0) fail("Cannot convert the samples of", rc);
    }

    // Appends one decoded frame to `pending` as planar floats.
    void appendFrame() {
        const auto channels = fileFormat.channelCount;
        if (frame->ch_layout.nb_channels != static_cast<int>(channels)) {
            throw AudioFileError("The channel count changes inside " + path);
        }
        if (pendingOffset > 0) {
            for (auto& channel : pending)
                channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(pendingOffset));
            pendingOffset = 0;
        }
        const auto count = static_cast<std::size_t>(frame->nb_samples);
        const std::size_t start = pending[0].size();
        for (auto& channel : pending) channel.resize(start + count);
        if (frame->format == AV_SAMPLE_FMT_FLTP) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                std::memcpy(pending[c].data() + start, frame->extended_data[c], count * sizeof(float));
            }
            return;
        }
        if (frame->format != codec->sample_fmt) {
            codec->sample_fmt = static_cast<AVSampleFormat>(frame->format);
            openConverter();
        }
        std::vector<std::uint8_t*> planes(channels);
        for (std::uint32_t c = 0; c < channels; ++c)
            planes[c] = reinterpret_cast<std::uint8_t*>(pending[c].data() + start);
        const int converted = swr_convert(converter, planes.data(), frame->nb_samples,
                                          const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
        if (converted < 0) fail("Cannot convert the samples of", converted);
        for (auto& channel : pending) channel.resize(start + static_cast<std::size_t>(converted));
    }

    // Where a packet begins in seconds of the stream: its timestamp, else the samples decoded so far.
    double packetTime() const {
        const AVStream* stream = format->streams[streamIndex];
        std::int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (stamp == AV_NOPTS_VALUE) {
            return static_cast<double>(position + static_cast<std::int64_t>(pendingFrames())) / fileFormat.sampleRate;
        }
        if (stream->start_time != AV_NOPTS_VALUE) stamp -= stream->start_time;
        return std::max(0.0, static_cast<double>(stamp) * av_q2d(stream->time_base));
    }

    // The last packet sent could not be decoded: it is left out, as the ffmpeg tool does.
    void skipPacket(int code) {
        if (code == AVERROR(ENOMEM)) fail("Cannot decode", code);
        // Older decoders answer data they cannot parse with -1, which would read as "Operation not permitted".
        if (code == AVERROR(EPERM)) code = AVERROR_INVALIDDATA;
        if (firstDecodeError == 0) firstDecodeError = code;
        if (sentPackets <= lastSkippedPacket) return;  // counted on an earlier pass
        lastSkippedPacket = sentPackets;
        ++repairs.skippedFrames;
        if (repairs.skippedFrameTimes.size() < Repairs::listedTimes)
            repairs.skippedFrameTimes.push_back(sentPacketTime);
    }

    // Decodes until at least one more frame is pending; false at the end of the stream. A stream that
    // ends without one frame that decodes is no audio at all.
    bool decodeMore() {
        while (!ended) {
            int rc = avcodec_receive_frame(codec, frame);
            if (rc == 0) {
                decodedAny = true;
                appendFrame();
                av_frame_unref(frame);
                if (pendingFrames() > 0) return true;
                continue;
            }
            if (rc == AVERROR_EOF) {
                ended = true;
                break;
            }
            if (rc != AVERROR(EAGAIN)) skipPacket(rc);
            if (draining) {
                ended = true;
                break;
            }
            rc = av_read_frame(format, packet);
            if (rc < 0) {
                if (rc != AVERROR_EOF && format->pb && format->pb->error < 0) fail("Cannot read", rc);
                draining = true;
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            if (packet->stream_index != streamIndex) {
                av_packet_unref(packet);
                continue;
            }
            ++sentPackets;
            sentPacketTime = packetTime();
            rc = avcodec_send_packet(codec, packet);
            av_packet_unref(packet);
            if (rc < 0 && rc != AVERROR(EAGAIN)) skipPacket(rc);
        }
        if (!decodedAny && firstDecodeError != 0) {
            throw AudioFileError("Cannot decode " + path + ": no frame of it decodes (" + errorText(firstDecodeError) +
                                 ")");
        }
        return false;
    }

    void discard(std::int64_t frames) {
        while (frames > 0) {
            if (pendingFrames() == 0 && !decodeMore()) break;
            const auto take = static_cast<std::size_t>(
                std::min<std::int64_t>(frames, static_cast<std::int64_t>(pendingFrames())));
            pendingOffset += take;
            position += static_cast<std::int64_t>(take);
            frames -= static_cast<std::int64_t>(take);
        }
    }

    void rewind() {
        const int rc = avformat_seek_file(format, streamIndex, std::numeric_limits<std::int64_t>::min(), 0, 0,
                                          AVSEEK_FLAG_BACKWARD);
        if (rc < 0) fail("Cannot rewind", rc);
        avcodec_flush_buffers(codec);
        for (auto& channel : pending) channel.clear();
        pendingOffset = 0;
        position = 0;
        sentPackets = 0;
        draining = ended = false;
    }

    std::int64_t declaredLength() {
        const AVStream* stream = format->streams[streamIndex];
        const AVRational perFrame{1, static_cast<int>(fileFormat.sampleRate)};
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
            return av_rescale_q(stream->duration, stream->time_base, perFrame);
        }
        if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
            return av_rescale_q(format->duration, AV_TIME_BASE_Q, perFrame);
        }
        // No declared duration: count by decoding once, then start over.
        discard(std::numeric_limits<std::int64_t>::max());
        const auto counted = position;
        rewind();
        return counted;
    }
};

AudioFile::AudioFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioFile::~AudioFile() = default;

std::unique_ptr<AudioFile> AudioFile::open(const std::string& path) {
    // FFmpeg's own console chatter stays off: every failure reaches the caller as an AudioFileError.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
    // FFmpeg would wait forever on a FIFO, and would call a folder a missing file.
    if (const auto why = sys::notARegularFile(path))
        throw AudioFileError("Cannot open audio file " + path + ": " + *why);
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", allowedFormats, 0);
    // The "file:" prefix keeps a colon in the name from being read as another protocol.
    int rc = avformat_open_input(&impl->format, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) impl->fail("Cannot open audio file", rc);
    if ((rc = avformat_find_stream_info(impl->format, nullptr)) < 0) impl->fail("Cannot read the streams of", rc);

    const AVCodec* decoder = nullptr;
    impl->streamIndex = av_find_best_stream(impl->format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (impl->streamIndex < 0 || decoder == nullptr) throw AudioFileError("No audio stream in " + path);
    const AVStream* stream = impl->format->streams[impl->streamIndex];
    impl->codec = avcodec_alloc_context3(decoder);
    if (!impl->codec) throw AudioFileError("Cannot decode " + path + ": out of memory");
    if ((rc = avcodec_parameters_to_context(impl->codec, stream->codecpar)) < 0) impl->fail("Cannot decode", rc);
    impl->codec->thread_count = 1;
    if ((rc = avcodec_open2(impl->codec, decoder, nullptr)) < 0) impl->fail("Cannot decode", rc);

    // A rate no real recording has would turn each stored sample into thousands of output samples: a few
    // kilobytes that claim 1 Hz became hundreds of megabytes.
    if (impl->codec->sample_rate < minimumSampleRate || impl->codec->sample_rate > maximumSampleRate) {
        throw AudioFileError("Unsupported audio layout in " + path + ": a sample rate of " +
                             std::to_string(impl->codec->sample_rate) + " Hz (from " +
                             std::to_string(minimumSampleRate) + " to " + std::to_string(maximumSampleRate) +
                             " Hz are read)");
    }
    const auto format = AudioFormat::standard(impl->codec->sample_rate,
                                              static_cast<std::uint32_t>(
                                                  std::max(0, impl->codec->ch_layout.nb_channels)));
    if (!format) {
        throw AudioFileError("Unsupported audio layout in " + path + ": " + std::to_string(impl->codec->sample_rate) +
                             " Hz, " + std::to_string(impl->codec->ch_layout.nb_channels) + " channels");
    }
    impl->fileFormat = *format;
    impl->pending.resize(format->channelCount);
    impl->packet = av_packet_alloc();
    impl->frame = av_frame_alloc();
    if (!impl->packet || !impl->frame) throw AudioFileError("Cannot decode " + path + ": out of memory");
    impl->openConverter();
    impl->length = impl->declaredLength();
    // The first frame is decoded now, so that a stream of which nothing decodes is refused here.
    impl->decodeMore();
    return std::unique_ptr<AudioFile>(new AudioFile(std::move(impl)));
}

const std::string& AudioFile::path() const { return impl_->path; }
const AudioFormat& AudioFile::fileFormat() const { return impl_->fileFormat; }
const AudioFormat& AudioFile::processingFormat() const { return impl_->fileFormat; }
std::int64_t AudioFile::length() const { return impl_->length; }
std::int64_t AudioFile::framePosition() const { return impl_->position; }
const AudioFile::Repairs& AudioFile::repairs() const { return impl_->repairs; }

void AudioFile::setFramePosition(std::int64_t position) {
    if (position < 0) throw AudioFileError("Negative read position in " + impl_->path);
    if (position < impl_->position) impl_->rewind();
    // Decode and discard up to the position: exact for every format, and the engine's reads are
    // sequential, so this costs nothing between consecutive segments.
    impl_->discard(std::min(position, impl_->length) - impl_->position);
    impl_->position = std::max(impl_->position, position);
}

void AudioFile::read(PcmBuffer& buffer, std::uint32_t frameCount) {
    auto& d = *impl_;
    if (buffer.format() != d.fileFormat) {
        throw AudioFileError("Read buffer format does not match the processing format of " + d.path);
    }
    const std::int64_t remaining = std::max<std::int64_t>(0, d.length - d.position);
    const auto wanted = static_cast<std::size_t>(
        std::min<std::int64_t>({static_cast<std::int64_t>(frameCount), buffer.frameCapacity(), remaining}));
    std::size_t written = 0;
    while (written < wanted) {
        if (d.pendingFrames() == 0 && !d.decodeMore()) break;  // the stream ended early
        const auto take = std::min(wanted - written, d.pendingFrames());
        for (std::uint32_t c = 0; c < d.fileFormat.channelCount; ++c) {
            float* samples = buffer.floatChannelData(c) + written;
            std::memcpy(samples, d.pending[c].data() + d.pendingOffset, take * sizeof(float));
            d.repairs.unusableSamples += replaceUnusable(samples, take);
        }
        d.pendingOffset += take;
        written += take;
    }
    buffer.setFrameLength(static_cast<std::uint32_t>(written));
    d.position += static_cast<std::int64_t>(written);
}

}  // namespace platform::audio
