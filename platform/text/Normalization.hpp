#pragma once

// Unicode normalisation and canonical equivalence. Texts compare as the platform's strings do:
// canonically equivalent texts are equal, so "é" (U+00E9) equals "e" + U+0301.
//
//   std::unordered_map<std::string, int, CanonicalHash, CanonicalEqual> byWord;
//
// Thread-safe. Input is repaired first (see Utf8.hpp).

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

enum class NormalizationForm { nfc, nfd, nfkc, nfkd };

[[nodiscard]] std::string normalized(std::string_view text, NormalizationForm form);

[[nodiscard]] bool canonicallyEqual(std::string_view a, std::string_view b);

// Equal for canonically equivalent texts (a hash of the NFC form).
[[nodiscard]] std::size_t canonicalHash(std::string_view text);

// Hash and equality for containers keyed by text under canonical equivalence.
struct CanonicalHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return canonicalHash(text); }
};

struct CanonicalEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return canonicallyEqual(a, b); }
};

} // namespace platform::text
