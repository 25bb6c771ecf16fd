#include "app/transcripts/RecordingMeta.hpp"

#include "platform/system/DateISO8601Formatter.hpp"
#include "platform/system/Json.hpp"

#include <cmath>

namespace sorabeni {

using platform::system::JsonDecodingError;
using platform::system::JsonPath;

std::string encodeRecordingMeta(const RecordingMeta& meta) {
    const platform::system::ISO8601DateFormatter dates;
    nlohmann::json object = {
        {"sessionId", meta.sessionId},   {"startedAt", dates.string(meta.startedAt)},
        {"duration", meta.duration},     {"channels", meta.channels},
        {"sampleRate", meta.sampleRate},
    };
    if (meta.transcriptPath) object["transcriptPath"] = *meta.transcriptPath;
    return platform::system::writeJson(object, {.sortedKeys = true, .prettyPrinted = true});
}

RecordingMeta decodeRecordingMeta(std::string_view json) {
    using platform::system::decodeKey;
    const auto value = platform::system::parseJson(json);
    const JsonPath root;
    RecordingMeta meta;
    meta.sessionId = decodeKey<std::string>(value, "sessionId", root);
    const auto startedAt = decodeKey<std::string>(value, "startedAt", root);
    const auto date = platform::system::ISO8601DateFormatter().date(startedAt);
    if (!date) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, root.key("startedAt"),
                                "Expected date string to be ISO8601-formatted.");
    }
    meta.startedAt = *date;
    meta.duration = decodeKey<double>(value, "duration", root);
    meta.channels = decodeKey<std::vector<std::string>>(value, "channels", root);
    meta.sampleRate = decodeKey<int64_t>(value, "sampleRate", root);
    meta.transcriptPath = platform::system::decodeKeyIfPresent<std::string>(value, "transcriptPath", root);
    return meta;
}

} // namespace sorabeni
