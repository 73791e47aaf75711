/*
 * Holds a transcription's text, segments, language, timings and seek time, and turns them into
 * JSON, log lines and a timing report. The shared class goes through a lock per field, while the
 * plain struct reads its members directly; both use the same helpers for the segment list, so the
 * two JSON forms differ just in how an absent seek time is written. Logging and encoding call the
 * virtual accessors, so they see a subclass's overrides and take separate snapshots of the fields
 * they need. The report itself is a free function that works on a copied timing sheet and a token
 * count.
 */
#include "engine/Core/Models/TranscriptionResult.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "engine/Utilities/Logging.h"

namespace sonara {
namespace {

// The index goes into the path, so a failure in the third segment is reported under "segments", 2
// rather than under the list as a whole.
OrderedJSON encodeSegments(const std::vector<TranscriptionSegment>& segments, const CodingPath& path) {
    auto array = OrderedJSON::array();
    for (std::size_t i = 0; i < segments.size(); ++i) array.push_back(segments[i].encode(appending(path, i)));
    return array;
}

std::vector<TranscriptionSegment> decodeSegments(const JSONReader& reader) {
    std::vector<TranscriptionSegment> segments;
    for (const auto& element : reader.elements()) segments.push_back(TranscriptionSegment::decode(element));
    return segments;
}

// Takes the path of the enclosing object and appends "seekTime" itself, unlike encodeSegments,
// whose callers pass the finished path.
OrderedJSON encodeSeekTime(const std::optional<float>& seekTime, const CodingPath& path) {
    return seekTime ? encodeFloat(*seekTime, appending(path, "seekTime")) : OrderedJSON(nullptr);
}

// Takes the value under the key, not the enclosing object, so null is accepted here while the
// key's presence is a matter for the caller's lookup.
std::optional<float> decodeSeekTime(const JSONReader& value) {
    if (value.isNull()) return std::nullopt;
    return value.float32();
}

// printf of one double; NaN without the sign glibc would print for the default NaN.
std::string formatNumber(const char* format, double value) {
    // The sign of a NaN survives into printf, and 0.0 / 0.0 commonly yields a negative one on x86;
    // swapping in the positive quiet NaN gives "nan" instead of "-nan".
    if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
    // Large enough for the greatest finite double in fixed notation: 309 digits, a sign, a point
    // and three decimals make 314 characters. Such values do occur, since an unread clock holds
    // that maximum.
    char buffer[400];
    const int length = std::snprintf(buffer, sizeof buffer, format, value);
    // snprintf returns a negative number on failure and the untruncated length otherwise; clamping
    // to 0..399 keeps the string inside the buffer in both cases.
    return std::string(buffer, static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof buffer) - 1)));
}

}  // namespace

TranscriptionResult::TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments,
                                         std::string language, TranscriptionTimings timings,
                                         std::optional<float> seekTime)
    : text_(std::move(text)),
      segments_(std::move(segments)),
      language_(std::move(language)),
      timings_(timings),
      seekTime_(seekTime) {}

// Members are initialised in declaration order, which is also the order of the keys here, so with
// several bad fields the earliest one is reported. An exception from a reader leaves no
// half-filled object behind.
TranscriptionResult::TranscriptionResult(const JSONReader& reader)
    : text_(reader["text"].string()),
      segments_(decodeSegments(reader["segments"])),
      language_(reader["language"].string()),
      timings_(TranscriptionTimings::decode(reader["timings"])),
      seekTime_(decodeSeekTime(reader["seekTime"])) {}

std::string TranscriptionResult::text() const { return text_.get(); }
void TranscriptionResult::setText(std::string text) { text_.set(std::move(text)); }
// Use this form when the new value depends on the old one: text() followed by setText() takes the
// lock twice, and a write by another thread in between would be overwritten. The same holds for
// the other fields.
void TranscriptionResult::modifyText(const std::function<void(std::string&)>& change) { text_.modify(change); }

std::vector<TranscriptionSegment> TranscriptionResult::segments() const { return segments_.get(); }
void TranscriptionResult::setSegments(std::vector<TranscriptionSegment> segments) {
    segments_.set(std::move(segments));
}
void TranscriptionResult::modifySegments(const std::function<void(std::vector<TranscriptionSegment>&)>& change) {
    segments_.modify(change);
}

std::string TranscriptionResult::language() const { return language_.get(); }
void TranscriptionResult::setLanguage(std::string language) { language_.set(std::move(language)); }
void TranscriptionResult::modifyLanguage(const std::function<void(std::string&)>& change) { language_.modify(change); }

