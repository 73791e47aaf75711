// A process whose audio system was first used before any sound server listened at its socket: once a server
// starts there, the onboarding's microphone turns granted and the recorder records, without a relaunch; once
// it stops, the microphone is missing again. A program of its own, as the audio system is the process's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/Audio/AudioRecorder.h"
#include "app/Onboarding/OnboardingState.h"
#include "tests/app/Onboarding/OnboardingFakes.h"
#include "tests/app/QtTestApplication.h"
#include "tests/fixtures/AudioFixtures.h"
#include "tests/fixtures/SoundServerTest.h"

namespace parlo {
namespace {

using namespace std::chrono_literals;
using platform::audio::CaptureError;

class MicrophoneArrivalSoundTest : public fixtures::LateSoundServerTest {
protected:
    void SetUp() override {
        testing::qtApplication();
        LateSoundServerTest::SetUp();
    }

    // A take of a tone played into the default input while the recorder runs.
    static fixtures::HeardTone recordATone(AudioRecorder& recorder) {
        const auto file = server->folder() + "/tone.wav";
        fixtures::writeWav(file, fixtures::sine(440, 1.0, 48000, 1, 0.5f));
        recorder.start();
        EXPECT_TRUE(server->play("parlo_mic", file));  // returns once played
        const auto take = recorder.stop();
        return take ? fixtures::measureTone(*take, 16000) : fixtures::HeardTone{};
    }
};

TEST_F(MicrophoneArrivalSoundTest, TheMicrophoneComesAndGoesWithTheSoundServer) {
    AudioRecorder recorder;
    // The audio system's first use, with no server at the socket: nothing to record from.
    EXPECT_THROW(recorder.start(), CaptureError);
    testing::GatedDownloads downloads;
    const auto downloader = downloads.make();
    OnboardingState state(*downloader);  // polled once a second, as the onboarding does
    const auto microphone = [&] { return state.permissionState.value().at(Permission::microphone); };
    EXPECT_FALSE(Permissions::isGranted(Permission::microphone));
    EXPECT_FALSE(microphone());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the server starts" : "the server starts again");
        ASSERT_TRUE(server->run(why)) << why;
        ASSERT_TRUE(testing::waitFor(microphone, 30s));
        const auto heard = recordATone(recorder);
        EXPECT_GT(heard.crossings, 200u);
        EXPECT_NEAR(heard.frequency, 440, 5);

        server->halt();
        ASSERT_TRUE(testing::waitFor([&] { return !microphone(); }, 30s));
        EXPECT_FALSE(Permissions::isGranted(Permission::microphone));
        EXPECT_THROW(recorder.start(), CaptureError);
    }
}

}  // namespace
}  // namespace parlo
