// The sonara program end to end: a generated tiny Whisper model, WAV files written by the test, the
// whisper-tiny tokenizer from the shared data, and a model hub on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/Core/Models/Constants.h"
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

const std::string hubToken = "hub-secret-7f3a";

std::string modelFolder() { return sonara::testing::StageTestModels::shared().folder.path().string(); }
std::string tokenizerFolder() { return std::string(PARLO_SHARED_DATA) + "/tokenizers/openai/whisper-tiny"; }

// Decoding settings under which the random model writes text: short windows without timestamps or
// fallbacks, and no first-token check (its first tokens are improbable).
std::vector<std::string> randomModelDecoding() {
    return {"--tokenizer-folder", tokenizerFolder(), "--without-timestamps", "--temperature-fallback-count", "0",
            "--sample-length", "24", "--first-token-log-prob-threshold", "none"};
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
}

std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

fs::path writeTone(const TestFolder& folder, const std::string& name, double frequency, double seconds) {
    const auto path = folder / name;
    parlo::fixtures::writeWav(path.string(), parlo::fixtures::sine(frequency, seconds, 16000, 1, 0.3f));
    return path;
}

// Overwrites every tensor of a weights file with `fill` bytes, its header kept.
void fillWeights(const fs::path& path, char fill) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    unsigned char length[8] = {};
    file.read(reinterpret_cast<char*>(length), 8);
    std::uint64_t headerSize = 0;
    for (int i = 7; i >= 0; --i) headerSize = headerSize << 8 | length[i];
    const auto dataStart = 8 + headerSize;
    const std::string bytes(fs::file_size(path) - dataStart, fill);
    file.seekp(static_cast<std::streamoff>(dataStart));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot fill " + path.string());
}

// Every file of the model folder, served by the hub under `prefix` in the default repository.
void publishModel(TestHub& hub, const std::string& prefix) {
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
    const std::vector<Case> cases = {
        {"a folder alone writes every format", {}, {".json", ".srt", ".txt", ".vtt"}},
        {"one format", {"--format", "vtt"}, {".vtt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        const std::vector<fs::path> inputs = {writeTone(folder, "talk one.wav", 440, 2),
                                              writeTone(folder, "запись.wav", 220, 1.5)};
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

        const auto printed = lines(run.out);
        ASSERT_EQ(printed.size(), inputs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const auto stem = out / inputs[i].stem();
            const std::string vtt = readFile(stem.string() + ".vtt");
            EXPECT_TRUE(vtt.starts_with("WEBVTT\n\n")) << vtt;
            if (c.extensions.size() == 1) continue;
            // The printed line is the input's name and the result's text, the same the other files hold.
            const auto json = nlohmann::json::parse(readFile(stem.string() + ".json"));
            const std::string text = json.at("text").get<std::string>();
            EXPECT_EQ(printed[i], inputs.size() > 1 ? inputs[i].string() + ": " + text : text);
            EXPECT_EQ(readFile(stem.string() + ".txt"), text + "\n");
            const auto srt = lines(readFile(stem.string() + ".srt"));
            ASSERT_FALSE(srt.empty());
            EXPECT_EQ(srt.front(), "1");
            EXPECT_EQ(std::count(srt.begin(), srt.end(), ""), static_cast<long>(json.at("segments").size()));
        }
    }
}

TEST(SonaraCliTest, DamagedInputsAreTranscribedWithOneWarningEach) {
    TestFolder folder;
    auto speech = parlo::fixtures::sine(440, 2, 16000, 1, 0.3f);
    speech.interleaved[24000] = std::numeric_limits<float>::quiet_NaN();
    const auto wav = folder / "one nan.wav";
    parlo::fixtures::writeWav(wav.string(), speech, parlo::fixtures::WavEncoding::float32);
    const auto m4a = folder / "one bad frame.m4a";
    parlo::fixtures::encode(m4a.string(), parlo::fixtures::sine(440, 2, 44100, 2), "aac", 128000);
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
        EXPECT_EQ(run.err, "sonara: warning: " + c.input.string() + ": " + c.remark + "\n");
        EXPECT_EQ(lines(run.out).size(), 1u);
        EXPECT_EQ(folderEntries(out), std::vector<std::string>{c.input.stem().string() + ".json"});
        fs::remove_all(out);
    }
}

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
    EXPECT_EQ(folderEntries(out), (std::vector<std::string>{"talk-2.json", "talk-3.json", "talk.json"}));
    EXPECT_NE(run.err.find("b/talk.wav: written as talk-3"), std::string::npos) << run.err;
    const auto printed = lines(run.out);
    ASSERT_EQ(printed.size(), 3u);
    const std::vector<std::string> names = {"talk", "talk-3", "talk-2"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto json = nlohmann::json::parse(readFile(out / (names[i] + ".json")));
        EXPECT_EQ(inputs[i].string() + ": " + json.at("text").get<std::string>(), printed[i]) << names[i];
    }
}