TranscriptionTimings TranscriptionResult::timings() const { return timings_.get(); }
void TranscriptionResult::setTimings(TranscriptionTimings timings) { timings_.set(timings); }
void TranscriptionResult::modifyTimings(const std::function<void(TranscriptionTimings&)>& change) {
    timings_.modify(change);
}

std::optional<float> TranscriptionResult::seekTime() const { return seekTime_.get(); }
void TranscriptionResult::setSeekTime(std::optional<float> seekTime) { seekTime_.set(seekTime); }
void TranscriptionResult::modifySeekTime(const std::function<void(std::optional<float>&)>& change) {
    seekTime_.modify(change);
}

void TranscriptionResult::logSegments() const {
    // Checked first so that a disabled level costs neither the copy of the segment list nor the
    // string building.
    if (!Logging::enabled(Logging::LogLevel::debug)) return;
    // One snapshot serves the whole loop; calling the accessor per index would copy the list again
    // and could see it shrink midway.
    const auto segments = this->segments();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& segment = segments[i];
        Logging::debug("[Segment " + std::to_string(i) + "] [" + Logging::formatTimestamp(segment.start) + " --> " +
                       Logging::formatTimestamp(segment.end) + "] " + segment.text);
    }
}

void TranscriptionResult::logTimings() const {
    if (!Logging::enabled(Logging::LogLevel::info)) return;
    std::int64_t totalTokens = 0;
    // The returned copy lives until the loop ends, so no lock is held while counting. Timings are
    // read afterwards under another lock, so a concurrent writer can make the two disagree.
    for (const auto& segment : segments()) totalTokens += static_cast<std::int64_t>(segment.tokens.size());
    Logging::info(formatTimingReport(timings(), totalTokens));
}

OrderedJSON TranscriptionResult::encode(const CodingPath& path) const {
    OrderedJSON json = OrderedJSON::object();
    json["text"] = text();
    json["segments"] = encodeSegments(segments(), appending(path, "segments"));
    json["language"] = language();
    json["timings"] = timings().encode(appending(path, "timings"));
    json["seekTime"] = encodeSeekTime(seekTime(), path);
    return json;
}

// Not virtual itself, but it reads through the virtual segments(), so an override still decides
// which words are returned. The words are copies; changing them leaves the result untouched.
std::vector<WordTiming> TranscriptionResult::allWords() const {
    std::vector<WordTiming> words;
    for (const auto& segment : segments()) {
        if (segment.words) words.insert(words.end(), segment.words->begin(), segment.words->end());
    }
    return words;
}

OrderedJSON TranscriptionResultStruct::encode(const CodingPath& path) const {
    OrderedJSON json = OrderedJSON::object();
    json["text"] = text;
    json["segments"] = encodeSegments(segments, appending(path, "segments"));
    json["language"] = language;
    json["timings"] = timings.encode(appending(path, "timings"));
    // The test keeps the helper's null branch from being used here: an absent value leaves no key,
    // where the class writes null.
    if (seekTime) json["seekTime"] = encodeSeekTime(seekTime, path);
    return json;
}

TranscriptionResultStruct TranscriptionResultStruct::decode(const JSONReader& reader) {
    TranscriptionResultStruct result;
    result.text = reader["text"].string();
    result.segments = decodeSegments(reader["segments"]);
    result.language = reader["language"].string();
    result.timings = TranscriptionTimings::decode(reader["timings"]);
    // Goes through the optional lookup because the matching encoder may have left the key out;
    // indexing as for the other keys would make it required.
    if (auto seekTime = reader.optional("seekTime")) result.seekTime = seekTime->float32();
    return result;
}

// Output positions match input positions: success [a], failure, success [] becomes [a], nullopt,
// []. A success with no results thus stays distinct from a failure. Copying a list copies its
// shared pointers, so both sides refer to the same result objects.
std::vector<std::optional<TranscriptionResults>> toOptionalArrays(
    const std::vector<Result<TranscriptionResults>>& outcomes) {
    std::vector<std::optional<TranscriptionResults>> results;
    results.reserve(outcomes.size());
    for (const auto& outcome : outcomes) {
        results.push_back(outcome.isSuccess() ? std::optional(outcome.get()) : std::nullopt);
    }
    return results;
}

