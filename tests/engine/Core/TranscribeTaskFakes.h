#pragma once

// Scripted stages for the transcription task's tests: every stage records what it was given and
// answers from a script, so a test can steer the window loop and the fallback one call at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Core/AudioEncoder.h"
#include "engine/Core/FeatureExtractor.h"
#include "engine/Core/Models/DecodingInputsType.h"
#include "engine/Core/Models/WhisperTokenizer.h"
#include "engine/Core/Text/SegmentSeeker.h"
#include "engine/Core/Text/TokenSampler.h"
#include "engine/Core/TextDecoding.h"
#include "engine/Core/TranscribeTask.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/ml/MultiArray.h"

namespace sonara::tasktest {

using Ids = std::vector<std::int64_t>;
using platform::ml::DataType;
using platform::ml::MultiArray;

// Ids below 100 are text; 100 and up are special; 200 and up are timestamps.
constexpr std::int64_t endToken = 100;
constexpr std::int64_t sotToken = 101;
constexpr std::int64_t englishToken = 102;
constexpr std::int64_t transcribeToken = 103;
constexpr std::int64_t noTimestampsToken = 105;
constexpr std::int64_t previousToken = 107;
constexpr std::int64_t germanToken = 120;
constexpr std::int64_t frenchToken = 121;
// Equal to endToken, so the end token is the lowest special id and the last text id is 99. The
// loop that fills the tokenizer's texts and the modulo in resultOfCall both depend on this bound.
constexpr std::int64_t specialBegin = 100;
// Only this first timestamp id has a text in the fake tokenizer; 201, for example, decodes to
// "<?>".
constexpr std::int64_t timeBegin = 200;

// A table lookup in both directions, with no real vocabulary. Ids 104 and 106 appear among the
// special tokens but have no text here, so decoding them gives "<?>".
class FakeTokenizer : public WhisperTokenizer {
public:
    FakeTokenizer() {
        // The leading space makes joined tokens read as separate words: 7 and 8 decode to " w7
        // w8". It also gives the task's final trimming something to remove, which is why tests
        // expect "w7" and not " w7".
        for (std::int64_t id = 0; id < specialBegin; ++id) texts[id] = " w" + std::to_string(id);
        texts[endToken] = "<|endoftext|>";
        texts[sotToken] = "<|startoftranscript|>";
        texts[englishToken] = "<|en|>";
        texts[transcribeToken] = "<|transcribe|>";
        texts[noTimestampsToken] = "<|notimestamps|>";
        texts[previousToken] = "<|startofprev|>";
        texts[germanToken] = "<|de|>";
        texts[frenchToken] = "<|fr|>";
        texts[timeBegin] = "<|0.00|>";
    }

    // Public so that a test can replace the text of an id, for instance to try unusual white
    // space. The task shares this object, so a change is also seen by tasks that already exist.
    std::map<std::int64_t, std::string> texts;

    std::vector<std::int64_t> encode(std::string_view) const override { return {}; }
    std::string decode(std::span<const std::int64_t> tokens) const override {
        std::string text;
        // Special and timestamp ids are written out like the others; leaving them out is up to the
        // caller. An id without an entry becomes "<?>", so it shows up in a failed comparison
        // instead of vanishing.
        for (const auto id : tokens) text += convertIdToToken(id).value_or("<?>");
        return text;
    }
    std::optional<std::int64_t> convertTokenToId(std::string_view token) const override {
        // A linear search in ascending id order, so if a test gives two ids the same text, the
        // lower id is found.
        for (const auto& [id, text] : texts) {
            if (text == token) return id;
        }
        return std::nullopt;
    }
    std::optional<std::string> convertIdToToken(std::int64_t id) const override {
        const auto found = texts.find(id);
        if (found == texts.end()) return std::nullopt;
        return found->second;
    }
    const SpecialTokens& specialTokens() const override { return special_; }
    const std::unordered_set<std::int64_t>& allLanguageTokens() const override { return languages_; }
    WordTokens splitToWordTokens(std::span<const std::int64_t>, std::optional<std::string_view>) const override {
        return {};
    }

private:
    // Filled by position, so the values must follow the order in which SpecialTokens declares its
    // fields. They are all integers, and a swapped pair would still compile.
    SpecialTokens special_{endToken,        englishToken,  106,      noTimestampsToken,
                           specialBegin,    previousToken, sotToken, timeBegin,
                           transcribeToken, 104,           5};
    std::unordered_set<std::int64_t> languages_{englishToken, germanToken, frenchToken};
};

using Resets = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Decoder inputs that log every reset (prefilled size, token context) into their decoder's list: the
// inputs end with the run, the decoder outlives it.
class FakeInputs : public DecodingInputsType {
public:
    FakeInputs(Ids prompt, Resets& resets) : resets(resets), prompt_(std::move(prompt)) {}

