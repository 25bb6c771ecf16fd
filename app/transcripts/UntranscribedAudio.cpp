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

} // namespace

std::string encodeUntranscribedAudio(const UntranscribedAudio& audio) {
    nlohmann::json stretches = nlohmann::json::array();
    for (const auto& stretch : audio.stretches)
        stretches.push_back({{"start", stretch.start}, {"end", stretch.end}, {"line", stretch.line}});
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
        audio.stretches.push_back({.start = decodeKey<double>(stretches[i], "start", at),
                                   .end = decodeKey<double>(stretches[i], "end", at),
                                   .line = decodeKey<std::string>(stretches[i], "line", at)});
    }
    return audio;
}

void addUntranscribedAudio(const std::filesystem::path& folder, const UntranscribedAudio& audio) {
    const auto file = folder / kUntranscribedAudioFile;
    UntranscribedAudio written = audio;
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
        written = decodeUntranscribedAudio(platform::system::readFile(file));
        written.stretches.insert(written.stretches.end(), audio.stretches.begin(), audio.stretches.end());
    }
    platform::system::writeFileAtomically(file, encodeUntranscribedAudio(written));
}

std::vector<std::filesystem::path> foldersWithUntranscribedAudio(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (std::filesystem::is_regular_file(it->path() / kUntranscribedAudioFile, ignored))
            folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

std::string stretchTimeText(double seconds) {
    const auto whole = static_cast<long long>(std::floor(std::max(0.0, seconds)));
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld", whole / 60, whole % 60);
    return text;
}

} // namespace sorabeni
