// libFuzzer target: speaker database records as a caller loads them from outside (JSON of a
// speaker with its embeddings). Any bytes end in a speaker or a decoding error, never a crash.

#include "audio/diarization/chunked/SpeakerRecords.hpp"
#include "platform/system/Json.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <new>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    try {
        const auto speaker = corvandeli::Speaker::fromJson(value);
        static_cast<void>(speaker.toJson());
        static_cast<void>(speaker.toSendable());
    } catch (const platform::system::JsonDecodingError&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
