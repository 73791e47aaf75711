// The real program on a private desktop: X server with a tray, sound server, and a model hub on loopback that
// serves the bundled model. Holding right Alt while a phrase plays into the microphone must paste the phrase
// into another program's window.
#include <QProcess>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/Desktop/TextTarget.h"
#include "tests/app/QtTestApplication.h"
#include "tests/e2e/SpokenPhrases.h"
#include "tests/fixtures/PulseServer.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/fixtures/XServer.h"
#include "tests/platform/hub/ScratchFolder.h"
#include "tests/platform/hub/TestHub.h"

namespace parlo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::waitFor;

const std::string modelFolderName = "openai_whisper-large-v3-v20240930_turbo_632MB";

// The environment of the programs the test starts: this process's, on the X server (the test itself runs
// Qt offscreen).
QProcessEnvironment onTheDesktop() {
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    return environment;
}

// A program started by the test, its standard output and error read as lines.
class Program {
public:
    explicit Program(const QString& path) {
        process_.setProgram(path);
        process_.setProcessEnvironment(onTheDesktop());
        process_.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process_, &QProcess::readyRead, [this] {
            while (process_.canReadLine()) lines_.push_back(process_.readLine().trimmed().toStdString());
        });
        process_.start();
    }
    ~Program() {
        process_.kill();
        process_.waitForFinished();
    }
    // Waits until a line containing `text` has come, after line `from`; its index.
    std::optional<std::size_t> waitForLine(const std::string& text, std::size_t from = 0,
                                           std::chrono::milliseconds timeout = 120s) {
        std::optional<std::size_t> found;
        waitFor([&] {
            for (std::size_t i = from; i < lines_.size() && !found; ++i) {
                if (lines_[i].find(text) != std::string::npos) found = i;
            }
            return found.has_value() || process_.state() == QProcess::NotRunning;
        }, timeout);
        return found;
    }
    const std::vector<std::string>& lines() const { return lines_; }
    std::string transcript() const {
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }

private:
    QProcess process_;
    std::vector<std::string> lines_;
};

class ParloEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sound = fixtures::PulseServer::start(soundWhy);
        desktop = fixtures::XServer::start(desktopWhy, {.tray = true, .xvfbArguments = {}});
    }
    static void TearDownTestSuite() {
        desktop.reset();
        sound.reset();
    }
    void SetUp() override {
        const bool required = fixtures::xServerRequired();
        if (!sound || !desktop) {
            const std::string why = !sound ? "no sound server: " + soundWhy : "no X server: " + desktopWhy;
            if (required) FAIL() << why;
            GTEST_SKIP() << why;
        }
        ::setenv("DISPLAY", desktop->display().c_str(), 1);
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_DOCUMENTS_DIR");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("PARLO_TEST_HUB_ENDPOINT", hub.endpoint().c_str(), 1);
        testing::qtApplication();
        // The bundled model as the application's variant, with its tokenizer beside it.
        const fs::path model = fs::path(PARLO_SOURCE_ROOT) / "models" / "parlo-tiny-en-ru";
        for (const auto& entry : fs::recursive_directory_iterator(model)) {
            if (!entry.is_regular_file()) continue;
            hub.putFile("ferroxinc/sonara-coreml", modelFolderName + "/" + fs::relative(entry.path(), model).string(),
                        platform::hub::loopback::readFile(entry.path()), true);
        }
        const fs::path tokenizer = fs::path(PARLO_SHARED_DATA) / "tokenizers" / "openai" / "whisper-tiny";
        for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
            hub.putFile("ferroxinc/sonara-coreml", modelFolderName + "/" + name, platform::hub::loopback::readFile(tokenizer / name));
        }
    }

    static int x(const std::string& command) { return desktop->run(command + " >/dev/null 2>&1"); }

    // Presses Return in the onboarding window until `done` holds (Return only acts while the button is enabled).
    static bool pressReturnInOnboardingUntil(const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 240 && !done(); ++attempt) {
            x("xdotool search --name '^Quillo$' windowfocus --sync key Return");
            waitFor(done, 500ms);
        }
        return done();
    }

    inline static std::unique_ptr<fixtures::PulseServer> sound;
    inline static std::unique_ptr<fixtures::XServer> desktop;
    inline static std::string soundWhy, desktopWhy;
    platform::hub::loopback::TestHub hub;
    parlo::testing::TestFolder home;
};

