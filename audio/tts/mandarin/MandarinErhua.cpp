#include "audio/tts/mandarin/MandarinErhua.hpp"

#include <cstdint>

namespace corvandeli {

void MandarinErhua::apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    // From the end, an "er" after another syllable (not "er" itself) merges into it. Which ones
    // go is decided first and they leave in one pass, not one erase (moving the rest) at a time.
    std::vector<bool> merged(syllables.size(), false);
    auto a = static_cast<int64_t>(syllables.size()) - 1;
    while (a > 0) {
        auto& previous = syllables[static_cast<std::size_t>(a - 1)];
        if (syllables[static_cast<std::size_t>(a)].base == "er" && !previous.base.empty() &&
            previous.base != "er") {
            previous.erhua = true;
            merged[static_cast<std::size_t>(a)] = true;
            a -= 2;
        } else {
            a -= 1;
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < syllables.size(); ++i) {
        if (merged[i]) continue;
        if (kept != i) syllables[kept] = std::move(syllables[i]);
        ++kept;
    }
    syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(kept), syllables.end());
}

} // namespace corvandeli
