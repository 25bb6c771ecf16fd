/*
 * Provides one shared, read-only TdtConfig with the header's default values, built once on the
 * first call even when threads race for it.
 */
#include "audio/asr/common/TdtConfig.hpp"

namespace corvandeli {

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig instance{};
    return instance;
}

} // namespace corvandeli
