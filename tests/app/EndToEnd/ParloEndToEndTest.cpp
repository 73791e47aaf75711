// The real program on a private desktop: X server with a tray, sound server, and a model hub on loopback that
// serves the bundled model. Holding right Alt while a phrase plays into the microphone must paste the phrase
// into another program's window.
#include <QProcess>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/Desktop/TextTarget.h"
#include "tests/app/EndToEnd/Program.h"
#include "tests/app/EndToEnd/ServedModel.h"
#include "tests/app/QtTestApplication.h"
#include "tests/e2e/SpokenPhrases.h"
#include "tests/fixtures/PulseServer.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/fixtures/XServer.h"
#include "tests/platform/hub/TestHub.h"

namespace parlo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::onTheDesktop;
using testing::Program;
using testing::waitFor;

const std::string modelFolderName = "openai_whisper-large-v3-v20240930_turbo_632MB";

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
        // A localised Documents folder, as the desktop's user-dirs.dirs names it (the sound server's environment
        // has set the configuration folder).
        const char* config = std::getenv("XDG_CONFIG_HOME");
        ASSERT_NE(config, nullptr);
        userDirs = fs::path(config) / "user-dirs.dirs";
        std::ofstream(userDirs) << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
        testing::qtApplication();
        // The bundled model as the application's variant, with its tokenizer beside it.
        testing::serveModel(hub, "ferroxinc/sonara-coreml", modelFolderName,
                            fs::path(PARLO_SOURCE_ROOT) / "models" / "parlo-tiny-en-ru",
                            fs::path(PARLO_SHARED_DATA) / "tokenizers" / "openai" / "whisper-tiny");
    }

    void TearDown() override {
        if (!userDirs.empty()) fs::remove(userDirs);
    }

    static int x(const std::string& command) { return desktop->run(command + " >/dev/null 2>&1"); }

    // `phrase` spoken into a sound file in the home folder, as `recorded` makes it, or (`brief`) followed by
    // a quarter second of silence only, so that a take of a short word stays under a second.
    std::string soundFile(const e2e::Phrase& phrase, bool brief = false) const {
        std::string file = home.path().string() + "/" + std::to_string(std::hash<std::string>{}(phrase.text)) +
                           (brief ? "-brief.wav" : "-recorded.wav");
        auto audio = brief ? e2e::speak(phrase) : e2e::recorded(phrase);
        if (brief) audio.interleaved.resize(audio.interleaved.size() + audio.sampleRate / 4, 0.0f);
        fixtures::writeWav(file, audio);
        return file;
    }

    // Presses right Alt and plays `speech` into the microphone once the take records; whether both happened.
    static bool pressAndSpeak(Program& program, const std::string& speech) {
        const std::size_t from = program.lines().size();
        return x("xdotool keydown 108") == 0 && program.waitForLine("state: Recording…", from) &&
               sound->play("parlo_mic", speech);
    }

    // The same, and releases the key; the index of the take's "captured" line.
    static std::optional<std::size_t> dictate(Program& program, const std::string& speech) {
        const std::size_t from = program.lines().size();
        if (!pressAndSpeak(program, speech) || x("xdotool keyup 108") != 0) return std::nullopt;
        return program.waitForLine("captured ", from);
    }

    // The seconds of the take a "captured N samples (S.SSs, peak P)" line reports.
    static double takeSeconds(const std::string& captured) {
        const auto open = captured.find('(');
        return open == std::string::npos ? 0.0 : std::atof(captured.c_str() + open + 1);
    }

    // The character error of what `target` holds beyond `before`, against `expected`.
    static double errorRate(const std::string& expected, const QString& text, const QString& before) {
        const std::string heard = text.mid(before.size()).toStdString();
        return static_cast<double>(e2e::characterEdits(expected, heard)) /
               static_cast<double>(e2e::characterCount(expected));
    }

    // Presses Return in the onboarding window until `done` holds (Return only acts while the button is enabled).
    static bool pressReturnInOnboardingUntil(const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 240 && !done(); ++attempt) {
            // Visible only: the X connection's own hidden window carries the app's name too.
            x("xdotool search --onlyvisible --name '^Quillo$' windowfocus --sync key Return");
            waitFor(done, 500ms);
        }
        return done();
    }

    inline static std::unique_ptr<fixtures::PulseServer> sound;
    inline static std::unique_ptr<fixtures::XServer> desktop;
    inline static std::string soundWhy, desktopWhy;
    platform::hub::loopback::TestHub hub;
    parlo::testing::TestFolder home;
    fs::path userDirs;
};

