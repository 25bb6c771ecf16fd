/*
 * Cuts long audio into chunks that can be transcribed separately and later moves the results back
 * to their place in the whole recording. Chunking walks through each clip and prefers to cut in
 * the middle of a silence, so that words are less likely to be split. Each chunk carries the
 * sample position it was taken from. After transcription the offsets are applied by index, so
 * results have to be in the same order as the chunks.
 */
#include "speech/pipeline/VADAudioChunker.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/system/ExceptionText.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {

using quorincore::Logging;

namespace {

// Gives seconds with two decimals for the log; sample 40,000 becomes "2.50".
std::string secondsText(int64_t sampleIndex) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f",
                  static_cast<double>(static_cast<float>(sampleIndex) / kSpeechSampleRate));
    return text;
}

} // namespace

// A null detector is replaced here, so the other methods use vad_ without checking it.
VADAudioChunker::VADAudioChunker(int64_t windowPadding, std::shared_ptr<const VoiceActivityDetector> vad)
    : windowPadding_(windowPadding),
      vad_(vad ? std::move(vad) : std::make_shared<const EnergyVAD>(kSpeechSampleRate, 1'600, 0, 0.02f)) {}

// Searches only the second half of the window, so a cut never falls before its middle and chunks
// do not become needlessly short. Without a silence the cut is the window's end. The caller must
// keep endIndex within the audio. For a window from 0 to 480,000 the search starts at 240,000; if
// the middle frame of the silence begins 24,000 samples later, the cut is at 264,000.
int64_t VADAudioChunker::splitOnMiddleOfLongestSilence(const std::vector<float>& audioArray,
                                                       int64_t startIndex, int64_t endIndex) const {
    const int64_t middle = startIndex + (endIndex - startIndex) / 2;
    const auto frames = vad_->voiceActivity(
        std::span<const float>(audioArray)
            .subspan(static_cast<size_t>(middle), static_cast<size_t>(endIndex - middle)));
    const auto silence = vad_->findLongestSilence(frames);
    if (!silence) return endIndex;
    const int64_t frame = silence->startIndex + (silence->endIndex - silence->startIndex) / 2;
    // The detector places its own frames (they may overlap); a cut past the window would copy
    // samples beyond it, or beyond the audio.
    return std::min(middle + vad_->voiceActivityIndexToAudioSampleIndex(frame), endIndex);
}

std::vector<AudioChunk> VADAudioChunker::chunkAll(const std::vector<float>& audioArray,
                                                  int64_t maxChunkLength,
                                                  const std::optional<DecodingOptions>& decodeOptions) {
    const int64_t length = std::ssize(audioArray);
    // Audio that fits is returned whole, before the clip times are looked at.
    if (length <= maxChunkLength) return {AudioChunk{.seekOffsetIndex = 0, .audioSamples = audioArray}};
    const DecodingOptions options = decodeOptions.value_or(DecodingOptions{});
    std::vector<AudioChunk> chunks;
    for (const auto& clip : makeSeekClips(length, options.clipTimestamps)) {
        // A clip that starts at the end holds nothing, as it does for a transcription without chunks.
        if (clip.start < 0 || clip.start > length) {
            throw WhisperError(WhisperError::Kind::audioProcessingFailed,
                               "startIndex is outside the buffer size");
        }
        // Copying up to an end past the samples would read beyond them.
        const int64_t end = std::min(clip.end, length);
        // A rest no longer than the padding gets no chunk. With a padding of 16,000 and an end at
        // 1,000,000, the loop stops once the position reaches 984,000.
        const int64_t limit = end - windowPadding_;
        int64_t position = clip.start;
        while (position < limit) {
            const int64_t windowEnd = position + maxChunkLength;
            // Only a window that ends before the clip does is searched for silence; the last one
            // runs to the clip's end. With 1,000,000 samples, a maximum of 480,000 and cuts at
            // 400,000 and 700,000, the third window would reach 1,180,000, so it ends at
            // 1,000,000.
            const int64_t cut = windowEnd < end ? splitOnMiddleOfLongestSilence(audioArray, position,
                                                                                std::min(windowEnd, length))
                                                : end;
            // A cut that does not move forward would add empty chunks forever.
            if (cut <= position) break;
            Logging::debug("Found chunk from " + secondsText(position) + " to " + secondsText(cut));
            chunks.push_back({.seekOffsetIndex = position,
                              .audioSamples = std::vector<float>(audioArray.begin() + position,
                                                                 audioArray.begin() + cut)});
            position = cut;
        }
    }
    return chunks;
}

// Failed chunks are logged and left out, so the returned list can be shorter than the input. The
// results are changed in place through their shared pointers, and a second call on them would add
// the offset again.
std::vector<std::shared_ptr<TranscriptionResult>>
AudioChunking::updateSeekOffsetsForResults(const std::vector<ChunkTranscriptionOutcome>& chunkedResults,
                                           const std::vector<AudioChunk>& audioChunks) {
    if (chunkedResults.size() > audioChunks.size()) {
        throw WhisperError(WhisperError::Kind::transcriptionFailed, "More chunk results than audio chunks");
    }
    std::vector<std::shared_ptr<TranscriptionResult>> updated;
    for (size_t i = 0; i < chunkedResults.size(); ++i) {
        if (const auto* error = std::get_if<std::exception_ptr>(&chunkedResults[i])) {
            Logging::debug("Error transcribing chunk " + std::to_string(i) + ": " +
                           platform::system::exceptionText(*error));
            continue;
        }
        const float seekTime = static_cast<float>(audioChunks[i].seekOffsetIndex) / kSpeechSampleRate;
        // Taken from the same float as the times, so that seek and start move by matching amounts.
        const auto seekShift = static_cast<int64_t>(seekTime * kSpeechSampleRate);
        for (const auto& result : std::get<0>(chunkedResults[i])) {
            auto segments = result->segments();
            for (auto& segment : segments) {
                segment.seek += seekShift;
                segment.start += seekTime;
                segment.end += seekTime;
                // Word times are absolute like the segment's, so they need the same shift.
                if (segment.words) {
                    for (auto& word : *segment.words) {
                        word.start += seekTime;
                        word.end += seekTime;
                    }
                }
            }
            result->setSeekTime(seekTime);
            result->setSegments(std::move(segments));
            updated.push_back(result);
        }
    }
    return updated;
}

} // namespace velonskrit