std::string formatTimingReport(const TranscriptionTimings& t, std::int64_t totalTokens) {
    // The base for the percentages, in milliseconds although the durations below are passed in
    // seconds. The larger figure is taken so that a loop time above the pipeline time still fits:
    // 4 s of loop and 5 s of pipeline give 5000.
    const double total = std::max(t.decodingLoop, t.fullPipeline) * 1000;
    std::string report = "---- Transcription Timings ----";
    const auto timed = [&](const char* label, double duration, double runs) {
        report += std::string("\n") + label + Logging::formatTimeWithPercentage(duration, runs, total);
    };
    // Stages without a run counter in the sheet are passed as a single run.
    timed("Audio Load:          ", t.audioLoading, 1);
    timed("Audio Processing:    ", t.audioProcessing, t.totalAudioProcessingRuns);
    timed("Mels:                ", t.logmels, t.totalLogmelRuns);
    timed("Encoding:            ", t.encoding, t.totalEncodingRuns);
    timed("Matrices Init:       ", t.decodingInit, 1);
    timed("Prefill:             ", t.prefill, 1);
    timed("Decoding:            ", t.decodingPredictions, t.totalDecodingLoops);
    timed("Non-inference:       ", t.decodingNonPrediction, t.totalDecodingLoops);
    timed("- Logit Filtering:   ", t.decodingFiltering, t.totalDecodingLoops);
    timed("- Sampling:          ", t.decodingSampling, t.totalDecodingLoops);
    timed("- Kv Caching:        ", t.decodingKvCaching, t.totalKVUpdateRuns);
    timed("- Word Timestamps:   ", t.decodingWordTimestamps, t.totalTimestampAlignmentRuns);
    // Word timestamp time has its own line above, so it is taken out here to avoid showing it
    // twice: 1.5 s of windowing with 0.5 s of word timestamps prints as 1.0 s.
    timed("- Windowing:         ", t.decodingWindowing - t.decodingWordTimestamps, t.totalDecodingWindows);
    timed("Fallbacks:           ", t.decodingFallback, t.totalDecodingFallbacks);
    timed("Decoding Full Loop:  ", t.decodingLoop, t.totalDecodingLoops);
    report += "\n-------------------------------";

    const auto line = [&](const char* label, const std::string& value, const char* unit) {
        report += std::string("\n") + label + value + unit;
    };
    // Below 1 means faster than playback: 5 s of work on 20 s of audio gives 0.250, and the speed
    // factor further down is the inverse, 4.000. The sheet's default audio length is 0.001, not
    // zero, so an unfilled sheet yields 0 here and "inf" there.
    const double realTimeFactor = t.fullPipeline / t.inputAudioSeconds;
    line("Model Load Time:               ", formatNumber("%.2f", t.modelLoading), " seconds");
    line("- Prewarm:                     ", formatNumber("%.2f", t.prewarmLoadTime), " seconds");
    line("- Encoder:                     ", formatNumber("%.2f", t.encoderLoadTime), " seconds");
    line("- Decoder:                     ", formatNumber("%.2f", t.decoderLoadTime), " seconds");
    line("- Tokenizer:                   ", formatNumber("%.2f", t.tokenizerLoadTime), " seconds");
    line("Inference Duration (Global):   ", formatNumber("%.2f", t.fullPipeline), " seconds");
    // With no runs and no loop time this is 0 / 0, which formatNumber prints as "nan"; the report
    // is still completed.
    line("- Decoding Loop (Avg/window):  ", formatNumber("%.2f", t.decodingLoop / t.totalAudioProcessingRuns),
         " seconds");
    line("- Audio Windows:               ", formatNumber("%.2f", t.totalAudioProcessingRuns), "");
    // If neither clock was read, both hold the same maximum and the difference prints as 0.00.
    line("Time to first token:           ", formatNumber("%.2f", t.firstTokenTime - t.pipelineStart), " seconds");
    line("Total Tokens:                  ", std::to_string(totalTokens), "");
    // Counts decoding loops, not the totalTokens printed just above, so the two lines need not
    // agree: 200 loops in 5 s give 40.00 whatever the segments hold.
    line("Tokens per Second:             ", formatNumber("%.2f", t.totalDecodingLoops / t.fullPipeline), " tok/s");
    line("Real Time Factor:              ", formatNumber("%.3f", realTimeFactor), "");
    line("Speed Factor:                  ", formatNumber("%.3f", 1 / realTimeFactor), "");
    line("Fallbacks:                     ", Logging::describe(t.totalDecodingFallbacks), "");
    return report;
}

}  // namespace sonara
