#pragma once

// Small pieces that the pipeline code shares: signpost intervals around the timed stages (from
// speech/stages, which marks its own), the sample ranges that clip timestamps select, per-item result
// collection, and text helpers.
//
//   auto interval = beginSignpostInterval("EncodeAudio", audioEncodingSignposter());
//   ... encode ...
//   endSignpostInterval("EncodeAudio", interval, audioEncodingSignposter());

#include "speech/config/TranscriptionResult.hpp"
#include "speech/stages/Signposts.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velonskrit {

// One region of audio to transcribe, in sample indices at 16,000 per second; end exclusive.
struct SeekClip {
    int64_t start = 0;
    int64_t end = 0;
    bool operator==(const SeekClip&) const = default;
};

// A sample or frame position from a time already scaled to samples, truncated: converting one
// beyond the 64-bit range is undefined, so positions beyond 2^53 either way are held there, and
// one that is not a number is -2^53 (before any audio, where a range check refuses it).
[[nodiscard]] int64_t heldSamplePosition(double samples);

// Clip timestamps (seconds) to regions: each time rounded to the nearest sample (halves away from
// zero), no time meaning 0, an odd count closed by `contentLength`, then consecutive pairs. Times
// beyond 2^53 samples either way are held there; a time that is not a number counts as -2^53.
[[nodiscard]] std::vector<SeekClip> makeSeekClips(int64_t contentLength,
                                                  const std::vector<float>& clipTimestamps);

// One item's outcome: its value, or the error that ended it.
template <typename T>
using ItemOutcome = std::variant<T, std::exception_ptr>;

// The values in order; a failed item becomes an absent entry.
template <typename T>
[[nodiscard]] std::vector<std::optional<T>>
collectOptionalResults(const std::vector<ItemOutcome<T>>& outcomes) {
    std::vector<std::optional<T>> results;
    results.reserve(outcomes.size());
    for (const auto& outcome : outcomes) {
        if (const auto* value = std::get_if<T>(&outcome)) {
            results.emplace_back(*value);
        } else {
            results.emplace_back(std::nullopt);
        }
    }
    return results;
}

// Whether some segment starts where `segment` starts (only the start times are compared).
[[nodiscard]] bool contains(const std::vector<TranscriptionSegment>& segments,
                            const TranscriptionSegment& segment);

// Lower case, "-" as a space, punctuation removed, runs of spaces as one, ends trimmed.
[[nodiscard]] std::string normalizedText(std::string_view text);

// The texts in the set's order, each without one trailing "/".
[[nodiscard]] std::vector<std::string> trimmedStringsFromSet(const std::set<std::string>& strings);

// The integers that `mapping` gives for the entries, in the map's order; its exception propagates.
[[nodiscard]] std::vector<int64_t> filterDictionaryKeys(
    const std::map<std::string, std::string>& dictionary,
    const std::function<std::optional<int64_t>(const std::string&, const std::string&)>& mapping);

} // namespace velonskrit
