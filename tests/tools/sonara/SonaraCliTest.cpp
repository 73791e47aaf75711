// The sonara program end to end: a generated tiny Whisper model, WAV files written by the test, the
// whisper-tiny tokenizer from the shared data, and a model hub on loopback.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/Core/Models/EngineDefaults.h"
#include "tests/engine/Core/StageTestModels.h"
#include "tests/fixtures/AudioFixtures.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/platform/hub/TestHub.h"
#include "tests/tools/sonara/SonaraProcess.h"

namespace {

namespace fs = std::filesystem;
using parlo::testing::runSonara;
using parlo::testing::TestFolder;
using platform::hub::loopback::TestHub;

// Passed to the program through its environment and then searched for in its error output, so the
// text must be one that no ordinary message would contain.
const std::string hubToken = "hub-secret-7f3a";

// The tests read one shared model folder, so a test that needs a damaged model copies the folder
// first and changes the copy.
std::string modelFolder() { return sonara::testing::StageTestModels::shared().folder.path().string(); }
std::string tokenizerFolder() { return std::string(PARLO_SHARED_DATA) + "/tokenizers/openai/whisper-tiny"; }

// Decoding settings under which the random model writes text: short windows without timestamps or
// fallbacks, and no first-token check (its first tokens are improbable).
std::vector<std::string> randomModelDecoding() {
    // clang-format off
    return {"--tokenizer-folder", tokenizerFolder(), "--without-timestamps", "--temperature-fallback-count", "0",
            "--sample-length", "24", "--first-token-log-prob-threshold", "none"};
    // clang-format on
}

// The first list is taken by value and extended, so the caller's own list stays as it was. Order
// is kept, which lets an option and its value stay next to each other across calls.
std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Binary mode keeps every byte for exact comparisons. A file that does not exist reads as an empty
// string, so a missing output shows up as a failed comparison or a JSON parse error in the calling
// test.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The newline at the end of the text adds no extra empty line, but blank lines within it are kept:
// "a\n\n" gives "a" and "". Empty text gives no lines, so the size is the number of printed lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
}

// For output whose line order depends on which input finishes first. Both sides of a comparison
// have to be sorted, and the binary search in the formats test relies on this order too.
std::vector<std::string> sortedLines(const std::string& text) {
    auto found = lines(text);
    std::ranges::sort(found);
    return found;
}

// A folder that was never created gives the same empty list as one with nothing in it, which is
// what the tests for refused runs compare with. Names are sorted because directory iteration has
// no fixed order, and subfolders are listed but not entered.
std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The name may lead into a subfolder, as in "a/talk.wav". The returned path is the one given to
// the program, and the tests expect the same spelling back in its output lines.
fs::path writeTone(const TestFolder& folder, const std::string& name, double frequency, double seconds) {
    auto path = folder / name;
    parlo::fixtures::writeWav(path.string(), parlo::fixtures::sine(frequency, seconds, 16000, 1, 0.3f));
    return path;
}

// Overwrites every tensor of a weights file with `fill` bytes, its header kept.
void fillWeights(const fs::path& path, char fill) {
    // Opening for both reading and writing keeps the existing contents; opening for writing alone
    // would empty the file and lose the header.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    unsigned char length[8] = {};
    file.read(reinterpret_cast<char*>(length), 8);
    std::uint64_t headerSize = 0;
    // The first eight bytes hold the header's length with the lowest byte first, so they are
    // gathered from the last to the first. Bytes 10 01 followed by zeros (hexadecimal) give 0x110,
    // or 272, and the tensor data then starts at 8 + 272 = 280.
    for (int i = 7; i >= 0; --i) headerSize = headerSize << 8 | length[i];
    const auto dataStart = 8 + headerSize;
    // The fill covers exactly what follows the header, so the file keeps its size and the offsets
    // in the header still point inside it.
    const std::string bytes(fs::file_size(path) - dataStart, fill);
    // Besides finding the place, this seek is required between a read and a write on the same
    // stream.
    file.seekp(static_cast<std::streamoff>(dataStart));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Stream errors stick, so one check here also catches a failed read or seek above. Without it
    // a test could go on with intact weights and fail for a misleading reason.
    if (!file) throw std::runtime_error("cannot fill " + path.string());
}

