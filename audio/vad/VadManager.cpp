/*
 * Runs a voice-activity model over audio and turns its speech probabilities into chunk results,
 * segments or stream events. Files and buffers are resampled, cut into chunks of kVadChunkSize and
 * passed in order to processChunk, which pads them and hands them to runModel. Each result carries
 * the recurrent state that the next chunk has to receive; that state travels with the caller and
 * is not kept in the manager. The model pointer and the input buffers are shared between calls and
 * used under one mutex. Without a model, processing a chunk throws notInitialized.
 */
#include "audio/vad/VadManager.hpp"

#include "audio/foundation/common/Elapsed.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "audio/vad/SpeechSegmentation.hpp"
#include "audio/vad/VadError.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/ml/MLFeatureValue.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/NumberText.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace corvandeli {

namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

const std::vector<int64_t> kAudioShape = {1, kVadModelInputSize};
const std::vector<int64_t> kStateShape = {1, kVadStateSize};

std::string lowercased(std::string_view text) {
    std::string lower(text);
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The output of exactly `name`, else the first (in the prediction's order) whose lower-cased name
// contains the lower-cased `name`, when that one is an array.
std::optional<MLMultiArray> findOutput(const platform::ml::MLFeatureProvider& prediction,
                                       std::string_view name) {
    // An exact match that is not an array does not end the search; the looser comparison below
    // still gets its turn.
    if (const auto exact = prediction.featureValue(name)) {
        if (auto array = exact->multiArrayValue()) return array;
    }
    const std::string wanted = lowercased(name);
    for (const auto& featureName : prediction.featureNames()) {
        if (lowercased(featureName).find(wanted) == std::string::npos) continue;
        const auto value = prediction.featureValue(featureName);
        // The first name that matches decides, even when its value is no array; later names are
        // not tried. For "vad_output", a feature called "VAD_Output_1" would match.
        return value ? value->multiArrayValue() : std::nullopt;
    }
    return std::nullopt;
}

// The first kVadStateSize values of a state output.
std::vector<float> stateValues(const MLMultiArray& array, std::string_view what) {
    // A longer output is accepted and its surplus ignored; a shorter one is refused before valueAt
    // could read past its end.
    if (array.count() < kVadStateSize) {
        throw VadError(VadError::Kind::modelProcessingFailed,
                       std::string(what) + " holds " + std::to_string(array.count()) + " values, expected " +
                           std::to_string(kVadStateSize));
    }
    std::vector<float> values(kVadStateSize);
    for (int64_t i = 0; i < kVadStateSize; ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(array.valueAt(i));
    return values;
}

// At most `limit` leading values of `values`.
std::span<const float> leading(const std::vector<float>& values, int64_t limit) {
    return std::span<const float>(values).first(
        static_cast<std::size_t>(std::min(std::ssize(values), limit)));
}

} // namespace

// A null model is accepted here: isAvailable then returns false and processChunk throws
// notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<const platform::ml::MLModel> vadModel)
    : config_(std::move(config)), vadModel_(std::move(vadModel)) {
    config_.validate();
    logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(VadConfig config, const DownloadUtils::ProgressHandler& progressHandler)
    : VadManager(std::move(config), defaultBaseDirectory(), progressHandler) {}

VadManager::VadManager(VadConfig config, const std::filesystem::path& baseDirectory,
                       const DownloadUtils::ProgressHandler& progressHandler)
    : config_(std::move(config)) {
    // Validated before loading, so a refused configuration costs no model load.
    config_.validate();
    const auto start = std::chrono::steady_clock::now();
    loadModel(baseDirectory, progressHandler);
    logger_.info("VAD system initialized in " + platform::system::fixed(secondsSince(start), 2) + "s");
}

bool VadManager::isAvailable() const {
    // Takes the mutex that processChunk holds during a model run, so this call can wait for a
    // chunk to finish.
    const std::scoped_lock lock(mutex_);
    return vadModel_ != nullptr;
}

std::filesystem::path VadManager::defaultBaseDirectory() {
    return platform::system::standardFolder(platform::system::StandardFolder::applicationSupport) /
           "Corvandeli";
}

void VadManager::loadModel(const std::optional<std::filesystem::path>& baseDirectory,
                           const DownloadUtils::ProgressHandler& progressHandler) {
    const std::filesystem::path modelsDirectory =
        (baseDirectory ? *baseDirectory : defaultBaseDirectory()) / "Models";
    const std::string name(ModelNames::VAD::sileroVadFile);
    // The loader purges a damaged cache and tries once more; other failures keep the cache.
    const auto models = DownloadUtils::loadModels(Repo::vad, {name}, modelsDirectory, config_.computeUnits,
                                                  std::nullopt, progressHandler);
    const auto found = models.find(name);
    // A missing entry and an entry with a null model both count as a failed load.
    if (found == models.end() || !found->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError(VadError::Kind::modelLoadingFailed);
    }
    {
        // The lock covers just the pointer assignment; the slow load above runs without it.
        const std::scoped_lock lock(mutex_);
        vadModel_ = found->second;
    }
    logger_.info("VAD model loaded successfully");
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    // Held until the result is complete, because runModel fills input buffers that are shared
    // between calls. Calls on one manager therefore run one after another.
    const std::scoped_lock lock(mutex_);
    if (!vadModel_) throw VadError(VadError::Kind::notInitialized);
    const auto start = std::chrono::steady_clock::now();
    // No state means the start of a signal. For continuous audio the caller passes the outputState
    // of the preceding chunk.
    const VadState state = inputState ? *inputState : VadState::initial();

    // The flag is tested last, so only a chunk that is too long can set it, and the warning
    // appears once.
    if (std::ssize(chunk) > kVadChunkSize && !warnedLongChunk_.exchange(true)) {
        logger_.warning("Chunk of " + std::to_string(chunk.size()) + " samples: only the first " +
                        std::to_string(kVadChunkSize) + " are analysed");
    }
    // A short chunk is extended with its last sample: with 1000 samples, positions 1000 to 4095
    // repeat chunk[999]. An empty chunk becomes all zeros.
    std::vector<float> samples(static_cast<std::size_t>(kVadChunkSize), chunk.empty() ? 0.0f : chunk.back());
    std::copy_n(chunk.begin(), std::min(std::ssize(chunk), kVadChunkSize), samples.begin());

    auto outputs = runModel(*vadModel_, samples, state);
    VadResult result;
    result.probability = outputs.probability;
    // Uses the manager's own threshold, and a probability equal to it counts as speech.
    // Segmentation works from the probability instead and may apply other thresholds.
    result.isVoiceActive = outputs.probability >= config_.defaultThreshold;
    // The context is taken from the padded samples, not from the chunk as given. After a chunk of
    // 1000 samples it holds the repeated last sample; after one that is too long it ends at the
    // last analysed sample, not at the chunk's end.
    result.outputState =
        VadState{.hiddenState = std::move(outputs.hiddenState),
                 .cellState = std::move(outputs.cellState),
                 .context = std::vector<float>(samples.end() - kVadContextSize, samples.end())};
    result.processingTime = secondsSince(start);
    return result;
}

// The caller must hold the mutex and pass a chunk already padded to kVadChunkSize. The state is
// only read; the new one is returned with the probability.
VadManager::ModelOutputs VadManager::runModel(const platform::ml::MLModel& model,
                                              std::span<const float> chunk, const VadState& state) {
    try {
        const auto audio =
            memoryOptimizer_.getPooledBuffer("vad_audio_input", kAudioShape, MLMultiArrayDataType::float32);
        const auto hidden =
            memoryOptimizer_.getPooledBuffer("vad_hidden_state", kStateShape, MLMultiArrayDataType::float32);
        const auto cell =
            memoryOptimizer_.getPooledBuffer("vad_cell_state", kStateShape, MLMultiArrayDataType::float32);
        // Zeros after a short context, then the chunk from position 64 on.
        ANEMemoryOptimizer::optimizedCopy(leading(state.context, kVadContextSize), audio, 0, true);
        // Runs after the zero-filling copy of the context, so that the fill cannot land on samples
        // of the chunk.
        ANEMemoryOptimizer::optimizedCopy(chunk, audio, kVadContextSize, false);
        // A state that is too short is completed with zeros and one that is too long is cut, so a
        // caller's state of another size does not fail here.
        ANEMemoryOptimizer::optimizedCopy(leading(state.hiddenState, kVadStateSize), hidden, 0, true);
        ANEMemoryOptimizer::optimizedCopy(leading(state.cellState, kVadStateSize), cell, 0, true);

        const platform::ml::MLDictionaryFeatureProvider input({
            {"audio_input", platform::ml::MLFeatureValue(audio)},
            {"hidden_state", platform::ml::MLFeatureValue(hidden)},
            {"cell_state", platform::ml::MLFeatureValue(cell)},
        });
        const auto prediction = model.prediction(input);

        const auto probability = findOutput(prediction, "vad_output");
        // An empty array is refused as well, since valueAt(0) below needs one value.
        if (!probability || probability->count() < 1) {
            logger_.error("No vad output found");
            throw VadError(VadError::Kind::modelProcessingFailed, "No VAD output");
        }
        const auto newHidden = findOutput(prediction, "new_hidden_state");
        if (!newHidden) {
            logger_.error("No new hidden state output found");
            throw VadError(VadError::Kind::modelProcessingFailed, "No new hidden state output");
        }
        const auto newCell = findOutput(prediction, "new_cell_state");
        if (!newCell) {
            logger_.error("No new cell state output found");
            throw VadError(VadError::Kind::modelProcessingFailed, "No new cell state output");
        }
        // stateValues checks the sizes here, still inside the try block, so a state output that is
        // too short is logged and reported like any other model failure.
        return ModelOutputs{.probability = static_cast<float>(probability->valueAt(0)),
                            .hiddenState = stateValues(*newHidden, "New hidden state output"),
                            .cellState = stateValues(*newCell, "New cell state output")};
    } catch (const std::exception& error) {
        // Every std::exception from the block, including the VadErrors thrown above, leaves as
        // modelProcessingFailed, so callers have one kind to handle for a failed run.
        logger_.error(std::string("Model processing failed: ") + error.what());
        throw VadError(VadError::Kind::modelProcessingFailed, error.what());
    }
}

std::vector<VadResult> VadManager::processSamples(std::span<const float> samples) {
    if (samples.empty()) return {};
    std::vector<VadResult> results;
    // Rounds up, because a partial last chunk gives a result too: 10000 samples make (10000 +
    // 4095) / 4096 = 3 chunks, the last with 1808 samples.
    results.reserve((samples.size() + kVadChunkSize - 1) / kVadChunkSize);
    std::optional<VadState> state = VadState::initial();
    for (std::size_t offset = 0; offset < samples.size(); offset += kVadChunkSize) {
        const auto length = std::min<std::size_t>(kVadChunkSize, samples.size() - offset);
        results.push_back(processChunk(samples.subspan(offset, length), state));
        // Carries the model's memory into the next chunk, so chunks must be processed in order.
        // The state is local, so chunks that other threads process in between do not disturb it.
        state = results.back().outputState;
    }
    return results;
}

std::vector<VadResult> VadManager::processFile(const std::filesystem::path& path) {
    // The resampled audio is a temporary that lives until processSamples returns; the results keep
    // no view of it.
    return processSamples(audioConverter_.resampleAudioFile(path));
}

std::vector<VadResult> VadManager::processBuffer(const platform::audio::AudioPCMBuffer& buffer) {
    return processSamples(audioConverter_.resampleBuffer(buffer));
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
    // Checked first so that a refused configuration fails before the model has run over the whole
    // signal.
    config.validate();
    const auto results = processSamples(samples);
    // Passes the true sample count, not the padded one: 10000 samples fill three chunks, 12288
    // samples, but a segment must not run past 10000.
    return segmentSpeech(results, std::ssize(samples), config);
}

// Needs no model and takes no lock, so saved results can be segmented again with another
// configuration. They must be in chunk order from the start of the signal, because a result's
// index gives its position.
std::vector<VadSegment> VadManager::segmentSpeech(std::span<const VadResult> results, int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& result : results) probabilities.push_back(result.probability);
    return segmentSpeechProbabilities(probabilities, totalSamples, config_.defaultThreshold, config);
}

std::vector<std::vector<float>> VadManager::extractSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    const auto segments = segmentSpeech(samples, config);
    const auto length = std::ssize(samples);
    const auto rate = platform::audio::kSpeechSampleRate;
    std::vector<std::vector<float>> pieces;
    pieces.reserve(segments.size());
    for (const auto& segment : segments) {
        const int64_t start = std::clamp<int64_t>(segment.startSample(rate), 0, length);
        // Clamping the end to at least `start` keeps the iterator range from running backwards,
        // and the upper bound keeps times converted back to samples inside the signal. Each piece
        // is a copy, padding included.
        const int64_t end = std::clamp<int64_t>(segment.endSample(rate), start, length);
        pieces.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return pieces;
}

VadStreamResult VadManager::processStreamChunk(std::span<const float> chunk, const VadStreamState& state,
                                               const VadSegmentationConfig& config, bool returnSeconds,
                                               int64_t timeResolution) {
    config.validate();
    // Refused here because processChunk would accept an empty chunk and analyse it as silence.
    if (chunk.empty()) {
        throw VadError(VadError::Kind::modelProcessingFailed,
                       "Chunk length must be at least 1 sample, got 0");
    }
    const auto result = processChunk(chunk, state.modelState);
    // The stream advances by the chunk's own length, not by the padded one: a block of 1000
    // samples moves the position by 1000 although the model saw 4096. The returned state must go
    // into the next call, since the manager remembers nothing about the stream.
    return advanceVadStream(state, result, std::ssize(chunk), config_.defaultThreshold, config, returnSeconds,
                            timeResolution);
}

} // namespace corvandeli
