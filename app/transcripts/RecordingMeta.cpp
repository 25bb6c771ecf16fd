/*
 * Turns the records of a recording folder into JSON and back, and converts between seconds of the
 * session and seconds of its tracks. A start record is the meta's object with one more key, so
 * both kinds go through the same object builder and the same decoder. Pauses are written just as
 * they are given and put in order when decoded, which lets the rest of the program rely on a
 * sorted, merged list after a read. The functions keep no state between calls.
 */
#include "app/transcripts/RecordingMeta.hpp"

#include "platform/system/DateISO8601Formatter.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"

#include <algorithm>
#include <cmath>

namespace sorabeni {

using platform::system::JsonDecodingError;
using platform::system::JsonPath;

nlohmann::json encodeRecordingPauses(const std::vector<RecordingPause>& pauses) {
    // Begins as an array because a default json value is null: an empty list would stay null,
    // which decodeRecordingPauses refuses.
    nlohmann::json array = nlohmann::json::array();
    for (const auto& pause : pauses) array.push_back({{"start", pause.start}, {"end", pause.end}});
    return array;
}

std::vector<RecordingPause> decodeRecordingPauses(const nlohmann::json& value, const JsonPath& path) {
    using platform::system::decodeKey;
    // Checked before the loop: indexing an object by number would throw the JSON library's own
    // error instead of a JsonDecodingError.
    if (!value.is_array())
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, path, "Expected an array.");
    std::vector<RecordingPause> pauses;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The index goes into the path so that an error names the damaged pause.
        const JsonPath at = path.index(static_cast<int64_t>(i));
        pauses.push_back({.start = decodeKey<double>(value[i], "start", at),
                          .end = decodeKey<double>(value[i], "end", at)});
    }
    return normalisedRecordingPauses(std::move(pauses));
}

std::vector<RecordingPause> normalisedRecordingPauses(std::vector<RecordingPause> pauses) {
    // Must come before the sort, since a NaN start compares false with everything and breaks the
    // ordering std::sort requires.
    std::erase_if(pauses, [](const RecordingPause& pause) {
        return !std::isfinite(pause.start) || !std::isfinite(pause.end) || pause.end < pause.start;
    });
    std::sort(pauses.begin(), pauses.end(), [](const RecordingPause& a, const RecordingPause& b) {
        return a.start < b.start || (a.start == b.start && a.end < b.end);
    });
    std::vector<RecordingPause> merged;
    merged.reserve(pauses.size());
    for (const auto& pause : pauses) {
        // With the starts in order, only the last merged pause can reach this one. Touching counts
        // as overlap: {10, 20} and {20, 30} give {10, 30}.
        if (!merged.empty() && pause.start <= merged.back().end) {
            // The later pause may end first: {15, 25} inside {10, 40} must leave the end at 40.
            merged.back().end = std::max(merged.back().end, pause.end);
        } else {
            merged.push_back(pause);
        }
    }
    return merged;
}

std::chrono::system_clock::time_point decodeRecordingDate(const nlohmann::json& object, std::string_view key,
                                                          const JsonPath& path) {
    const auto date = platform::system::ISO8601DateFormatter().date(
        platform::system::decodeKey<std::string>(object, key, path));
    if (!date) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, path.key(key),
                                "Expected date string to be ISO8601-formatted.");
    }
    return *date;
}

