#include "app/transcripts/RecordingMeta.hpp"

#include "platform/system/DateISO8601Formatter.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"

#include <algorithm>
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
    if (!meta.pauses.empty()) {
        nlohmann::json pauses = nlohmann::json::array();
        for (const auto& pause : meta.pauses) pauses.push_back({{"start", pause.start}, {"end", pause.end}});
        object["pauses"] = std::move(pauses);
    }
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
    if (value.contains("pauses")) {
        const JsonPath pausesPath = root.key("pauses");
        const auto& pauses = value.at("pauses");
        if (!pauses.is_array()) {
            throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, pausesPath, "Expected an array.");
        }
        for (std::size_t i = 0; i < pauses.size(); ++i) {
            const JsonPath at = pausesPath.index(static_cast<int64_t>(i));
            meta.pauses.push_back({.start = decodeKey<double>(pauses[i], "start", at),
                                   .end = decodeKey<double>(pauses[i], "end", at)});
        }
    }
    return meta;
}

double recordingTrackSeconds(const std::vector<RecordingPause>& pauses, double sessionSeconds) {
    double paused = 0;
    for (const auto& pause : pauses) {
        if (!(pause.end > pause.start) || pause.start >= sessionSeconds) continue;
        paused += std::min(pause.end, sessionSeconds) - pause.start;
    }
    return std::max(0.0, sessionSeconds - paused);
}

double sessionSecondsOfTrack(const std::vector<RecordingPause>& pauses, double trackSeconds) {
    std::vector<RecordingPause> ordered;
    for (const auto& pause : pauses)
        if (pause.end > pause.start) ordered.push_back(pause);
    std::sort(ordered.begin(), ordered.end(),
              [](const RecordingPause& a, const RecordingPause& b) { return a.start < b.start; });
    double session = std::max(0.0, trackSeconds);
    for (const auto& pause : ordered) {
        if (pause.start >= session) break;
        session += pause.end - pause.start;
    }
    return session;
}

void writeRecordingPauses(const std::filesystem::path& folder, const std::vector<RecordingPause>& pauses) {
    const auto file = folder / "meta.json";
    RecordingMeta meta = decodeRecordingMeta(platform::system::readFile(file));
    meta.pauses = pauses;
    platform::system::writeFileAtomically(file, encodeRecordingMeta(meta));
}

} // namespace sorabeni