TEST_F(ParloEndToEndTest, HoldingRightAltPastesTheSpokenPhraseIntoTheFocusedWindow) {
    const e2e::Phrase number{"ru", "ru+m4", 165, 49, "шесть тысяч шестьсот сорок два"};
    const e2e::Phrase first{"ru", "ru+m4", 157, 50, "восемьсот девяносто семь"};
    const e2e::Phrase second{"ru", "ru+m4", 143, 64, "девятьсот тридцать четыре"};
    const e2e::Phrase word{"ru", "ru+m4", 200, 50, "три"};  // 0.48 s

    // 1. First run: the onboarding, pressed through; the model downloads into the localised Documents folder
    // and loads.
    auto program = std::make_unique<Program>(PARLO_PROGRAM);
    ASSERT_TRUE(program->waitForLine("applicationDidFinishLaunching")) << program->transcript();
    ASSERT_TRUE(waitFor([] { return x("xdotool search --onlyvisible --name '^Quillo$'") == 0; }, 30s));
    ASSERT_TRUE(pressReturnInOnboardingUntil([&] {
        return program->waitForLine("download begin", 0, 1ms).has_value();
    })) << program->transcript();
    ASSERT_TRUE(program->waitForLine("model fully loaded")) << program->transcript();
    EXPECT_TRUE(fs::exists(home / "Dokumente" / "huggingface" / "models" / "ferroxinc" / "sonara-coreml" /
                           modelFolderName / "AudioEncoder.mlmodelc"));
    const auto ready = program->waitForLine("state: Ready");
    ASSERT_TRUE(ready) << program->transcript();
    ASSERT_TRUE(pressReturnInOnboardingUntil([] { return x("xdotool search --onlyvisible --name '^Quillo$'") != 0; }))
        << program->transcript();

    // 2. A spoken phrase while right Alt is held, pasted into another program's focused line edit.
    const std::string numberSpeech = soundFile(number);
    testing::TextTarget target(onTheDesktop());
    ASSERT_TRUE(target.waitUntilReady());
    const std::size_t beforeTake = program->lines().size();
    ASSERT_TRUE(pressAndSpeak(*program, numberSpeech)) << program->transcript();
    ASSERT_EQ(x("xdotool keyup 108"), 0);
    const auto released = Clock::now();
    const auto captured = program->waitForLine("captured ", beforeTake);
    ASSERT_TRUE(captured) << program->transcript();
    ASSERT_TRUE(waitFor([&] { return !target.text().isEmpty(); }, 120s)) << program->transcript();
    const double secondsToPaste = std::chrono::duration<double>(Clock::now() - released).count();
    const double numberError = errorRate(number.text, target.text(), {});
    RecordProperty("release_to_paste_seconds", std::to_string(secondsToPaste));
    RecordProperty("character_error_rate", std::to_string(numberError));
    std::printf("pasted \"%s\" %.2f s after the key was released (character error %.3f)\n",
                target.text().toStdString().c_str(), secondsToPaste, numberError);
    EXPECT_LE(numberError, 0.2) << target.text().toStdString();
    const auto transcribing = program->waitForLine("state: Transcribing…", *captured);
    ASSERT_TRUE(transcribing) << program->transcript();
    EXPECT_TRUE(program->waitForLine("state: Ready", *transcribing)) << program->transcript();

    // 3. The next take begins 0.3 s after the last one ended and lasts while the last one is transcribed and
    // pasted: the earlier text waits for right Alt to be let go, then both arrive, each once, in order.
    {
        const std::string firstSpeech = soundFile(first), secondSpeech = soundFile(second);
        const QString before = target.text();
        const std::size_t from = program->lines().size();
        ASSERT_TRUE(pressAndSpeak(*program, firstSpeech)) << program->transcript();
        ASSERT_EQ(x("xdotool keyup 108 sleep 0.3 keydown 108"), 0);
        const auto pressedAgain = Clock::now();
        ASSERT_TRUE(sound->play("parlo_mic", secondSpeech));
        // Held until the first take's text is there to paste, and for three seconds at least.
        ASSERT_TRUE(program->waitForLine("transcribed in", from)) << program->transcript();
        waitFor([&] { return Clock::now() - pressedAgain >= 3s; }, 5s);
        EXPECT_EQ(target.text(), before) << "pasted while right Alt was held";
        ASSERT_EQ(x("xdotool keyup 108"), 0);
        const std::string both = first.text + second.text;
        EXPECT_TRUE(waitFor([&] { return errorRate(both, target.text(), before) <= 0.2; }, 120s))
            << target.text().mid(before.size()).toStdString() << "\n"
            << program->transcript();
        std::printf("two quick takes pasted \"%s\"\n", target.text().mid(before.size()).toStdString().c_str());
        std::vector<double> takes;
        for (std::size_t i = from; i < program->lines().size(); ++i) {
            if (program->lines()[i].find("captured ") != std::string::npos)
                takes.push_back(takeSeconds(program->lines()[i]));
        }
        ASSERT_EQ(takes.size(), 2u) << program->transcript();
        EXPECT_GE(takes[1], 2.9) << "the second take was cut short";
    }

    // 4. A word alone, shorter than the second the engine needs: it is pasted.
    {
        const std::string wordSpeech = soundFile(word, true);
        const QString before = target.text();
        const auto take = dictate(*program, wordSpeech);
        ASSERT_TRUE(take) << program->transcript();
        RecordProperty("one_word_take_seconds", std::to_string(takeSeconds(program->lines()[*take])));
        EXPECT_TRUE(
            waitFor([&] { return target.text().mid(before.size()).trimmed() == QString::fromStdString(word.text); },
                    120s))
            << target.text().mid(before.size()).toStdString() << "\n"
            << program->transcript();
        // How clearly the word was told from a sound without speech (which scores under 3).
        if (const auto evidence = program->waitForLine("speech evidence ", *take)) {
            const auto& line = program->lines()[*evidence];
            std::printf("one word: %s\n", line.substr(line.find("speech evidence ")).c_str());
        }
    }

    // 5. AltGr typing: on a German layout right Alt is AltGr, and AltGr+E types €. The take it opened is
    // dropped: the target holds the € it was typed and nothing else.
    {
        ASSERT_EQ(x("setxkbmap -layout de"), 0);
        const QString before = target.text();
        const std::size_t from = program->lines().size();
        ASSERT_TRUE(pressAndSpeak(*program, numberSpeech)) << program->transcript();
        ASSERT_EQ(x("xdotool key 26 keyup 108"), 0);
        EXPECT_TRUE(program->waitForLine("a key chord, the take is dropped", from)) << program->transcript();
        EXPECT_TRUE(target.waitForText(before + "€")) << target.text().toStdString();
        // A plain take after it: once its text is there, nothing of the chord's take came before it.
        ASSERT_EQ(x("setxkbmap -layout us"), 0);
        ASSERT_TRUE(dictate(*program, numberSpeech)) << program->transcript();
        EXPECT_TRUE(waitFor([&] { return errorRate(number.text, target.text(), before + "€") <= 0.2; }, 120s))
            << target.text().toStdString();
        // Only the plain take was transcribed.
        int transcribed = 0;
        for (std::size_t i = from; i < program->lines().size(); ++i) {
            transcribed += program->lines()[i].find("transcribing ") != std::string::npos;
        }
        EXPECT_EQ(transcribed, 1) << program->transcript();
    }

    // 6. A take too short, and a silent one: a flash each, nothing pasted.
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
        const std::size_t from = program->lines().size();
        const QString before = target.text();  // NOLINT(performance-unnecessary-copy-initialization): as it was
        ASSERT_EQ(x(std::string("xdotool ") + take.keys), 0);
        const auto capturedLine = program->waitForLine("captured ", from);
        ASSERT_TRUE(capturedLine) << program->transcript();
        EXPECT_NE(program->lines()[*capturedLine].find(take.captured), std::string::npos)
            << program->lines()[*capturedLine];
        // The flash decides at once: the state line goes back to Ready with no transcription before it.
        const auto flashed = program->waitForLine("state: Ready", *capturedLine);
        ASSERT_TRUE(flashed) << program->transcript();
        for (std::size_t i = *capturedLine; i <= *flashed; ++i) {
            EXPECT_EQ(program->lines()[i].find("transcribing"), std::string::npos);
        }
        EXPECT_EQ(target.text(), before);
    }

    // 7. Takes that hold sound but no speech, which the model would hear words in: nothing is pasted, and the
    // engine is not asked.
    struct Sound {
        const char* name;
        fixtures::Audio audio;
    };
    std::vector<Sound> sounds{{"a 440 Hz tone", fixtures::sine(440, 1.5, 16000, 1, 0.3f)}, {"250 Hz bursts", {}}};
    for (int burst = 0; burst < 4; ++burst) {
        auto& bursts = sounds[1].audio.interleaved;
        const auto on = fixtures::sine(250, 0.2, 16000, 1, 0.3f).interleaved;
        bursts.insert(bursts.end(), on.begin(), on.end());
        bursts.resize(bursts.size() + 3200, 0.0f);
    }
    for (std::size_t i = 0; i < sounds.size(); ++i) {
        const auto& sound = sounds[i];
        SCOPED_TRACE(sound.name);
        const std::string file = home.path().string() + "/no-speech-" + std::to_string(i) + ".wav";
        fixtures::writeWav(file, sound.audio);
        const QString before = target.text();  // NOLINT(performance-unnecessary-copy-initialization): as it was
        const auto take = dictate(*program, file);
        ASSERT_TRUE(take) << program->transcript();
        const auto refused = program->waitForLine("no speech in the take, not transcribed", *take);
        ASSERT_TRUE(refused) << program->transcript();
        const auto flashed = program->waitForLine("state: Ready", *refused);
        ASSERT_TRUE(flashed) << program->transcript();
        for (std::size_t line = *take; line <= *flashed; ++line) {
            EXPECT_EQ(program->lines()[line].find("clipboard write"), std::string::npos) << program->lines()[line];
        }
        EXPECT_EQ(target.text(), before);
    }
    program.reset();

    // 8. The next launch warms the cached model up from the hub, without the onboarding.
    {
        Program second(PARLO_PROGRAM);
        ASSERT_TRUE(second.waitForLine("warming up Sonara (cached)")) << second.transcript();
        ASSERT_TRUE(second.waitForLine("model ready in")) << second.transcript();
        EXPECT_TRUE(second.waitForLine("state: Ready")) << second.transcript();
        EXPECT_NE(x("xdotool search --onlyvisible --name '^Quillo$'"), 0);
    }

    // 9. Without the hub the launch fails, as it must, and says that the hub could not be reached.
    {
        auto environment = onTheDesktop();
        environment.insert("PARLO_TEST_HUB_ENDPOINT", "http://127.0.0.1:9");
        Program offline(PARLO_PROGRAM, environment);
        const auto failed = offline.waitForLine("model load failed: ");
        ASSERT_TRUE(failed) << offline.transcript();
        EXPECT_NE(offline.lines()[*failed].find("The model hub could not be reached (http://127.0.0.1:9): "),
                  std::string::npos)
            << offline.lines()[*failed];
        EXPECT_TRUE(offline.waitForLine("state: Error: Model: The model hub could not be reached", *failed))
            << offline.transcript();
    }
}

}  // namespace
}  // namespace parlo