    // Refers to the list owned by the decoder, not to a copy, so entries survive these inputs. The
    // decoder must therefore live at least as long as the inputs it made.
    Resets& resets;

    std::vector<std::int64_t>& initialPrompt() override { return prompt_; }
    const std::vector<std::int64_t>& initialPrompt() const override { return prompt_; }
    MultiArray& inputIds() override { return inputIds_; }
    const MultiArray& inputIds() const override { return inputIds_; }
    MultiArray& cacheLength() override { return cacheLength_; }
    const MultiArray& cacheLength() const override { return cacheLength_; }
    void reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) override {
        // Logged before the length changes, and with the arguments as given, so a test can count
        // resets and check their values. A reset touches only the cache length; the prompt stays
        // as the last prefill left it.
        resets.emplace_back(prefilledCacheSize, maxTokenContext);
        setCacheLength(prefilledCacheSize);
    }
    std::int64_t cacheLengthValue() const { return cacheLength_.data<std::int32_t>()[0]; }
    void setCacheLength(std::int64_t value) {
        // The element type has to match the int32 array declared below, hence the narrowing; the
        // tests use lengths such as 3 and 43.
        cacheLength_.mutableData<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    }

private:
    Ids prompt_;
    MultiArray inputIds_{{1}, DataType::int32};
    MultiArray cacheLength_{{1}, DataType::int32};
};

// What one decodeText call was given.
struct DecodeCall {
    float temperature = 0;
    std::optional<std::string> language;
    // Read on entry to decodeText, before that call advances the cache. A value other than the
    // prefilled size means that the previous attempt's cache was not put back.
    std::int64_t cacheLengthAtStart = 0;
    Ids prompt;
};

// A result whose one text token tells which call produced it.
inline DecodingResult resultOfCall(std::size_t call, std::optional<DecodingFallback> fallback = std::nullopt) {
    DecodingResult result;
    result.language = "en";
    // The modulo keeps the token in the text range: call 5 gives token 5, decoded as " w5", while
    // call 100 wraps round to token 0. Texts identify the call only within the first hundred. The
    // surrounding special and timestamp tokens let tests see that they are dropped from the final
    // text.
    result.tokens = {sotToken, static_cast<std::int64_t>(call % specialBegin), timeBegin, endToken};
    result.fallback = std::move(fallback);
    return result;
}

// Sets the flag as well as the reason. A DecodingFallback whose flag is false is also a valid
// answer and does not ask for another attempt, so scripts must not treat presence alone as a
// request.
inline DecodingFallback needsFallback(std::string reason) { return DecodingFallback{true, std::move(reason)}; }

// Plays the decoder's part in a run: it makes the inputs, prefills them, detects a language and
// decodes, logging the arguments that tests look at. The many overrides that return nothing or
// ignore their argument exist only to satisfy the interface.
class FakeDecoder : public TextDecoding {
public:
    bool multilingual = false;
    std::int64_t prefilledSize = 3;
    // Every decodeText answer; resultOfCall(call) when unset.
    std::function<DecodingResult(const DecodeCall&, std::size_t call)> decodeScript;
    // Every detectLanguage answer (it may throw); a German result when unset.
    std::function<DecodingResult(std::size_t call)> detectScript;
    // The prefill call (counting from 0) that throws decodingLogitsFailed "no logits"; none when negative.
    int failingPrefill = -1;
    // Sent to the progress callback once per decodeText call, when set.
    std::optional<TranscriptionProgress> report;

