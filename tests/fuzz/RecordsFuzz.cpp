// JSON records the engine reads back: a transcription result, decoding options and a model-support table.
// Each either decodes or fails with a DecodingError; what decodes must encode again (nothing read may be a
// value the writer refuses).
#include <cstddef>
#include <cstdint>

#include "engine/Core/Configurations/DecodingOptions.h"
#include "engine/Core/Models/ModelSupportConfig.h"
#include "engine/Core/Models/TranscriptionResult.h"
#include "engine/Utilities/JSONCoding.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

template <typename Decode>
void tryDecoding(const sonara::OrderedJSON& document, Decode decode) {
    try {
        decode(sonara::JSONReader(document));
    } catch (const sonara::DecodingError& error) {
        parlo::fuzz::refused(error);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sonara::OrderedJSON document;
    try {
        document = sonara::parseJSON(parlo::fuzz::text(data, size));
    } catch (const sonara::DecodingError& error) {
        parlo::fuzz::refused(error);
        return 0;
    }
    tryDecoding(document, [](const sonara::JSONReader& reader) { sonara::TranscriptionResult(reader).encode(); });
    tryDecoding(document, [](const sonara::JSONReader& reader) { sonara::DecodingOptions::decode(reader).encode(); });
    tryDecoding(document,
                [](const sonara::JSONReader& reader) { sonara::ModelSupportConfig::decode(reader).encode(); });
    return 0;
}
