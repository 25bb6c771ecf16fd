#pragma once

// Pinyin syllables in the symbol inventory of the Mandarin synthesis model: a bopomofo letter
// for the initial, one symbol for the final (a bopomofo letter, or a Chinese character standing
// for a compound final), "ㄦ" for erhua and the tone digit.
//
//   encode("zhong", 1, false) == "ㄓ中1"     encode("hua", 4, true) == "ㄏ穵ㄦ4"
//
// Tables are built once and never change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvandeli {

class MandarinBopomofoMap {
public:
    MandarinBopomofoMap() = delete;

    // The 21 initials (b ㄅ … s ㄙ).
    [[nodiscard]] static const std::unordered_map<std::string, std::string>& initials();
    // The order initials are tried as prefixes: zh, ch, sh first.
    [[nodiscard]] static const std::vector<std::string>& initialOrder();
    // The 38 finals ("a" ㄚ … "vn" 云).
    [[nodiscard]] static const std::unordered_map<std::string, std::string>& finals();
    // The 15 punctuation characters of the front end: ; : , . ! ? / — … " ( ) “ ” and space.
    [[nodiscard]] static const std::unordered_set<std::string>& punctuation();

    // Zero-initial spellings to their finals ("yi" → "i", "wu" → "u", "yuan" → "van").
    [[nodiscard]] static std::string normalizeZeroInitial(std::string_view base);
    // "i" after z, c, s is "ii"; after zh, ch, sh, r "iii".
    [[nodiscard]] static std::string apicalFinal(std::string_view initial, std::string_view final_);

    // Nothing when the tables cannot express the syllable. A tone outside 1…5 adds no digit.
    [[nodiscard]] static std::optional<std::string> encode(std::string_view base, int64_t tone, bool erhua);
};

} // namespace corvandeli
