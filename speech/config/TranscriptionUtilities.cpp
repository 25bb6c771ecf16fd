/*
 * Combines the results of separate audio chunks into one, shifts segments in time, renders them as
 * lines, and splits one word list where it stops agreeing with another. Merging gathers segments,
 * language and timings in one pass, then reduces the timings field by field under the rule that a
 * table assigns to each. The suffix function is built on the prefix function, so both cut the
 * second list at the same index and together give it back whole. Nothing is kept between calls.
 */
#include "speech/config/TranscriptionUtilities.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/system/NumberText.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Transforms.hpp"
#include "platform/text/Utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

using platform::audio::kSpeechSampleRate;

namespace velonskrit::TranscriptionUtilities {

namespace {

constexpr float kSampleRate = kSpeechSampleRate;

// Hyphens turn into spaces before punctuation is filtered, so "well-known" matches "well known"
// whatever the punctuation set says about "-".
std::string normalized(const std::string& word) {
    std::string lower = platform::text::lowercased(word);
    std::replace(lower.begin(), lower.end(), '-', ' ');
    const auto punctuation = platform::text::CharacterSet::punctuationCharacters();
    std::u32string kept;
    for (const char32_t scalar : platform::text::unicodeScalars(lower)) {
        if (punctuation.contains(scalar)) continue;
        // The test looks at the last kept scalar, not the last one read, so spaces on either side
        // of a dropped mark also collapse: "a . b" gives "a b". Only U+0020 is collapsed here.
        if (scalar == U' ' && !kept.empty() && kept.back() == U' ') continue;
        kept.push_back(scalar);
    }
    // Trimming comes last because dropped punctuation can leave a space at either end. A word made
    // only of punctuation ends up empty and so matches any other such word.
    return platform::text::trimmingCharacters(platform::text::utf8FromScalars(kept),
                                              platform::text::CharacterSet::whitespacesAndNewlines());
}

TranscriptionTimings mergedTimings(const std::vector<TranscriptionTimings>& all) {
    // Every field starts at 0 so that an aggregate over no values is 0.
    TranscriptionTimings merged = TranscriptionTimings::make({});
    merged.pipelineStart = 0;
    merged.firstTokenTime = 0;
    merged.inputAudioSeconds = 0;
    // Without this return the searches below would hand back their infinite starting values.
    if (all.empty()) return merged;

    const auto minimum = [&](double TranscriptionTimings::*field) {
        double value = std::numeric_limits<double>::infinity();
        for (const auto& timings : all) value = std::min(value, timings.*field);
        return value;
    };
    const auto maximum = [&](double TranscriptionTimings::*field) {
        double value = -std::numeric_limits<double>::infinity();
        for (const auto& timings : all) value = std::max(value, timings.*field);
        return value;
    };
    const auto sum = [&](double TranscriptionTimings::*field) {
        double value = 0;
        for (const auto& timings : all) value += timings.*field;
        return value;
    };

    // Start plus duration is taken per result, since the chunk that started last need not be the
    // one that ended last.
    double latestEnd = -std::numeric_limits<double>::infinity();
    for (const auto& timings : all)
        latestEnd = std::max(latestEnd, timings.pipelineStart + timings.fullPipeline);
    // The table decides how a field is merged; a field without an entry in it keeps its starting
    // value.
    for (const auto& [key, field, merge] : timingFields) {
        switch (merge) {
        case TimingMerge::earliest:
            merged.*field = minimum(field);
            break;
        case TimingMerge::longest:
            merged.*field = maximum(field);
            break;
        case TimingMerge::summed:
            merged.*field = sum(field);
            break;
        // Starts of 100 and 101 with 5 each end at 106, so the span 6 beats the sum 10. With
        // starts 100 and 200 the span is 105 and the sum 10 wins, which keeps the idle gap out.
        case TimingMerge::wallClock:
            // Chunks that ran side by side overlap: their wall-clock span is shorter than their sum.
            merged.*field = std::min(sum(field), latestEnd - minimum(&TranscriptionTimings::pipelineStart));
            break;
        case TimingMerge::dropped:
            break;
        }
    }
    return merged;
}

} // namespace

std::shared_ptr<TranscriptionResult>
mergeTranscriptionResults(std::span<const std::shared_ptr<TranscriptionResult>> results,
                          const std::optional<std::vector<WordTiming>>& confirmedWords) {
    std::string text;
    // Presence decides, not content: a present but empty list gives an empty text.
    if (confirmedWords) {
        for (const auto& word : *confirmedWords) text += word.word;
    } else {
        for (std::size_t index = 0; index < results.size(); ++index) {
            // The separator is added for absent entries too, so "a", null, "b" gives "a  b" with
            // two spaces.
            if (index > 0) text += " ";
            if (results[index]) text += results[index]->text();
        }
    }

    std::vector<TranscriptionSegment> segments;
    std::vector<TranscriptionTimings> timings;
    std::optional<std::string> language;
    int64_t position = 0;
    for (const auto& result : results) {
        if (!result) continue;
        const auto resultSegments = result->segments();
        for (std::size_t index = 0; index < resultSegments.size(); ++index) {
            TranscriptionSegment segment = resultSegments[index];
            // Results with 3 and 2 segments get the ids 0, 1, 2 and then 1, 2, so an id can occur
            // more than once in the merged list.
            segment.id = position + static_cast<int64_t>(index);
            segments.push_back(std::move(segment));
        }
        if (!language) language = result->language();
        timings.push_back(result->timings());
        ++position;
    }

    return std::make_shared<TranscriptionResult>(
        std::move(text), std::move(segments), language.value_or("en"), mergedTimings(timings), std::nullopt);
}

TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime) {
    TranscriptionSegment moved = segment;
    const float samples = seekTime * kSampleRate;
    constexpr float kLimit = 9.2e18f; // inside the 64-bit range
    // Converting a float beyond the 64-bit range to an integer is undefined, hence the check
    // before the cast. The cast drops the fraction; 30 seconds add 480,000.
    if (std::isfinite(samples) && std::fabs(samples) < kLimit) moved.seek += static_cast<int64_t>(samples);
    moved.start += seekTime;
    moved.end += seekTime;
    if (moved.words) {
        for (auto& word : *moved.words) {
            word.start += seekTime;
            word.end += seekTime;
        }
    }
    return moved;
}

std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                        bool withTimestamps) {
    std::vector<std::string> lines;
    lines.reserve(segments.size());
    for (const auto& segment : segments) {
        if (withTimestamps) {
            lines.push_back("[" + platform::system::formatString("%.2f", static_cast<double>(segment.start)) +
                            " --> " +
                            platform::system::formatString("%.2f", static_cast<double>(segment.end)) + "] " +
                            segment.text);
        } else {
            lines.push_back(segment.text);
        }
    }
    return lines;
}

std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second) {
    std::vector<WordTiming> prefix;
    const std::size_t count = std::min(first.size(), second.size());
    for (std::size_t index = 0; index < count; ++index) {
        if (normalized(first[index].word) != normalized(second[index].word)) break;
        // The copy comes from the second list, so its spelling and times are the ones returned.
        prefix.push_back(second[index]);
    }
    return prefix;
}

std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second) {
    const std::size_t common = findLongestCommonPrefix(first, second).size();
    // The prefix is never longer than the second list, so the start iterator stays valid; a full
    // match gives an empty result. Words that match again after the first difference still belong
    // to the suffix.
    return {second.begin() + static_cast<std::ptrdiff_t>(common), second.end()};
}

} // namespace velonskrit::TranscriptionUtilities