    // Entries are added before the script runs, so a call whose script throws is still counted.
    std::vector<DecodeCall> decodeCalls;
    std::vector<float> detectTemperatures;
    std::vector<std::optional<std::string>> prefillLanguages;
    std::vector<std::optional<bool>> callbackAnswers;
    std::vector<std::int64_t> reportedWindowIds;
    // A copy of the callback from the latest decodeText call, empty if the task passed none. It
    // can be invoked after the run or after the task's end, which is how tests exercise late
    // reports.
    TranscriptionCallback lastCallback;
    Resets resets;
    int prepareCalls = 0;
    FakeInputs* inputs = nullptr;  // valid during a run only
    Ids prompt{sotToken};

    std::shared_ptr<const WhisperTokenizer> tokenizer() const override { return nullptr; }
    void setTokenizer(std::shared_ptr<const WhisperTokenizer>) override {}
    std::shared_ptr<WhisperMLModel> prefillData() const override { return nullptr; }
    void setPrefillData(std::shared_ptr<WhisperMLModel>) override {}
    bool isModelMultilingual() const override { return multilingual; }
    void setIsModelMultilingual(bool value) override { multilingual = value; }
    bool supportsWordTimestamps() const override { return true; }
    std::optional<std::int64_t> logitsSize() const override { return std::nullopt; }
    std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> logitsFilters() const override { return {}; }
    void setLogitsFilters(std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>>) override {}
    std::optional<std::int64_t> kvCacheEmbedDim() const override { return std::nullopt; }
    std::optional<std::int64_t> kvCacheMaxSequenceLength() const override { return std::nullopt; }
    std::optional<std::int64_t> windowSize() const override { return std::nullopt; }
    std::optional<std::int64_t> embedSize() const override { return std::nullopt; }
    std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderMLMultiArrayInputType&,
                                                                   std::stop_token) override {
        return std::nullopt;
    }

    std::unique_ptr<DecodingInputsType> prepareDecoderInputs(std::vector<std::int64_t> given) override {
        ++prepareCalls;
        auto made = std::make_unique<FakeInputs>(std::move(given), resets);
        // The raw pointer gives later calls access to FakeInputs members that the interface lacks.
        // Ownership goes to the caller, so the pointer dangles once the caller drops the inputs.
        inputs = made.get();
        return made;
    }

    DecodingInputsType& prefillDecoderInputs(DecodingInputsType& decoderInputs,
                                             const std::optional<DecodingOptions>& options, std::stop_token) override {
        const auto language = options ? options->language : std::nullopt;
        // Compares the number of successful prefills so far, since a language is logged only after
        // this check. With 1, the first prefill succeeds and the second throws without being
        // logged; further ones would throw too, because the count no longer grows.
        if (static_cast<int>(prefillLanguages.size()) == failingPrefill) {
            throw WhisperError::decodingLogitsFailed("no logits");
        }
        prefillLanguages.push_back(language);
        std::int64_t languageToken = englishToken;
        if (language == "de") languageToken = germanToken;
        if (language == "fr") languageToken = frenchToken;
        // Rebuilds the prompt from the start token each time instead of appending to the old one,
        // so repeated prefills do not pile up. For "de" the result is {101, 120, 103}; an absent
        // or unknown language gives 102 in the middle.
        decoderInputs.initialPrompt() = prompt;
        decoderInputs.initialPrompt().insert(decoderInputs.initialPrompt().end(), {languageToken, transcribeToken});
        inputs->setCacheLength(prefilledSize);
        return decoderInputs;
    }

    DecodingResult decodeText(const AudioEncoderOutputType&, DecodingInputsType& decoderInputs, TokenSampling& sampler,
                              const DecodingOptions& options, const TranscriptionCallback& callback,
                              std::stop_token) override {
        // The cast is to a reference, so a sampler of another type throws std::bad_cast and the
        // test fails loudly. It is needed to read the temperature, which the log keeps as a float.
        DecodeCall call{dynamic_cast<GreedyTokenSampler&>(sampler).temperature().toFloat(), options.language,
                        inputs->cacheLengthValue(), decoderInputs.initialPrompt()};
        decodeCalls.push_back(call);
        lastCallback = callback;
        if (report && callback) {
            // The report is sent before the script answers, so the task has not yet seen this
            // attempt's outcome when its callback runs. Whatever the callback returns is stored,
            // including no answer.
            const auto answer = callback(*report);
            callbackAnswers.push_back(answer);
        }
        // A decoding pass leaves the cache advanced; the task must put it back.
        inputs->setCacheLength(prefilledSize + 40);
        // The call has already been logged, so the first one has index 0.
        const std::size_t index = decodeCalls.size() - 1;
        return decodeScript ? decodeScript(call, index) : resultOfCall(index);
    }

    DecodingResult detectLanguage(const AudioEncoderOutputType&, DecodingInputsType&, TokenSampling&,
                                  const DecodingOptions&, platform::ml::Half temperature, std::stop_token) override {
        // Logged before the script, so a detection that throws still leaves its temperature
        // behind, and the index passed on starts from 0.
        detectTemperatures.push_back(temperature.toFloat());
        if (detectScript) return detectScript(detectTemperatures.size() - 1);
        DecodingResult detected;
        detected.language = "de";
        return detected;
    }
};

