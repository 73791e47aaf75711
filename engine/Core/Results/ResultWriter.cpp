#include "engine/Core/Results/ResultWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string_view>
#include <system_error>

namespace sonara {
namespace {

// Beyond this the hour count no longer fits an int64.
constexpr float kLargestWritableTime = 3.0e22f;

float writableTime(float seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= kLargestWritableTime) return 0;
    return seconds;
}

// The output name must stay inside the folder: one component, nothing the file system would read
// as a path step or cut short.
void requirePlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw ResultWriterError("Invalid output file name \"" + name + "\": it must be one file name, without \"/\"");
    }
}

[[noreturn]] void failWrite(const std::string& what, const std::filesystem::path& path, int error) {
    throw ResultWriterError("Could not " + what + " " + path.string() + ": " + std::generic_category().message(error));
}

// A new file beside `target` with a name nobody else uses, open for writing. The name is short whatever the
// target's: a name that fits the file system must not fail for its temporary file's sake.
int createTemporaryFile(const std::filesystem::path& target, std::filesystem::path& temporary) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof name, ".sonara-%016llx.tmp", static_cast<unsigned long long>(random()));
        temporary = target.parent_path() / name;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) failWrite("create a file in", target.parent_path(), errno);
    }
    failWrite("create a file in", target.parent_path(), EEXIST);
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) failWrite("write", path, errno);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd) != 0) failWrite("write", path, errno);
}

// A file that replaces another keeps the permissions the other had (a new one gets those the umask leaves).
// Set before anything is written, so the content is never readable by more than the old file allowed.
void keepPermissions(int fd, const std::filesystem::path& target) {
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) return;
    if (::fchmod(fd, existing.st_mode & 0777) != 0) failWrite("write", target, errno);
}

// Writes `bytes` to a temporary file in the target's folder and renames it over the target.
void writeAtomically(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path temporary;
    const int fd = createTemporaryFile(target, temporary);
    try {
        keepPermissions(fd, target);
        writeAll(fd, bytes, target);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    const bool closed = ::close(fd) == 0;
    const int closeError = errno;
    if (!closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = closed ? errno : closeError;
        ::unlink(temporary.c_str());
        failWrite("write", target, error);
    }
}

// Checks the name, writes the text made by `content` to name + extension in `outputDir` and
// returns the file's URL, or the error of any step.
Result<std::string> writeFile(const std::string& outputDir, const std::string& name, const char* extension,
                              const std::function<std::string()>& content) {
    try {
        requirePlainFileName(name);
        const std::string bytes = content();
        const auto target = std::filesystem::path(outputDir) / (name + extension);
        writeAtomically(target, bytes);
        return Result<std::string>::success(fileURLString(target.string()));
    } catch (...) {
        return Result<std::string>::failure(std::current_exception());
    }
}

bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// Calls `entry` once per word of a segment with a non-empty word list, else once for the segment. A cue
// with no text is left out: players take an empty cue for the end of the list.
void forEachEntry(const TranscriptionResult& result,
                  const std::function<void(float start, float end, const std::string& text)>& entry) {
    for (const auto& segment : result.segments()) {
        if (segment.words && !segment.words->empty()) {
            for (const auto& word : *segment.words) {
                if (!isBlank(word.word)) entry(word.start, word.end, word.word);
            }
        } else if (!isBlank(segment.text)) {
            entry(segment.start, segment.end, segment.text);
        }
    }
}

bool isURLPathCharacter(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!$&'()*+,-./:;=@_~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours, const std::string& decimalMarker) const {
    seconds = writableTime(seconds);
    const auto hours = static_cast<long long>(seconds / 3600.0f);
    const auto minutes = static_cast<int>(std::fmod(seconds, 3600.0f) / 60.0f);
    const auto wholeSeconds = static_cast<int>(std::fmod(seconds, 60.0f));
    const auto milliseconds = static_cast<int>((seconds - std::floor(seconds)) * 1000.0f);
    char buffer[64];
    if (!alwaysIncludeHours && hours < 1) {
        std::snprintf(buffer, sizeof buffer, "%02d:%02d", minutes, wholeSeconds);
    } else {
        std::snprintf(buffer, sizeof buffer, "%02lld:%02d:%02d", hours, minutes, wholeSeconds);
    }
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, "%03d", milliseconds);
    return buffer + decimalMarker + fraction;
}

std::string ResultWriting::formatSegment(long long index, float start, float end, const std::string& text) const {
    return std::to_string(index) + "\n" + formatTime(start, true, ",") + " --> " + formatTime(end, true, ",") + "\n" +
           text + "\n\n";
}

std::string ResultWriting::formatTiming(float start, float end, const std::string& text) const {
    return formatTime(start, false, ".") + " --> " + formatTime(end, false, ".") + "\n" + text + "\n\n";
}

Result<std::string> WriteJSON::write(const TranscriptionResult& result, const std::string& file,
                                     const std::optional<ResultWriterOptions>&) {
    return writeFile(outputDir(), file, ".json", [&] { return result.encode().dump(2); });
}

Result<std::string> WriteSRT::write(const TranscriptionResult& result, const std::string& file,
                                    const std::optional<ResultWriterOptions>&) {
    return writeFile(outputDir(), file, ".srt", [&] {
        std::string text;
        long long index = 1;
        forEachEntry(result, [&](float start, float end, const std::string& words) {
            text += formatSegment(index++, start, end, words);
        });
        return text;
    });
}

Result<std::string> WriteVTT::write(const TranscriptionResult& result, const std::string& file,
                                    const std::optional<ResultWriterOptions>&) {
    return writeFile(outputDir(), file, ".vtt", [&] {
        std::string text = "WEBVTT\n\n";
        forEachEntry(result, [&](float start, float end, const std::string& words) {
            text += formatTiming(start, end, words);
        });
        return text;
    });
}

Result<std::string> WriteTXT::write(const TranscriptionResult& result, const std::string& file,
                                    const std::optional<ResultWriterOptions>&) {
    return writeFile(outputDir(), file, ".txt", [&] { return result.text() + "\n"; });
}

std::string fileURLString(const std::string& path) {
    const std::string absolute = std::filesystem::absolute(path).string();
    std::string url = "file://";
    for (const char c : absolute) {
        const auto byte = static_cast<unsigned char>(c);
        if (isURLPathCharacter(byte)) {
            url += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            url += escaped;
        }
    }
    return url;
}

}  // namespace sonara
