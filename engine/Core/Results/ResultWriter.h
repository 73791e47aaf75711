#pragma once

#include <any>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/Core/Models/TranscriptionResult.h"
#include "engine/Utilities/Result.h"

// Writers that save a transcription result into an existing output folder as JSON, SubRip,
// WebVTT or plain text. The file is the given name plus the writer's extension; the name must be one plain file
// name, so nothing is written outside the folder. Every file is written to a temporary file in the
// folder and renamed into place, so a reader never sees half a file; a file replaced so keeps its permissions,
// a new one gets those the umask leaves.
namespace sonara {

// Extra settings for a writer; accepted and not read by the writers here.
using ResultWriterOptions = std::map<std::string, std::any>;

// A name that is not one plain file name, or a file that could not be written.
class ResultWriterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ResultWriting {
public:
    virtual ~ResultWriting() = default;

    virtual const std::string& outputDir() const = 0;
    // Writes `result` to `file` + the writer's extension in the output folder. Returns the file
    // URL of what was written ("file:///..." with the path percent-encoded), or the error; never
    // throws.
    virtual Result<std::string> write(const TranscriptionResult& result, const std::string& file,
                                      const std::optional<ResultWriterOptions>& options = std::nullopt) = 0;
    // "HH:MM:SS<marker>mmm", or "MM:SS<marker>mmm" when hours are not forced and below one. Every
    // part is truncated, in 32-bit arithmetic; hours grow past two digits. A time that is not a
    // finite, non-negative number of whole hours an int64 can count is written as 0.
    virtual std::string formatTime(float seconds, bool alwaysIncludeHours, const std::string& decimalMarker) const;

    // One SubRip entry: index, times with hours and ",", text, blank line.
    std::string formatSegment(long long index, float start, float end, const std::string& text) const;
    // One WebVTT cue: times with hours only when needed and ".", text, blank line.
    std::string formatTiming(float start, float end, const std::string& text) const;
};

// A writer bound to one output folder, fixed at construction.
class OutputFolderWriter : public ResultWriting {
public:
    explicit OutputFolderWriter(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }

private:
    std::string outputDir_;
};

class WriteJSON : public OutputFolderWriter {
public:
    using OutputFolderWriter::OutputFolderWriter;
    // The result's JSON form, indented by two; a number that is not finite fails the write.
    Result<std::string> write(const TranscriptionResult& result, const std::string& file,
                              const std::optional<ResultWriterOptions>& options = std::nullopt) override;
};

class WriteSRT : public OutputFolderWriter {
public:
    using OutputFolderWriter::OutputFolderWriter;
    // One entry per word of segments that have words, else one per segment, numbered from 1 across
    // the whole file.
    Result<std::string> write(const TranscriptionResult& result, const std::string& file,
                              const std::optional<ResultWriterOptions>& options = std::nullopt) override;
};

class WriteVTT : public OutputFolderWriter {
public:
    using OutputFolderWriter::OutputFolderWriter;
    // "WEBVTT", a blank line, then one cue per word of segments that have words, else one per
    // segment.
    Result<std::string> write(const TranscriptionResult& result, const std::string& file,
                              const std::optional<ResultWriterOptions>& options = std::nullopt) override;
};

class WriteTXT : public OutputFolderWriter {
public:
    using OutputFolderWriter::OutputFolderWriter;
    // The result's text as it stands, then one line break.
    Result<std::string> write(const TranscriptionResult& result, const std::string& file,
                              const std::optional<ResultWriterOptions>& options = std::nullopt) override;
};

// The absolute file URL of a path: relative paths joined to the working folder, bytes outside the
// URL path characters percent-encoded.
std::string fileURLString(const std::string& path);

}  // namespace sonara
