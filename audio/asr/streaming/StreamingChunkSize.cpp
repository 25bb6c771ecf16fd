/*
 * Looks up the fixed window geometry and the model repository of a chunk size; both switches must
 * cover the same builds.
 */
#include "audio/asr/streaming/StreamingChunkSize.hpp"

namespace corvandeli {

const StreamingChunkGeometry& geometry(StreamingChunkSize size) noexcept {
    // Static storage keeps the returned references valid for the whole program.
    static constexpr StreamingChunkGeometry ms160{2'560, 1'280, 160, 17, 2, 16, "160ms"};
    // 10,080 samples / 16 per ms = 630 ms; the shift of 5,120 is 320 ms.
    static constexpr StreamingChunkGeometry ms320{10'080, 5'120, 630, 64, 4, 9, "320ms"};
    static constexpr StreamingChunkGeometry ms1280{20'480, 20'480, 1'280, 129, 16, 16, "1280ms"};
    switch (size) {
    case StreamingChunkSize::ms160:
        return ms160;
    case StreamingChunkSize::ms320:
        return ms320;
    case StreamingChunkSize::ms1280:
        return ms1280;
    }
    // Reached by a value outside the enumerators; repo() falls back to the same build.
    return ms160;
}

Repo repo(StreamingChunkSize size) noexcept {
    switch (size) {
    case StreamingChunkSize::ms160:
        return Repo::parakeetEou160;
    case StreamingChunkSize::ms320:
        return Repo::parakeetEou320;
    case StreamingChunkSize::ms1280:
        return Repo::parakeetEou1280;
    }
    return Repo::parakeetEou160;
}

} // namespace corvandeli
