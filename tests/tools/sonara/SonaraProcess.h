#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
    long peakKilobytes = 0;  // the most resident memory the program had
};

// Starts the sonara program with `arguments` and the environment of this process plus `environment`
// ("NAME=value"): standard output to the open descriptor `out` (closed when `out` is negative), standard error to
// the file `errPath`, standard input from /dev/null. The words of `launcher`, when given, come first: a program
// that runs sonara.
inline pid_t spawnSonara(const std::vector<std::string>& arguments, int out, const std::filesystem::path& errPath,
                         const std::vector<std::string>& environment = {},
                         const std::vector<std::string>& launcher = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out < 0) {
        posix_spawn_file_actions_addclose(&actions, 1);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> words = launcher;
    words.push_back(SONARA_CLI);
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
    const int spawned = posix_spawn(&pid, words.front().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run " + words.front() + ": " + std::strerror(spawned));
    return pid;
}

// The exit status of a spawned program, or -signal when a signal ended it; its peak resident memory in kilobytes
// into `peakKilobytes` when given.
inline int waitForExit(pid_t pid, long* peakKilobytes = nullptr) {
    int wait = 0;
    rusage usage{};
    if (wait4(pid, &wait, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
    if (peakKilobytes != nullptr) *peakKilobytes = usage.ru_maxrss;
    return WIFEXITED(wait) ? WEXITSTATUS(wait) : -WTERMSIG(wait);
}

inline std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the sonara program as spawnSonara does, standard output and error going to files in `scratch`.
inline ProcessResult runSonara(const std::vector<std::string>& arguments, const std::filesystem::path& scratch,
                               const std::vector<std::string>& environment = {},
                               const std::vector<std::string>& launcher = {}) {
    const auto outPath = scratch / "stdout.txt";
    const auto errPath = scratch / "stderr.txt";
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot create " + outPath.string());
    ProcessResult result;
    try {
        result.status = waitForExit(spawnSonara(arguments, out, errPath, environment, launcher), &result.peakKilobytes);
    } catch (...) {
        ::close(out);
        throw;
    }
    ::close(out);
    result.out = readWholeFile(outPath);
    result.err = readWholeFile(errPath);
    return result;
}

// A launcher under which file permissions bind root too (setpriv drops the capabilities that override them), so
// that a folder's mode means the same to every user; none for other users, whom they bind anyway.
inline std::vector<std::string> obeyingFilePermissions() {
    if (::geteuid() != 0) return {};
    return {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
}

}  // namespace parlo::testing
