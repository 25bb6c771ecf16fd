/*
 * Turns 16 kHz samples, PCM buffers or audio files into text with token timings and a confidence,
 * using one installed set of transducer models. Buffers and files are resampled and end in the
 * sample overload of transcribe, except long files, which are read from disk when streaming is on.
 * Up to 240,000 samples are padded and go through runChunkInference once, and longer audio is
 * handed to a ChunkProcessor together with this manager. The model set and vocabulary are the
 * state shared between threads: they are replaced under a mutex and read as a copied snapshot, so
 * a model set must be installed before transcribing, but may be swapped while a chunk runs.
 */
#include "audio/asr/tdt/AsrManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/asr/tdt/ChunkProcessor.hpp"
#include "audio/asr/tdt/TdtDecoderV3.hpp"
#include "audio/asr/tdt/TdtJointStep.hpp"
#include "audio/foundation/arrays/MLArrayCache.hpp"
#include "audio/foundation/audio/AudioSampleSource.hpp"
#include "audio/foundation/common/ASRConstants.hpp"
#include "audio/foundation/common/Elapsed.hpp"
#include "audio/foundation/common/FiniteSamples.hpp"
#include "audio/foundation/text/StringUtils.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/system/Cancellation.hpp"

namespace corvandeli {

namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// One encoder frame at 16 kHz: 1280 / 16000 = 0.08 s. It has to change together with
// samplesPerEncoderFrame, or token times drift away from the audio.
constexpr double kSecondsPerFrame = 0.08;
constexpr int64_t kOverlapProcessorContext = 1280;

// An empty string counts as blank too, because the search then finds nothing and returns npos.
bool isBlankText(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

// Hands the front end's input array back to the shared cache however the call ends.
struct CachedArrayReturn {
    MLMultiArray array;
    // Runs on exceptions and cancellation as well as on a normal return. A copy of this struct
    // would hand the same array back twice, so keep it as a single local.
    ~CachedArrayReturn() { MLArrayCache::shared().returnArray(array); }
};

// Builds what the encoder is fed from the names its own description asks for. The preprocessor's
// output is preferred, and the preprocessor's input fills the gaps, for example when an encoder
// wants a value that the front end received but does not return. A name found in neither is an
// error that lists what was available.
MLDictionaryFeatureProvider prepareEncoderInput(const platform::ml::MLModel& encoder,
                                                const MLDictionaryFeatureProvider& preprocessorOutput,
                                                const MLDictionaryFeatureProvider& preprocessorInput) {
    const auto& wanted = encoder.modelDescription().inputs;
    const bool allThere = std::all_of(wanted.begin(), wanted.end(), [&](const auto& d) {
        return preprocessorOutput.featureValue(d.name).has_value();
    });
    // With nothing missing, the output is passed on whole, including features the encoder did not
    // ask for.
    if (allThere) return preprocessorOutput;
    MLDictionaryFeatureProvider input;
    for (const auto& d : wanted) {
        auto value = preprocessorOutput.featureValue(d.name);
        if (!value) value = preprocessorInput.featureValue(d.name);
        if (!value) {
            const auto join = [](const std::set<std::string>& names) {
                std::string text;
                for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
                return text;
            };
            throw TdtJoint::failure("Missing required encoder input: " + d.name +
                                    ". Available inputs: " + join(preprocessorOutput.featureNames()) +
                                    ", fallback inputs: " + join(preprocessorInput.featureNames()));
        }
        input.set(d.name, std::move(*value));
    }
    return input;
}

} // namespace

// No lock is taken here, since no other thread can hold the object yet.
AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : logger_("ASR"), config_(std::move(config)),
      audioConverter_(static_cast<double>(ASRConstants::sampleRate), false) {
    if (models) {
        // The vocabulary is copied before the move on the next line, which would leave nothing
        // dependable to copy from.
        installed_.vocabulary = models->vocabulary;
        installed_.models = std::move(models);
    }
    try {
        // This is the shape runChunkInference requests for a one-pass buffer, {1, 240000} of
        // float32. If the padded length or element type changes there, change it here too, or the
        // prewarmed array no longer fits the request.
        MLArrayCache::shared().prewarm({{{1, maxModelSamples}, MLMultiArrayDataType::float32}});
    } catch (const std::exception&) {
        // Only a head start: the first chunk allocates its array instead.
    }
    (void)progressEmitter_.startSession();
}

void AsrManager::initialize(AsrModels models) {
    logger_.info("Loading AsrManager with provided models");
    {
        // Both fields change under one lock, so a snapshot cannot pair the new vocabulary with the
        // old models. A chunk that is already running finishes on the snapshot it took.
        const std::scoped_lock lock(mutex_);
        installed_.vocabulary = models.vocabulary;
        installed_.models = std::move(models);
    }
    logger_.info("AsrManager loaded successfully with provided models");
}

// Returns a copy of the models and the vocabulary, so the lock is held just for the copy and not
// while a model runs. Callers keep the result in a local and may point into it for as long as that
// local lives.
AsrManager::Installed AsrManager::installed() const {
    const std::scoped_lock lock(mutex_);
    return installed_;
}

std::optional<AsrModels> AsrManager::models() const {
    return installed().models;
}

// A set of version tdtCtc110m may come without an encoder: runChunkInference then reads the
// encoder outputs straight from the preprocessor's result. The other versions need all four
// models.
bool AsrManager::isAvailable() const {
    const auto held = installed();
    if (!held.models) return false;
    const auto& m = *held.models;
    if (!m.decoder || !m.joint || !m.preprocessor) return false;
    return m.version == AsrModelVersion::tdtCtc110m || m.encoder != nullptr;
}

// With no models installed the answer is 2, so ask after installing if the result sizes a decoder
// state.
int64_t AsrManager::decoderLayerCount() const {
    const auto held = installed();
    return held.models && held.models->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::shared_ptr<ProgressStream> AsrManager::progressStream() {
    return progressEmitter_.startSession();
}

// Opens a progress session around `body` just for audio over 240,000 samples; exactly 240,000
// still fits one pass and reports nothing. The comparison must match the one in transcribe that
// picks the ChunkProcessor, or a long run would report into no session of its own. An exception
// reaches both the progress stream and the caller.
ASRResult AsrManager::withProgressSession(int64_t sampleCount, const std::function<ASRResult()>& body) {
    const bool long_ = sampleCount > maxModelSamples;
    if (long_) (void)progressEmitter_.startSession();
    try {
        ASRResult result = body();
        if (long_) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        if (long_) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

// The checks sit inside the session body so that a long input that is refused also ends its
// progress session with the error. `decoderState` is used on the one-pass path; the chunked path
// does not receive it and leaves it as it was.
ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    const auto count = static_cast<int64_t>(samples.size());
    return withProgressSession(count, [&] {
        if (!isAvailable()) throw ASRError(ASRError::Kind::notInitialized);
        if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate()))
            throw ASRError(ASRError::Kind::invalidAudioData);
        // NaN or infinite samples would decode to tokens of noise.
        if (const auto bad = findNonFinite(samples)) throw ASRError(ASRError::Kind::invalidAudioData, *bad);
        const auto start = Clock::now();
        if (count > maxModelSamples) {
            // The source owns a copy of the samples and is declared before the processor, so it
            // outlives it.
            const ArrayAudioSampleSource source(std::vector<float>(samples.begin(), samples.end()));
            ChunkProcessor processor(source, count, AppLogger("ChunkProcessor"), 2.0,
                                     kOverlapProcessorContext);
            return processor.process(
                *this, start, [this](double f) { progressEmitter_.reportProgress(std::clamp(f, 0.0, 1.0)); },
                language, stop);
        }
        // Two lengths are in play. For 20,000 samples `length` becomes 20,480 (16 frames of 1280),
        // which tells the model how much is valid, and the buffer is then filled with zeros to the
        // fixed 240,000 of the front end.
        auto [padded, length] = padAudioToFrameMultiple(samples, true);
        padded.resize(static_cast<std::size_t>(maxModelSamples), 0.0F);
        // A single pass is its own last chunk, so the context adjustment and the global frame
        // offset are both 0.
        const auto hypothesis =
            runChunkInference(padded, length, std::nullopt, decoderState, 0, true, 0, language, stop)
                .hypothesis;
        // The duration comes from the unpadded count: 20,000 samples at 16 kHz give 1.25 s, not
        // the 1.28 s of the padded length.
        return finish(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                      hypothesis.tokenDurations,
                      static_cast<double>(count) / static_cast<double>(config_.sampleRate()),
                      secondsSince(start));
    });
}

ASRResult AsrManager::transcribe(const platform::audio::AudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    const auto samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(std::span<const float>(samples), decoderState, language, std::move(stop));
}

// Decides from the file's format and length, before decoding any samples, whether to load it whole
// or read it from disk. On the disk route `decoderState` is not passed along.
ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    if (config_.streamingEnabled()) {
        const auto audioFile = platform::audio::AudioFile::openForReading(file);
        // Length after resampling, rounded up: 80,000 frames at 8 kHz become 16000 / 8000 * 80,000
        // = 160,000 samples. A file exactly at the threshold is still loaded whole.
        const double estimate =
            std::ceil(static_cast<double>(config_.sampleRate()) / audioFile.processingFormat().sampleRate *
                      static_cast<double>(audioFile.lengthFrames()));
        if (estimate > static_cast<double>(config_.streamingThreshold()))
            return transcribeDiskBacked(file, language, std::move(stop));
    }
    const auto samples = audioConverter_.resampleAudioFile(file);
    return transcribe(std::span<const float>(samples), decoderState, language, std::move(stop));
}