TEST_F(ParloEndToEndTest, HoldingRightAltPastesTheSpokenPhraseIntoTheFocusedWindow) {
    // 1. First run: the onboarding, pressed through; the model downloads and loads.
    auto first = std::make_unique<Program>(PARLO_PROGRAM);
    ASSERT_TRUE(first->waitForLine("applicationDidFinishLaunching")) << first->transcript();
    ASSERT_TRUE(waitFor([] { return x("xdotool search --name '^Quillo$'") == 0; }, 30s));
    ASSERT_TRUE(pressReturnInOnboardingUntil([&] { return first->waitForLine("download begin", 0, 1ms).has_value(); }))
        << first->transcript();
    ASSERT_TRUE(first->waitForLine("model fully loaded")) << first->transcript();
    const auto ready = first->waitForLine("state: Ready");
    ASSERT_TRUE(ready) << first->transcript();
    ASSERT_TRUE(pressReturnInOnboardingUntil([] { return x("xdotool search --onlyvisible --name '^Quillo$'") != 0; }))
        << first->transcript();

    // 2. A spoken phrase while right Alt is held, pasted into another program's focused line edit.
    const auto phrases = e2e::heldOutPhrases();
    const auto phrase = std::find_if(phrases.begin(), phrases.end(),
                                     [](const auto& p) { return p.text == "шесть тысяч шестьсот сорок два"; });
    ASSERT_NE(phrase, phrases.end());
    const std::string speech = home.path().string() + "/phrase.wav";
    fixtures::writeWav(speech, e2e::recorded(*phrase));
    testing::TextTarget target(onTheDesktop());
    ASSERT_TRUE(target.waitUntilReady());
    ASSERT_EQ(x("xdotool keydown 108"), 0);
    const auto recording = first->waitForLine("state: Recording…", *ready + 1);
    ASSERT_TRUE(recording) << first->transcript();
    ASSERT_TRUE(sound->play("parlo_mic", speech));
    ASSERT_EQ(x("xdotool keyup 108"), 0);
    const auto released = Clock::now();
    ASSERT_TRUE(waitFor([&] { return !target.text().isEmpty(); }, 120s)) << first->transcript();
    const std::string pasted = target.text().toStdString();
    const double secondsToPaste = std::chrono::duration<double>(Clock::now() - released).count();
    const auto edits = e2e::characterEdits(phrase->text, pasted);
    const double errorRate = static_cast<double>(edits) / static_cast<double>(e2e::characterCount(phrase->text));
    RecordProperty("release_to_paste_seconds", std::to_string(secondsToPaste));
    RecordProperty("character_error_rate", std::to_string(errorRate));
    std::printf("pasted \"%s\" %.2f s after the key was released (character error %.3f)\n", pasted.c_str(),
                secondsToPaste, errorRate);
    EXPECT_LE(errorRate, 0.2) << pasted;
    const auto transcribing = first->waitForLine("state: Transcribing…", *recording);
    ASSERT_TRUE(transcribing) << first->transcript();
    EXPECT_TRUE(first->waitForLine("state: Ready", *transcribing)) << first->transcript();

    // 3. A take too short, and a silent one: a flash each, nothing pasted.
    struct Take {
        const char* name;
        const char* keys;  // xdotool arguments
        const char* captured;
    };
    const Take takes[] = {
        {"too short", "keydown 108 sleep 0.2 keyup 108", "s, peak "},
        {"silent", "keydown 108 sleep 1.2 keyup 108", ", peak 0.0000)"},
    };
    for (const auto& take : takes) {
        SCOPED_TRACE(take.name);
        const std::size_t from = first->lines().size();
        const QString before = target.text();
        ASSERT_EQ(x(std::string("xdotool ") + take.keys), 0);
        const auto captured = first->waitForLine("captured ", from);
        ASSERT_TRUE(captured) << first->transcript();
        EXPECT_NE(first->lines()[*captured].find(take.captured), std::string::npos) << first->lines()[*captured];
        // The flash decides at once: the state line goes back to Ready with no transcription before it.
        const auto flashed = first->waitForLine("state: Ready", *captured);
        ASSERT_TRUE(flashed) << first->transcript();
        for (std::size_t i = *captured; i <= *flashed; ++i) EXPECT_EQ(first->lines()[i].find("transcribing"), std::string::npos);
        EXPECT_EQ(target.text(), before);
    }
    first.reset();

    // 4. The next launch warms the cached model up from the hub, without the onboarding.
    Program second(PARLO_PROGRAM);
    ASSERT_TRUE(second.waitForLine("warming up Sonara (cached)")) << second.transcript();
    ASSERT_TRUE(second.waitForLine("model ready in")) << second.transcript();
    EXPECT_TRUE(second.waitForLine("state: Ready")) << second.transcript();
    EXPECT_NE(x("xdotool search --onlyvisible --name '^Quillo$'"), 0);
}

}  // namespace
}  // namespace parlo
