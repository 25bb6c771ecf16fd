#include "app/transcripts/UntranscribedAudio.hpp"

#include "platform/system/DateISO8601Formatter.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace sorabeni {

using platform::system::JsonDecodingError;
using platform::system::JsonPath;

namespace {

const nlohmann::json& arrayAt(const nlohmann::json& value, const char* key, const JsonPath& path) {
    if (!value.contains(key)) {
        throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, path,
                                "No value associated with key \"" + std::string(key) + "\".");
    }
    const auto& array = value.at(key);
    if (!array.is_array()) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, path.key(key), "Expected an array.");
    }
    return array;
}

const char* sourceName(AudioSource source) {
    return source == AudioSource::system ? "system" : "mic";
}

std::vector<std::filesystem::path> foldersWith(const std::filesystem::path& root, std::string_view file) {
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (std::filesystem::is_regular_file(it->path() / file, ignored)) folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

} // namespace

std::string encodeUntranscribedAudio(const UntranscribedAudio& audio) {
    nlohmann::json stretches = nlohmann::json::array();
    for (const auto& stretch : audio.stretches) {
        nlohmann::json entry = {{"start", stretch.start}, {"end", stretch.end}, {"line", stretch.line}};
        if (stretch.source) entry["source"] = sourceName(*stretch.source);
        stretches.push_back(std::move(entry));
    }
    const nlohmann::json object = {
        {"transcriptPath", audio.transcriptPath},
        {"startedAt", platform::system::ISO8601DateFormatter().string(audio.startedAt)},
        {"pauses", encodeRecordingPauses(audio.pauses)},
        {"stretches", std::move(stretches)},
    };
    return platform::system::writeJson(object, {.sortedKeys = true, .prettyPrinted = true});
}

UntranscribedAudio decodeUntranscribedAudio(std::string_view json) {
    using platform::system::decodeKey;
    const auto value = platform::system::parseJson(json);
    const JsonPath root;
    UntranscribedAudio audio;
    audio.transcriptPath = decodeKey<std::string>(value, "transcriptPath", root);
    audio.startedAt = decodeRecordingDate(value, "startedAt", root);
    audio.pauses = decodeRecordingPauses(arrayAt(value, "pauses", root), root.key("pauses"));
    const auto& stretches = arrayAt(value, "stretches", root);
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        const JsonPath at = root.key("stretches").index(static_cast<int64_t>(i));
        UntranscribedStretch stretch{.start = decodeKey<double>(stretches[i], "start", at),
                                     .end = decodeKey<double>(stretches[i], "end", at),
                                     .line = decodeKey<std::string>(stretches[i], "line", at)};
        if (stretches[i].contains("source")) {
            const auto source = decodeKey<std::string>(stretches[i], "source", at);
            if (source != "system" && source != "mic")
                throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, at.key("source"),
                                        "Cannot initialize AudioSource from invalid String value " + source);
            stretch.source = source == "system" ? AudioSource::system : AudioSource::mic;
        }
        audio.stretches.push_back(std::move(stretch));
    }
    return audio;
}

double TranscribedAudio::of(AudioSource source, std::optional<int64_t> transcriptBytes) const {
    const double held = source == AudioSource::system ? system : mic;
    if (!writing || transcriptBytes != writing->bytes) return held;
    return std::max(held, source == AudioSource::system ? writing->system : writing->mic);
}

std::string encodeTranscribedAudio(const TranscribedAudio& audio) {
    nlohmann::json object = {
        {"system", audio.system},
        {"mic", audio.mic},
        {"pauses", encodeRecordingPauses(audio.pauses)},
    };
    if (audio.writing)
        object["writing"] = {
            {"bytes", audio.writing->bytes}, {"system", audio.writing->system}, {"mic", audio.writing->mic}};
    return platform::system::writeJson(object, {.sortedKeys = true, .prettyPrinted = true});
}

TranscribedAudio decodeTranscribedAudio(std::string_view json) {
    using platform::system::decodeKey;
    const auto value = platform::system::parseJson(json);
    const JsonPath root;
    TranscribedAudio audio{.system = decodeKey<double>(value, "system", root),
                           .mic = decodeKey<double>(value, "mic", root),
                           .pauses =
                               decodeRecordingPauses(arrayAt(value, "pauses", root), root.key("pauses"))};
    if (value.contains("writing")) {
        const auto& writing = value.at("writing");
        const JsonPath at = root.key("writing");
        audio.writing = TranscribedAudio::Write{.bytes = decodeKey<int64_t>(writing, "bytes", at),
                                                .system = decodeKey<double>(writing, "system", at),
                                                .mic = decodeKey<double>(writing, "mic", at)};
    }
    return audio;
}

std::vector<std::filesystem::path> foldersWithTranscribedAudio(const std::filesystem::path& root) {
    return foldersWith(root, kTranscribedAudioFile);
}

void addUntranscribedAudio(const std::filesystem::path& folder, const UntranscribedAudio& audio) {
    const auto file = folder / kUntranscribedAudioFile;
    UntranscribedAudio written = audio;
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
        written = decodeUntranscribedAudio(platform::system::readFile(file));
        for (const auto& stretch : audio.stretches)
            if (std::find(written.stretches.begin(), written.stretches.end(), stretch) ==
                written.stretches.end())
                written.stretches.push_back(stretch);
    }
    platform::system::writeFileAtomically(file, encodeUntranscribedAudio(written));
}

std::vector<std::filesystem::path> foldersWithUntranscribedAudio(const std::filesystem::path& root) {
    return foldersWith(root, kUntranscribedAudioFile);
}

int64_t removeStaleRecordTemporaries(const std::filesystem::path& folder) {
    int64_t removed = 0;
    std::error_code error;
    for (const auto& leftover : platform::system::atomicWriteLeftovers(folder, ".json"))
        if (std::filesystem::remove(leftover, error)) ++removed;
    return removed;
}

std::string stretchTimeText(double seconds) {
    const auto whole = static_cast<long long>(std::floor(std::max(0.0, seconds)));
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld", whole / 60, whole % 60);
    return text;
}

} // namespace sorabeni