// The sample count is known only once the source exists, so availability, opening and the minimum
// length are checked before the progress session starts, and failures there go to the caller
// alone. Non-finite samples are caught later, chunk by chunk, in runChunkInference.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file,
                                           std::optional<Language> language, std::stop_token stop) {
    if (!isAvailable()) throw ASRError(ASRError::Kind::notInitialized);
    const auto start = Clock::now();
    const AudioSourceFactory factory;
    auto made = factory.makeDiskBackedSource(file, config_.sampleRate());
    // A reference into `made`, which therefore has to stay alive until processing has returned.
    const DiskBackedAudioSampleSource& source = made.source;
    const int64_t count = source.sampleCount();
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate()))
        throw ASRError(ASRError::Kind::invalidAudioData);
    return withProgressSession(count, [&] {
        ChunkProcessor processor(source, count, AppLogger("ChunkProcessor"), 2.0, kOverlapProcessorContext);
        return processor.process(
            *this, start, [this](double f) { progressEmitter_.reportProgress(std::clamp(f, 0.0, 1.0)); },
            language, stop);
    });
}

// Runs preprocessor, optional encoder and token decoder on one chunk. It changes no member, so
// several threads may call it on one manager as long as each brings its own `decoderState`.
// `samples` has the padded length, while `audioLength` says how many of them are valid; without it
// the whole buffer counts.
AsrManager::ChunkInference
AsrManager::runChunkInference(std::span<const float> samples, std::optional<int64_t> audioLength,
                              std::optional<int64_t> actualAudioFrames, TdtDecoderState& decoderState,
                              int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset,
                              std::optional<Language> language, std::stop_token stop) const {
    const auto n = static_cast<int64_t>(samples.size());
    // Chunks read from a file or a stream reach the models here without the whole audio's check.
    if (const auto bad = findNonFinite(samples)) throw ASRError(ASRError::Kind::invalidAudioData, *bad);
    // Declared ahead of the input and the model outputs, so it is destroyed after them: the array
    // goes back to the cache once those locals are gone and another call cannot be given it while
    // they are still in use.
    const CachedArrayReturn signal{MLArrayCache::shared().getArray({1, n}, MLMultiArrayDataType::float32)};
    std::copy(samples.begin(), samples.end(), signal.array.data<float>());
    MLMultiArray length({1}, MLMultiArrayDataType::int32);
    *length.data<int32_t>() = static_cast<int32_t>(audioLength.value_or(n));
    MLDictionaryFeatureProvider input;
    input.set("audio_signal", MLFeatureValue(signal.array));
    input.set("audio_length", MLFeatureValue(length));

    // One snapshot serves the whole chunk, so its models and vocabulary belong together. The
    // models are checked again because cleanup may have run since transcribe called isAvailable.
    const Installed held = installed();
    if (!held.models || !held.models->preprocessor) throw ASRError(ASRError::Kind::notInitialized);
    const AsrModels& models = *held.models;
    // Cancellation is tested before each of the two large model runs, and the token is also passed
    // into them.
    platform::system::throwIfCancelled(stop);
    const auto preprocessed = models.preprocessor->prediction(input, {}, stop);
    // Stands as the final result when the set has no separate encoder; the preprocessor must then
    // deliver "encoder" and "encoder_length" itself.
    MLDictionaryFeatureProvider encoded = preprocessed;
    if (models.encoder) {
        const auto encoderInput = prepareEncoderInput(*models.encoder, preprocessed, input);
        platform::system::throwIfCancelled(stop);
        encoded = models.encoder->prediction(encoderInput, {}, stop);
    }
    const auto frames = TdtJoint::requiredMultiArray("encoder", encoded, "Invalid encoder output");
    const auto lengthArray =
        TdtJoint::requiredMultiArray("encoder_length", encoded, "Invalid encoder output length");
    // An empty length array would make the read of element 0 below invalid.
    if (lengthArray.count() < 1) throw TdtJoint::failure("Invalid encoder output length");
    const auto encoderLength = static_cast<int64_t>(lengthArray.valueAt(0));
    // The caller's frame count wins; otherwise it is derived from the valid samples, not from the
    // padded buffer. It is kept apart from `encoderLength`, which is what the model reported.
    const int64_t actualFrames =
        actualAudioFrames.value_or(ASRConstants::calculateEncoderFrames(audioLength.value_or(n)));
    if (!models.decoder || !models.joint) throw ASRError(ASRError::Kind::notInitialized);

    const AsrModelVersion version = models.version;
    // The blank id and hidden size are taken from the installed model's version, overriding the
    // caller's configuration, so a manager built with default settings still decodes each version
    // with matching values.
    TdtConfig tdt = config_.tdtConfig();
    tdt.blankId = blankId(version);
    ASRConfig decoding(config_.sampleRate(), tdt, encoderHiddenSize(version),
                       config_.parallelChunkConcurrency(), config_.streamingEnabled(),
                       config_.streamingThreshold());
    // Only v3 passes a language hint and a vocabulary to the decoder; for the other versions both
    // stay empty and a given hint is merely logged. The vocabulary pointer refers into `held`, so
    // it must not be kept beyond this call.
    std::optional<Language> hint;
    const std::map<int64_t, std::string>* vocabulary = nullptr;
    switch (version) {
    case AsrModelVersion::v3:
        hint = language;
        vocabulary = &held.vocabulary;
        break;
    case AsrModelVersion::tdtJa:
        if (language)
            logger_.debug(
                "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic "
                "only; Japanese output is always kept.");
        break;
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m:
        if (language)
            logger_.debug(
                "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                std::string(caseName(version)) + ".");
        decoding = decoding.withBlankId1024();
        break;
    case AsrModelVersion::ctcZhCn:
        throw TdtJoint::failure(
            "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");
    }
    // The decoder is const and built anew for each chunk, so whatever is to carry over to the next
    // chunk has to be in `decoderState`.
    const TdtDecoderV3 decoder(decoding);
    auto hypothesis = decoder.decodeWithTimings(frames, encoderLength, actualFrames, *models.decoder,
                                                *models.joint, decoderState, contextFrameAdjustment,
                                                isLastChunk, globalFrameOffset, hint, vocabulary, stop);
    return {.hypothesis = std::move(hypothesis), .encoderLength = encoderLength};
}

// Ids missing from the vocabulary are skipped. Word marks are replaced after joining and the trim
// comes last, so the space made from a leading word mark disappears while those between words
// remain.
std::string AsrManager::convertTokensToText(std::span<const int64_t> tokenIds) const {
    if (tokenIds.empty()) return {};
    const auto held = installed();
    std::string text;
    for (const auto id : tokenIds) {
        const auto found = held.vocabulary.find(id);
        if (found != held.vocabulary.end()) text += found->second;
    }
    return StringUtils::trimmingSpacesAndTabs(StringUtils::replaceWordMarks(text));
}

// Returns the samples with the number that counts as valid. Whole multiples of 1280, empty input
// included, come back unchanged.
std::pair<std::vector<float>, int64_t> AsrManager::padAudioToFrameMultiple(std::span<const float> samples,
                                                                           bool enabled) {
    std::vector<float> padded(samples.begin(), samples.end());
    const auto count = static_cast<int64_t>(samples.size());
    const int64_t frames = (count + samplesPerEncoderFrame - 1) / samplesPerEncoderFrame;
    // 240,000 / 1280 is 187.5, so 187 is the last whole frame within one pass. 239,361 samples
    // would round up to 188 frames, or 240,640 samples, and overrun the model's input; such
    // lengths keep their own count.
    if (enabled && count % samplesPerEncoderFrame != 0 && frames <= 187) {
        padded.resize(static_cast<std::size_t>(frames * samplesPerEncoderFrame), 0.0F);
        return {std::move(padded), frames * samplesPerEncoderFrame};
    }
    return {std::move(padded), count};
}

// Gives each token a start and end in seconds, in frame order. Frames and confidences must match
// the ids in number or the result is empty; durations are optional, and a shorter list cuts the
// result to its own length.
std::vector<TokenTiming> AsrManager::createTokenTimings(std::span<const int64_t> tokenIds,
                                                        std::span<const int64_t> frames,
                                                        std::span<const float> confidences,
                                                        std::span<const int64_t> durations) const {
    if (tokenIds.empty() || frames.size() != tokenIds.size() || confidences.size() != tokenIds.size())
        return {};
    const bool hasDurations = !durations.empty();
    std::size_t n = tokenIds.size();
    if (hasDurations) n = std::min(n, durations.size());
    struct Entry {
        int64_t id, frame;
        float confidence;
        int64_t duration;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < n; ++i)
        entries.push_back({tokenIds[i], frames[i], confidences[i], hasDurations ? durations[i] : 0});
    // Stable, so tokens on the same frame stay in the order they were decoded.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.frame < b.frame; });
    const auto held = installed();
    std::vector<TokenTiming> timings;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const double start = static_cast<double>(e.frame) * kSecondsPerFrame;
        double end = 0.0;
        if (hasDurations && e.duration > 0) {
            // Frame 10 with a duration of 3 runs from 0.80 s to 1.04 s.
            end = start + std::max(static_cast<double>(e.duration) * kSecondsPerFrame, kSecondsPerFrame);
        } else {
            end = start + kSecondsPerFrame;
            // Without a duration the token lasts until the next one starts, but at least one
            // frame: frame 10 followed by frame 14 ends at 1.12 s, and followed by another token
            // on frame 10 it ends at 0.88 s. The sort above is what makes the next entry the later
            // one.
            if (i + 1 < entries.size())
                end = std::max(end, static_cast<double>(entries[i + 1].frame) * kSecondsPerFrame);
        }
        end = std::max(end, start + 0.001);
        const auto found = held.vocabulary.find(e.id);
        // Unlike the text, the timings keep an unknown id under a placeholder name, so the entries
        // still line up with the tokens.
        const std::string piece =
            found != held.vocabulary.end() ? found->second : "token_" + std::to_string(e.id);
        timings.push_back({StringUtils::replaceWordMarks(piece), e.id, start, end, e.confidence});
    }
    return timings;
}

