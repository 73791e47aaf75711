// The real program on a private desktop: X server with a tray, sound server, and a model hub on loopback that
// serves the bundled model. Holding right Alt while a phrase plays into the microphone must paste the phrase
// into another program's window. The microphone is the sound server's pipe source, fed in real time by the
// test: what it plays reaches the app when it is played, as a microphone's sound does.
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/Desktop/TextTarget.h"
#include "tests/app/EndToEnd/Program.h"
#include "tests/app/EndToEnd/ServedModel.h"
#include "tests/app/QtTestApplication.h"
#include "tests/e2e/SpokenPhrases.h"
#include "tests/fixtures/PipeMicrophone.h"
#include "tests/fixtures/PulseServer.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/fixtures/XServer.h"
#include "tests/platform/hub/TestHub.h"

// Last: Xlib's macros (Bool, None, Status) would break the GoogleTest and Qt headers after them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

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
        if (sound && std::system("pactl set-default-source parlo_pipe") == 0) {
            microphone = fixtures::PipeMicrophone::open(sound->pipeSourceFifo(), soundWhy);
        } else if (sound) {
            soundWhy = "the pipe source cannot be the default input";
        }
        desktop = fixtures::XServer::start(desktopWhy, {.tray = true, .xvfbArguments = {}});
        if (desktop) keyboard = XOpenDisplay(desktop->display().c_str());
    }
    static void TearDownTestSuite() {
        if (keyboard) XCloseDisplay(keyboard);
        keyboard = nullptr;
        desktop.reset();
        microphone.reset();
        sound.reset();
    }
    void SetUp() override {
        const bool required = fixtures::xServerRequired();
        if (!microphone || !keyboard) {
            const std::string why = !microphone ? "no sound server: " + soundWhy : "no X server: " + desktopWhy;
            if (required) FAIL() << why;
            GTEST_SKIP() << why;
        }
        ::setenv("DISPLAY", desktop->display().c_str(), 1);
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("PARLO_TEST_TAKE_FILE", takeFile().c_str(), 1);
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

    // Right Alt (key code 108) pressed or released from this process; the moment the X server had it.
    static Clock::time_point rightAlt(bool down) {
        XTestFakeKeyEvent(keyboard, 108, down ? True : False, CurrentTime);
        XSync(keyboard, False);
        return Clock::now();
    }

    // Where the app's test build writes each take's audio (16 kHz mono floats), and what it wrote last.
    std::string takeFile() const { return (home / "take.f32").string(); }
    std::vector<float> lastTake() const {
        std::ifstream in(takeFile(), std::ios::binary);
        std::vector<float> take;
        for (float sample = 0; in.read(reinterpret_cast<char*>(&sample), sizeof sample);) take.push_back(sample);
        return take;
    }

    // `phrase` spoken, as `recorded` makes it, or (`brief`) followed by a quarter second of silence only, so
    // that a take of a short word stays under a second.
    static std::vector<float> speech(const e2e::Phrase& phrase, bool brief = false) {
        auto audio = brief ? e2e::speak(phrase) : e2e::recorded(phrase);
        if (brief) audio.interleaved.resize(audio.interleaved.size() + audio.sampleRate / 4, 0.0f);
        EXPECT_EQ(audio.sampleRate, fixtures::PipeMicrophone::rate);
        return audio.interleaved;
    }

    // Presses right Alt and plays `speech` into the microphone once the take records; whether both happened.
    static bool pressAndSpeak(Program& program, const std::vector<float>& speech) {
        const std::size_t from = program.lines().size();
        return x("xdotool keydown 108") == 0 && program.waitForLine("state: Recording…", from) &&
               microphone->playAndWait(speech);
    }

    // The same, and releases the key; the index of the take's "captured" line.
    static std::optional<std::size_t> dictate(Program& program, const std::vector<float>& speech) {
        const std::size_t from = program.lines().size();
        if (!pressAndSpeak(program, speech) || x("xdotool keyup 108") != 0) return std::nullopt;
        return program.waitForLine("captured ", from);
    }

    // A take from a press of right Alt held `seconds`, with a click played `click` seconds after the press,
    // and what it held. The click is faint, under the silence threshold: the take is flashed away untranscribed.
    struct ClickedTake {
        double held = 0, length = 0;  // seconds
        double clickAt = 0;           // after the press
        double heardAt = -1;          // into the take; -1: not heard
    };
    std::optional<ClickedTake> holdWithAClick(Program& program, double seconds, double click) const {
        const double rate = fixtures::PipeMicrophone::rate;
        const float loudness = 0.0035f;
        std::vector<float> sound(static_cast<std::size_t>(rate * 0.03));  // 30 ms of 1 kHz, loud at once
        for (std::size_t i = 0; i < sound.size(); ++i) {
            sound[i] = loudness *
                       static_cast<float>(std::cos(2 * std::numbers::pi * 1000 * static_cast<double>(i) / rate));
        }
        // A person's pause after the last take: just after a flash the app is still drawing its tray icon, which
        // on a loaded machine holds up its answer to the key by tens of milliseconds.
        QTest::qWait(500);
        const std::size_t from = program.lines().size();
        const auto down = rightAlt(true);
        const auto after = [&](double offset) {
            return down + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset));
        };
        const auto clicked = microphone->play(sound, after(click));
        std::this_thread::sleep_until(after(seconds));
        const auto up = rightAlt(false);
        const auto captured = program.waitForLine("captured ", from);
        // Flashed away, untranscribed.
        if (!captured || !program.waitForLine("state: Ready", *captured)) return std::nullopt;
        const auto take = lastTake();
        ClickedTake result;
        result.held = std::chrono::duration<double>(up - down).count();
        result.length = static_cast<double>(take.size()) / rate;
        result.clickAt = std::chrono::duration<double>(clicked - down).count();
        const auto heard = std::find_if(take.begin(), take.end(), [&](float s) { return std::abs(s) > loudness / 2; });
        if (heard != take.end()) result.heardAt = static_cast<double>(heard - take.begin()) / rate;
        return result;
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
    inline static std::unique_ptr<fixtures::PipeMicrophone> microphone;
    inline static std::unique_ptr<fixtures::XServer> desktop;
    inline static Display* keyboard = nullptr;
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
    const auto numberSpeech = speech(number);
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

    // 3. The next take begins 20 ms after the last one ended, before a window can be transcribed even on a fast
    // machine, and lasts while the last one is transcribed and pasted: the earlier text waits for right Alt to be
    // let go, then both arrive, each once, in order.
    {
        const auto firstSpeech = speech(first), secondSpeech = speech(second);
        const QString before = target.text();
        const std::size_t from = program->lines().size();
        ASSERT_TRUE(pressAndSpeak(*program, firstSpeech)) << program->transcript();
        ASSERT_EQ(x("xdotool keyup 108 sleep 0.02 keydown 108"), 0);
        // The second take's length counts from when its input opened: on a loaded machine the app may answer the
        // key and open the stream a few hundred milliseconds after the press.
        const auto firstOpened = program->waitForLine("input format", from);
        ASSERT_TRUE(firstOpened) << program->transcript();
        ASSERT_TRUE(program->waitForLine("input format", *firstOpened + 1)) << program->transcript();
        const auto opened = Clock::now();
        ASSERT_TRUE(microphone->playAndWait(secondSpeech));
        // Held until the first take's text is there to paste, and for three and a half seconds at least.
        ASSERT_TRUE(program->waitForLine("transcribed in", from)) << program->transcript();
        waitFor([&] { return Clock::now() - opened >= 3500ms; }, 6s);
        EXPECT_EQ(target.text(), before) << "pasted while right Alt was held\n" << program->transcript();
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
        // Half a second spare for the capture's last buffer in flight at the release and the stream's start.
        EXPECT_GE(takes[1], 3.0) << "the second take was cut short";
    }

    // 4. A word alone, shorter than the second the engine needs: it is pasted.
    {
        const auto wordSpeech = speech(word, true);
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
        const QString before = target.text();  // NOLINT(performance-unnecessary-copy-initialization): as it was
        const auto take = dictate(*program, sound.audio.interleaved);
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

    // 8. A take holds what the microphone heard from right Alt down to its release; a click played a known time
    // after the press shows where it begins. No take begins more than 50 ms before the press or ends more than
    // 50 ms before the release, and the typical take begins and ends within 50 ms after them. The app opens the
    // microphone when the key goes down and closes it when it comes up, which on a loaded machine now and then
    // takes longer (the sound server's round trips, the app's thread, wait for the processor), but never so long
    // that a take misses its click, 0.3 s or more after the press.
    {
        struct Hold {
            double seconds;
            double click;  // after the press
        };
        const Hold holds[] = {{0.6, 0.3}, {0.9, 0.7}, {1.2, 0.4}, {1.5, 1.3}, {1.8, 0.5}};
        std::vector<double> starts, ends;
        for (const auto& hold : holds) {
            SCOPED_TRACE("held " + std::to_string(hold.seconds) + " s");
            const auto take = holdWithAClick(*program, hold.seconds, hold.click);
            ASSERT_TRUE(take) << program->transcript();
            ASSERT_GE(take->heardAt, 0) << "the click is not in the take";
            const double start = take->clickAt - take->heardAt;    // after the press
            const double end = start + take->length - take->held;  // after the release
            std::printf("held %.3f s, took %.3f s: from %+.0f ms after the press to %+.0f ms after the release\n",
                        take->held, take->length, start * 1000, end * 1000);
            EXPECT_GE(start, -0.05);
            EXPECT_GE(end, -0.05);
            starts.push_back(start);
            ends.push_back(end);
        }
        for (auto* times : {&starts, &ends}) std::nth_element(times->begin(), times->begin() + 2, times->end());
        EXPECT_LE(starts[2], 0.05) << "the typical take's start";
        EXPECT_LE(ends[2], 0.05) << "the typical take's end";
    }
    program.reset();

    // 9. The next launch warms the cached model up from the hub, without the onboarding.
    {
        Program second(PARLO_PROGRAM);
        ASSERT_TRUE(second.waitForLine("warming up Sonara (cached)")) << second.transcript();
        ASSERT_TRUE(second.waitForLine("model ready in")) << second.transcript();
        EXPECT_TRUE(second.waitForLine("state: Ready")) << second.transcript();
        EXPECT_NE(x("xdotool search --onlyvisible --name '^Quillo$'"), 0);
    }

    // 10. Without the hub the launch fails, as it must, and says that the hub could not be reached.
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
