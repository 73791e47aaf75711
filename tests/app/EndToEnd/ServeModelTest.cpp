// The model-serving program (parlo-serve-model) as the app meets it: its hub lists the folder under the app's
// repository and variant, and the engine's download through the real hub client brings every file back as it was.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Model/ModelDownloader.h"
#include "app/Model/Transcriber.h"
#include "engine/Core/Sonara.h"
#include "platform/hub/HubClient.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/platform/hub/ScratchFolder.h"

// Runs the serving program as a child process and checks it through its output, its exit status
// and the files a client downloads from it. ServingProgram spawns the child with both output
// streams on one pipe and reaps it once, in finish(), stop() or the destructor; Sources makes the
// folders to serve and names the files expected back. In the serving test the first output line is
// the endpoint, which the listing and the download need, and stop() comes last. In the refusing
// test finish() collects the output of a child that ends by itself.
extern char** environ;

namespace parlo {
namespace {

namespace fs = std::filesystem;
using platform::hub::loopback::readFile;

// The serving program, its standard output and error on one pipe.
class ServingProgram {
public:
    explicit ServingProgram(const std::vector<std::string>& arguments) {
        int ends[2];
        // Close-on-exec keeps both pipe ends out of the started program; the copies that dup2
        // makes on its standard output and error lack the flag and stay open.
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
        // Owns the text that argv points into, so it must not change once the pointers are taken.
        // The program's path comes first, as argv[0].
        std::vector<std::string> words{PARLO_SERVE_MODEL};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        // The parent closes its own write end right after this. If it stayed open, readLine()
        // would not see the end of output when the child exits.
        const int spawned = ::posix_spawn(&pid_, PARLO_SERVE_MODEL, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        // The stream takes over the read end, so the fclose in the destructor closes the
        // descriptor too.
        output_ = ::fdopen(ends[0], "r");
        if (spawned != 0) pid_ = 0;
        if (spawned != 0 || !output_) throw std::runtime_error("cannot start " + words.front());
    }
    ~ServingProgram() {
        // A pid of 0 means the child has been reaped already; kill with 0 would signal this test's
        // own process group.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::fclose(output_);
    }
    ServingProgram(const ServingProgram&) = delete;
    ServingProgram& operator=(const ServingProgram&) = delete;

    // The next line it writes, without its newline; none once it has closed its output.
    std::optional<std::string> readLine() {
        // getline allocates the buffer itself when given null, and it has to be freed even when
        // nothing was read.
        char* line = nullptr;
        std::size_t capacity = 0;
        const auto length = ::getline(&line, &capacity, output_);
        std::optional<std::string> read;
        // The comparison counts as 1 when the line ends in a newline: "abc\n" has length 4 and
        // gives 3 characters, while a last line without a newline keeps its full length.
        if (length >= 0) read = std::string(line, static_cast<std::size_t>(length) - (line[length - 1] == '\n'));
        std::free(line);
        return read;
    }
    // Everything it writes until it ends, and its exit status (-1 when a signal ended it).
    std::pair<std::string, int> finish() {
        // Reads to the end before waiting. A child blocked on a full pipe could not exit, and
        // waitpid would then not return.
        std::string all;
        while (const auto line = readLine()) all += *line + "\n";
        return {all, waitForExit()};
    }
    // Asks it to stop; its exit status.
    int stop() {
        ::kill(pid_, SIGTERM);
        // The program takes SIGTERM through sigwait and returns 0, so a stop in good order differs
        // from a death by signal, which gives -1.
        return waitForExit();
    }

private:
    int waitForExit() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Forgets the reaped child, so the destructor cannot signal another process that has been
        // given the same number.
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = 0;
    std::FILE* output_ = nullptr;
};

// A model folder and a tokenizer folder (with a file the app does not need) to serve.
struct Sources {
    testing::TestFolder model;
    testing::TestFolder tokenizer;
    Sources() {
        model.write("MelSpectrogram.mlmodelc/model.json", R"({"kind": "MelSpectrogram"})");
        model.write("MelSpectrogram.mlmodelc/weights.safetensors", std::string(4096, '\x01'));
        // More than a socket takes at once, with no byte in the place of another.
        std::string weights(5 << 20, '\0');
        // The i / 251 term shifts the pattern, which would otherwise repeat after 256 bytes: byte
        // 0 is 0, and byte 256 is (1792 + 1) & 0xff = 1.
        for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
        model.write("AudioEncoder.mlmodelc/weights.safetensors", weights);
        model.write("TextDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel", R"({"kind": "TextDecoder"})");
        tokenizer.write("tokenizer.json", R"({"model": {"type": "BPE"}})");
        tokenizer.write("tokenizer_config.json", R"({"tokenizer_class": "WhisperTokenizer"})");
        // Left out of served(), so the listing comparison fails if the hub offers this file.
        tokenizer.write("vocab.json", "{}");
    }
    // The files the app's model folder must hold, and where each comes from.
    std::vector<std::pair<std::string, fs::path>> served() const {
        // In byte order of the names, capitals first, because the test compares the hub's listing
        // with this position by position.
        return {{"AudioEncoder.mlmodelc/weights.safetensors", model / "AudioEncoder.mlmodelc/weights.safetensors"},
                {"MelSpectrogram.mlmodelc/model.json", model / "MelSpectrogram.mlmodelc/model.json"},
                {"MelSpectrogram.mlmodelc/weights.safetensors", model / "MelSpectrogram.mlmodelc/weights.safetensors"},
                {"TextDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel",
                 model / "TextDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel"},
                {"tokenizer.json", tokenizer / "tokenizer.json"},
                {"tokenizer_config.json", tokenizer / "tokenizer_config.json"}};
    }
};

TEST(ServeModelTest, TheAppsDownloadBringsBackEveryFileUnderItsRepositoryAndVariant) {
    struct Case {
        const char* name;
        std::vector<std::string> naming;  // the program's arguments after the two folders
        std::string repo;
        std::string variant;
    };
    // The first case passes no names, so it checks that the program's defaults are the app's own
    // repository and variant.
    const Case cases[] = {
        {"the app's", {}, ModelSource::defaultRepo, Transcriber::modelName},
        {"named", {"someone/whisper-models", "tiny"}, "someone/whisper-models", "tiny"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Sources sources;
        std::vector<std::string> arguments{sources.model.path().string(), sources.tokenizer.path().string()};
        arguments.insert(arguments.end(), c.naming.begin(), c.naming.end());
        ServingProgram program(arguments);
        // Blocks until the program prints a line or closes its output. The endpoint is printed
        // after the model has been put on the hub, so requests may follow at once.
        const auto endpoint = program.readLine();
        ASSERT_TRUE(endpoint && endpoint->starts_with("http://127.0.0.1:")) << endpoint.value_or("(no output)");

        const testing::TestFolder documents;
        platform::hub::HubClientOptions options;
        options.downloadBase = documents.path();
        options.endpoint = *endpoint;
        const platform::hub::HubClient client(options);
        std::vector<std::string> expected;
        for (const auto& [name, source] : sources.served())
            expected.push_back("openai_whisper-" + c.variant + "/" + name);
        EXPECT_EQ(client.listFiles(c.repo), expected);

        const auto folder = sonara::Sonara::download(c.variant, documents.path(), false, c.repo, std::nullopt,
                                                     *endpoint);
        EXPECT_EQ(folder.filename(), "openai_whisper-" + c.variant);
        for (const auto& [name, source] : sources.served()) {
            // Compared inside EXPECT_TRUE so that a mismatch prints the file's name and not
            // megabytes of content.
            EXPECT_TRUE(readFile(folder / name) == readFile(source)) << name;
        }
        EXPECT_EQ(program.stop(), 0);
    }
}

TEST(ServeModelTest, RefusesWhatItCannotServe) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;  // "MODEL" and "TOKENIZER" stand for the sources' folders
        std::string says;
    };
    // The second case gives the model folder twice: it exists but holds no tokenizer.json. The
    // third passes one argument, so argc is 2 and the program prints its usage and returns 2.
    const Case cases[] = {
        {"no model folder", {"/nonexistent/model", "TOKENIZER"}, "/nonexistent/model is not a folder"},
        {"no tokenizer", {"MODEL", "MODEL"}, "tokenizer.json is missing"},
        {"no tokenizer folder", {"MODEL"}, "usage: parlo-serve-model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Sources sources;
        std::vector<std::string> arguments;
        for (const auto& argument : c.arguments) {
            // The folders are made anew in each pass, so their paths can be filled in only here.
            arguments.push_back(argument == "MODEL"       ? sources.model.path().string()
                                : argument == "TOKENIZER" ? sources.tokenizer.path().string()
                                                          : argument);
        }
        ServingProgram program(arguments);
        // Returns once the program has ended by itself; one that went on serving would hold the
        // test here.
        const auto [output, status] = program.finish();
        EXPECT_NE(status, 0) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        // No endpoint may appear, since a caller takes that line to mean that the hub is ready.
        EXPECT_EQ(output.find("http://"), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace parlo