float AsrManager::calculateConfidence(int64_t tokenCount, bool isEmpty,
                                      std::span<const float> confidences) const {
    if (isEmpty) return 0.1F;
    if (confidences.empty() || static_cast<int64_t>(confidences.size()) != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5F;
    }
    float sum = 0.0F;
    for (const float c : confidences) sum += c;
    return std::clamp(sum / static_cast<float>(confidences.size()), 0.1F, 1.0F);
}

// Works in three steps: drop a repeated punctuation token, then look for the longest exact overlap
// between the end of `previous` and the start of `current`, then for a shared run near that seam.
// The first overlap or run found ends the search. The returned count includes the punctuation
// token, so callers can cut parallel lists by the same amount.
std::pair<std::vector<int64_t>, int64_t>
AsrManager::removeDuplicateTokenSequence(std::span<const int64_t> previous, std::span<const int64_t> current,
                                         int64_t maxOverlap) const {
    std::vector<int64_t> c(current.begin(), current.end());
    int64_t removed = 0;
    const auto isBoundary = [](int64_t token) {
        return std::find(ASRConstants::punctuationTokens.begin(), ASRConstants::punctuationTokens.end(),
                         token) != ASRConstants::punctuationTokens.end();
    };
    // A single repeated token is removed only if it is punctuation; any other may be a word really
    // said twice, which is why the later steps require at least two equal tokens.
    if (!previous.empty() && !c.empty() && previous.back() == c.front() && isBoundary(c.front())) {
        c.erase(c.begin());
        removed = 1;
    }
    const auto p = static_cast<int64_t>(previous.size());
    const auto at = [&](int64_t i) { return previous[static_cast<std::size_t>(i)]; };
    if (std::min(p, maxOverlap) > 1 && std::min(std::ssize(c), maxOverlap) > 1) {
        // Longest first, so that a short match cannot hide a longer one. With previous 5 6 7 8 and
        // current 7 8 9, k = 3 fails, k = 2 matches 7 8, and 9 is left with two removed.
        for (int64_t k = std::min({p, std::ssize(c), maxOverlap}); k >= 2; --k) {
            bool same = true;
            for (int64_t i = 0; i < k && same; ++i) same = at(p - k + i) == c[static_cast<std::size_t>(i)];
            if (same) {
                logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(k));
                c.erase(c.begin(), c.begin() + k);
                return {std::move(c), removed + k};
            }
        }
    }
    // The looser search covers the last 15 previous tokens and is not limited by `maxOverlap`.
    const int64_t window = std::min<int64_t>(p, 15);
    const auto boundary = config_.tdtConfig().boundarySearchFrames;
    if (p >= 2 && std::ssize(c) >= 2 && std::min(std::ssize(c), window) >= 2) {
        for (int64_t length = std::min(std::ssize(c), window); length >= 2; --length) {
            for (int64_t j = p - window; j <= p - length; ++j) {
                // `s` lets the run begin a little way into the new window, bounded by the
                // configured search range and by the room needed for `length` tokens.
                for (int64_t s = 0; s < std::min(std::ssize(c) - length + 1, boundary); ++s) {
                    bool same = true;
                    for (int64_t i = 0; i < length && same; ++i)
                        same = c[static_cast<std::size_t>(s + i)] == at(j + i);
                    if (!same) continue;
                    logger_.debug("Found duplicate sequence length=" + std::to_string(length) +
                                  " at currStart=" + std::to_string(s) +
                                  " (boundarySearch=" + std::to_string(boundary) + ")");
                    // The tokens ahead of the match go as well. With previous 1 2 3 4, current 9 2
                    // 3 5 and a search range of at least 2, the run 2 3 is found at s = 1, so 9 2
                    // 3 is erased, 5 remains and the count is 3.
                    c.erase(c.begin(), c.begin() + s + length);
                    return {std::move(c), removed + s + length};
                }
            }
        }
    }
    return {std::move(c), removed};
}

