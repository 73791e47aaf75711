/*
 * Converts transcription segments to and from JSON, and supplies the start-time lookup and the
 * hash that let them be searched and stored in hashed containers. Encoding and decoding mirror
 * each other field by field, with two helpers for the log-probabilities, whose integer token ids
 * must become strings to serve as JSON object keys. Paths are extended on the way down so that an
 * error can name the exact element. The lookup compares far less than the equality operator,
 * whereas the hash follows equality.
 */
#include "engine/Core/Models/TranscriptionSegment.h"

#include <algorithm>
#include <charconv>
#include <functional>

namespace sonara {
namespace {

// Yields one object per token position, even for an empty map, so that indexes still line up after
// a round trip. The map iterates by numeric id, so 5 is inserted before 42, although as strings
// "42" would sort first.
OrderedJSON encodeLogProbs(const std::vector<std::map<std::int64_t, float>>& positions, const CodingPath& path) {
    auto array = OrderedJSON::array();
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const auto elementPath = appending(path, i);
        OrderedJSON object = OrderedJSON::object();
        for (const auto& [token, logProb] : positions[i]) {
            const auto key = std::to_string(token);
            object[key] = encodeFloat(logProb, appending(elementPath, key));
        }
        array.push_back(std::move(object));
    }
    return array;
}

// A key made of decimal digits with an optional sign, within 64 bits.
std::int64_t tokenKey(const JSONReader& object, const std::string& key) {
    // std::from_chars accepts a leading minus but no plus, so a plus is stepped over by hand: "+7"
    // parses from the "7".
    std::size_t offset = !key.empty() && key[0] == '+' ? 1 : 0;
    std::int64_t token = 0;
    const auto* first = key.data() + offset;
    const auto* last = key.data() + key.size();
    const auto [end, error] = std::from_chars(first, last, token);
    // Without this check "+-5" would pass, because after the plus is skipped the rest is a valid
    // -5.
    const bool doubleSign = offset == 1 && first != last && *first == '-';
    // The tests cover different inputs: an empty range for "" and "+", the error code for
    // non-numbers such as "x" and values beyond 64 bits, and the end pointer for trailing
    // characters, as in "12a", where parsing stops successfully at the "a".
    if (first == last || doubleSign || error != std::errc() || end != last) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, appending(object.codingPath(), key),
                            "Expected Int64 key but found \"" + key + "\" instead.");
    }
    return token;
}

std::vector<std::map<std::int64_t, float>> decodeLogProbs(const JSONReader& reader) {
    std::vector<std::map<std::int64_t, float>> positions;
    for (const auto& element : reader.elements()) {
        std::map<std::int64_t, float> position;
        // Different spellings of one id fall together: "7" and "+7" both give 7, and the one later
        // in keys() replaces the earlier. The right side is evaluated first, so an unreadable
        // value is reported before a malformed key.
        for (const auto& key : element.keys()) position[tokenKey(element, key)] = element[key].float32();
        positions.push_back(std::move(position));
    }
    return positions;
}

}  // namespace

OrderedJSON TranscriptionSegment::encode(const CodingPath& path) const {
    OrderedJSON json = OrderedJSON::object();
    json["id"] = id;
    json["seek"] = seek;
    json["start"] = encodeFloat(start, appending(path, "start"));
    json["end"] = encodeFloat(end, appending(path, "end"));
    json["text"] = text;
    json["tokens"] = encodeInt64Array(tokens);
    json["tokenLogProbs"] = encodeLogProbs(tokenLogProbs, appending(path, "tokenLogProbs"));
    json["temperature"] = encodeFloat(temperature, appending(path, "temperature"));
    json["avgLogprob"] = encodeFloat(avgLogprob, appending(path, "avgLogprob"));
    json["compressionRatio"] = encodeFloat(compressionRatio, appending(path, "compressionRatio"));
    json["noSpeechProb"] = encodeFloat(noSpeechProb, appending(path, "noSpeechProb"));
    // An empty list is written as an empty array, while an absent one leaves no key; decode relies
    // on that difference to restore the same state.
    if (words) {
        auto array = OrderedJSON::array();
        const auto wordsPath = appending(path, "words");
        for (std::size_t i = 0; i < words->size(); ++i) array.push_back((*words)[i].encode(appending(wordsPath, i)));
        json["words"] = std::move(array);
    }
    return json;
}

TranscriptionSegment TranscriptionSegment::decode(const JSONReader& reader) {
    TranscriptionSegment segment;
    segment.id = reader["id"].int64();
    segment.seek = reader["seek"].int64();
    segment.start = reader["start"].float32();
    segment.end = reader["end"].float32();
    segment.text = reader["text"].string();
    segment.tokens = reader["tokens"].int64Array();
    segment.tokenLogProbs = decodeLogProbs(reader["tokenLogProbs"]);
    segment.temperature = reader["temperature"].float32();
    segment.avgLogprob = reader["avgLogprob"].float32();
    segment.compressionRatio = reader["compressionRatio"].float32();
    segment.noSpeechProb = reader["noSpeechProb"].float32();
    if (auto words = reader.optional("words")) {
        // Filled separately and then assigned even when empty, so a present but empty "words"
        // gives an engaged optional rather than none.
        std::vector<WordTiming> decoded;
        for (const auto& element : words->elements()) decoded.push_back(WordTiming::decode(element));
        segment.words = std::move(decoded);
    }
    return segment;
}

// A linear scan with exact float comparison: segments 0 to 2 and 0 to 5 count as the same, while
// starts that differ by a rounding step do not. A NaN start matches nothing, itself included.
bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment) {
    return std::any_of(segments.begin(), segments.end(),
                       [&](const TranscriptionSegment& other) { return other.start == segment.start; });
}

}  // namespace sonara

// Equal segments must hash alike, so this may use just what the defaulted equality compares. A
// field added to the struct joins equality automatically but not this function; leaving it out
// keeps the hash valid and merely adds collisions.
std::size_t std::hash<sonara::TranscriptionSegment>::operator()(
    const sonara::TranscriptionSegment& segment) const noexcept {
    using sonara::hashCombine;
    using sonara::hashFloat;
    std::size_t seed = std::hash<std::int64_t>{}(segment.id);
    hashCombine(seed, std::hash<std::int64_t>{}(segment.seek));
    hashCombine(seed, hashFloat(segment.start));
    hashCombine(seed, hashFloat(segment.end));
    hashCombine(seed, std::hash<std::string>{}(segment.text));
    for (const auto token : segment.tokens) hashCombine(seed, std::hash<std::int64_t>{}(token));
    for (const auto& position : segment.tokenLogProbs) {
        // Mixing in the size marks where a position ends: {1: a}, {2: b} and {1: a, 2: b} hold the
        // same pairs but feed in different sizes.
        hashCombine(seed, position.size());
        for (const auto& [token, logProb] : position) {
            hashCombine(seed, std::hash<std::int64_t>{}(token));
            hashCombine(seed, hashFloat(logProb));
        }
    }
    hashCombine(seed, hashFloat(segment.temperature));
    hashCombine(seed, hashFloat(segment.avgLogprob));
    hashCombine(seed, hashFloat(segment.compressionRatio));
    hashCombine(seed, hashFloat(segment.noSpeechProb));
    // Keeps an absent word list apart from an empty one, which equality also treats as different;
    // the loop below adds nothing for either.
    hashCombine(seed, segment.words.has_value());
    if (segment.words) {
        for (const auto& word : *segment.words) hashCombine(seed, std::hash<sonara::WordTiming>{}(word));
    }
    return seed;
}
