#include "speech/config/ResultWriting.hpp"

#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"
#include "platform/system/NumberText.hpp"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

namespace velonskrit {

namespace {

// Truncation toward zero that stays defined for times no real audio produces.
int64_t truncated(float value) {
    // NaN fails both comparisons below and would reach the cast, where converting it is undefined.
    if (std::isnan(value)) return 0;
    // Slightly under 2^63, about 9.22e18, so whatever passes the checks fits the integer.
    constexpr float kLimit = 9.2e18f;
    if (value >= kLimit) return std::numeric_limits<int64_t>::max();
    if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// Escapes byte by byte: a space becomes %20, a UTF-8 "é" becomes %C3%A9 and "%" itself %25. The
// unsigned type matters, since isalnum is undefined for negative values.
std::string fileUrl(const std::filesystem::path& path) {
    constexpr std::string_view kKept = "-._~/!$&'()*+,;=:@";
    std::string url = "file://";
    for (const unsigned char c : std::filesystem::absolute(path).string()) {
        if (std::isalnum(c) != 0 || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
            url += static_cast<char>(c);
        } else {
            url += platform::system::formatString("%%%02X", static_cast<unsigned>(c));
        }
    }
    return url;
}

// The extension is appended as text, not swapped in, so "talk.v2" becomes "talk.v2.srt".
std::filesystem::path target(const std::string& outputDir, const std::string& file,
                             std::string_view extension) {
    // Appended as a relative path: a name starting with "/" would otherwise replace the folder.
    return std::filesystem::path(outputDir) /
           std::filesystem::path(file + std::string(extension)).relative_path();
}

// Every cue of the result in order: a segment's words when it has any, else the segment.
void forEachCue(const TranscriptionResult& result,
                const std::function<void(float start, float end, const std::string& text)>& cue) {
    for (const auto& segment : result.segments()) {
        // An empty word list counts as none, otherwise the segment's text would vanish.
        if (segment.words && !segment.words->empty()) {
            for (const auto& word : *segment.words) cue(word.start, word.end, word.word);
        } else {
            cue(segment.start, segment.end, segment.text);
        }
    }
}

} // namespace

// Parts are cut off, not rounded. 75.25 gives 0 hours, 1 minute, 15 seconds and 250 milliseconds:
// "01:15.250", or "00:01:15,250" with hours forced and a comma.
std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours,
                                      std::string_view decimalMarker) {
    const int64_t hours = truncated(seconds / 3600.0f);
    const int64_t minutes = truncated(std::fmod(seconds, 3600.0f) / 60.0f);
    const int64_t secs = truncated(std::fmod(seconds, 60.0f));
    const int64_t millis = truncated((seconds - std::floor(seconds)) * 1000.0f);
    const std::string fraction =
        std::string(decimalMarker) + platform::system::formatString("%03lld", static_cast<long long>(millis));
    if (alwaysIncludeHours || hours > 0) {
        return platform::system::formatString("%02lld:%02lld:%02lld", static_cast<long long>(hours),
                                              static_cast<long long>(minutes), static_cast<long long>(secs)) +
               fraction;
    }
    return platform::system::formatString("%02lld:%02lld", static_cast<long long>(minutes),
                                          static_cast<long long>(secs)) +
           fraction;
}

// SRT wants the hours and a comma in its times; the blank line ends the cue.
std::string ResultWriting::formatSegment(int64_t index, float start, float end, std::string_view text) {
    return std::to_string(index) + "\n" + formatTime(start, true, ",") + " --> " +
           formatTime(end, true, ",") + "\n" + std::string(text) + "\n\n";
}

// WebVTT allows the hours to be left out, so they appear only from 3600 seconds on.
std::string ResultWriting::formatTiming(float start, float end, std::string_view text) {
    return formatTime(start, false, ".") + " --> " + formatTime(end, false, ".") + "\n" + std::string(text) +
           "\n\n";
}

std::string WriteJSON::write(const TranscriptionResult& result, const std::string& file) const {
    const auto path = target(outputDir_, file, ".json");
    // Encoded first: a value JSON cannot hold fails before any file is touched.
    const std::string text = platform::system::writeJson(result.toJson(), {.prettyPrinted = true});
    platform::system::writeFileAtomically(path, text);
    return fileUrl(path);
}

std::string WriteSRT::write(const TranscriptionResult& result, const std::string& file) const {
    const auto path = target(outputDir_, file, ".srt");
    std::string text;
    // Numbers run over cues, not segments, so a segment with three words uses up three.
    int64_t index = 1;
    forEachCue(result, [&](float start, float end, const std::string& cueText) {
        text += formatSegment(index, start, end, cueText);
        ++index;
    });
    platform::system::writeFileAtomically(path, text);
    return fileUrl(path);
}

std::string WriteVTT::write(const TranscriptionResult& result, const std::string& file) const {
    const auto path = target(outputDir_, file, ".vtt");
    // The signature and its blank line must come first; a result without cues still gets them.
    std::string text = "WEBVTT\n\n";
    forEachCue(result, [&](float start, float end, const std::string& cueText) {
        text += formatTiming(start, end, cueText);
    });
    platform::system::writeFileAtomically(path, text);
    return fileUrl(path);
}

} // namespace velonskrit
