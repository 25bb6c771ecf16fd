#pragma once

#include <cstdint>

namespace quorincore::ConcurrencyUtilities {

// The number of processors currently online, read anew on every call; at least 1.
[[nodiscard]] int64_t activeProcessorCount();

} // namespace quorincore::ConcurrencyUtilities
