/*
 * Spells integers as English words through one ICU rule-based formatter, built on the first call
 * and kept for later ones. If building fails, the formatter stays empty and calls answer nullopt
 * without a retry. Calls take turns at the formatter behind a mutex.
 */
#include "platform/text/NumberSpellOut.hpp"

#include <memory>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

namespace platform::text {

namespace {

class SpellOut {
public:
    SpellOut() {
        UErrorCode status = U_ZERO_ERROR;
        auto format = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT,
                                                                   icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status)) return;
        format->setMaximumFractionDigits(0);
        format->setRoundingMode(icu::NumberFormat::kRoundDown);
        format_ = std::move(format);
    }

    std::optional<std::string> format(int64_t value) {
        if (!format_) return std::nullopt;
        icu::UnicodeString text;
        {
            // The lock covers only the shared formatter; the text is local, so its conversion to
            // UTF-8 needs none.
            const std::lock_guard lock(mutex_);
            format_->format(value, text);
        }
        if (text.isBogus() || text.isEmpty()) return std::nullopt;
        std::string out;
        text.toUTF8String(out);
        return out;
    }

private:
    std::unique_ptr<icu::RuleBasedNumberFormat> format_;
    // ICU formatters are not documented as safe for concurrent formatting.
    std::mutex mutex_;
};

} // namespace

std::optional<std::string> spellOutEnglish(int64_t value) {
    // Initialisation of a local static is thread-safe, so concurrent first calls build one object.
    static SpellOut spellOut;
    return spellOut.format(value);
}

} // namespace platform::text
