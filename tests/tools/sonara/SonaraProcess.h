#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace parlo::testing {

// What one run of the sonara program did.
struct ProcessResult {
    int status = -1;  // exit status, or -signal when a signal ended it
    std::string out;
    std::string err;
};

// Runs the sonara program with `arguments` and the environment of this process plus `environment`
// ("NAME=value"), standard output and error going to files in `scratch`.
inline ProcessResult runSonara(const std::vector<std::string>& arguments, const std::filesystem::path& scratch,
                               const std::vector<std::string>& environment = {}) {
    const auto outPath = scratch / "stdout.txt";
    const auto errPath = scratch / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> words = {SONARA_CLI};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, SONARA_CLI, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error(std::string("cannot run sonara: ") + std::strerror(spawned));
    int wait = 0;
    if (waitpid(pid, &wait, 0) != pid) throw std::runtime_error("waitpid failed");

    ProcessResult result;
    result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -WTERMSIG(wait);
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    result.out = read(outPath);
    result.err = read(errPath);
    return result;
}

}  // namespace parlo::testing
