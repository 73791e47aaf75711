#pragma once

#include <array>
#include <limits>
#include <string_view>

#include "engine/Utilities/JSONCoding.h"

namespace sonara {

// The stopwatch sheet of one transcription. Durations are seconds, counts are whole numbers kept
// as doubles, and the two clock readings are seconds since 2001-01-01T00:00:00Z, so stored sheets
// stay comparable. A clock at the greatest finite double has not been read yet.
//
// Build it with designated initialisers. Field `decodingWordTimestamps` is the one the original
// initialiser sets through the label `decodingTimestampAlignment`.
struct TranscriptionTimings {
    double pipelineStart = std::numeric_limits<double>::max();
    double firstTokenTime = std::numeric_limits<double>::max();
    double inputAudioSeconds = 0.001;
    double modelLoading = 0;
    double prewarmLoadTime = 0;
    double encoderLoadTime = 0;
    double decoderLoadTime = 0;
    double encoderSpecializationTime = 0;
    double decoderSpecializationTime = 0;
    double tokenizerLoadTime = 0;
    double audioLoading = 0;
    double audioProcessing = 0;
    double logmels = 0;
    double encoding = 0;
    double prefill = 0;
    double decodingInit = 0;
    double decodingLoop = 0;
    double decodingPredictions = 0;
    double decodingFiltering = 0;
    double decodingSampling = 0;
    double decodingFallback = 0;
    double decodingWindowing = 0;
    double decodingKvCaching = 0;
    double decodingWordTimestamps = 0;
    double decodingNonPrediction = 0;
    double totalAudioProcessingRuns = 0;
    double totalLogmelRuns = 0;
    double totalEncodingRuns = 0;
    double totalDecodingLoops = 0;
    double totalKVUpdateRuns = 0;
    double totalTimestampAlignmentRuns = 0;
    double totalDecodingFallbacks = 0;
    double totalDecodingWindows = 0;
    double fullPipeline = 0;

    // Derived on every read; no divisor is guarded.
    double tokensPerSecond() const { return totalDecodingLoops / fullPipeline; }
    double realTimeFactor() const { return fullPipeline / inputAudioSeconds; }
    double speedFactor() const { return inputAudioSeconds / fullPipeline; }

    struct Field {
        std::string_view key;
        double TranscriptionTimings::*member;
    };
    // Every field with its JSON key, in declaration order.
    static const std::array<Field, 34>& fields();

    // All 34 keys, always written and all required; a non-finite field fails encoding.
    OrderedJSON encode(const CodingPath& codingPath = {}) const;
    static TranscriptionTimings decode(const JSONReader& reader);
};

// Seconds since the format's reference date (2001-01-01T00:00:00Z), from the wall clock.
double currentAbsoluteTime();

}  // namespace sonara
