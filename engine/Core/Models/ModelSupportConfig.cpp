/*
 * Keeps the table of which models each device family can run, converts it from and to JSON, and
 * looks up a device's entry. decode passes the families it read to the constructor, which may
 * merge in the built-in table and then derives the known models, the disabled lists and the
 * default support, in that order, since each step uses the one before. modelSupport later searches
 * the finished families by identifier prefix. Encoding writes the families as they stand, so
 * built-in entries that were merged in are written too.
 */
#include "engine/Core/Models/ModelSupportConfig.h"

#include <cstdio>
#include <memory>
#include <unordered_set>
#include <utility>

#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/UnicodeText.h"
#include "support/Sequences.h"

namespace sonara {
namespace {

// The default model handed out when modelSupport finds no family for a device.
constexpr std::string_view kDefaultSupportModel = "openai_whisper-base";

// Starting from an explicit array makes an empty list encode as [].
OrderedJSON encodeStrings(const std::vector<std::string>& values) {
    auto array = OrderedJSON::array();
    for (const auto& value : values) array.push_back(value);
    return array;
}

// A string literal with quotes, backslashes and control characters escaped: identifiers come from
// a downloaded file and must not forge log lines.
std::string escapedLiteral(std::string_view text) {
    std::string result = "\"";
    for (const char c : text) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass the < 0x20 test. The cast puts them at 0x80 and above, so they are kept unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': result += "\\\""; break;
            case '\\': result += "\\\\"; break;
            case '\n': result += "\\n"; break;
            case '\r': result += "\\r"; break;
            case '\t': result += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char escape[12];
                    std::snprintf(escape, sizeof escape, "\\u{%X}", byte);
                    result += escape;
                } else {
                    result += c;
                }
        }
    }
    return result + "\"";
}

// Two values a and b give ["a", "b"]; an empty list gives [].
std::string listLiteral(const std::vector<std::string>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += escapedLiteral(values[i]);
    }
    return text + "]";
}

}  // namespace

OrderedJSON ModelSupport::encode(const CodingPath&) const {
    OrderedJSON json = OrderedJSON::object();
    json["default"] = defaultModel;
    json["supported"] = encodeStrings(supported);
    return json;
}

// The empty third field is the disabled list. It depends on the models of the whole table, so it
// stays empty until the constructor runs computeDisabledModels.
ModelSupport ModelSupport::decode(const JSONReader& reader) {
    return ModelSupport{reader["default"].string(), reader["supported"].stringArray(), {}};
}

OrderedJSON DeviceSupport::encode(const CodingPath& path) const {
    OrderedJSON json = OrderedJSON::object();
    // An absent label writes no key at all, in line with the optional read in decode.
    if (chips) json["chips"] = *chips;
    json["identifiers"] = encodeStrings(identifiers);
    json["models"] = models.encode(appending(path, "models"));
    return json;
}

DeviceSupport DeviceSupport::decode(const JSONReader& reader) {
    DeviceSupport device;
    if (auto chips = reader.optional("chips")) device.chips = chips->string();
    device.identifiers = reader["identifiers"].stringArray();
    device.models = ModelSupport::decode(reader["models"]);
    return device;
}

ModelSupportConfig::ModelSupportConfig(std::string repoName, std::string repoVersion,
                                       std::vector<DeviceSupport> deviceSupports, bool includeFallback)
    : repoName_(std::move(repoName)), repoVersion_(std::move(repoVersion)) {
    if (includeFallback) {
        // Code that builds the table inside fallbackModelSupportConfig() must pass includeFallback
        // as false, or this call would enter that function again before its table exists.
        const auto& fallback = Constants::fallbackModelSupportConfig();
        // The given name is searched for inside the built-in name, not the other way round:
        // "models" matches a built-in "owner/models", but the longer name would not match a
        // built-in "models". An empty name matches too.
        if (fallback.repoName().find(repoName_) != std::string::npos) {
            deviceSupports = mergeDeviceSupport(deviceSupports, fallback.deviceSupports());
        }
    }
    deviceSupports_ = std::move(deviceSupports);
    // Gathered after the merge, so that models from built-in families count as known. One model
    // can come from several families, hence the orderedSet pass.
    std::vector<std::string> allSupported;
    for (const auto& device : deviceSupports_) {
        allSupported.insert(allSupported.end(), device.models.supported.begin(), device.models.supported.end());
    }
    knownModels_ = ferrox::orderedSet(allSupported);
    computeDisabledModels();
    // Supports every known model, so its disabled list is empty.
    defaultSupport_ = DeviceSupport{std::nullopt,
                                    {},
                                    ModelSupport{std::string(kDefaultSupportModel), knownModels_, {}}};
}

