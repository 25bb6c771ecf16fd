/*
 * Builds the symbol string for one pinyin syllable by splitting it into an initial and a final and
 * looking each up in a constant table. encode drives the other functions: it rewrites zero-initial
 * spellings, takes the first matching prefix from initialOrder, then adjusts the remaining final
 * until it is spelled like a key of finals. A piece that has no entry makes the whole result
 * nullopt. The tables are function-local statics built on first call, so the returned references
 * stay valid while the program runs.
 */
#include "audio/tts/mandarin/MandarinBopomofoMap.hpp"

namespace corvandeli {

const std::unordered_map<std::string, std::string>& MandarinBopomofoMap::initials() {
    static const std::unordered_map<std::string, std::string> table{
        {"b", "ㄅ"},  {"p", "ㄆ"},  {"m", "ㄇ"},  {"f", "ㄈ"}, {"d", "ㄉ"}, {"t", "ㄊ"}, {"n", "ㄋ"},
        {"l", "ㄌ"},  {"g", "ㄍ"},  {"k", "ㄎ"},  {"h", "ㄏ"}, {"j", "ㄐ"}, {"q", "ㄑ"}, {"x", "ㄒ"},
        {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
    };
    return table;
}

// Two-letter initials have to come before their first letters. With "z" ahead of "zh", "zhong"
// would split into "z" and "hong", and "hong" is not a final.
const std::vector<std::string>& MandarinBopomofoMap::initialOrder() {
    static const std::vector<std::string> order{"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};
    return order;
}

const std::unordered_map<std::string, std::string>& MandarinBopomofoMap::finals() {
    // Keys are full spellings with "v" for ü. "ii" and "iii" are not pinyin; apicalFinal produces
    // them.
    static const std::unordered_map<std::string, std::string> table{
        {"a", "ㄚ"},   {"o", "ㄛ"},    {"e", "ㄜ"},   {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},
        {"ao", "ㄠ"},  {"ou", "ㄡ"},   {"an", "ㄢ"},  {"en", "ㄣ"},   {"ang", "ㄤ"},  {"eng", "ㄥ"},
        {"er", "ㄦ"},  {"i", "ㄧ"},    {"u", "ㄨ"},   {"v", "ㄩ"},    {"ii", "ㄭ"},   {"iii", "十"},
        {"ve", "月"},  {"ia", "压"},   {"ian", "言"}, {"iang", "阳"}, {"iao", "要"},  {"in", "阴"},
        {"ing", "应"}, {"iong", "用"}, {"iou", "又"}, {"ong", "中"},  {"ua", "穵"},   {"uai", "外"},
        {"uan", "万"}, {"uang", "王"}, {"uei", "为"}, {"uen", "文"},  {"ueng", "瓮"}, {"uo", "我"},
        {"van", "元"}, {"vn", "云"},
    };
    return table;
}

const std::unordered_set<std::string>& MandarinBopomofoMap::punctuation() {
    static const std::unordered_set<std::string> set{
        ";", ":", ",", ".", "!", "?", "/", "\u2014", "\u2026", "\"", "(", ")", "\u201C", "\u201D", " "};
    return set;
}

// Matches the whole base, not a prefix. Anything else comes back unchanged, so "yo" passes through
// and fails later in encode, where no initial or final fits it.
std::string MandarinBopomofoMap::normalizeZeroInitial(std::string_view base) {
    static const std::unordered_map<std::string_view, std::string_view> table{
        {"yi", "i"},    {"ya", "ia"},    {"ye", "ie"},     {"yao", "iao"},   {"you", "iou"},
        {"yan", "ian"}, {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"},  {"yong", "iong"},
        {"wu", "u"},    {"wa", "ua"},    {"wo", "uo"},     {"wai", "uai"},   {"wei", "uei"},
        {"wan", "uan"}, {"wen", "uen"},  {"wang", "uang"}, {"weng", "ueng"}, {"yu", "v"},
        {"yue", "ve"},  {"yuan", "van"}, {"yun", "vn"},
    };
    const auto found = table.find(base);
    return std::string(found == table.end() ? base : found->second);
}

std::string MandarinBopomofoMap::apicalFinal(std::string_view initial, std::string_view final_) {
    if (final_ != "i") return std::string(final_);
    if (initial == "z" || initial == "c" || initial == "s") return "ii";
    if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") return "iii";
    return std::string(final_);
}

std::optional<std::string> MandarinBopomofoMap::encode(std::string_view base, int64_t tone, bool erhua) {
    if (base.empty()) return std::nullopt;
    const std::string normalized = normalizeZeroInitial(base);
    std::string initial;
    for (const auto& candidate : initialOrder()) {
        if (normalized.starts_with(candidate)) {
            initial = candidate;
            break;
        }
    }
    std::string final_ = apicalFinal(initial, std::string_view(normalized).substr(initial.size()));
    // Has to run before the contractions are expanded: "jun" gives "un", then "vn" (云). Expanding
    // first would give "uen" and then "ven", which finals lacks.
    if ((initial == "j" || initial == "q" || initial == "x") && final_.starts_with("u")) final_[0] = 'v';

    std::string result;
    // Contracted finals occur after an initial: "gui" becomes "g" and "uei". Zero-initial
    // spellings such as "wei" were already expanded by normalizeZeroInitial.
    if (!initial.empty()) {
        if (final_ == "ui")
            final_ = "uei";
        else if (final_ == "un")
            final_ = "uen";
        else if (final_ == "iu")
            final_ = "iou";
        const auto symbol = initials().find(initial);
        if (symbol == initials().end()) return std::nullopt;
        result += symbol->second;
    }
    // A bare initial is accepted, so "m" with tone 2 gives "ㄇ2".
    if (!final_.empty()) {
        const auto symbol = finals().find(final_);
        if (symbol == finals().end()) return std::nullopt;
        result += symbol->second;
    }
    // The rhotic symbol goes between the final and the tone digit. at() would throw if "er" were
    // removed from finals.
    if (erhua) result += finals().at("er");
    if (tone >= 1 && tone <= 5) result += static_cast<char>('0' + tone);
    if (result.empty()) return std::nullopt;
    return result;
}

} // namespace corvandeli