// A mel stage that records the padded windows and can act while it "runs".
class FakeMel : public FeatureExtracting {
public:
    std::optional<std::int64_t> samplesPerWindow;
    bool givesNothing = false;
    std::function<void()> whileRunning;
    // Per call: the padded window's length and the sum of its samples.
    std::vector<std::pair<std::int64_t, double>> windows;

    std::optional<std::int64_t> melCount() const override { return 80; }
    std::optional<std::int64_t> windowSamples() const override { return samplesPerWindow; }
    std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                                std::stop_token) override {
        // Summed in double so that a long window of ones gives an exact count; the padding, if it
        // is zeros, adds nothing.
        double sum = 0;
        for (const float sample : audio.data<float>()) sum += sample;
        windows.emplace_back(audio.count(), sum);
        // Runs after the window is logged and before the result is chosen, so the hook may cancel
        // the run or even set givesNothing for this same call.
        if (whileRunning) whileRunning();
        if (givesNothing) return std::nullopt;
        // Only the shape and type are meaningful; the encoder here ignores its input.
        return MultiArray({1, 80, 1, 4}, DataType::float16);
    }
};

// Counts its calls and ignores the features, with the same hook and the same way of giving no
// result as the mel stage.
class FakeEncoder : public AudioEncoding {
public:
    bool givesNothing = false;
    std::function<void()> whileRunning;
    int calls = 0;

    std::optional<std::int64_t> embedSize() const override { return 64; }
    std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType&, std::stop_token) override {
        ++calls;
        if (whileRunning) whileRunning();
        if (givesNothing) return std::nullopt;
        return MultiArray({1, 64, 1, 2}, DataType::float16);
    }
};

// What one findSeekPointAndSegments call was given.
struct SeekCall {
    std::int64_t currentSeek = 0;
    std::int64_t segmentSize = 0;
    std::int64_t allSegmentsCount = 0;
    std::int64_t timeToken = 0;
    std::int64_t specialToken = 0;
};

struct WordTimingCall {
    std::size_t segmentCount = 0;
    std::int64_t seek = 0;
    float lastSpeechTimestamp = 0;
    // Owned strings, because the seeker receives views whose text may be gone by the time the test
    // looks.
    std::string prepend;
    std::string append;
    std::int64_t transcriptStartRow = 0;
};

