/*
 * Reads the online processor count from sysconf, whose -1 on failure becomes 1.
 */
#include "speech/core/ConcurrencyUtilities.hpp"

#include <algorithm>
#include <unistd.h>

namespace quorincore::ConcurrencyUtilities {

int64_t activeProcessorCount() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return std::max<int64_t>(online, 1);
}

} // namespace quorincore::ConcurrencyUtilities
