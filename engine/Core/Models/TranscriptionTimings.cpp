/*
 * Maps the timing sheet to and from JSON through one table that pairs keys with member pointers,
 * and reads the wall clock on the sheet's time scale. Encoding and decoding both walk that table,
 * so a row added there reaches both directions and they can't drift apart.
 */
#include "engine/Core/Models/TranscriptionTimings.h"

#include <chrono>
#include <string>

namespace sonara {
namespace {

// 2001-01-01T00:00:00Z in seconds since the Unix epoch.
constexpr double kReferenceDateOffset = 978307200.0;

}  // namespace

// A new field needs a row here and a larger array size, in the header too. Too many rows won't
// compile, but too few leave a trailing entry with an empty key and a null member pointer, which
// the loops below would then dereference.
const std::array<TranscriptionTimings::Field, 34>& TranscriptionTimings::fields() {
    using T = TranscriptionTimings;
    // Built once, on first use, with initialisation that is thread-safe by language rule; the
    // returned reference stays valid until static objects are destroyed at exit.
    static const std::array<Field, 34> table{{
        {"pipelineStart", &T::pipelineStart},
        {"firstTokenTime", &T::firstTokenTime},
        {"inputAudioSeconds", &T::inputAudioSeconds},
        {"modelLoading", &T::modelLoading},
        {"prewarmLoadTime", &T::prewarmLoadTime},
        {"encoderLoadTime", &T::encoderLoadTime},
        {"decoderLoadTime", &T::decoderLoadTime},
        {"encoderSpecializationTime", &T::encoderSpecializationTime},
        {"decoderSpecializationTime", &T::decoderSpecializationTime},
        {"tokenizerLoadTime", &T::tokenizerLoadTime},
        {"audioLoading", &T::audioLoading},
        {"audioProcessing", &T::audioProcessing},
        {"logmels", &T::logmels},
        {"encoding", &T::encoding},
        {"prefill", &T::prefill},
        {"decodingInit", &T::decodingInit},
        {"decodingLoop", &T::decodingLoop},
        {"decodingPredictions", &T::decodingPredictions},
        {"decodingFiltering", &T::decodingFiltering},
        {"decodingSampling", &T::decodingSampling},
        {"decodingFallback", &T::decodingFallback},
        {"decodingWindowing", &T::decodingWindowing},
        {"decodingKvCaching", &T::decodingKvCaching},
        {"decodingWordTimestamps", &T::decodingWordTimestamps},
        {"decodingNonPrediction", &T::decodingNonPrediction},
        {"totalAudioProcessingRuns", &T::totalAudioProcessingRuns},
        {"totalLogmelRuns", &T::totalLogmelRuns},
        {"totalEncodingRuns", &T::totalEncodingRuns},
        {"totalDecodingLoops", &T::totalDecodingLoops},
        {"totalKVUpdateRuns", &T::totalKVUpdateRuns},
        {"totalTimestampAlignmentRuns", &T::totalTimestampAlignmentRuns},
        {"totalDecodingFallbacks", &T::totalDecodingFallbacks},
        {"totalDecodingWindows", &T::totalDecodingWindows},
        {"fullPipeline", &T::fullPipeline},
    }};
    return table;
}

OrderedJSON TranscriptionTimings::encode(const CodingPath& path) const {
    OrderedJSON json = OrderedJSON::object();
    // Table order sets the order in which keys are inserted. Clocks that were never read are
    // written as well, since their maximum is a finite number.
    for (const auto& field : fields()) {
        const std::string key(field.key);
        json[key] = encodeDouble(this->*field.member, appending(path, key));
    }
    return json;
}

TranscriptionTimings TranscriptionTimings::decode(const JSONReader& reader) {
    TranscriptionTimings timings;
    // Overwrites the defaults row by row, so a failing read throws before a partly filled sheet
    // can be returned.
    for (const auto& field : fields()) timings.*field.member = reader[field.key].float64();
    return timings;
}

// Converting to double seconds keeps the fraction: a Unix time of 978307260.5 gives 60.5. The
// system clock can be adjusted while running, so the difference between two readings may jump or
// even be negative.
double currentAbsoluteTime() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count() - kReferenceDateOffset;
}

}  // namespace sonara