namespace {

nlohmann::json metaObject(const RecordingMeta& meta) {
    const platform::system::ISO8601DateFormatter dates;
    nlohmann::json object = {
        {"sessionId", meta.sessionId},   {"startedAt", dates.string(meta.startedAt)},
        {"duration", meta.duration},     {"channels", meta.channels},
        {"sampleRate", meta.sampleRate},
    };
    if (meta.transcriptPath) object["transcriptPath"] = *meta.transcriptPath;
    if (!meta.pauses.empty()) object["pauses"] = encodeRecordingPauses(meta.pauses);
    return object;
}

RecordingMeta decodeMetaObject(const nlohmann::json& value) {
    using platform::system::decodeKey;
    const JsonPath root;
    RecordingMeta meta;
    meta.sessionId = decodeKey<std::string>(value, "sessionId", root);
    meta.startedAt = decodeRecordingDate(value, "startedAt", root);
    meta.duration = decodeKey<double>(value, "duration", root);
    meta.channels = decodeKey<std::vector<std::string>>(value, "channels", root);
    meta.sampleRate = decodeKey<int64_t>(value, "sampleRate", root);
    meta.transcriptPath = platform::system::decodeKeyIfPresent<std::string>(value, "transcriptPath", root);
    // A key that is present must hold an array, so an explicit null is an error and not an empty
    // list.
    if (value.contains("pauses")) meta.pauses = decodeRecordingPauses(value.at("pauses"), root.key("pauses"));
    return meta;
}

std::string writeObject(const nlohmann::json& object) {
    return platform::system::writeJson(object, {.sortedKeys = true, .prettyPrinted = true});
}

} // namespace

std::string encodeRecordingMeta(const RecordingMeta& meta) {
    return writeObject(metaObject(meta));
}

RecordingMeta decodeRecordingMeta(std::string_view json) {
    return decodeMetaObject(platform::system::parseJson(json));
}

std::string encodeRecordingStart(const RecordingStart& start) {
    nlohmann::json object = metaObject(start.meta);
    if (start.pausedSince) object["pausedSince"] = *start.pausedSince;
    return writeObject(object);
}

RecordingStart decodeRecordingStart(std::string_view json) {
    const auto value = platform::system::parseJson(json);
    return {.meta = decodeMetaObject(value),
            .pausedSince = platform::system::decodeKeyIfPresent<double>(value, "pausedSince", JsonPath())};
}

double recordingTrackSeconds(const std::vector<RecordingPause>& pauses, double sessionSeconds) {
    double paused = 0;
    for (const auto& pause : pauses) {
        // Adding up lengths needs no order, but overlapping pauses would be subtracted twice, so
        // the list should be normalised.
        if (!(pause.end > pause.start) || pause.start >= sessionSeconds) continue;
        // A pause still open at the moment counts only up to it: with {60, 105} and {150, 160},
        // 155 loses 45 + 5 and gives 105.
        paused += std::min(pause.end, sessionSeconds) - pause.start;
    }
    return std::max(0.0, sessionSeconds - paused);
}

double sessionSecondsOfTrack(const std::vector<RecordingPause>& pauses, double trackSeconds) {
    std::vector<RecordingPause> ordered;
    for (const auto& pause : pauses)
        if (pause.end > pause.start) ordered.push_back(pause);
    // The walk below stops at the first pause not yet reached, so it depends on ascending starts.
    std::sort(ordered.begin(), ordered.end(),
              [](const RecordingPause& a, const RecordingPause& b) { return a.start < b.start; });
    double session = std::max(0.0, trackSeconds);
    for (const auto& pause : ordered) {
        // `session` already includes the earlier pauses, so it compares directly with a start.
        // With {60, 105} and {150, 160}, track second 101 becomes 146 and stops before 150, while
        // 115 becomes 160 and then 170.
        if (pause.start >= session) break;
        session += pause.end - pause.start;
    }
    return session;
}

void writeRecordingPauses(const std::filesystem::path& folder, const std::vector<RecordingPause>& pauses) {
    const auto file = folder / "meta.json";
    RecordingMeta meta = decodeRecordingMeta(platform::system::readFile(file));
    // Replaces whatever list the file held. An error in reading, decoding or encoding is thrown
    // before the write begins, so the old file then stays as it was.
    meta.pauses = pauses;
    platform::system::writeFileAtomically(file, encodeRecordingMeta(meta));
}

} // namespace sorabeni