TEST(SonaraCliTest, StreamingWithoutASoundServerSaysSoInOneLine) {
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
    EXPECT_TRUE(sonara::Constants::languageCodes().contains(printed[0])) << printed[0];
}

TEST(SonaraCliTest, ModelsComeFromTheHubWithTheTokenFromTheEnvironment) {
    TestFolder folder;
    TestHub hub;
    hub.requireToken(hubToken);
    publishModel(hub, "openai_whisper-tiny");
    const auto base = folder / "downloads";
    const std::vector<std::string> hubArguments = {"--model", "tiny", "--endpoint", hub.endpoint(),
                                                   "--download-base", base.string()};
    const std::vector<std::string> environment = {"HF_TOKEN=" + hubToken};

    const auto download = runSonara(joined({"download"}, hubArguments), folder.path(), environment);
    ASSERT_EQ(download.status, 0) << download.err;
    const auto downloaded = lines(download.out);
    ASSERT_EQ(downloaded.size(), 1u);
    const fs::path modelCopy = downloaded[0];
    EXPECT_EQ(modelCopy.filename(), "openai_whisper-tiny");
    EXPECT_EQ(readFile(modelCopy / "AudioEncoder.mlmodelc" / "weights.safetensors"),
              readFile(fs::path(modelFolder()) / "AudioEncoder.mlmodelc" / "weights.safetensors"));

    const auto input = writeTone(folder, "talk.wav", 440, 2);
    const auto transcribe =
        runSonara(joined(joined({"transcribe"}, hubArguments), joined(randomModelDecoding(), {input.string()})),
                  folder.path(), environment);
    ASSERT_EQ(transcribe.status, 0) << transcribe.err;
    EXPECT_EQ(lines(transcribe.out).size(), 1u);
    for (const auto& run : {download, transcribe}) EXPECT_EQ(run.err.find(hubToken), std::string::npos) << run.err;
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
    fs::resize_file(broken / "AudioEncoder.mlmodelc" / "weights.safetensors", 10);
    // A model that loads but whose decoder weights are all NaN, and audio long enough to be transcribed.
    const auto speech = writeTone(folder, "speech.wav", 440, 2);
    const auto faulty = folder / "faulty-model";
    fs::copy(modelFolder(), faulty, fs::copy_options::recursive);
    fillWeights(faulty / "TextDecoder.mlmodelc" / "weights.safetensors", '\xFF');
    TestHub failing;
    failing.failWith(503);
    std::string closedEndpoint;
    {
        TestHub gone;
        closedEndpoint = gone.endpoint();
    }
    const auto out = folder / "out";
    const std::string hubPrefix = "cannot get the model from ferroxinc/sonara-coreml: ";

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string messageStart;  // after "sonara: error: "
    };
    const std::vector<Case> cases = {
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
        {"hub failing", {"transcribe", "--model", "tiny", "--endpoint", failing.endpoint(), "--download-base",
                         (folder / "base").string(), "-o", out.string(), input.string()}, 69, hubPrefix},
        {"hub unreachable", {"download", "--model", "tiny", "--endpoint", closedEndpoint, "--download-base",
                             (folder / "base").string()}, 69, hubPrefix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = runSonara(c.arguments, folder.path(), {"HF_TOKEN=" + hubToken});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("sonara: error: " + c.messageStart)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE(run.err.ends_with("\n"));
        EXPECT_EQ(run.err.find(hubToken), std::string::npos) << run.err;
        EXPECT_EQ(folderEntries(out), std::vector<std::string>{});
    }
}

}  // namespace