// Every file of the model folder, served by the hub under `prefix` in the default repository.
void publishModel(TestHub& hub, const std::string& prefix) {
    // The path below the model folder is kept, so AudioEncoder.mlmodelc/weights.safetensors
    // appears under the prefix with the same two parts. Directories are skipped because the hub is
    // given files by their full path.
    for (const auto& entry : fs::recursive_directory_iterator(modelFolder())) {
        if (!entry.is_regular_file()) continue;
        const auto relative = fs::relative(entry.path(), modelFolder()).string();
        hub.putFile("ferroxinc/sonara-coreml", prefix + "/" + relative, readFile(entry.path()),
                    entry.path().extension() == ".safetensors");
    }
}

TEST(SonaraCliTest, TranscribeWritesTheAskedFormatsNamedAfterEachInput) {
    struct Case {
        const char* name;
        std::vector<std::string> formatArguments;
        std::vector<std::string> extensions;
    };
    // With two inputs, the case without format arguments must leave eight files and the one with a
    // single format two. The extensions are listed in sorted order, but the expected names are
    // sorted again once the stems are added.
    const std::vector<Case> cases = {
        {"a folder alone writes every format", {}, {".json", ".srt", ".txt", ".vtt"}},
        {"one format", {"--format", "vtt"}, {".vtt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so files written by the first case cannot satisfy or spoil
        // the listing of the second.
        TestFolder folder;
        // One name has a blank and the other has letters outside ASCII. Both have to come through
        // the command line, the output file names and the printed lines unchanged.
        const std::vector<fs::path> inputs = {writeTone(folder, "talk one.wav", 440, 2),
                                              writeTone(folder, "запись.wav", 220, 1.5)};
        // Neither level exists yet, so the program has to create the whole path before it writes.
        const auto out = folder / "out" / "nested";
        auto arguments = joined({"transcribe", "--model-path", modelFolder(), "--output-dir", out.string()},
                                joined(c.formatArguments, randomModelDecoding()));
        for (const auto& input : inputs) arguments.push_back(input.string());

        const auto run = runSonara(arguments, folder.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");  // no terminal: no progress bar

        std::vector<std::string> expected;
        for (const auto& input : inputs) {
            for (const auto& extension : c.extensions) expected.push_back(input.stem().string() + extension);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(folderEntries(out), expected);

        // Lines come in the order the inputs finish.
        const auto printed = sortedLines(run.out);
        ASSERT_EQ(printed.size(), inputs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // Extensions are appended to this path as text. The stem is the input's name without
            // ".wav", matching the names built for the listing above.
            const auto stem = out / inputs[i].stem();
            const std::string vtt = readFile(stem.string() + ".vtt");
            EXPECT_TRUE(vtt.starts_with("WEBVTT\n\n")) << vtt;
            // Both cases write the vtt file, so it is checked first. The single-format case has no
            // JSON result to compare the rest with and stops here.
            if (c.extensions.size() == 1) continue;
            // The printed line is the input's name and the result's text, the same the other files hold.
            const auto json = nlohmann::json::parse(readFile(stem.string() + ".json"));
            const std::string text = json.at("text").get<std::string>();
            // The search works because the printed lines were sorted above. Looking for the whole
            // line ties each text to its own input, which a mere count of lines would not.
            EXPECT_TRUE(std::ranges::binary_search(printed, inputs[i].string() + ": " + text)) << run.out;
            EXPECT_EQ(readFile(stem.string() + ".txt"), text + "\n");
            const auto srt = lines(readFile(stem.string() + ".srt"));
            // Calling front() on an empty list is undefined, so the test ends here if the file has
            // no lines. That also means the model must have produced at least one segment.
            ASSERT_FALSE(srt.empty());
            EXPECT_EQ(srt.front(), "1");
            // Each subtitle block ends with one blank line, so the blank lines number the same as
            // the segments in the JSON result: three segments, three blank lines. The cast matches
            // the signed type that std::count returns.
            EXPECT_EQ(std::count(srt.begin(), srt.end(), ""), static_cast<long>(json.at("segments").size()));
        }
    }
}

TEST(SonaraCliTest, DamagedInputsAreTranscribedWithOneWarningEach) {
    TestFolder folder;
    auto speech = parlo::fixtures::sine(440, 2, 16000, 1, 0.3f);
    // Sample 24000 at 16000 samples a second lies 1.5 s into the two seconds of sound, so there is
    // good audio on both sides of it.
    speech.interleaved[24000] = std::numeric_limits<float>::quiet_NaN();
    const auto wav = folder / "one nan.wav";
    // Written as floating point because integer samples cannot hold a NaN.
    parlo::fixtures::writeWav(wav.string(), speech, parlo::fixtures::WavEncoding::float32);
    const auto m4a = folder / "one bad frame.m4a";
    parlo::fixtures::encode(m4a.string(), parlo::fixtures::sine(440, 2, 44100, 2), "aac", 128000);
    // An AAC frame covers 1024 samples, about 23 ms at 44100 a second, so this packet lies about
    // one second in. That is the position the expected remark names.
    parlo::fixtures::damagePackets(m4a.string(), {44}, 0xAF);

    struct Case {
        fs::path input;
        std::string remark;
    };
    const Case cases[] = {
        {wav, "1 sample was NaN, infinite or out of range and was read as 0"},
        {m4a, "1 frame could not be decoded and was skipped, at 0:01.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.string());
        const auto out = folder / "out";
        const auto run = runSonara(joined({"transcribe", "--model-path", modelFolder(), "--format", "json", "-o",
                                           out.string(), c.input.string()},
                                          randomModelDecoding()),
                                   folder.path());
        EXPECT_EQ(run.status, 0) << run.err;
        // Comparing the whole of standard error shows that there is one warning and nothing else.
        // The status stays 0, since damaged audio is still transcribed.
        EXPECT_EQ(run.err, "sonara: warning: " + c.input.string() + ": " + c.remark + "\n");
        EXPECT_EQ(lines(run.out).size(), 1u);
        EXPECT_EQ(folderEntries(out), std::vector<std::string>{c.input.stem().string() + ".json"});
        // Both cases write into the same output folder. Without removing it, the second listing
        // would also hold the first case's file.
        fs::remove_all(out);
    }
}

// Two inputs are called talk and a third already has the name talk-2. The second talk therefore
// cannot take talk-2, even though that input comes later on the command line, and gets talk-3.
TEST(SonaraCliTest, InputsOfOneNameKeepTheirOwnFiles) {
    TestFolder folder;
    fs::create_directories(folder / "a");
    fs::create_directories(folder / "b");
    const std::vector<fs::path> inputs = {writeTone(folder, "a/talk.wav", 440, 1.5),
                                          writeTone(folder, "b/talk.wav", 300, 2),
                                          writeTone(folder, "talk-2.wav", 220, 1.5)};
    const auto out = folder / "out";
    auto arguments = joined({"transcribe", "--model-path", modelFolder(), "--output-dir", out.string(), "--format",
                             "json"},
                            randomModelDecoding());
    for (const auto& input : inputs) arguments.push_back(input.string());
    const auto run = runSonara(arguments, folder.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // Sorted by bytes, a hyphen comes before a dot, which is why talk.json stands last.
    EXPECT_EQ(folderEntries(out), (std::vector<std::string>{"talk-2.json", "talk-3.json", "talk.json"}));
    EXPECT_NE(run.err.find("b/talk.wav: written as talk-3"), std::string::npos) << run.err;
    // In the order of the inputs, so the same index finds an input and the stem of its output. The
    // loop pairs each printed path with the text from its own file, which would expose two results
    // that had been swapped.
    const std::vector<std::string> names = {"talk", "talk-3", "talk-2"};
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto json = nlohmann::json::parse(readFile(out / (names[i] + ".json")));
        expected.push_back(inputs[i].string() + ": " + json.at("text").get<std::string>());
    }
    std::ranges::sort(expected);
    EXPECT_EQ(sortedLines(run.out), expected);
}

TEST(SonaraCliTest, EachInputIsWrittenAndPrintedBeforeTheNextIsRead) {
    TestFolder folder;
    const auto first = writeTone(folder, "first.wav", 440, 1.5);
    const auto second = writeTone(folder, "second.wav", 330, 1.5);
    const auto out = folder / "out";
    // Standard output is a pipe that is full already: the first line holds the program up until the test reads,
    // which it does only once it has taken the second input away.
    int ends[2];
    // Non-blocking mode lets the filling below stop with an error when the pipe is full instead of
    // hanging. Close-on-exec keeps the program from inheriting stray copies of the two ends.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    std::size_t filled = 0;
    // Large blocks fill most of the pipe and single bytes then take up what is left, so not even
    // one more byte fits. The exact count is kept because the filler has to be cut off the output
    // later.
    for (const std::size_t size : {std::size_t{4096}, std::size_t{1}}) {
        const std::string bytes(size, 'x');
        while (::write(ends[1], bytes.data(), size) == static_cast<ssize_t>(size)) filled += size;
    }
    // Back to blocking mode before the program starts, as it shares these flags through the
    // descriptor it is given. Its write must wait for room rather than fail, and the test's own
    // reads must wait for data.
    for (const int end : ends) ASSERT_EQ(::fcntl(end, F_SETFL, 0), 0);
    // A single worker, since with more the second input might be opened while the first is still
    // in work, and removing it would prove nothing.
    auto arguments = joined({"transcribe", "--model-path", modelFolder(), "-o", out.string(), "--format", "json",
                             "--concurrent-worker-count", "1"},
                            randomModelDecoding());
    arguments.push_back(first.string());
    arguments.push_back(second.string());
    // The test closes its own write end right after this. Otherwise the read loop below would wait
    // for an end of file that could not come while that end was open.
    const pid_t pid = parlo::testing::spawnSonara(arguments, ends[1], folder / "stderr.txt");
    ::close(ends[1]);

    // Only a liveness bound: the first input takes seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // The program cannot finish its first line while the pipe is full, so a file that appears now
    // was written before the line was printed.
    while (!fs::exists(out / "first.json") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool written = fs::exists(out / "first.json");
    // The second input is removed while the program is still held up, before anything is read from
    // the pipe. If the file never appeared, the program is killed instead, so that the read loop
    // and the wait below can end.
    if (written) {
        fs::remove(second);
    } else {
        ::kill(pid, SIGKILL);
    }
    std::string printed;
    char buffer[4096];
    // Reading makes room in the pipe and lets the program go on. The loop ends once the program
    // has exited and its write end is closed, so everything it printed has been collected.
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, got);
    ::close(ends[0]);
    const int status = parlo::testing::waitForExit(pid);
    // Asserted only after the pipe is closed and the program waited for, so a failure leaves no
    // process or descriptor behind.
    ASSERT_TRUE(written) << "nothing was written while the first line waited to be printed";

    // The file is parsed only now, after the program has ended. Its existence earlier showed that
    // it had been created, not that its contents were complete.
    const std::string text = nlohmann::json::parse(readFile(out / "first.json")).at("text").get<std::string>();
    // Skips the filler bytes that came out of the pipe ahead of the program's own line.
    EXPECT_EQ(printed.substr(filled), first.string() + ": " + text + "\n");
    // The input was there when the program started and gone when its turn came. That gives another
    // status and message than a path missing from the start, which ends with 66 and "no such
    // file".
    EXPECT_EQ(status, 65);
    EXPECT_EQ(readFile(folder / "stderr.txt"),
              "sonara: error: " + second.string() + ": Resource path does not exist " + second.string() + "\n");
    EXPECT_EQ(folderEntries(out), std::vector<std::string>{"first.json"});
}

TEST(SonaraCliTest, OutputsThatCannotBeWrittenGiveOneErrorLinePerInputNamingThem) {
    TestFolder folder;
    const std::vector<fs::path> inputs = {writeTone(folder, "blocked.wav", 440, 1.5),
                                          writeTone(folder, "free.wav", 330, 1.5)};
    const auto out = folder / "out";
    // Folders where two of the first input's files go.
    fs::create_directories(out / "blocked.json");
    // Opening a folder for writing fails with "Is a directory" whatever the user's rights are, so
    // the failure does not depend on who runs the tests. The two folders also turn up in the
    // listing below under their names.
    fs::create_directories(out / "blocked.srt");
    auto arguments = joined({"transcribe", "--model-path", modelFolder(), "-o", out.string()}, randomModelDecoding());
    for (const auto& input : inputs) arguments.push_back(input.string());
    const auto run = runSonara(arguments, folder.path());
    EXPECT_EQ(run.status, 73);
    const auto blocked = [&out](const char* extension) { return (out / "blocked").string() + extension; };
    // Both failures of the first input share one line, parted by a semicolon, and come in the
    // order json, srt. The second input adds nothing to standard error.
    EXPECT_EQ(run.err, "sonara: error: " + inputs[0].string() + ": Could not write " + blocked(".json") +
                           ": Is a directory; Could not write " + blocked(".srt") + ": Is a directory\n");
    // The rest is written and both texts are printed.
    EXPECT_EQ(folderEntries(out), (std::vector<std::string>{"blocked.json", "blocked.srt", "blocked.txt", "blocked.vtt",
                                                            "free.json", "free.srt", "free.txt", "free.vtt"}));
    EXPECT_EQ(lines(run.out).size(), 2u) << run.out;
}

TEST(SonaraCliTest, AudioOfASecondOrLessGivesAnEmptyResultAndSaysSo) {
    TestFolder folder;
    struct Case {
        const char* name;
        double seconds;
        std::string notice;  // on standard error; empty for none
    };
    // The limit itself counts as too short: 1.00 s is refused and 1.5 s is transcribed. The
    // zero-length case is a WAV file without any samples.
    const std::vector<Case> cases = {
        {"empty", 0, "0.00 s of audio: a second or less is not transcribed"},
        {"half", 0.5, "0.50 s of audio: a second or less is not transcribed"},
        {"one", 1, "1.00 s of audio: a second or less is not transcribed"},
        {"longer", 1.5, ""},
    };
    const auto out = folder / "out";
    auto arguments = joined({"transcribe", "--model-path", modelFolder(), "-o", out.string(), "--format", "json"},
                            randomModelDecoding());
    std::vector<std::string> notices;
    for (const auto& c : cases) {
        const auto input = writeTone(folder, std::string(c.name) + ".wav", 440, c.seconds);
        arguments.push_back(input.string());
        if (!c.notice.empty()) notices.push_back("sonara: " + input.string() + ": " + c.notice);
    }
    // All inputs go into a single run and may finish in any order, so the expected notices are
    // sorted like the lines they are compared with.
    std::ranges::sort(notices);
    const auto run = runSonara(arguments, folder.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sortedLines(run.err), notices);
    // Inputs that are too short still print their line, with an empty text, so four inputs give
    // four lines and the status stays 0.
    EXPECT_EQ(lines(run.out).size(), cases.size()) << run.out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto json = nlohmann::json::parse(readFile(out / (std::string(c.name) + ".json")));
        // For the longer input it is enough that its result exists and parses. Its text comes from
        // a random model and is not fixed here.
        if (c.notice.empty()) continue;
        EXPECT_EQ(json.at("text").get<std::string>(), "");
        EXPECT_TRUE(json.at("segments").empty());
    }
}

TEST(SonaraCliTest, StreamingWithoutASoundServerSaysSoInOneLine) {
    // The socket path used below lies in this new folder and nothing creates it, so the connection
    // fails even on a machine that has a sound server running.
    TestFolder folder;
    // No sound server behind the default device: the audio libraries' own chatter stays off the terminal.
    const auto run = runSonara({"stream", "--model-path", modelFolder(), "--tokenizer-folder", tokenizerFolder()},
                               folder.path(), {"PULSE_SERVER=unix:" + (folder / "no-server").string()});
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(run.err.starts_with("sonara: error: ")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST(SonaraCliTest, DetectLanguagePrintsALanguageCode) {
    TestFolder folder;
    const auto input = writeTone(folder, "talk.wav", 330, 2);
    const auto run = runSonara({"detect-language", "--model-path", modelFolder(), "--tokenizer-folder",
                                tokenizerFolder(), input.string()},
                               folder.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto printed = lines(run.out);
    ASSERT_EQ(printed.size(), 1u) << run.out;
    // The model's weights are random, so which language it picks means nothing. The test only asks
    // for one of the known codes, and the size check above makes the index valid.
    EXPECT_TRUE(sonara::Constants::languageCodes().contains(printed[0])) << printed[0];
}

TEST(SonaraCliTest, ModelsComeFromTheHubWithTheTokenFromTheEnvironment) {
    TestFolder folder;
    TestHub hub;
    // Required before the first request, so the downloads can succeed only if the program takes
    // the token from its environment and sends it along.
    hub.requireToken(hubToken);
    publishModel(hub, "openai_whisper-tiny");
    const auto base = folder / "downloads";
    const std::vector<std::string> hubArguments = {"--model",         "tiny",       "--endpoint", hub.endpoint(),
                                                   "--download-base", base.string()};
    const std::vector<std::string> environment = {"HF_TOKEN=" + hubToken};

    const auto download = runSonara(joined({"download"}, hubArguments), folder.path(), environment);
    ASSERT_EQ(download.status, 0) << download.err;
    const auto downloaded = lines(download.out);
    // Standard output holds the folder of the downloaded model and nothing else, so its single
    // line can be used directly as a path.
    ASSERT_EQ(downloaded.size(), 1u);
    const fs::path modelCopy = downloaded[0];
    EXPECT_EQ(modelCopy.filename(), "openai_whisper-tiny");
    // Comparing the weights byte for byte shows that the file arrived whole and in the same place
    // below the model folder.
    EXPECT_EQ(readFile(modelCopy / "AudioEncoder.mlmodelc" / "weights.safetensors"),
              readFile(fs::path(modelFolder()) / "AudioEncoder.mlmodelc" / "weights.safetensors"));

    const auto input = writeTone(folder, "talk.wav", 440, 2);
    const auto transcribe = runSonara(joined(joined({"transcribe"}, hubArguments),
                                             joined(randomModelDecoding(), {input.string()})),
                                      folder.path(), environment);
    ASSERT_EQ(transcribe.status, 0) << transcribe.err;
    EXPECT_EQ(lines(transcribe.out).size(), 1u);
    // Checked on successful runs here; the test for bad inputs makes the same check on failing
    // ones.
    for (const auto& run : {download, transcribe}) EXPECT_EQ(run.err.find(hubToken), std::string::npos) << run.err;
}

// Standard output that cannot take the results: each command ends with its own status and says why in one line,
// and a batch still writes every input's files.
TEST(SonaraCliTest, AFailedWriteOfStandardOutputIsAnErrorWithItsOwnStatus) {
    TestFolder folder;
    TestHub hub;
    publishModel(hub, "openai_whisper-tiny");
    const std::vector<fs::path> inputs = {writeTone(folder, "one.wav", 440, 1.5),
                                          writeTone(folder, "two.wav", 330, 1.5),
                                          writeTone(folder, "three.wav", 220, 1.5)};
    struct Output {
        const char* name;
        std::string reason;
        // A function rather than a descriptor, because each run needs a fresh one: the test closes
        // its copy after every start, and a pipe cannot be used again.
        std::function<int()> open;  // the descriptor the program writes to; negative for none
    };
    const std::vector<Output> outputs = {
        {"a full disk", "No space left on device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
        {"a closed descriptor", "Bad file descriptor", [] { return -1; }},
        {"a pipe whose reader has gone", "Broken pipe",
         [] {
             // With the read end closed, a write to the other end raises SIGPIPE, which by default
             // ends a process. The expected exit status therefore also requires that the program
             // survive the signal and report the error itself.
             int ends[2];
             if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
             ::close(ends[0]);
             return ends[1];
         }},
    };
    struct Command {
        const char* name;
        std::vector<std::string> arguments;
        bool writesFiles;
    };
    const auto out = folder / "out";
    auto transcribe = joined({"transcribe", "--model-path", modelFolder(), "-o", out.string(), "--format", "json",
                              "--concurrent-worker-count", "1"},
                             randomModelDecoding());
    for (const auto& input : inputs) transcribe.push_back(input.string());
    const std::vector<Command> commands = {
        {"transcribe", transcribe, true},
        {"detect-language",
         {"detect-language", "--model-path", modelFolder(), "--tokenizer-folder", tokenizerFolder(),
          inputs[0].string()},
         false},
        {"download",
         {"download", "--model", "tiny", "--endpoint", hub.endpoint(), "--download-base", (folder / "base").string()},
         false},
    };
    // Three outputs times three commands make nine runs, and each of them must end with the same
    // status and the same form of message.
    for (const auto& output : outputs) {
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(command.name) + " to " + output.name);
            // Files left by the run before would otherwise pass for files written by this one.
            fs::remove_all(out);
            const int descriptor = output.open();
            // A negative descriptor is intended only in the closed-descriptor case. In the others
            // it means the setup failed, and the run would then test the wrong thing.
            ASSERT_TRUE(descriptor >= 0 || output.reason == "Bad file descriptor");
            const pid_t pid = parlo::testing::spawnSonara(command.arguments, descriptor, folder / "stderr.txt");
            if (descriptor >= 0) ::close(descriptor);
            EXPECT_EQ(parlo::testing::waitForExit(pid), 74);
            EXPECT_EQ(readFile(folder / "stderr.txt"),
                      "sonara: error: cannot write to standard output: " + output.reason + "\n");
            // The first result line already fails to print, yet the outputs of all three inputs
            // must be there. The names are in sorted order, which puts three before two.
            if (command.writesFiles) {
                EXPECT_EQ(folderEntries(out), (std::vector<std::string>{"one.json", "three.json", "two.json"}));
            }
        }
    }
}

TEST(SonaraCliTest, BadInputsGiveOneLineErrorsAndTheirStatus) {
    TestFolder folder;
    const auto input = writeTone(folder, "talk.wav", 440, 1);
    const auto missing = (folder / "missing.wav").string();
    const auto empty = folder / "empty-model";
    fs::create_directory(empty);
    // A model whose encoder weights were cut short.
    const auto broken = folder / "broken-model";
    fs::copy(modelFolder(), broken, fs::copy_options::recursive);
    // Ten bytes leave the eight that hold the header's length and two bytes of the header, so the
    // file cannot be read as a complete set of weights.
    fs::resize_file(broken / "AudioEncoder.mlmodelc" / "weights.safetensors", 10);
    // A model that loads but whose decoder weights are all NaN, and audio long enough to be transcribed.
    const auto speech = writeTone(folder, "speech.wav", 440, 2);
    const auto faulty = folder / "faulty-model";
    fs::copy(modelFolder(), faulty, fs::copy_options::recursive);
    // A floating-point number whose bits are all set is a NaN, in half as well as in single
    // precision. The header stays intact, so the model loads and the fault shows only when it is
    // run.
    fillWeights(faulty / "TextDecoder.mlmodelc" / "weights.safetensors", '\xFF');
    // A model whose decoder and prefill folders were swapped.
    const auto swapped = folder / "swapped-model";
    fs::copy(modelFolder(), swapped, fs::copy_options::recursive);
    // Two folders cannot trade names in one rename, so the decoder is parked under a third name
    // until its place is free.
    fs::rename(swapped / "TextDecoder.mlmodelc", swapped / "decoder");
    fs::rename(swapped / "TextDecoderContextPrefill.mlmodelc", swapped / "TextDecoder.mlmodelc");
    fs::rename(swapped / "decoder", swapped / "TextDecoderContextPrefill.mlmodelc");
    // This vocabulary has 51864 tokens, one fewer than the decoder's 51865, which moves
    // <|endoftext|> from 50257 to 50256. The expected message names both numbers.
    const auto englishTokenizer = std::string(PARLO_SHARED_DATA) + "/tokenizers/openai/whisper-tiny.en";
    TestHub failing;
    failing.failWith(503);
    std::string closedEndpoint;
    {
        // The hub lives only within this block. Its address is kept after it has stopped, so a
        // connection to it finds nothing listening.
        TestHub gone;
        closedEndpoint = gone.endpoint();
    }
    // Never created here, because every case must fail before it writes a result. The check in the
    // loop treats a missing folder as empty.
    const auto out = folder / "out";
    const std::string hubPrefix = "cannot get the model from ferroxinc/sonara-coreml: ";
    const auto readOnly = folder / "read-only";
    fs::create_directory(readOnly);
    // The owner may still list and enter the folder, so the loop can check that it stayed empty,
    // but may not create files in it.
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    // Texts from outside that would act on a terminal (clear it, set its title) or cut the message (a NUL).
    const auto controlled = folder / "controlled-tokenizer";
    fs::create_directory(controlled);
    // The raw string leaves the escapes for the JSON parser, which turns them into real control
    // characters within a vocabulary entry. The error message quotes that entry, so it has to
    // write them out as \x1B, \x07 and \x00.
    std::ofstream(controlled / "tokenizer.json")
        << R"({"model": {"type": "BPE", "vocab": {"\u001b]0;title\u0007\u001b[2J\u0000end": 0}, "merges": []}})";
    std::ofstream(controlled / "tokenizer_config.json") << "{}";
    // Only the name matters and no such file is created. The error must show the escape and bell
    // characters as \x1B and \x07 instead of sending them to the terminal.
    const auto controlledName = (folder / "talk\x1b[2J\a.wav").string();

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        // Compared as a prefix, since the rest may hold details that vary. An entry that ends with
        // a newline fixes the whole message, because a run may print only one line.
        std::string messageStart;  // after "sonara: error: "
        // The default lets the cases leave it out. Only the read-only folder needs it: root is not
        // bound by permission bits, and the write would succeed there.
        std::vector<std::string> launcher = {};
    };
    // The statuses tell the causes apart: 64 for wrong arguments, 66 for an input that is not a
    // readable file, 69 for a hub that does not deliver, 73 for output that cannot be written and
    // 78 for a model or tokenizer that cannot be used.
    const std::vector<Case> cases = {
        // clang-format off
        {"missing file", {"transcribe", "--model-path", modelFolder(), "-o", out.string(), missing}, 66,
         "no such file: " + missing},
        {"missing file to detect", {"detect-language", "--model-path", modelFolder(), missing}, 66,
         "no such file: " + missing},
        {"a folder as audio", {"transcribe", "--model-path", modelFolder(), "-o", out.string(), folder.path().string()},
         66, "a folder, not a file: " + folder.path().string()},
        {"unknown language", {"transcribe", "--model-path", modelFolder(), "-l", "klingon", input.string()}, 64,
         "unknown language \"klingon\""},
        {"temperature not a number", {"transcribe", "--model-path", modelFolder(), "--temperature", "nan",
                                      input.string()}, 64, "--temperature: not a finite number: nan"},
        {"unknown option", {"transcribe", "--bogus", input.string()}, 64, "The following argument was not expected"},
        {"no command", {}, 64, "A subcommand is required"},
        {"empty model folder", {"transcribe", "--model-path", empty.string(), "-o", out.string(), input.string()}, 78,
         "cannot load the model from " + empty.string() + ": "},
        {"broken model folder", {"transcribe", "--model-path", broken.string(), input.string()}, 78,
         "cannot load the model from " + broken.string() + ": "},
        {"faulty model", joined({"transcribe", "--model-path", faulty.string(), "-o", out.string(), speech.string()},
                                randomModelDecoding()),
         78, speech.string() + ": Model fault: the logits hold no finite value"},
        {"faulty model detecting", {"detect-language", "--model-path", faulty.string(), "--tokenizer-folder",
                                    tokenizerFolder(), speech.string()},
         78, speech.string() + ": Language detection failed: Model fault: the logits hold no finite value\n"},
        {"decoder and prefill swapped", {"transcribe", "--model-path", swapped.string(), "--tokenizer-folder",
                                         tokenizerFolder(), input.string()}, 78,
         "cannot load the model from " + swapped.string() + ": " + (swapped / "TextDecoder.mlmodelc").string() +
             " holds a model of kind TextDecoderContextPrefill, not TextDecoder\n"},
        {"English-only tokenizer", {"transcribe", "--model-path", modelFolder(), "--tokenizer-folder", englishTokenizer,
                                    input.string()}, 78,
         "cannot load the model from " + modelFolder() + ": The tokenizer does not fit the text decoder: the tokenizer "
             "in " + englishTokenizer + " (51864 tokens) has <|endoftext|> at 50256, the text decoder's vocabulary of "
             "51865 tokens has it at 50257\n"},
        {"hub failing", {"transcribe", "--model", "tiny", "--endpoint", failing.endpoint(), "--download-base",
                         (folder / "base").string(), "-o", out.string(), input.string()}, 69, hubPrefix},
        {"hub unreachable", {"download", "--model", "tiny", "--endpoint", closedEndpoint, "--download-base",
                             (folder / "base").string()}, 69, hubPrefix},
        {"control characters in a tokenizer", {"transcribe", "--model-path", modelFolder(), "--tokenizer-folder",
                                                controlled.string(), "--endpoint", closedEndpoint, input.string()}, 78,
         "cannot load the model from " + modelFolder() + ": The tokenizer in " + controlled.string() +
             " cannot be used (" + (controlled / "tokenizer.json").string() +
             ": model.vocab[\"\\x1B]0;title\\x07\\x1B[2J\\x00end\"]: is not byte-level text), and the hub download failed: "},
        {"control characters in a file name", {"transcribe", "--model-path", modelFolder(), controlledName}, 66,
         "no such file: " + (folder / "talk\\x1B[2J\\x07.wav").string() + "\n"},
        // clang-format on
        // Found before the model loads, not after every input is transcribed.
        {"read-only output folder",
         joined({"transcribe", "--model-path", modelFolder(), "-o", readOnly.string(), input.string()},
                randomModelDecoding()),
         73, "cannot write into " + readOnly.string() + ": Permission denied",
         parlo::testing::obeyingFilePermissions()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has the token in its environment, also those that never contact a hub, so the
        // search below covers all the error messages.
        const auto run = runSonara(c.arguments, folder.path(), {"HF_TOKEN=" + hubToken}, c.launcher);
        EXPECT_EQ(run.status, c.status) << run.err;
        // Results belong on standard output and errors on standard error, so a failed run must
        // leave the first one empty.
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("sonara: error: " + c.messageStart)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE(run.err.ends_with("\n"));
        // The final newline is itself a control character and is left out of the range. The cast
        // keeps the bytes of non-ASCII letters above 0x7f; as signed values they would be negative
        // and count as control characters.
        EXPECT_TRUE(std::none_of(run.err.begin(), run.err.end() - 1, [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) << run.err;
        EXPECT_EQ(run.err.find(hubToken), std::string::npos) << run.err;
        // The output folder is shared by all the cases and not cleared in between, so a single
        // file written by a failing run makes this check fail from then on.
        EXPECT_EQ(folderEntries(out), std::vector<std::string>{});
        EXPECT_EQ(folderEntries(readOnly), std::vector<std::string>{});
    }
    fs::permissions(readOnly, fs::perms::owner_all);
}

}  // namespace
