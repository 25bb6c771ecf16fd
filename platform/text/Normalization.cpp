/*
 * Converts text to a Unicode normalisation form with ICU, working directly on UTF-8. Input is
 * repaired, then normalizeValid either copies it unchanged or rewrites it. Comparison and hashing
 * both go through NFC, so texts that compare equal also hash equal; changing the form in one of
 * them means changing it in the other.
 */
#include "platform/text/Normalization.hpp"

#include <functional>
#include <stdexcept>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "platform/text/Utf8.hpp"

namespace platform::text {

namespace {

// ICU's normaliser instances are process-wide and immutable, so sharing them is safe.
const icu::Normalizer2& normalizer(NormalizationForm form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = nullptr;
    switch (form) {
    case NormalizationForm::nfc:
        instance = icu::Normalizer2::getNFCInstance(status);
        break;
    case NormalizationForm::nfd:
        instance = icu::Normalizer2::getNFDInstance(status);
        break;
    case NormalizationForm::nfkc:
        instance = icu::Normalizer2::getNFKCInstance(status);
        break;
    case NormalizationForm::nfkd:
        instance = icu::Normalizer2::getNFKDInstance(status);
        break;
    }
    // The null test also catches a `form` value that matches no case.
    if (U_FAILURE(status) || instance == nullptr) {
        throw std::runtime_error(std::string("ICU normaliser unavailable: ") + u_errorName(status));
    }
    return *instance;
}

std::string normalizeValid(std::string_view valid, NormalizationForm form) {
    const auto& instance = normalizer(form);
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece piece(valid.data(), static_cast<int32_t>(valid.size()));
    // Text already in the requested form is returned without a rewrite. If the check itself fails,
    // control falls through to the full conversion.
    if (instance.isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(valid);
    // Clears an error left by the check, which would make normalizeUTF8 return at once.
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(valid.size()));
    instance.normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("ICU normalisation failed: ") + u_errorName(status));
    return out;
}

} // namespace

std::string normalized(std::string_view text, NormalizationForm form) {
    std::string storage;
    return normalizeValid(detail::validUtf8View(text, storage), form);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Identical bytes normalise identically, so ICU can be skipped.
    if (a == b) return true;
    return normalized(a, NormalizationForm::nfc) == normalized(b, NormalizationForm::nfc);
}

std::size_t canonicalHash(std::string_view text) {
    // std::hash is only guaranteed stable within one run, so the value does not suit storage.
    return std::hash<std::string>{}(normalized(text, NormalizationForm::nfc));
}

} // namespace platform::text
