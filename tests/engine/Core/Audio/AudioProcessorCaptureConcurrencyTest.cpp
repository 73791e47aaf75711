/*
 * Runs AudioProcessor's live capture against other threads, with a scripted backend in place of a
 * real device. A producer thread plays the capture thread by calling deliver() on the scripted
 * stream, while other threads read, purge, stop, destroy or consume. Most buffers carry
 * consecutively numbered samples, so a gap, repeat or reordering shows up as a step other than
 * one. Delivery returns false once the stream is closed, which is how the open-ended producer
 * loops finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

#include "engine/Core/Audio/AudioProcessor.h"
#include "tests/engine/Core/Audio/ScriptedCaptureBackend.h"

namespace sonara {
namespace {

using platform::audio::AudioFormat;
using testing::ScriptedCaptureBackend;
using testing::scriptedBuffer;

constexpr AudioFormat kFormat{16000, 1, false};  // 16 kHz: samples are recorded as delivered

// The device has the same rate and channel count as kFormat, so sample values reach the recording
// unchanged and can be compared exactly.
std::shared_ptr<ScriptedCaptureBackend> makeBackend() {
    auto backend = std::make_shared<ScriptedCaptureBackend>();
    backend->devices = {{1, "Mic", 1, 16000}};
    backend->defaultDevice = 1;
    return backend;
}

// Buffer `index` of `size` samples numbered consecutively from index * size.
std::vector<float> numbered(std::size_t index, std::size_t size) {
    std::vector<float> samples(size);
    // The largest number used is 1500 * 160 - 1 = 239999. That is below 2^24, up to which a float
    // holds every integer exactly, so adding one stays exact; much longer streams would break the
    // check.
    for (std::size_t i = 0; i < size; ++i) samples[i] = static_cast<float>(index * size + i);
    return samples;
}

// True when the samples count up by one, as a tail of the numbered stream.
bool consecutive(const std::vector<float>& samples) {
    // An empty or one-sample vector passes, which is needed because a purge may leave nothing
    // behind.
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i] != samples[i - 1] + 1) return false;
    }
    return true;
}

TEST(AudioProcessorCaptureConcurrencyTest, AppendedSamplesAreKeptOrPurgedNeverLostOrDuplicated) {
    auto backend = makeBackend();
    AudioProcessor processor(backend);
    processor.startRecordingLive();
    const auto stream = backend->lastStream();
    constexpr std::size_t buffers = 1500, size = 160;
    std::atomic<bool> done{false};
    std::atomic<int> badSnapshots{0};

    // The reader only counts bad snapshots, and the main thread does the checking after the joins.
    // A snapshot may begin anywhere in the stream, since purging moves its start, but it must have
    // no holes.
    std::jthread reader([&] {
        while (!done) {
            const auto samples = processor.audioSamples();
            if (!consecutive(samples)) ++badSnapshots;
            (void)processor.relativeEnergy();
        }
    });
    // Keeps between 0 and 3999 samples, at most about 25 buffers, so purges regularly cut into a
    // buffer. The seed fixes the sequence of counts, though not how the threads interleave.
    std::jthread purger([&] {
        std::mt19937 random(7);
        while (!done) processor.purgeAudioSamples(static_cast<std::int64_t>(random() % 4000));
    });
    std::jthread producer([&] {
        for (std::size_t i = 0; i < buffers; ++i)
            ASSERT_TRUE(stream->deliver(*scriptedBuffer(kFormat, numbered(i, size))));
    });
    // The order matters: the producer ends by itself, but the other two loop until done is set, so
    // joining them first would hang.
    producer.join();
    done = true;
    reader.join();
    purger.join();

    const auto kept = processor.audioSamples();
    EXPECT_EQ(badSnapshots, 0);
    EXPECT_TRUE(consecutive(kept));
    // appended = kept + purged: the kept tail ends at the last sample and starts where purging stopped.
    const std::size_t purged = kept.empty() ? buffers * size : static_cast<std::size_t>(kept.front());
    // Sample values double as positions. If the first kept sample is 238000, then 238000 were
    // purged and 2000 must remain, 240000 in total.
    EXPECT_EQ(kept.size() + purged, buffers * size);
    if (!kept.empty()) {
        EXPECT_EQ(kept.back(), static_cast<float>(buffers * size - 1));
    }
    // Purging removes samples only, so there is still one energy record per delivered buffer.
    EXPECT_EQ(processor.audioEnergy().size(), buffers);
}

TEST(AudioProcessorCaptureConcurrencyTest, NoCallbackRunsAfterTheProcessorIsDestroyed) {
    auto backend = makeBackend();
    auto processor = std::make_unique<AudioProcessor>(backend);
    std::atomic<bool> destroyed{false};
    std::atomic<int> calls{0}, late{0};
    processor->startRecordingLive(std::nullopt, [&](const std::vector<float>&) {
        ++calls;
        if (destroyed) ++late;
    });
    const auto stream = backend->lastStream();
    std::jthread producer([&] {
        // Has no count of its own: closing the stream makes deliver() return false and ends the
        // loop.
        while (stream->deliver(*scriptedBuffer(kFormat, numbered(0, 160)))) {
        }
    });
    while (calls < 50) std::this_thread::yield();
    // Fifty calls have been seen, so destruction lands in the middle of active delivery. The flag
    // is set only after reset() returns, because a callback still finishing while the destructor
    // waits for it is permitted.
    processor.reset();
    destroyed = true;
    producer.join();
    EXPECT_EQ(late, 0);
    EXPECT_FALSE(stream->isOpen());
}

TEST(AudioProcessorCaptureConcurrencyTest, StopFromTheCaptureThreadRacesAStopFromAnother) {
    for (int round = 0; round < 20; ++round) {
        auto backend = makeBackend();
        AudioProcessor processor(backend);
        std::atomic<int> calls{0};
        processor.startRecordingLive(std::nullopt, [&](const std::vector<float>&) {
            // The third call stops capture from inside its own callback. A stop that waited for
            // running callbacks without exempting its own thread would deadlock here.
            if (++calls == 3) processor.stopRecording();
        });
        const auto stream = backend->lastStream();
        std::jthread producer([&] {
            while (stream->deliver(*scriptedBuffer(kFormat, numbered(0, 16)))) {
            }
        });
        while (calls < 2) std::this_thread::yield();
        // Called after at least two callbacks, so either stop may come first, and the loser must
        // find nothing left to do. Twenty rounds give both orders a chance.
        processor.stopRecording();
        producer.join();
        EXPECT_FALSE(stream->isOpen());
        // The number of calls depends on who wins, but recording and callback must agree: three
        // calls mean exactly 48 samples.
        EXPECT_EQ(processor.audioSamples().size(), 16u * calls);
    }
}

TEST(AudioProcessorCaptureConcurrencyTest, StreamConsumerOnAnotherThreadReceivesEveryBufferInOrder) {
    auto backend = makeBackend();
    AudioProcessor processor(backend);
    auto [stream, continuation] = processor.startStreamingRecordingLive();
    const auto capture = backend->lastStream();
    constexpr std::size_t buffers = 300, size = 32;
    std::vector<float> received;
    // The stop token matters when a failed assertion leaves the test early: the jthread destructor
    // then requests a stop, and next() can return without a value instead of waiting for buffers
    // that will not come.
    std::jthread consumer([&, &stream = stream](std::stop_token stop) {
        while (received.size() < buffers * size) {
            const auto next = stream.next(stop);
            if (!next) return;
            received.insert(received.end(), next->begin(), next->end());
        }
        stream.cancel();  // ends capture from the consumer's side
    });
    for (std::size_t i = 0; i < buffers; ++i)
        ASSERT_TRUE(capture->deliver(*scriptedBuffer(kFormat, numbered(i, size))));
    // Joining first makes it valid to read received without a lock, and guarantees that cancel()
    // has already run when the checks on the closed stream and the cleared callback follow.
    consumer.join();
    EXPECT_EQ(received.size(), buffers * size);
    EXPECT_TRUE(consecutive(received));
    EXPECT_FALSE(capture->isOpen());
    EXPECT_FALSE(processor.audioBufferCallback());
}

}  // namespace
}  // namespace sonara
