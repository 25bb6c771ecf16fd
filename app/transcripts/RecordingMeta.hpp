#pragma once

// "meta.json" of a recording session folder.

#include "platform/audio/SampleRate.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

struct RecordingMeta {
    std::string sessionId;
    std::chrono::system_clock::time_point startedAt{};
    double duration = 0;               // seconds from startedAt to the writing of the file
    std::vector<std::string> channels; // "mic" and/or "system": the ".m4a" files present
    int64_t sampleRate = platform::audio::kSpeechSampleRate;
    std::optional<std::string> transcriptPath;
    bool operator==(const RecordingMeta&) const = default;
};

// Pretty-printed JSON, keys in ascending order, dates as internet date-times in UTC without
// fractions, "/" escaped; "transcriptPath" left out when absent. Throws
// platform::system::JsonEncodingError for a duration that is not finite.
[[nodiscard]] std::string encodeRecordingMeta(const RecordingMeta& meta);
// Every key but "transcriptPath" is required. Throws platform::system::JsonDecodingError.
[[nodiscard]] RecordingMeta decodeRecordingMeta(std::string_view json);

} // namespace sorabeni
