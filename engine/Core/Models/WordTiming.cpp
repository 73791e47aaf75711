/*
 * Converts a timed word to JSON and back, and hashes it over the same five fields its equality
 * compares, so that equal words hash alike and can serve as keys in unordered containers.
 */
#include "engine/Core/Models/WordTiming.h"

#include <functional>

namespace sonara {

void hashCombine(std::size_t& seed, std::size_t value) {
    // The old seed feeds into each step through the shifts, so the result depends on the order of
    // the values: the same tokens in another order generally give another hash.
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hashFloat(float value) {
    return std::hash<float>{}(value == 0.0f ? 0.0f : value);  // -0 == 0, so they must hash alike
}

OrderedJSON WordTiming::encode(const CodingPath& path) const {
    OrderedJSON json = OrderedJSON::object();
    json["word"] = word;
    json["tokens"] = encodeInt64Array(tokens);
    json["start"] = encodeFloat(start, appending(path, "start"));
    json["end"] = encodeFloat(end, appending(path, "end"));
    json["probability"] = encodeFloat(probability, appending(path, "probability"));
    return json;
}

WordTiming WordTiming::decode(const JSONReader& reader) {
    return WordTiming{reader["word"].string(), reader["tokens"].int64Array(), reader["start"].float32(),
                      reader["end"].float32(), reader["probability"].float32()};
}

}  // namespace sonara

std::size_t std::hash<sonara::WordTiming>::operator()(const sonara::WordTiming& word) const noexcept {
    std::size_t seed = std::hash<std::string>{}(word.word);
    for (const auto token : word.tokens) sonara::hashCombine(seed, std::hash<std::int64_t>{}(token));
    // Times and probability go through hashFloat, since two words that differ only in 0 and -0
    // compare equal.
    sonara::hashCombine(seed, sonara::hashFloat(word.start));
    sonara::hashCombine(seed, sonara::hashFloat(word.end));
    sonara::hashCombine(seed, sonara::hashFloat(word.probability));
    return seed;
}
