#include "audio/tts/mandarin/MandarinErhua.hpp"

#include <cstdint>

namespace corvandeli {

void MandarinErhua::apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    auto a = static_cast<int64_t>(syllables.size()) - 1;
    while (a > 0) {
        auto& previous = syllables[static_cast<std::size_t>(a - 1)];
        if (syllables[static_cast<std::size_t>(a)].base == "er" && !previous.base.empty() &&
            previous.base != "er") {
            previous.erhua = true;
            syllables.erase(syllables.begin() + a);
            a -= 2;
        } else {
            a -= 1;
        }
    }
}

} // namespace corvandeli
