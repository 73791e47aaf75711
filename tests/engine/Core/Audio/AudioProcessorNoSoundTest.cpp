// Live capture with no sound server: the process's audio system is pointed at a server that does
// not exist before it is first used.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Utilities/WhisperError.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using testing::LogCapture;

class AudioProcessorNoSoundTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto nowhere = std::filesystem::temp_directory_path() / "parlo-no-sound-server";
        ::setenv("PULSE_SERVER", ("unix:" + (nowhere / "native").string()).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", nowhere.c_str(), 1);
    }
    void SetUp() override {
        // A machine with sound hardware of its own cannot show the empty case.
        if (!AudioProcessor::getAudioDevices().empty()) GTEST_SKIP() << "this machine has audio inputs of its own";
    }
};

TEST_F(AudioProcessorNoSoundTest, NoDevicesNoPermissionAndStartsFailClearly) {
    EXPECT_TRUE(AudioProcessor::getAudioDevices().empty());
    {
        LogCapture log(Logging::LogLevel::error);
        EXPECT_FALSE(AudioProcessor::requestRecordPermission());
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Microphone access denied"});
    }
    AudioProcessor processor;
    for (const std::optional<std::uint32_t> device :
         {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0}}) {
        try {
            LogCapture quiet(Logging::LogLevel::none);
            processor.startRecordingLive(device);
            ADD_FAILURE() << "capture started without a sound server";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::microphoneUnavailable);
            EXPECT_EQ(std::string(error.what()), "No audio input device");
        }
    }
    auto [stream, continuation] = processor.startStreamingRecordingLive();
    EXPECT_THROW(stream.next(), WhisperError);
    EXPECT_EQ(processor.captureDeviceID(), std::nullopt);
}

}  // namespace
}  // namespace sonara
