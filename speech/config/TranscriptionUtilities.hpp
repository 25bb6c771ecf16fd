#pragma once

// Operations on finished results: merging the results of audio chunks into one, moving a segment
// to its place in longer audio, display lines, and comparing word sequences under a normalised
// comparison of their texts. Stateless and thread-safe; the inputs are never changed.

#include "speech/config/TranscriptionResult.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velonskrit::TranscriptionUtilities {

// One result from the chunks' results (null entries are absent chunks):
// - text: the confirmed words' texts concatenated when given, else every entry's text (the empty
//   text for an absent one) joined with " ";
// - segments: those of the present results in order, each renumbered as (position of its result
//   among the present ones) + (its position within that result); times are not moved;
// - language: the first present result's, "en" when none;
// - timings: earliest starts, longest loads, summed stage times and counts, specialisation
//   times 0, and as whole duration the smaller of the summed durations and the wall-clock span
//   (0 for everything when no result is present);
// - no seek time.
[[nodiscard]] std::shared_ptr<TranscriptionResult>
mergeTranscriptionResults(std::span<const std::shared_ptr<TranscriptionResult>> results,
                          const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);

// The segment moved by `seekTime` seconds: seek grows by the whole samples of seekTime × 16,000,
// start, end and every word's times by seekTime. A non-finite or out-of-range seek leaves `seek`
// as it is.
[[nodiscard]] TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime);

// One line per segment: "[<start %.2f> --> <end %.2f>] <text>" with timestamps, else the text.
[[nodiscard]] std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                                      bool withTimestamps);

// The leading words of `second` whose normalised texts equal those of `first` at the same
// positions. Normalised: lower case, "-" made a space, punctuation removed, runs of spaces made
// one, white space trimmed at both ends.
[[nodiscard]] std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                              const std::vector<WordTiming>& second);
// The words of `second` after that common prefix.
[[nodiscard]] std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                                 const std::vector<WordTiming>& second);

} // namespace velonskrit::TranscriptionUtilities