// The text has to be made first, because whether it is blank decides the confidence. No tokens at
// all give empty text, no timings and a confidence of 0.1.
ASRResult AsrManager::finish(const std::vector<int64_t>& ids, const std::vector<int64_t>& frames,
                             const std::vector<float>& confidences, const std::vector<int64_t>& durations,
                             double duration, double processingTime) const {
    ASRResult result;
    result.text = convertTokensToText(ids);
    result.tokenTimings = createTokenTimings(ids, frames, confidences, durations);
    result.confidence = calculateConfidence(std::ssize(ids), isBlankText(result.text), confidences);
    result.duration = duration;
    result.processingTime = processingTime;
    return result;
}

void AsrManager::cleanup() {
    {
        const std::scoped_lock lock(mutex_);
        // Only the models are dropped; the vocabulary stays, so ids can still be turned into text.
        // Later transcriptions throw notInitialized until initialize is called, while a chunk in
        // progress keeps its snapshot.
        installed_.models.reset();
    }
    MLArrayCache::shared().clear();
    logger_.info("AsrManager resources cleaned up");
}

// Empties the shared array cache, which is not private to this manager, and leaves the models
// installed.
void AsrManager::clearCachedArrays() {
    MLArrayCache::shared().clear();
}

} // namespace corvandeli
