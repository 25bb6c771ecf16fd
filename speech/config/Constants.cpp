/*
 * Parses string literals into the device-support configuration and the language lookups, and hands
 * them out by reference. Each table is a function-local static, so callers may ask in whatever
 * order they like: languageCodes() pulls in languages(), and knownModels() pulls in the fallback
 * configuration. Device entries go through entry(), which splits their space-separated lists with
 * words(). The language pairs skip that step, because the name "haitian creole" itself holds a
 * space.
 */
#include "speech/config/Constants.hpp"

#include "speech/config/ModelSupport.hpp"

#include <sstream>
#include <utility>

namespace velonskrit::Constants {

namespace {

// Splits on whitespace, with a run of blanks counting as one break, so empty text gives an empty
// list. Lists that span adjacent literals need a blank at each join: "iPad13,9 " followed by
// "iPad13,10" gives two items, while without the blank they would fuse into one name.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> items;
    // The braces matter: with parentheses this line would declare a function.
    std::istringstream stream{std::string(text)};
    for (std::string item; stream >> item;) items.push_back(item);
    return items;
}

// Takes two strings by value to move them into the result, and the two lists as views because
// words() copies out what it needs. Each entry below also names its default model in its supported
// list; keep that when editing, since nothing here compares them.
DeviceSupport entry(std::string chips, std::string_view identifiers, std::string defaultModel,
                    std::string_view supported) {
    return {.chips = std::move(chips),
            .identifiers = words(identifiers),
            .models = ModelSupport{.defaultModel = std::move(defaultModel), .supported = words(supported)}};
}

// Shared by the A16 and A15 entries, so an edit changes what both support. Its large models all
// carry a size suffix; the M2 entry also lists forms without one.
constexpr std::string_view kNewerDeviceModels =
    "openai_whisper-tiny openai_whisper-tiny.en openai_whisper-base openai_whisper-base.en "
    "openai_whisper-small openai_whisper-small.en openai_whisper-large-v2_949MB "
    "openai_whisper-large-v2_turbo_955MB openai_whisper-large-v3_947MB openai_whisper-large-v3_turbo_954MB "
    "distil-whisper_distil-large-v3_594MB distil-whisper_distil-large-v3_turbo_600MB "
    "openai_whisper-large-v3-v20240930_626MB openai_whisper-large-v3-v20240930_turbo_632MB";

// Identifiers come in two forms: a bare family such as iPhone15 and a full one such as iPad13,4.
// The full form is needed where a family spans chips: iPad13,4 stands under M1 but iPad13,1 under
// A14. The forms can overlap as text, since iPad16 under M2 begins iPad16,1 under A16, and
// iPad13,1 begins iPad13,16. Check the other entries before adding or shortening an identifier.
ModelSupportConfig makeFallbackConfig() {
    std::vector<DeviceSupport> entries{
        entry("A12, A13, S9, S10", "iPhone11 iPhone12 iPad12,1 iPad12,2 Watch7 Watch8", "openai_whisper-tiny",
              "openai_whisper-base openai_whisper-base.en openai_whisper-tiny openai_whisper-tiny.en"),
        entry("A16, A17 Pro, A18", "iPhone15 iPhone16 iPhone17 iPad15,7 iPad15,8 iPad16,1 iPad16,2",
              "openai_whisper-base", kNewerDeviceModels),
        entry("M1",
              "MacBookPro17,1 MacBookPro18,1 MacBookPro18,2 MacBookPro18,3 MacBookPro18,4 MacBookAir10,1 "
              "Macmini9,1 iMac21,1 iMac21,2 Mac13 iPad13,4 iPad13,5 iPad13,6 iPad13,7 iPad13,8 iPad13,9 "
              "iPad13,10 iPad13,11 iPad13,16 iPad13,17",
              "openai_whisper-large-v3-v20240930_626MB",
              "openai_whisper-tiny openai_whisper-tiny.en openai_whisper-base openai_whisper-base.en "
              "openai_whisper-small openai_whisper-small.en openai_whisper-large-v2 "
              "openai_whisper-large-v2_949MB "
              "openai_whisper-large-v3 openai_whisper-large-v3_947MB distil-whisper_distil-large-v3 "
              "distil-whisper_distil-large-v3_594MB openai_whisper-large-v3-v20240930_626MB"),
        entry(
            "M2, M3, M4",
            "Mac14 Mac15 Mac16 iPad14,3 iPad14,4 iPad14,5 iPad14,6 iPad14,8 iPad14,9 iPad14,10 iPad14,11 "
            "iPad15 iPad16",
            "openai_whisper-large-v3-v20240930",
            "openai_whisper-tiny openai_whisper-tiny.en openai_whisper-base openai_whisper-base.en "
            "openai_whisper-small openai_whisper-small.en openai_whisper-large-v2 "
            "openai_whisper-large-v2_949MB "
            "openai_whisper-large-v2_turbo openai_whisper-large-v2_turbo_955MB openai_whisper-large-v3 "
            "openai_whisper-large-v3_947MB openai_whisper-large-v3_turbo openai_whisper-large-v3_turbo_954MB "
            "distil-whisper_distil-large-v3 distil-whisper_distil-large-v3_594MB "
            "distil-whisper_distil-large-v3_turbo distil-whisper_distil-large-v3_turbo_600MB "
            "openai_whisper-large-v3-v20240930 openai_whisper-large-v3-v20240930_turbo "
            "openai_whisper-large-v3-v20240930_626MB openai_whisper-large-v3-v20240930_turbo_632MB"),
        entry("A14", "iPhone13 iPad13,1 iPad13,2 iPad13,18 iPad13,19", "openai_whisper-base",
              "openai_whisper-tiny openai_whisper-tiny.en openai_whisper-base openai_whisper-base.en "
              "openai_whisper-small openai_whisper-small.en"),
        entry("A15", "iPhone14 iPad14,1 iPad14,2", "openai_whisper-base", kNewerDeviceModels),
    };
    // Built without the merge: it is the list other configurations merge with.
    return ModelSupportConfig("velonskrit-coreml-fallback", "0.4", std::move(entries), false);
}

// Name and code pairs; later names repeat codes.
constexpr std::pair<std::string_view, std::string_view> kLanguagePairs[] = {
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

} // namespace

// If building throws, the static stays unset and the next call tries again.
const ModelSupportConfig& fallbackModelSupportConfig() {
    static const ModelSupportConfig config = makeFallbackConfig();
    return config;
}

// Keeps no static of its own; the first call builds the whole fallback configuration if nothing
// has done so yet.
const std::vector<std::string>& knownModels() {
    return fallbackModelSupportConfig().knownModels();
}

const std::map<std::string, std::string>& languages() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> byName;
        // emplace leaves an existing key alone, so if a name were listed twice, its first code
        // would stand. The map iterates by name, not in the order of the pairs.
        for (const auto& [name, code] : kLanguagePairs) byName.emplace(name, code);
        return byName;
    }();
    return table;
}

// Aliases collapse because a set keeps one copy of a code: romanian, moldavian and moldovan all
// map to "ro" and add a single element.
const std::set<std::string>& languageCodes() {
    static const std::set<std::string> codes = [] {
        std::set<std::string> values;
        // languages() is complete before this loop starts. It must not call languageCodes() in
        // turn, as re-entering a static's initialiser is undefined behaviour.
        for (const auto& [name, code] : languages()) values.insert(code);
        return values;
    }();
    return codes;
}

} // namespace velonskrit::Constants
