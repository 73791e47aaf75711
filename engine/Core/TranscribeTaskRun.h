#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Core/TranscribeTask.h"
#include "engine/Utilities/Logging.h"
#include "platform/sys/Elapsed.h"

namespace sonara {

// The working values of one TranscribeTask::run, shared by the window loop and the fallback.
struct TranscribeTask::Run {
    DecodingOptions options;
    // The positions every reset of the decoder inputs rewrites: the request's sampleLength + 1 within
    // Constants::maxTokenContext, or Constants::maxTokenContext when the request came without options.
    std::int64_t maxTokenContext = 0;
    std::shared_ptr<const WhisperTokenizer> tokenizer;
    SampleSource* audio = nullptr;
    // The end of the audio stands for itself (the largest int64) where a clip runs to it: a file's end is
    // known only once it has been read.
    std::vector<SeekClip> seekClips;
    std::stop_token stop;
    TranscriptionCallback callback;

    std::unique_ptr<DecodingInputsType> decoderInputs;
    std::int64_t prefilledCacheSize = 0;
    std::optional<std::string> detectedLanguage;
    std::int64_t fallbackIndex = 0;
    std::vector<TranscriptionSegment> segments;
    std::vector<std::int64_t> tokens;
    std::int64_t seek = 0;
};

// One window: its first sample, its length in samples and the model window it is padded to.
struct TranscribeTask::Window {
    std::int64_t start = 0;
    std::int64_t segmentSize = 0;
    std::int64_t windowLength = 0;
    std::int64_t end() const { return start + segmentSize; }
};

namespace transcribetask {

using Clock = std::chrono::steady_clock;

using platform::sys::secondsSince;

// ["<|startoftranscript|>", "<|en|>"]: the texts of the prompt's tokens, an empty text for an id
// the vocabulary lacks.
std::string describePrompt(const std::vector<std::int64_t>& prompt, const WhisperTokenizer& tokenizer);

// Ends a signpost interval of the task's signposter when it goes out of scope, on every exit.
class SignpostScope {
public:
    explicit SignpostScope(std::string_view name);
    ~SignpostScope();
    SignpostScope(const SignpostScope&) = delete;
    SignpostScope& operator=(const SignpostScope&) = delete;

private:
    std::string_view name_;
    SignpostIntervalState interval_;
};

}  // namespace transcribetask

}  // namespace sonara
