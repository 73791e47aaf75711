/*
 * Supplies the engine's built-in defaults: the hub endpoint, the language names with their codes,
 * and the models suited to each device family. The larger tables are built on first use in
 * function-local statics, which C++ initialises once even when threads race, and are then shared
 * by reference. The language codes are derived from the language table, and the known models are
 * read from the fallback configuration, so a change to the source tables carries through without a
 * second list to edit.
 */
#include "engine/Core/Models/EngineDefaults.h"

#include <utility>

#include "engine/Core/Models/ModelSupportConfig.h"

namespace sonara {
namespace {

// Names are unique but codes are not: the last twelve entries are further names for codes already
// listed, such as "burmese" beside "myanmar" for "my". That makes 112 names for 100 codes.
// Javanese is "jw", as in Whisper's own language tokens, rather than the ISO code "jv".
constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
    {"english", "en"},        {"chinese", "zh"},     {"german", "de"},        {"spanish", "es"},
    {"russian", "ru"},        {"korean", "ko"},      {"french", "fr"},        {"japanese", "ja"},
    {"portuguese", "pt"},     {"turkish", "tr"},     {"polish", "pl"},        {"catalan", "ca"},
    {"dutch", "nl"},          {"arabic", "ar"},      {"swedish", "sv"},       {"italian", "it"},
    {"indonesian", "id"},     {"hindi", "hi"},       {"finnish", "fi"},       {"vietnamese", "vi"},
    {"hebrew", "he"},         {"ukrainian", "uk"},   {"greek", "el"},         {"malay", "ms"},
    {"czech", "cs"},          {"romanian", "ro"},    {"danish", "da"},        {"hungarian", "hu"},
    {"tamil", "ta"},          {"norwegian", "no"},   {"thai", "th"},          {"urdu", "ur"},
    {"croatian", "hr"},       {"bulgarian", "bg"},   {"lithuanian", "lt"},    {"latin", "la"},
    {"maori", "mi"},          {"malayalam", "ml"},   {"welsh", "cy"},         {"slovak", "sk"},
    {"telugu", "te"},         {"persian", "fa"},     {"latvian", "lv"},       {"bengali", "bn"},
    {"serbian", "sr"},        {"azerbaijani", "az"}, {"slovenian", "sl"},     {"kannada", "kn"},
    {"estonian", "et"},       {"macedonian", "mk"},  {"breton", "br"},        {"basque", "eu"},
    {"icelandic", "is"},      {"armenian", "hy"},    {"nepali", "ne"},        {"mongolian", "mn"},
    {"bosnian", "bs"},        {"kazakh", "kk"},      {"albanian", "sq"},      {"swahili", "sw"},
    {"galician", "gl"},       {"marathi", "mr"},     {"punjabi", "pa"},       {"sinhala", "si"},
    {"khmer", "km"},          {"shona", "sn"},       {"yoruba", "yo"},        {"somali", "so"},
    {"afrikaans", "af"},      {"occitan", "oc"},     {"georgian", "ka"},      {"belarusian", "be"},
    {"tajik", "tg"},          {"sindhi", "sd"},      {"gujarati", "gu"},      {"amharic", "am"},
    {"yiddish", "yi"},        {"lao", "lo"},         {"uzbek", "uz"},         {"faroese", "fo"},
    {"haitian creole", "ht"}, {"pashto", "ps"},      {"turkmen", "tk"},       {"nynorsk", "nn"},
    {"maltese", "mt"},        {"sanskrit", "sa"},    {"luxembourgish", "lb"}, {"myanmar", "my"},
    {"tibetan", "bo"},        {"tagalog", "tl"},     {"malagasy", "mg"},      {"assamese", "as"},
    {"tatar", "tt"},          {"hawaiian", "haw"},   {"lingala", "ln"},       {"hausa", "ha"},
    {"bashkir", "ba"},        {"javanese", "jw"},    {"sundanese", "su"},     {"cantonese", "yue"},
    {"burmese", "my"},        {"valencian", "ca"},   {"flemish", "nl"},       {"haitian", "ht"},
    {"letzeburgesch", "lb"},  {"pushto", "ps"},      {"panjabi", "pa"},       {"moldavian", "ro"},
    {"moldovan", "ro"},       {"sinhalese", "si"},   {"castilian", "es"},     {"mandarin", "zh"},
};

using Names = std::vector<std::string>;

// Five of the six device families build on this list, so an edit here changes all of them. The
// "A12, A13, S9, S10" family spells out its own shorter list, without the small models.
const Names kSmallAndBelow = {"openai_whisper-tiny",    "openai_whisper-tiny.en", "openai_whisper-base",
                              "openai_whisper-base.en", "openai_whisper-small",   "openai_whisper-small.en"};

// `first` is taken by value, so passing kSmallAndBelow extends a copy and leaves the shared list
// alone. Order is kept and duplicates are not removed.
Names joined(Names first, const Names& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Families "A16, A17 Pro, A18" and "A15" run the same compressed large models.
Names phoneFamilySupported() {
    // Every large model here carries a size suffix such as "_626MB"; the folders without one are
    // listed only for the M-series families. The result is 14 names, six small and eight large.
    return joined(kSmallAndBelow,
                  {"openai_whisper-large-v2_949MB", "openai_whisper-large-v2_turbo_955MB",
                   "openai_whisper-large-v3_947MB", "openai_whisper-large-v3_turbo_954MB",
                   "distil-whisper_distil-large-v3_594MB", "distil-whisper_distil-large-v3_turbo_600MB",
                   "openai_whisper-large-v3-v20240930_626MB", "openai_whisper-large-v3-v20240930_turbo_632MB"});
}

std::vector<DeviceSupport> builtInFamilies() {
    // In each family, the single model named ahead of the list also appears in that list, and the
    // last list is empty; keep the first of these true when changing a model. Device identifiers
    // overlap as text across families: "iPad15,7" begins with the "iPad15" of another family, and
    // "iPad13,16" with "iPad13,1". Before adding, shortening or moving one, check how
    // ModelSupportConfig matches them.
    return {
        {"A12, A13, S9, S10",
         {"iPhone11", "iPhone12", "iPad12,1", "iPad12,2", "Watch7", "Watch8"},
         {"openai_whisper-tiny",
          {"openai_whisper-base", "openai_whisper-base.en", "openai_whisper-tiny", "openai_whisper-tiny.en"},
          {}}},
        {"A16, A17 Pro, A18",
         {"iPhone15", "iPhone16", "iPhone17", "iPad15,7", "iPad15,8", "iPad16,1", "iPad16,2"},
         {"openai_whisper-base", phoneFamilySupported(), {}}},
        {"M1",
         {"MacBookPro17,1", "MacBookPro18,1", "MacBookPro18,2", "MacBookPro18,3", "MacBookPro18,4",
          "MacBookAir10,1", "Macmini9,1",     "iMac21,1",       "iMac21,2",       "Mac13",
          "iPad13,4",       "iPad13,5",       "iPad13,6",       "iPad13,7",       "iPad13,8",
          "iPad13,9",       "iPad13,10",      "iPad13,11",      "iPad13,16",      "iPad13,17"},
         {"openai_whisper-large-v3-v20240930_626MB",
          joined(kSmallAndBelow, {"openai_whisper-large-v2", "openai_whisper-large-v2_949MB", "openai_whisper-large-v3",
                                  "openai_whisper-large-v3_947MB", "distil-whisper_distil-large-v3",
                                  "distil-whisper_distil-large-v3_594MB", "openai_whisper-large-v3-v20240930_626MB"}),
          {}}},
        {"M2, M3, M4",
         {"Mac14", "Mac15", "Mac16", "iPad14,3", "iPad14,4", "iPad14,5", "iPad14,6", "iPad14,8", "iPad14,9",
          "iPad14,10", "iPad14,11", "iPad15", "iPad16"},
         {"openai_whisper-large-v3-v20240930",
          joined(kSmallAndBelow,
                 {"openai_whisper-large-v2", "openai_whisper-large-v2_949MB", "openai_whisper-large-v2_turbo",
                  "openai_whisper-large-v2_turbo_955MB", "openai_whisper-large-v3", "openai_whisper-large-v3_947MB",
                  "openai_whisper-large-v3_turbo", "openai_whisper-large-v3_turbo_954MB",
                  "distil-whisper_distil-large-v3", "distil-whisper_distil-large-v3_594MB",
                  "distil-whisper_distil-large-v3_turbo", "distil-whisper_distil-large-v3_turbo_600MB",
                  "openai_whisper-large-v3-v20240930", "openai_whisper-large-v3-v20240930_turbo",
                  "openai_whisper-large-v3-v20240930_626MB", "openai_whisper-large-v3-v20240930_turbo_632MB"}),
          {}}},
        {"A14",
         {"iPhone13", "iPad13,1", "iPad13,2", "iPad13,18", "iPad13,19"},
         {"openai_whisper-base", kSmallAndBelow, {}}},
        {"A15", {"iPhone14", "iPad14,1", "iPad14,2"}, {"openai_whisper-base", phoneFamilySupported(), {}}},
    };
}

}  // namespace

// The macro must expand to text that outlives the call, such as a string literal, because only a
// view of it is returned.
std::string_view Constants::defaultRemoteEndpoint() { return PARLO_DEFAULT_HUB_ENDPOINT; }

const std::map<std::string, std::string>& Constants::languages() {
    static const auto table = [] {
        std::map<std::string, std::string> map;
        // emplace keeps the first entry for a repeated name, so a later duplicate in the table
        // would be dropped without notice. The map is ordered by name, not by table position.
        for (const auto& [name, code] : kLanguages) map.emplace(name, code);
        return map;
    }();
    return table;
}

const std::set<std::string>& Constants::languageCodes() {
    static const auto codes = [] {
        std::set<std::string> set;
        // The set folds the additional names together: "spanish" and "castilian" both give "es",
        // which is stored once.
        for (const auto& entry : languages()) set.insert(entry.second);
        return set;
    }();
    return codes;
}

const ModelSupportConfig& Constants::fallbackModelSupportConfig() {
    // Building the families reads kSmallAndBelow, which is set up with this file's globals, so the
    // first call has to come after that, not from another source file's static initialiser.
    static const ModelSupportConfig config("sonara-coreml-fallback", "0.4", builtInFamilies(), false);
    return config;
}

// The reference handed out relies on the configuration being a static that lives until the program
// exits.
const std::vector<std::string>& Constants::knownModels() { return fallbackModelSupportConfig().knownModels(); }

}  // namespace sonara
