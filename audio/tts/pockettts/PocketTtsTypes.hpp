#pragma once

// The language packs and model precisions of PocketTTS synthesis.
//
//   std::optional<PocketTtsLanguage> language = pocketTtsLanguage("german_24l");
//   layerCount(*language) == 24; repoSubdirectory(*language) == "v2/german_24l"

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/foundation/common/PocketTtsPrecision.hpp"

namespace corvandeli {

// Declaration order is the order of the cases. There is no 6-layer French pack.
enum class PocketTtsLanguage {
    english,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

// Every case, in declaration order.
[[nodiscard]] std::span<const PocketTtsLanguage> allPocketTtsLanguages() noexcept;
// The raw value, which is also the language's folder ("english", "french_24l"...).
[[nodiscard]] std::string_view rawValue(PocketTtsLanguage language) noexcept;
// The language whose raw value is exactly `raw` (case-sensitive); nullopt for any other text.
[[nodiscard]] std::optional<PocketTtsLanguage> pocketTtsLanguage(std::string_view raw) noexcept;
// Transformer layers of the language's models: 24 for the "_24l" packs, 6 for the others.
[[nodiscard]] int layerCount(PocketTtsLanguage language) noexcept;
// The pack's folder in the model repository: "v2/" and the raw value.
[[nodiscard]] std::string repoSubdirectory(PocketTtsLanguage language);

// The case name, as log lines show it: "fp16" or "int8".
[[nodiscard]] std::string_view caseName(PocketTtsPrecision precision) noexcept;

} // namespace corvandeli
