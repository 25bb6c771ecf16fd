// libFuzzer target: what the recovery and the history read of a recording folder, "session.json"
// and "meta.json", written by this program or left damaged by a crash or a user. Any bytes end in
// a start record (a meta reads as one) or a JsonDecodingError, never a crash; a record that
// decodes encodes and decodes to itself.

#include "app/transcripts/RecordingMeta.hpp"
#include "platform/system/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    sorabeni::RecordingStart start;
    try {
        start = sorabeni::decodeRecordingStart(text);
    } catch (const platform::system::JsonDecodingError&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    try {
        const auto again = sorabeni::decodeRecordingStart(sorabeni::encodeRecordingStart(start));
        if (again.meta.sessionId != start.meta.sessionId ||
            again.meta.transcriptPath != start.meta.transcriptPath || again.pausedSince != start.pausedSince)
            std::abort();
    } catch (const std::invalid_argument&) {
        // A duration that is not finite is refused when written.
    }
    return 0;
}
