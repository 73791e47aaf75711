#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "platform/tokenizer/ByteLevel.h"

// Tokenizer files for the tests: the real Whisper files in the shared data folder, and a small
// hand-made file with every byte, a few merges and a few added tokens.
namespace platform::tokenizer::fixtures {

inline std::filesystem::path sharedData() { return PARLO_SHARED_DATA; }

inline std::filesystem::path whisperFolder(const std::string& name) {
    return sharedData() / "tokenizers" / "openai" / name;
}

// Ids 0..255 are the bytes; then "ab" (256), "abc" (257), " a" (258), with merges in that order
// written in both forms; added tokens from 300 on. The template wraps text in <s> ... </s>.
inline nlohmann::json smallTokenizer() {
    using nlohmann::json;
    json vocab = json::object();
    for (int b = 0; b < 256; ++b) vocab[ByteLevel::toChars(std::string(1, static_cast<char>(b)))] = b;
    vocab["ab"] = 256;
    vocab["abc"] = 257;
    vocab[ByteLevel::toChars(" a")] = 258;
    auto added = [](int id, const std::string& content, bool special) {
        return json{{"id", id},        {"content", content},   {"special", special}, {"lstrip", false},
                    {"rstrip", false}, {"single_word", false}, {"normalized", false}};
    };
    auto special = [](const std::string& name, int id) {
        return json{{"id", name}, {"ids", {id}}, {"tokens", {name}}};
    };
    return json{
        // clang-format off
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", {added(300, "<s>", true), added(301, "</s>", true), added(302, "<mark>", false)}},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true},
                           {"use_regex", true}}},
        {"post_processor",
         {{"type", "TemplateProcessing"},
          {"single", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                      {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                      {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
          {"special_tokens", {{"<s>", special("<s>", 300)}, {"</s>", special("</s>", 301)}}}}},
        {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true},
                     {"use_regex", true}}},
        {"model", {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr},
                   {"continuing_subword_prefix", ""}, {"end_of_word_suffix", ""}, {"fuse_unk", false},
                   {"byte_fallback", false}, {"vocab", vocab},
                   {"merges", {"a b", json::array({"ab", "c"}), ByteLevel::toChars(" ") + " a"}}}},
        // clang-format on
    };
}

}  // namespace platform::tokenizer::fixtures
