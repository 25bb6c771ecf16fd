#pragma once

// Pinyin in either spelling to one syllable value: tone-marked as the dictionary stores it
// ("zhōng") or with a trailing tone digit as users write it ("zhong1").
//
//   parseMarked("lǜ")      == {"lv", 4, false}
//   parseNumbered("ZHONG2") == {"zhong", 2, false}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvandeli {

class MandarinPinyinNormalizer {
public:
    MandarinPinyinNormalizer() = delete;

    struct Syllable {
        std::string base; // letters without tone, "ü" written "v"
        int64_t tone = 5; // 1 to 4, 5 for the neutral tone
        bool erhua = false;
        bool operator==(const Syllable&) const = default;
    };

    // Tone-marked letters (precomposed or with a combining mark) give their base letter and
    // tone; the later mark wins; no mark gives tone 5. Other characters are kept as they are.
    [[nodiscard]] static Syllable parseMarked(std::string_view text);

    // Letters "a" to "z" in any case (lower-cased), "ü" or "v", then one tone digit 1 to 5.
    // Nothing for any other text.
    [[nodiscard]] static std::optional<Syllable> parseNumbered(std::string_view text);
};

} // namespace corvandeli
