/*
 * Turns clip times into sample ranges and reduces text and string collections to plainer forms.
 * Every clip time goes through one clamp before it becomes an integer, which keeps the conversion
 * defined and later subtractions in range. Text is lowercased first and then walked one UTF-8
 * sequence at a time, so that punctuation is judged by character, not by byte. The functions keep
 * no state between calls.
 */
#include "speech/pipeline/PipelineUtilities.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Transforms.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {

namespace {

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
int64_t sequenceLength(unsigned char lead) {
    // Tested from the highest lead down, as each test gives only the lower bound of its range. A
    // continuation byte (0x80 to 0xBF) falls through to 1, so a walk over malformed text still
    // moves on.
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

char32_t decodeScalar(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (bytes.size() == 1) return lead;
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. The bytes C3 A7 give 0x03, then 0x03 << 6 | 0x27 = 0xE7.
    char32_t scalar = lead & (0x7F >> bytes.size());
    for (size_t i = 1; i < bytes.size(); ++i)
        scalar = (scalar << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    return scalar;
}

} // namespace

int64_t heldSamplePosition(double samples) {
    // Far past any audio, yet far enough inside the 64-bit range for the distances between points.
    constexpr double kFarthest = 0x1p53;
    // NaN is replaced before the clamp because its comparisons are false: it would pass through
    // unchanged into an undefined cast.
    return static_cast<int64_t>(std::isnan(samples) ? -kFarthest
                                                    : std::clamp(samples, -kFarthest, kFarthest));
}

std::vector<SeekClip> makeSeekClips(int64_t contentLength, const std::vector<float>& clipTimestamps) {
    std::vector<int64_t> points;
    points.reserve(clipTimestamps.size() + 1);
    for (const float seconds : clipTimestamps)
        points.push_back(heldSamplePosition(std::round(static_cast<double>(seconds) * kSpeechSampleRate)));
    if (points.empty()) points.push_back(0);
    // Runs after the empty case has added its 0, so no times at all give the single pair 0 to
    // contentLength. Pairs are not sorted or checked: a start may lie past its end.
    if (points.size() % 2 == 1) points.push_back(contentLength);
    std::vector<SeekClip> clips;
    for (size_t i = 0; i + 1 < points.size(); i += 2)
        clips.push_back({.start = points[i], .end = points[i + 1]});
    return clips;
}

bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment) {
    for (const auto& element : segments) {
        if (element.start == segment.start) return true;
    }
    return false;
}

std::string normalizedText(std::string_view text) {
    std::string lowered = platform::text::lowercased(text);
    for (char& c : lowered) {
        // Done before punctuation is removed, or "world-wide" would close up to "worldwide".
        if (c == '-') c = ' ';
    }
    const auto punctuation = platform::text::CharacterSet::punctuationCharacters();
    std::string kept;
    kept.reserve(lowered.size());
    for (size_t i = 0; i < lowered.size();) {
        const auto length = static_cast<size_t>(sequenceLength(static_cast<unsigned char>(lowered[i])));
        // substr stops at the end of the text, so a sequence cut short gives a shorter view, and
        // the index advances by what was really taken.
        const std::string_view bytes = std::string_view(lowered).substr(i, length);
        if (!punctuation.contains(decodeScalar(bytes))) {
            // Runs of spaces collapse to one as they are copied.
            if (!(bytes == " " && !kept.empty() && kept.back() == ' ')) kept.append(bytes);
        }
        i += bytes.size();
    }
    return platform::text::trimmingCharacters(kept, platform::text::CharacterSet::whitespacesAndNewlines());
}

std::vector<std::string> trimmedStringsFromSet(const std::set<std::string>& strings) {
    std::vector<std::string> trimmed;
    trimmed.reserve(strings.size());
    for (const auto& text : strings) {
        // An empty string is tested first because back() needs a character. Entries "a" and "a/"
        // both give "a", so the result can hold duplicates.
        trimmed.push_back(!text.empty() && text.back() == '/' ? text.substr(0, text.size() - 1) : text);
    }
    return trimmed;
}

std::vector<int64_t> filterDictionaryKeys(
    const std::map<std::string, std::string>& dictionary,
    const std::function<std::optional<int64_t>(const std::string&, const std::string&)>& mapping) {
    std::vector<int64_t> values;
    for (const auto& [key, value] : dictionary) {
        // The test is for presence, not value, so a mapped 0 is kept.
        if (const auto mapped = mapping(key, value)) values.push_back(*mapped);
    }
    return values;
}

} // namespace velonskrit
