/*
 * Keeps the note of an unfinished relabelling as one small JSON file in the session's folder.
 * Writer and reader share the key names and pass times as whole microseconds; a key left out
 * stands for a pause still open, an unset start of system audio or a false mark. Writing and
 * readPendingRelabel let their errors out to the caller, while pendingRelabel and the removal log
 * a failure and carry on.
 */
#include "app/session/PendingRelabel.hpp"

#include "app/core/AppLog.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace sorabeni {

namespace {

constexpr const char* kFileName = "relabel.json";

using Microseconds = std::chrono::microseconds;

// Times are microseconds since 1970 in UTC: finer than a line's second, and whole numbers.
int64_t toMicroseconds(SessionAudioTimeline::TimePoint time) {
    // Anything finer than a microsecond is cut off, so a time survives the round trip unchanged
    // only if it had no finer part.
    return std::chrono::duration_cast<Microseconds>(time.time_since_epoch()).count();
}

SessionAudioTimeline::TimePoint fromMicroseconds(int64_t count) {
    return SessionAudioTimeline::TimePoint(
        std::chrono::duration_cast<SessionAudioTimeline::TimePoint::duration>(Microseconds(count)));
}

} // namespace

void writePendingRelabel(const std::filesystem::path& sessionFolder, const PendingRelabel& record) {
    // Made an array from the start, so that a session without pauses writes [] and not null:
    // readPendingRelabel needs a list under this key.
    nlohmann::json spans = nlohmann::json::array();
    for (const auto& span : record.audioTimeline.pausedSpans) {
        nlohmann::json entry = {{"pausedAt", toMicroseconds(span.pausedAt)}};
        // An open pause has no such key, and the reader turns its absence back into nullopt.
        if (span.resumedAt) entry["resumedAt"] = toMicroseconds(*span.resumedAt);
        spans.push_back(std::move(entry));
    }
    nlohmann::json object = {{"pausedSpans", std::move(spans)}};
    if (record.audioTimeline.systemAudioStartedAt)
        object["systemAudioStartedAt"] = toMicroseconds(*record.audioTimeline.systemAudioStartedAt);
    // Only when set: the record of any other session reads as an earlier version's.
    if (record.transcribedFromRecording) object["transcribedFromRecording"] = true;
    platform::system::writeFileAtomically(sessionFolder / kFileName,
                                          platform::system::writeJson(object, {.sortedKeys = true}));
}

PendingRelabel readPendingRelabel(const std::filesystem::path& sessionFolder) {
    using platform::system::decodeKey;
    using platform::system::decodeKeyIfPresent;
    const auto value = platform::system::parseJson(platform::system::readFile(sessionFolder / kFileName));
    const platform::system::JsonPath root;
    PendingRelabel record;
    SessionAudioTimeline& timeline = record.audioTimeline;
    if (const auto started = decodeKeyIfPresent<int64_t>(value, "systemAudioStartedAt", root))
        timeline.systemAudioStartedAt = fromMicroseconds(*started);
    const auto spansPath = root.key("pausedSpans");
    // Required, unlike the other two keys, which may be missing.
    const auto spans = decodeKey<std::vector<nlohmann::json>>(value, "pausedSpans", root);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const auto at = spansPath.index(static_cast<int64_t>(i));
        SessionAudioTimeline::PausedSpan span{
            .pausedAt = fromMicroseconds(decodeKey<int64_t>(spans[i], "pausedAt", at)),
            .resumedAt = std::nullopt};
        if (const auto resumed = decodeKeyIfPresent<int64_t>(spans[i], "resumedAt", at))
            span.resumedAt = fromMicroseconds(*resumed);
        timeline.pausedSpans.push_back(span);
    }
    // The mapping adds up pauses in list order, so they must be sorted and apart: 10-20 s and
    // 15-30 s would count as 25 s of pause, but merged to 10-30 s they count as 20.
    timeline = timeline.normalised();
    record.transcribedFromRecording =
        decodeKeyIfPresent<bool>(value, "transcribedFromRecording", root).value_or(false);
    return record;
}

std::optional<PendingRelabel> pendingRelabel(const std::filesystem::path& sessionFolder) {
    std::error_code error;
    // Having no record is the ordinary case and is not logged. With the error code, a path that
    // cannot be examined also ends here instead of throwing.
    if (!std::filesystem::is_regular_file(sessionFolder / kFileName, error)) return std::nullopt;
    try {
        return readPendingRelabel(sessionFolder);
    } catch (const std::exception& failure) {
        // The file stays where it is, so foldersWithPendingRelabel still lists this folder.
        logMessage("AppState", "再ラベル付けの記録を読めません: " + (sessionFolder / kFileName).string() +
                                   " — " + failure.what());
        return std::nullopt;
    }
}

void removePendingRelabel(const std::filesystem::path& sessionFolder) {
    std::error_code error;
    // Removing a file that is not there sets no error, so a second call stays silent.
    std::filesystem::remove(sessionFolder / kFileName, error);
    if (error)
        logMessage("AppState", "再ラベル付けの記録を削除できません: " + (sessionFolder / kFileName).string() +
                                   " — " + error.message());
}

std::vector<std::filesystem::path> foldersWithPendingRelabel(const std::filesystem::path& recordingsRoot) {
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    // A root that cannot be opened, such as a missing one, gives an iterator already at its end,
    // and so an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(recordingsRoot, error)) {
        const auto& folder = entry.path();
        if (std::filesystem::is_regular_file(folder / kFileName, error) &&
            std::filesystem::is_regular_file(folder / "meta.json", error))
            folders.push_back(folder);
    }
    // Directory order is unspecified; sorting makes the result the same from run to run.
    std::sort(folders.begin(), folders.end());
    return folders;
}

} // namespace sorabeni
