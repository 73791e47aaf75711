#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/Models/TranscriptionSegment.h"
#include "engine/Core/Models/TranscriptionTimings.h"
#include "engine/Core/Models/WordTiming.h"
#include "engine/Utilities/JSONCoding.h"
#include "engine/Utilities/Result.h"
#include "support/PropertyLock.h"

namespace sonara {

// The answer for one audio input (or one chunk of it), shared by reference between the pipeline
// that fills it and the callers that read it: hold it in a std::shared_ptr. Each field sits behind
// its own lock; a read returns a copy, a write replaces the value, and an in-place change holds the
// field's lock for the whole change, so concurrent changes of one field are never lost. Nothing
// keeps different fields consistent with each other. Subclasses may override every operation but
// `allWords`.
class TranscriptionResult {
public:
    explicit TranscriptionResult(std::string text = {}, std::vector<TranscriptionSegment> segments = {},
                                 std::string language = {}, TranscriptionTimings timings = {},
                                 std::optional<float> seekTime = std::nullopt);
    // Reads the JSON form: all five keys required, "seekTime" may be null. Every subclass offers
    // this constructor too.
    explicit TranscriptionResult(const JSONReader& reader);
    virtual ~TranscriptionResult() = default;

    TranscriptionResult(const TranscriptionResult&) = delete;
    TranscriptionResult& operator=(const TranscriptionResult&) = delete;

    virtual std::string text() const;
    virtual void setText(std::string text);
    virtual void modifyText(const std::function<void(std::string&)>& change);

    virtual std::vector<TranscriptionSegment> segments() const;
    virtual void setSegments(std::vector<TranscriptionSegment> segments);
    virtual void modifySegments(const std::function<void(std::vector<TranscriptionSegment>&)>& change);

    virtual std::string language() const;
    virtual void setLanguage(std::string language);
    virtual void modifyLanguage(const std::function<void(std::string&)>& change);

    virtual TranscriptionTimings timings() const;
    virtual void setTimings(TranscriptionTimings timings);
    virtual void modifyTimings(const std::function<void(TranscriptionTimings&)>& change);

    virtual std::optional<float> seekTime() const;
    virtual void setSeekTime(std::optional<float> seekTime);
    virtual void modifySeekTime(const std::function<void(std::optional<float>&)>& change);

    // One debug line per segment: "[Segment i] [start --> end] text".
    virtual void logSegments() const;
    // The timing report at info level.
    virtual void logTimings() const;
    // Keys "text", "segments", "language", "timings", "seekTime" (null when absent); each field is
    // read under its own lock, one at a time.
    virtual OrderedJSON encode(const CodingPath& codingPath = {}) const;

    // The words of every segment, in order; segments without words add nothing.
    std::vector<WordTiming> allWords() const;

private:
    ferrox::PropertyLock<std::string> text_;
    ferrox::PropertyLock<std::vector<TranscriptionSegment>> segments_;
    ferrox::PropertyLock<std::string> language_;
    ferrox::PropertyLock<TranscriptionTimings> timings_;
    ferrox::PropertyLock<std::optional<float>> seekTime_;
};

// The same five fields as a plain value. Its JSON form leaves "seekTime" out when absent.
struct TranscriptionResultStruct {
    std::string text{};
    std::vector<TranscriptionSegment> segments{};
    std::string language{};
    TranscriptionTimings timings{};
    std::optional<float> seekTime{};

    OrderedJSON encode(const CodingPath& codingPath = {}) const;
    // "seekTime" may be missing or null; the other four keys are required.
    static TranscriptionResultStruct decode(const JSONReader& reader);
};

using TranscriptionResults = std::vector<std::shared_ptr<TranscriptionResult>>;

// Each success becomes its list of results, each failure nothing; the errors are dropped.
std::vector<std::optional<TranscriptionResults>> toOptionalArrays(
    const std::vector<Result<TranscriptionResults>>& outcomes);

// The timing report of a sheet and the number of tokens of its segments, lines joined by "\n".
std::string formatTimingReport(const TranscriptionTimings& timings, std::int64_t totalTokens);

}  // namespace sonara
