// libFuzzer target: the "config" metadata of a downloaded LS-EEND model folder. Any text ends in
// metadata or an LSEENDError, never a crash.

#include "audio/diarization/streaming/LSEENDError.hpp"
#include "audio/diarization/streaming/LSEENDMetadata.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto metadata =
            corvandeli::LSEENDMetadata::fromJson(std::string_view(reinterpret_cast<const char*>(data), size));
        static_cast<void>(metadata.toJson());
    } catch (const corvandeli::LSEENDError&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