// One segment per window spanning it, holding the result's tokens; the next seek at the window's end.
inline SeekPointAndSegments wholeWindow(const DecodingResult& result, std::int64_t seek, std::int64_t size) {
    TranscriptionSegment segment;
    segment.seek = seek;
    // Positions are in samples at 16000 per second: seek 480000 with size 80000 gives a segment
    // from 30 to 35 seconds and a next seek of 560000.
    segment.start = static_cast<float>(seek) / 16000;
    segment.end = static_cast<float>(seek + size) / 16000;
    segment.tokens = result.tokens;
    return {seek + size, std::vector<TranscriptionSegment>{segment}};
}

// Without scripts it advances by exactly one window per call, so the loop over the audio always
// moves forward. A seekScript that returns the same seek takes over that duty.
class FakeSeeker : public SegmentSeeking {
public:
    std::function<SeekPointAndSegments(const DecodingResult&, std::int64_t seek, std::int64_t size)> seekScript;
    std::function<std::optional<std::vector<TranscriptionSegment>>(const std::vector<TranscriptionSegment>&)>
        wordScript;
    // Mutable because the interface's methods are const, yet the calls have to be logged. Nothing
    // locks these lists.
    mutable std::vector<SeekCall> seekCalls;
    mutable std::vector<WordTimingCall> wordCalls;

    SeekPointAndSegments findSeekPointAndSegments(const DecodingResult& result, const DecodingOptions&,
                                                  std::int64_t allSegmentsCount, std::int64_t currentSeek,
                                                  std::int64_t segmentSize, std::int64_t, std::int64_t timeToken,
                                                  std::int64_t specialToken, const WhisperTokenizer&) const override {
        seekCalls.push_back({currentSeek, segmentSize, allSegmentsCount, timeToken, specialToken});
        return seekScript ? seekScript(result, currentSeek, segmentSize)
                          : wholeWindow(result, currentSeek, segmentSize);
    }

    std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
        const std::vector<TranscriptionSegment>& segments, const MultiArray&, const WhisperTokenizer&,
        std::int64_t seek, std::int64_t, std::string_view prepend, std::string_view append, float lastSpeechTimestamp,
        const DecodingOptions&, const TranscriptionTimings&, std::int64_t transcriptStartRow) const override {
        wordCalls.push_back({segments.size(), seek, lastSpeechTimestamp, std::string(prepend), std::string(append),
                             transcriptStartRow});
        // Without a script the segments come back unchanged; a script may also return no value.
        return wordScript ? wordScript(segments) : std::optional(segments);
    }
};

// The real audio front end, except that it can refuse to pad.
class RefusingAudioProcessor : public AudioProcessor {
public:
    std::optional<AudioProcessorOutputType> padOrTrim(std::span<const float>, std::int64_t, std::int64_t) override {
        return std::nullopt;
    }
};

// One set of scripted stages and a task over them.
struct Stages {
    std::shared_ptr<FakeMel> mel = std::make_shared<FakeMel>();
    std::shared_ptr<FakeEncoder> encoder = std::make_shared<FakeEncoder>();
    std::shared_ptr<FakeSeeker> seeker = std::make_shared<FakeSeeker>();
    std::shared_ptr<FakeDecoder> decoder = std::make_shared<FakeDecoder>();
    std::shared_ptr<FakeTokenizer> tokenizer = std::make_shared<FakeTokenizer>();
    // Null unless a test sets it, as is progress below; both are passed on to the task as they are
    // at the time of the call.
    std::shared_ptr<AudioProcessing> audioProcessor;
    std::shared_ptr<platform::sys::Progress> progress;

    // The type parameter lets a test build a class derived from the task with the same constructor
    // arguments. The caller holds the only reference returned here, so resetting it can end the
    // task while the stages and their logs remain.
    template <typename Task = TranscribeTask>
    std::shared_ptr<Task> task(TranscriptionTimings timings = {}) const {
        return std::make_shared<Task>(timings, progress, audioProcessor, encoder, mel, seeker, decoder, tokenizer);
    }
};

// Ones, so that the padded window's sum counts the real samples in it.
inline std::vector<float> ones(std::int64_t count) { return std::vector<float>(static_cast<std::size_t>(count), 1.0f); }

}  // namespace sonara::tasktest
