/*
 * Writes small audio files into a temporary folder, opens them with AudioFile and checks what
 * comes back against the samples they were made from. The usual path is a fixture that writes or
 * encodes, an open, then readAll from the current position, with the repair counters examined
 * afterwards. Some tests damage samples, packets or the file's end on purpose, and others expect
 * open or read to throw an AudioFileError with a telling message. Reads move the position on, so
 * consecutive readAll calls continue where the last one stopped.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <string>

#include "platform/audio/AudioFile.h"
#include "tests/fixtures/AudioFixtures.h"
#include "tests/fixtures/TestFolder.h"

namespace platform::audio {
namespace {

using parlo::fixtures::Audio;
namespace fixtures = parlo::fixtures;

// GoogleTest builds a new fixture object for each test, so every test owns its folder and may
// reuse file names such as damaged.m4a.
class AudioFileTest : public testing::Test {
protected:
    std::string file(const std::string& name) const { return folder_.file(name); }

private:
    parlo::testing::TestFolder folder_;
};

// A ramp whose every frame is distinct, so an off-by-one position shows.
Audio ramp(int frames, int sampleRate, int channels) {
    Audio audio{sampleRate, channels, {}};
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Dividing by 16384, a power of two, keeps each value exact in a float, and so does
            // the factor -0.5 that sets later channels apart from the first. That lets tests
            // compare with ASSERT_EQ. The values stay within about ±0.61, clear of clipping.
            audio.interleaved.push_back(static_cast<float>((i % 20000) - 10000) / 16384.0f * (c == 0 ? 1.0f : -0.5f));
        }
    }
    return audio;
}

// The number of frames serves both as the buffer's capacity and as the amount asked for. A short
// read is no error here: the caller sees it in the buffer's frameLength().
std::unique_ptr<PcmBuffer> readAll(AudioFile& file, std::uint32_t frames) {
    auto buffer = PcmBuffer::create(file.processingFormat(), frames);
    file.read(*buffer, frames);
    return buffer;
}

TEST_F(AudioFileTest, ReadsFloatWavExactlyAndSeeksSampleAccurately) {
    const auto source = ramp(48000, 16000, 1);
    fixtures::writeWav(file("ramp.wav"), source, fixtures::WavEncoding::float32);
    auto audio = AudioFile::open(file("ramp.wav"));
    EXPECT_EQ(audio->fileFormat(), (AudioFormat{16000, 1, false}));
    EXPECT_EQ(audio->length(), 48000);

    struct Case {
        std::int64_t position;
        std::uint32_t frames, expected;
    };
    // Forward, backward, past the end and a read that crosses the end.
    const Case cases[] = {{24000, 8000, 8000}, {100, 10, 10}, {0, 3, 3},
                          {47990, 100, 10},    {48000, 5, 0}, {90000, 5, 0}};
    // One open file serves all the cases in turn, so each seek starts from wherever the previous
    // read ended.
    for (const auto& c : cases) {
        audio->setFramePosition(c.position);
        const auto buffer = readAll(*audio, c.frames);
        ASSERT_EQ(buffer->frameLength(), c.expected) << c.position;
        for (std::uint32_t i = 0; i < c.expected; ++i) {
            ASSERT_EQ(buffer->floatChannelData(0)[i], source.interleaved[c.position + i]) << c.position << "+" << i;
        }
        // The position advances by what was read and stops at the end: 47990 plus 10 gives 48000.
        // A position already past the end stays put: for 90000 the inner min gives 48000 and the
        // outer max restores 90000.
        EXPECT_EQ(audio->framePosition(),
                  std::max<std::int64_t>(c.position, std::min<std::int64_t>(c.position + c.expected, 48000)));
    }
    EXPECT_THROW(audio->setFramePosition(-1), AudioFileError);
}

TEST_F(AudioFileTest, ReadsCompressedAndMultichannelFiles) {
    struct Case {
        std::string name, codec;
        int sampleRate, channels;
        double lengthTolerance;  // frames: lossy containers declare their length with the codec's delay and padding
        double valueTolerance;   // 0: values not compared
    };
    const Case cases[] = {
        {"tone.flac", "flac", 44100, 2, 0, 1.0 / 4096}, {"tone.wav", "pcm_s24le", 22050, 3, 0, 1e-6},
        {"tone.mp3", "libmp3lame", 44100, 1, 2304, 0},  {"tone.opus", "libopus", 48000, 2, 960, 0},
        {"tone.m4a", "aac", 44100, 2, 2048, 0},
    };
    for (const auto& c : cases) {
        const auto source = fixtures::sine(440, 2.0, c.sampleRate, c.channels);
        fixtures::encode(file(c.name), source, c.codec, c.valueTolerance == 0 ? 128000 : 0);
        auto audio = AudioFile::open(file(c.name));
        EXPECT_EQ(audio->fileFormat().sampleRate, c.sampleRate) << c.name;
        EXPECT_EQ(audio->fileFormat().channelCount, static_cast<std::uint32_t>(c.channels)) << c.name;
        EXPECT_NEAR(static_cast<double>(audio->length()), 2.0 * c.sampleRate, c.lengthTolerance) << c.name;
        // Asking for 5000 frames more than the declared length makes the file, not the buffer,
        // decide where the read ends.
        const auto buffer = readAll(*audio, static_cast<std::uint32_t>(audio->length()) + 5000);
        EXPECT_NEAR(static_cast<double>(buffer->frameLength()), 2.0 * c.sampleRate, c.lengthTolerance) << c.name;
        if (c.valueTolerance > 0) {
            // The exact count has to hold before the loop below, which indexes the buffer by the
            // source's frames.
            ASSERT_EQ(buffer->frameLength(), source.frames());
            for (int ch = 0; ch < c.channels; ++ch) {
                // Every 97th frame is enough: the two seconds of FLAC at 44100 Hz still give 910
                // comparisons per channel.
                for (std::size_t i = 0; i < source.frames(); i += 97) {
                    ASSERT_NEAR(buffer->floatChannelData(ch)[i], source.interleaved[i * c.channels + ch],
                                c.valueTolerance)
                        << c.name << " channel " << ch << " frame " << i;
                }
            }
        } else {
            // Lossy: the tone is there at about its level.
            double energy = 0;
            for (std::uint32_t i = 0; i < buffer->frameLength(); ++i)
                energy += std::pow(buffer->floatChannelData(0)[i], 2);
            // The RMS of a sine is its peak divided by the square root of 2, so a peak of 0.5
            // gives about 0.354, and anything from 0.304 to 0.404 passes.
            EXPECT_NEAR(std::sqrt(energy / buffer->frameLength()), 0.5 / std::sqrt(2.0), 0.05) << c.name;
        }
    }
}

// Plants six extreme values in a stereo ramp and expects five of them to be read as 0; the sixth
// has exactly the largest allowed magnitude and must survive. All other samples must come through
// unchanged.
TEST_F(AudioFileTest, SamplesThatAreNoSoundAreReadAsZeroAndCounted) {
    auto source = ramp(4000, 44100, 2);
    const float loudest = AudioFile::maximumSampleMagnitude;
    // Interleaved positions: NaN, infinities and magnitudes past the largest, beside the largest itself.
    const std::pair<std::size_t, float> planted[] = {{2 * 1000, std::numeric_limits<float>::quiet_NaN()},
                                                     {2 * 1000 + 1, std::numeric_limits<float>::infinity()},
                                                     {2 * 1500, -loudest},
                                                     {2 * 1500 + 1, 2 * loudest},
                                                     {2 * 3000 + 1, -std::numeric_limits<float>::infinity()},
                                                     {2 * 3500, 1e30f}};
    auto expected = source.interleaved;
    for (const auto& [index, value] : planted) {
        source.interleaved[index] = value;
        // A comparison with NaN is false, so NaN takes the 0 branch together with the infinities
        // and the values that are too large.
        expected[index] = std::abs(value) <= loudest ? value : 0.0f;
    }
    fixtures::writeWav(file("damaged.wav"), source, fixtures::WavEncoding::float32);
    auto audio = AudioFile::open(file("damaged.wav"));
    // Two reads, two replaced samples in the first and three in the second.
    for (const std::int64_t start : {0, 2000}) {
        // No seek is needed: the second read goes on at frame 2000, matching start. The planted
        // frames 1000 and 1500 fall into the first read, 3000 and 3500 into the second.
        const auto buffer = readAll(*audio, 2000);
        ASSERT_EQ(buffer->frameLength(), 2000u);
        for (std::uint32_t c = 0; c < 2; ++c) {
            for (std::int64_t i = 0; i < 2000; ++i) {
                ASSERT_EQ(buffer->floatChannelData(c)[i], expected[static_cast<std::size_t>(2 * (start + i) + c)])
                    << "channel " << c << " frame " << start + i;
            }
        }
    }
    // The counter belongs to the open file and adds up over both reads.
    EXPECT_EQ(audio->repairs().unusableSamples, 5);
    EXPECT_EQ(audio->repairs().skippedFrames, 0);
}

// Overwrites chosen AAC packets and checks that the read closes up over them, while the repairs
// record how many were lost and when. The clean file is encoded once and copied afresh for each
// case, so damage does not pile up.
TEST_F(AudioFileTest, FramesThatDoNotDecodeAreLeftOutAndCounted) {
    fixtures::encode(file("clean.m4a"), fixtures::sine(440, 2.0, 44100, 2), "aac", 128000);
    const auto packets = fixtures::audioPackets(file("clean.m4a"));
    // The cases damage packets up to index 70, which must exist. Two seconds at 44100 Hz are 88200
    // samples, or a little over 86 packets of 1024.
    ASSERT_GT(packets.size(), 80u);
    struct Case {
        const char* name;
        // Keep these ascending, as the listed times are compared with them one by one, and leave
        // out index 0: the expected length already subtracts that packet.
        std::vector<std::size_t> damaged;  // packet indexes
        unsigned char fill;
    };
    // Filled with 0xAF, an AAC frame asks for a feature FFmpeg lacks ("Not yet implemented in FFmpeg, patches
    // welcome"); filled with 0x00 it is invalid data.
    const Case cases[] = {
        {"a feature the decoder lacks", {44}, 0xAF},
        {"invalid data", {44}, 0x00},
        {"seven frames, two in a row", {10, 11, 30, 44, 50, 60, 70}, 0xAF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::copy_file(file("clean.m4a"), file("damaged.m4a"),
                                   std::filesystem::copy_options::overwrite_existing);
        fixtures::damagePackets(file("damaged.m4a"), c.damaged, c.fill);
        auto audio = AudioFile::open(file("damaged.m4a"));
        // 100000 frames are more than the 88200 encoded, so one read covers the whole file.
        const auto buffer = readAll(*audio, 100000);
        // Past the packet that primes the decoder each AAC packet holds 1024 samples, and reads stop at the
        // declared length.
        EXPECT_EQ(buffer->frameLength(),
                  std::min<std::int64_t>(audio->length(),
                                         1024 * static_cast<std::int64_t>(packets.size() - 1 - c.damaged.size())));
        const auto& repairs = audio->repairs();
        EXPECT_EQ(repairs.skippedFrames, static_cast<std::int64_t>(c.damaged.size()));
        // The count of skipped frames is complete, but the list of their times stops at
        // listedTimes entries.
        ASSERT_EQ(repairs.skippedFrameTimes.size(), std::min(c.damaged.size(), AudioFile::Repairs::listedTimes));
        for (std::size_t i = 0; i < repairs.skippedFrameTimes.size(); ++i) {
            EXPECT_NEAR(repairs.skippedFrameTimes[i], packets[c.damaged[i]].seconds, 1e-6) << i;
        }
        // Reading again from the start finds the same frames and counts none of them twice.
        audio->setFramePosition(0);
        readAll(*audio, 100000);
        EXPECT_EQ(audio->repairs().skippedFrames, static_cast<std::int64_t>(c.damaged.size()));
    }
}

// Damages every packet, so that open itself has to fail, and checks the whole message. The second
// file differs only in how it begins, which shows that the reason quoted is that of the first
// failing frame.
TEST_F(AudioFileTest, AFileOfWhichNoFrameDecodesIsRefusedWithTheFirstReason) {
    auto quietStart = fixtures::sine(440, 2.0, 44100, 1);
    // The tone is mono, so 22050 values are 22050 frames, half a second of silence.
    std::fill(quietStart.interleaved.begin(), quietStart.interleaved.begin() + 22050, 0.0f);
    struct Case {
        const char* name;
        fixtures::Audio audio;
        std::string reason;
    };
    // Every frame filled with 0xAF. The frames of silence get -1 from the decoder, which means invalid data
    // rather than "Operation not permitted".
    const Case cases[] = {
        {"tone.m4a", fixtures::sine(440, 2.0, 44100, 2), "Not yet implemented in FFmpeg, patches welcome"},
        {"quiet-start.m4a", quietStart, "Invalid data found when processing input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::encode(file(c.name), c.audio, "aac", 128000);
        std::vector<std::size_t> every(fixtures::audioPackets(file(c.name)).size());
        // Fills the list with 0, 1, 2 and so on, naming every packet of the file.
        std::iota(every.begin(), every.end(), std::size_t{0});
        fixtures::damagePackets(file(c.name), every, 0xAF);
        try {
            AudioFile::open(file(c.name));
            // Reached only if open did not throw. ADD_FAILURE records the failure and lets the
            // loop go on to the next case.
            ADD_FAILURE() << "opened";
        } catch (const AudioFileError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Cannot decode " + file(c.name) + ": no frame of it decodes (" + c.reason + ")");
        }
    }
}

// Cuts the data short while the header keeps its promise. The read must return the frames that
// exist, and a further read must return none instead of throwing.
TEST_F(AudioFileTest, TruncatedFileEndsTheReadEarly) {
    fixtures::writeWav(file("full.wav"), ramp(16000, 16000, 1));
    std::string bytes;
    {
        // Read in binary and in full, so that the cut below can be made at an exact byte: a
        // 44-byte header, then 2 bytes for each mono sample.
        std::ifstream in(file("full.wav"), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The header still declares 16000 frames; only 10000 remain.
    std::ofstream(file("cut.wav"), std::ios::binary).write(bytes.data(), 44 + 2 * 10000);
    auto audio = AudioFile::open(file("cut.wav"));
    const auto buffer = readAll(*audio, 16000);
    EXPECT_EQ(buffer->frameLength(), 10000u);
    const auto again = readAll(*audio, 16000);
    EXPECT_EQ(again->frameLength(), 0u);
}

// Each entry must be refused with an error that names its path. The two playlists are text that
// points to other media, which opening a local file must not follow.
TEST_F(AudioFileTest, RefusesWhatIsNotALocalAudioFile) {
    fixtures::writeWav(file("inside.wav"), ramp(1600, 16000, 1));
    std::ofstream(file("garbage.wav")) << std::string(5000, 'z');
    std::ofstream(file("list.m3u8"))
        << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:9/a.ts\n#EXT-X-ENDLIST\n";
    // The list names a WAV file that exists and is sound, so a missing target cannot be the cause
    // of the refusal.
    std::ofstream(file("list.ffconcat")) << "ffconcat version 1.0\nfile '" << file("inside.wav") << "'\n";
    std::ofstream(file("empty.wav")).close();
    std::filesystem::create_directory(file("folder.wav"));
    ASSERT_EQ(::mkfifo(file("pipe.wav").c_str(), 0600), 0);  // a plain open would wait for a writer forever
    const std::pair<const char*, const char*> cases[] = {
        // clang-format off
        {"missing.wav", "no such file"}, {"garbage.wav", ""}, {"list.m3u8", ""}, {"list.ffconcat", ""},
        {"empty.wav", ""}, {"folder.wav", "a folder, not a file"}, {"pipe.wav", "a pipe, not a regular file"},
        // clang-format on
    };
    for (const auto& [name, why] : cases) {
        try {
            AudioFile::open(file(name));
            ADD_FAILURE() << name << " was opened";
        } catch (const AudioFileError& error) {
            EXPECT_NE(std::string(error.what()).find(file(name)), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(why), std::string::npos) << error.what();
        }
    }
}

// Rates of 1 and 999 Hz are refused with the rate in the message, while 8000 Hz opens, so the
// lowest accepted rate lies somewhere above 999 and no higher than 8000.
TEST_F(AudioFileTest, SampleRatesNoRecordingHasAreRefused) {
    // 4 KB claiming 1 Hz once became 64 million samples at 16 kHz.
    for (const int rate : {1, 999}) {
        SCOPED_TRACE(rate);
        const auto name = file("rate-" + std::to_string(rate) + ".wav");
        fixtures::Audio audio;
        audio.sampleRate = rate;
        audio.interleaved.assign(2000, 0.25f);
        fixtures::writeWav(name, audio);
        try {
            AudioFile::open(name);
            ADD_FAILURE() << "opened";
        } catch (const AudioFileError& error) {
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("a sample rate of " + std::to_string(rate) + " Hz"),
                      std::string::npos)
                << error.what();
        }
    }
    fixtures::writeWav(file("rate-8000.wav"), ramp(800, 8000, 1));
    EXPECT_EQ(AudioFile::open(file("rate-8000.wav"))->fileFormat().sampleRate, 8000);
}

// FFmpeg can take the text before a colon for a protocol name; a file name that contains one must
// still open as a plain file with all its 800 frames.
TEST_F(AudioFileTest, ColonsInNamesAreNotProtocols) {
    fixtures::writeWav(file("take:1.wav"), ramp(800, 16000, 1));
    EXPECT_EQ(AudioFile::open(file("take:1.wav"))->length(), 800);
}

TEST_F(AudioFileTest, ReadIntoAForeignFormatIsRefused) {
    fixtures::writeWav(file("mono.wav"), ramp(800, 16000, 1));
    auto audio = AudioFile::open(file("mono.wav"));
    // The sample rate matches the file's, so the channel count alone must be enough for read to
    // refuse the buffer.
    auto stereo = PcmBuffer::create(*AudioFormat::standard(16000, 2), 100);
    EXPECT_THROW(audio->read(*stereo, 100), AudioFileError);
}

}  // namespace
}  // namespace platform::audio