ModelSupportConfig ModelSupportConfig::decode(const JSONReader& reader) {
    auto name = reader["name"].string();
    auto version = reader["version"].string();
    std::vector<DeviceSupport> devices;
    for (const auto& element : reader["device_support"].elements()) devices.push_back(DeviceSupport::decode(element));
    return ModelSupportConfig(std::move(name), std::move(version), std::move(devices), true);
}

OrderedJSON ModelSupportConfig::encode(const CodingPath& path) const {
    OrderedJSON json = OrderedJSON::object();
    json["name"] = repoName_;
    json["version"] = repoVersion_;
    auto devices = OrderedJSON::array();
    const auto devicesPath = appending(path, "device_support");
    for (std::size_t i = 0; i < deviceSupports_.size(); ++i) {
        devices.push_back(deviceSupports_[i].encode(appending(devicesPath, i)));
    }
    json["device_support"] = std::move(devices);
    return json;
}

// Disabled means known but not supported, in the order of knownModels_: with A, B and C known and
// A and C supported, the list is B. Clearing first discards whatever list the caller passed in.
void ModelSupportConfig::computeDisabledModels() {
    for (auto& device : deviceSupports_) {
        const std::unordered_set<std::string> supported(device.models.supported.begin(), device.models.supported.end());
        device.models.disabled.clear();
        for (const auto& model : knownModels_) {
            if (!supported.contains(model)) device.models.disabled.push_back(model);
        }
    }
}

// Remote families come first and keep their own chips, identifiers and default model; a matching
// fallback family adds only supported models. For example, remote X1 with models A and B and
// fallback X1 with B and C give one family X1 with A, B and C. Disabled lists are left for the
// constructor to derive.
std::vector<DeviceSupport> ModelSupportConfig::mergeDeviceSupport(const std::vector<DeviceSupport>& remote,
                                                                  const std::vector<DeviceSupport>& fallback) {
    std::unordered_set<std::string> remoteIdentifiers;
    for (const auto& device : remote) remoteIdentifiers.insert(device.identifiers.begin(), device.identifiers.end());

    std::vector<DeviceSupport> merged;
    for (const auto& device : remote) {
        const std::unordered_set<std::string> own(device.identifiers.begin(), device.identifiers.end());
        const DeviceSupport* match = nullptr;
        // Takes the first fallback family that shares an identifier. Identifiers must be equal
        // here, unlike the prefix test in modelSupport.
        for (const auto& candidate : fallback) {
            for (const auto& identifier : candidate.identifiers) {
                if (own.contains(identifier)) {
                    match = &candidate;
                    break;
                }
            }
            if (match) break;
        }
        if (!match) {
            merged.push_back(device);
            continue;
        }
        auto supported = device.models.supported;
        supported.insert(supported.end(), match->models.supported.begin(), match->models.supported.end());
        merged.push_back(DeviceSupport{device.chips, device.identifiers,
                                       ModelSupport{device.models.defaultModel, ferrox::orderedSet(supported), {}}});
    }
    // Adds the fallback families that share no identifier with any remote one. A single shared
    // identifier leaves the whole family out, while a family without identifiers is added.
    for (const auto& device : fallback) {
        bool covered = false;
        for (const auto& identifier : device.identifiers) covered = covered || remoteIdentifiers.contains(identifier);
        if (!covered) merged.push_back(device);
    }
    return merged;
}

// Every identifier is tried, because a short prefix can also fit a newer device: for "Mac14,2"
// both "Mac1" and "Mac14" match, and the longer one must win.
ModelSupport ModelSupportConfig::modelSupport(std::string_view deviceIdentifier) const {
    const DeviceSupport* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& device : deviceSupports_) {
        for (const auto& identifier : device.identifiers) {
            if (!deviceIdentifier.starts_with(identifier)) continue;
            const auto length = characterCount(identifier);
            // An empty identifier prefixes every device. The !best test lets it be taken despite
            // its zero length, and a longer match then replaces it.
            if (!best || length > bestLength) {
                best = &device;
                bestLength = length;
            }
        }
    }
    if (best) {
        // The level is checked first so that the message and its list are not built when debug
        // logging is off.
        if (Logging::enabled(Logging::LogLevel::debug)) {
            Logging::debug("Matched " + std::string(deviceIdentifier) +
                           " to devices: " + listLiteral(best->identifiers));
        }
        return best->models;
    }
    Logging::info("No device support found for " + std::string(deviceIdentifier) + ", using default");
    return defaultSupport_.models;
}

}  // namespace sonara
