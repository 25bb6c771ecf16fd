/*
 * Turns a recording into a voice prompt and moves such prompts to and from raw voice files.
 * Cloning by path loads and resamples the audio, then hands the samples to the span overload,
 * which checks the length, runs the encoder and copies out at most the allowed number of frames.
 * Saving and loading apply the same limits on frame size and count, so a prompt that saveVoice
 * accepts has a size that loadVoice accepts too. Apart from the shared logger, no state is kept
 * between calls.
 */
#include "audio/tts/pockettts/PocketTtsVoiceCloner.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli::PocketTtsVoiceCloner {

namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

using platform::system::fixed;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

} // namespace

std::vector<float> loadAudio(const fs::path& file) {
    try {
        const AudioConverter converter(static_cast<double>(sampleRate));
        auto samples = converter.resampleAudioFile(file);
        // Thrown inside the try on purpose of the handler below: an empty file is reported with
        // the same "Failed to load audio file: " prefix as a file that cannot be read.
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
    }
}

PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::ml::MLModel& encoder,
                              std::stop_token stop) {
    const auto count = static_cast<int64_t>(samples.size());
    const double duration = static_cast<double>(count) / static_cast<double>(sampleRate);
    // Both limits are inclusive: exactly 24,000 samples (1.0 s) and exactly 720,000 (30.0 s) pass.
    // Checking before the array is made also rules out an empty span.
    if (duration < minimumDuration) {
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + fixed(duration, 1) +
                                               "s (minimum " + fixed(minimumDuration, 1) + "s required)");
    }
    if (duration > maximumDuration) {
        throw PocketTTSError::processingFailed("Audio too long for voice cloning: " + fixed(duration, 1) +
                                               "s (maximum " + fixed(maximumDuration, 1) + "s allowed)");
    }
    // Rounds up to whole codec frames: 24,000 samples become 13 x 1,920 = 24,960, while 48,000 is
    // already 25 frames and stays unchanged.
    const int64_t padded = (count + frameSize - 1) / frameSize * frameSize;
    logger().info("Encoding " + std::to_string(padded) + " samples (" + fixed(duration, 1) + "s)");
    MLMultiArray audio({1, 1, padded}, MLMultiArrayDataType::float32);
    // Copies `count` floats, which never exceeds `padded`. The raw copy relies on the array being
    // float32, the same element type as the samples.
    std::memcpy(audio.dataPointer(), samples.data(), samples.size() * sizeof(float));
    MLDictionaryFeatureProvider input;
    input.set("audio", MLFeatureValue(audio));
    const auto output = encoder.prediction(input, {}, stop);
    const auto value = output.featureValue("conditioning");
    // A missing output and an output that is not an array both end as nullopt, so one check covers
    // them.
    const auto conditioning = value ? value->multiArrayValue() : std::nullopt;
    if (!conditioning)
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const auto& shape = conditioning->shape();
    // The axes at 1 and 2 are read next and indexed again in extractConditioning, so a lower rank
    // has to stop here.
    if (shape.size() < 3) {
        throw PocketTTSError::processingFailed("Conditioning output has rank " +
                                               std::to_string(shape.size()) +
                                               ", expected [1, frames, dimension]");
    }
    const int64_t frames = shape[1];
    const int64_t dimension = shape[2];
    // Longer output is cut to its first 250 frames; shorter output is used whole, without filling
    // up.
    const int64_t used = std::min(frames, maxPromptFrames);
    logger().info("Encoded to " + std::to_string(frames) + " frames, using " + std::to_string(used));
    auto values = extractConditioning(*conditioning, used, dimension);
    // Guards the promise that the prompt holds exactly `used` rows of `dimension` values, which
    // the returned frame count relies on.
    if (static_cast<int64_t>(values.size()) != used * dimension) {
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " +
                                               std::to_string(values.size()) + ", expected " +
                                               std::to_string(used * dimension));
    }
    return {std::move(values), used, std::nullopt};
}

PocketTtsVoiceData cloneVoice(const fs::path& audioFile, const platform::ml::MLModel& encoder,
                              std::stop_token stop) {
    // A loading failure leaves before the encoder is run. The samples stay alive in this function
    // while the span overload reads them.
    const auto samples = loadAudio(audioFile);
    return cloneVoice(samples, encoder, std::move(stop));
}

// The result is row by row: frame f, dimension d lands at f * dimension + d. The caller must pass
// an array of rank 3 or more and counts within its shape, as cloneVoice does by taking them from
// that shape.
std::vector<float> extractConditioning(const MLMultiArray& conditioning, int64_t frames, int64_t dimension) {
    std::vector<float> values;
    if (frames <= 0 || dimension <= 0) return values;
    values.reserve(static_cast<std::size_t>(frames * dimension));
    for (int64_t f = 0; f < frames; ++f) {
        for (int64_t d = 0; d < dimension; ++d) {
            // The index starts as zeros for the full rank, so the first axis and any beyond the
            // third are read at position 0.
            std::vector<int64_t> index(conditioning.shape().size(), 0);
            index[1] = f;
            index[2] = d;
            values.push_back(static_cast<float>(conditioning.value(index)));
        }
    }
    return values;
}

void saveVoice(std::span<const float> audioPrompt, const fs::path& file) {
    const auto count = static_cast<int64_t>(audioPrompt.size());
    // A file the loader refuses would be no voice at all: say so now, not when it is read back.
    if (count == 0 || count % voiceFileEmbeddingDim != 0) {
        throw PocketTTSError::processingFailed("Voice prompt of " + std::to_string(count) +
                                               " values is not whole frames of " +
                                               std::to_string(voiceFileEmbeddingDim));
    }
    if (count / voiceFileEmbeddingDim > maxPromptFrames) {
        throw PocketTTSError::processingFailed("Voice prompt of " +
                                               std::to_string(count / voiceFileEmbeddingDim) +
                                               " frames exceeds " + std::to_string(maxPromptFrames));
    }
    // A view of the floats as they lie in memory, with no header or conversion, which is the
    // layout loadVoice copies back.
    const auto bytes = std::as_bytes(audioPrompt);
    platform::system::writeFileAtomically(file, bytes);
    logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) +
                  " KB)");
}

PocketTtsVoiceData loadVoice(const fs::path& file) {
    const std::string bytes = platform::system::readFile(file);
    const auto size = static_cast<int64_t>(bytes.size());
    const int64_t values = size / 4;
    // The size test catches the empty file, whose zero values would pass the remainder test. A
    // file of 1,000 bytes holds 250 values and is refused.
    if (size < 4 || values % voiceFileEmbeddingDim != 0) {
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(size) +
                                               " bytes (not divisible by embedding dim " +
                                               std::to_string(voiceFileEmbeddingDim) + ")");
    }
    const int64_t frames = values / voiceFileEmbeddingDim;
    // The largest prompt is 250 x 1,024 = 256,000 values, or 1,024,000 bytes. Checking first keeps
    // an oversized file from getting a float buffer.
    if (values > maxPromptFrames * voiceFileEmbeddingDim) {
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) +
                                               " frames (max " + std::to_string(maxPromptFrames) + ")");
    }
    std::vector<float> prompt(static_cast<std::size_t>(values));
    // Copied rather than read in place, since the bytes of a string need not be aligned for
    // floats. `values` came from size / 4, so the copy cannot run past the bytes read.
    std::memcpy(prompt.data(), bytes.data(), prompt.size() * sizeof(float));
    logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) +
                  " frames (" + std::to_string(size / 1024) + " KB)");
    return {std::move(prompt), frames, std::nullopt};
}

} // namespace corvandeli::PocketTtsVoiceCloner
