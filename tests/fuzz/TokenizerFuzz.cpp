// Tokenizer files from a download: "tokenizer.json", then after a NUL byte "tokenizer_config.json".
// Either refused with a TokenizerError, or a tokenizer that encodes and decodes text without fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/tokenizer/BpeTokenizer.h"
#include "platform/tokenizer/TokenizerError.h"
#include "platform/tokenizer/TokenizerFile.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::tokenizer;
    const auto [tokenizerJson, configJson] = parlo::fuzz::splitAtNul(parlo::fuzz::text(data, size));
    try {
        auto file = TokenizerFile::parse(std::string(tokenizerJson), configJson, "tokenizer.json",
                                         "tokenizer_config.json");
        const BpeTokenizer tokenizer(std::move(file));
        const auto ids = tokenizer.encode("Hello world, привет мир <s> 123\n\xF0\x9F\x8E\x99");
        tokenizer.decode(ids);
    } catch (const TokenizerError& error) {
        parlo::fuzz::refused(error);
    }
    return 0;
}
