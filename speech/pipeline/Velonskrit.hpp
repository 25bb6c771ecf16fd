#pragma once

// The speech package's pipeline object: it finds or downloads a model folder, loads (or only
// prewarms) the stage models and the tokenizer, and turns 16,000 Hz mono samples or audio files
// into TranscriptionResult values, one by one, in batches, or cut at silences.
//
//   velonskrit::Velonskrit pipeline(velonskrit::VelonskritConfig{.model = "openai_whisper-small"});
//   pipeline.setModelStateCallback([](auto previous, auto state) { ... });
//   pipeline.loadModels();
//   pipeline.prewarmModels();
//   auto results = pipeline.transcribe(samples, velonskrit::DecodingOptions{.language = "ja"});
//
// Operations that load, download or transcribe block until they are done: run them off the
// main thread; a std::stop_token cancels them with platform::system::CancellationError.
// Loading, prewarming and unloading run one at a time (later calls wait); several
// transcriptions may run at once on one pipeline and share its stages. The accessors are safe
// from any thread. Callbacks are called without any lock held,
// on the thread that does the work.

#include "speech/config/DecodingOptions.hpp"
#include "speech/config/ModelSupport.hpp"
#include "speech/config/ModelVariant.hpp"
#include "speech/config/TranscriptionResult.hpp"
#include "speech/config/TranscriptionTimings.hpp"
#include "speech/config/VelonskritConfig.hpp"
#include "speech/core/Logging.hpp"
#include "speech/core/ModelState.hpp"
#include "speech/pipeline/AudioProcessor.hpp"
#include "speech/pipeline/TranscribeTask.hpp"
#include "speech/pipeline/VADAudioChunker.hpp"
#include "speech/pipeline/VoiceActivityDetector.hpp"
#include "speech/stages/AudioEncoder.hpp"
#include "speech/stages/SegmentSeeker.hpp"
#include "speech/stages/TextDecoder.hpp"
#include "speech/stages/WhisperTokenizer.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/hub/HubApi.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velonskrit {

// Receives the previous state (absent for none) and the new one.
using ModelStateCallback =
    std::function<void(std::optional<quorincore::ModelState> previous, quorincore::ModelState current)>;
using TranscriptionStateCallback = std::function<void(TranscriptionState state)>;
// Receives the hub client's progress of a model download.
using DownloadProgressCallback = std::function<void(const platform::hub::Progress& progress)>;

// What language detection found: the chosen code and the log-probability the decoder gave it
// (0 is certainty).
struct LanguageDetectionResult {
    std::string language{};
    std::map<std::string, float> langProbs{};
    bool operator==(const LanguageDetectionResult&) const = default;
};

// The progress of the pipeline's work: a unit count of its own plus weighted children (one per
// transcription run, each a TranscribeTask's Progress). Thread-safe.
class PipelineProgress {
public:
    [[nodiscard]] int64_t totalUnitCount() const;
    void setTotalUnitCount(int64_t units);
    // Units of finished children plus the finished share of the running ones, rounded down.
    [[nodiscard]] int64_t completedUnitCount() const;
    [[nodiscard]] double fractionCompleted() const;
    // Completed units reach a positive total.
    [[nodiscard]] bool isFinished() const;
    void addChild(std::shared_ptr<Progress> child, int64_t pendingUnitCount);
    [[nodiscard]] std::vector<std::shared_ptr<Progress>> children() const;

private:
    struct Child {
        std::shared_ptr<Progress> progress;
        int64_t pendingUnitCount = 0;
    };
    [[nodiscard]] double completedUnits() const; // caller holds mutex_

    mutable std::mutex mutex_; // guards totalUnitCount_, children_
    int64_t totalUnitCount_ = 0;
    std::vector<Child> children_;
};

class Velonskrit {
public:
    static constexpr int64_t sampleRate =
        platform::audio::kSpeechSampleRate;   // samples per second of all audio handled
    static constexpr int64_t hopLength = 160; // samples per mel frame
    static constexpr float secondsPerTimeToken = 0.02f;
    static constexpr bool isRunningOnSimulator = false;
    static constexpr std::string_view defaultModelRepo = "virureruz/velonskrit-coreml";

    // The machine's hardware model identifier ("hw.model").
    [[nodiscard]] static std::string deviceName();

    // Fills the fields from `config`, sets the package's shared log level (the configured level
    // when `verbose`, else none), finds or downloads the model folder (setupModels), then
    // prewarms and loads as the configuration asks. Throws whatever these steps throw
    // (WhisperError modelsUnavailable for a model that cannot be found or downloaded, the model
    // runtime's load errors, CancellationError).
    explicit Velonskrit(const VelonskritConfig& config = {}, std::stop_token stop = {});
    // Stops any recording of the audio processor first.
    virtual ~Velonskrit();
    Velonskrit(const Velonskrit&) = delete;
    Velonskrit& operator=(const Velonskrit&) = delete;
    Velonskrit(Velonskrit&&) = delete;
    Velonskrit& operator=(Velonskrit&&) = delete;

    // ---- Fields ----
    [[nodiscard]] ModelVariant modelVariant() const;
    [[nodiscard]] quorincore::ModelState modelState() const;
    [[nodiscard]] ModelComputeOptions modelCompute() const;
    void setModelCompute(const ModelComputeOptions& options);
    [[nodiscard]] AudioInputConfig audioInputConfig() const;
    void setAudioInputConfig(const AudioInputConfig& config);
    [[nodiscard]] std::shared_ptr<WhisperTokenizer> tokenizer() const;
    // Also gives the text decoder the same tokenizer (null included).
    void setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer);
    [[nodiscard]] std::shared_ptr<AudioProcessing> audioProcessor() const;
    void setAudioProcessor(std::shared_ptr<AudioProcessing> processor);
    [[nodiscard]] std::shared_ptr<FeatureExtracting> featureExtractor() const;
    void setFeatureExtractor(std::shared_ptr<FeatureExtracting> extractor);
    [[nodiscard]] std::shared_ptr<AudioEncoding> audioEncoder() const;
    void setAudioEncoder(std::shared_ptr<AudioEncoding> encoder);
    [[nodiscard]] std::shared_ptr<TextDecoding> textDecoder() const;
    void setTextDecoder(std::shared_ptr<TextDecoding> decoder);
    [[nodiscard]] std::shared_ptr<SegmentSeeking> segmentSeeker() const;
    void setSegmentSeeker(std::shared_ptr<SegmentSeeking> seeker);
    // Null: chunked transcription uses a new energy detector.
    [[nodiscard]] std::shared_ptr<VoiceActivityDetector> voiceActivityDetector() const;
    void setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector);
    [[nodiscard]] TranscriptionTimings currentTimings() const;
    // Replaced by a new object when a run finishes it or is cancelled: fetch it again.
    [[nodiscard]] std::shared_ptr<PipelineProgress> progress() const;
    [[nodiscard]] std::optional<std::filesystem::path> modelFolder() const;
    void setModelFolder(std::optional<std::filesystem::path> folder);
    [[nodiscard]] std::optional<std::filesystem::path> tokenizerFolder() const;
    void setTokenizerFolder(std::optional<std::filesystem::path> folder);
    [[nodiscard]] bool useBackgroundDownloadSession() const;
    [[nodiscard]] SegmentDiscoveryCallback segmentDiscoveryCallback() const;
    void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback);
    // Called synchronously, on the changing thread, after every change of modelState (also when
    // the same state is set again). Loading never reports downloading or downloaded. It runs
    // inside a load or unload pass, so it must not start another one (post that elsewhere).
    [[nodiscard]] ModelStateCallback modelStateCallback() const;
    void setModelStateCallback(ModelStateCallback callback);
    // Called by the file-path operations only: convertingAudio, transcribing, finished.
    [[nodiscard]] TranscriptionStateCallback transcriptionStateCallback() const;
    void setTranscriptionStateCallback(TranscriptionStateCallback callback);

    // ---- Model discovery and download ----

    // With `modelFolder`: that folder, nothing else. Else with `download`: the variant (`model`,
    // or the device's default from the repository's device-support file) is downloaded from
    // `modelRepo` (default repository when absent) and modelFolder() becomes its local folder;
    // any failure throws WhisperError modelsUnavailable "Model not found. Please check the model
    // or repo name and try again.\nError: <the underlying error>". Else nothing changes.
    virtual void setupModels(const std::optional<std::string>& model,
                             const std::optional<std::filesystem::path>& downloadBase,
                             const std::optional<std::string>& modelRepo,
                             const std::optional<std::string>& modelToken,
                             const std::optional<std::string>& modelFolder, bool download,
                             std::string_view remoteConfigName, std::string_view endpoint,
                             std::stop_token stop = {});

    // Finds the one repository folder matching "*<variant>/*" (else "*openai*<variant>/*") and
    // downloads its files; returns the local variant folder. Throws WhisperError
    // modelsUnavailable "No (or Multiple) models found matching \"<pattern>\" in <repo>", and
    // the hub client's errors unchanged.
    [[nodiscard]] static std::filesystem::path
    download(const std::string& variant,
             const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
             bool useBackgroundSession = false, std::string_view repo = defaultModelRepo,
             const std::optional<std::string>& token = std::nullopt,
             std::string_view endpoint = Constants::defaultRemoteEndpoint,
             const DownloadProgressCallback& progressCallback = {}, std::stop_token stop = {});

    // This machine's models from the built-in device-support table.
    [[nodiscard]] static ModelSupport recommendedModels();
    // This machine's models from the repository's device-support file (built-in on failure).
    [[nodiscard]] static ModelSupport
    recommendedRemoteModels(std::string_view repo = defaultModelRepo,
                            const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                            const std::optional<std::string>& token = std::nullopt,
                            std::string_view remoteConfigName = Constants::defaultRemoteConfigName,
                            std::string_view endpoint = Constants::defaultRemoteEndpoint,
                            std::stop_token stop = {});
    // Never throws: falls back to the built-in configuration.
    [[nodiscard]] static ModelSupportConfig
    fetchModelSupportConfig(std::string_view repo = defaultModelRepo,
                            const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                            const std::optional<std::string>& token = std::nullopt,
                            std::string_view remoteConfigName = Constants::defaultRemoteConfigName,
                            std::string_view endpoint = Constants::defaultRemoteEndpoint,
                            std::stop_token stop = {});
    // This machine's supported models that match any pattern, each once, in size order.
    [[nodiscard]] static std::vector<std::string> fetchAvailableModels(
        std::string_view repo = defaultModelRepo, const std::vector<std::string>& matching = {"*"},
        const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
        const std::optional<std::string>& token = std::nullopt,
        std::string_view remoteConfigName = Constants::defaultRemoteConfigName,
        std::string_view endpoint = Constants::defaultRemoteEndpoint, std::stop_token stop = {});

    // ---- Loading ----

    // States loading (prewarming) then loaded (prewarmed). Throws WhisperError modelsUnavailable
    // ("Model folder is not set.", "Model file not found at <path>"), tokenizerUnavailable, the
    // model runtime's and the tokenizer loader's errors; after a failure the state stays at
    // loading (prewarming). A prewarm pass leaves the models released and the tokenizer as it was.
    virtual void loadModels(bool prewarmMode = false, std::stop_token stop = {});
    virtual void prewarmModels(std::stop_token stop = {});
    // Throws WhisperError tokenizerUnavailable when the decoder or encoder has no model.
    virtual void loadTokenizerIfNeeded(std::stop_token stop = {});
    // States unloading then unloaded; never throws.
    virtual void unloadModels();
    // Stops recording and resets currentTimings.
    virtual void clearState();
    // Process-wide: every message of the package goes to `callback` (an empty one removes it).
    virtual void loggingCallback(quorincore::Logging::LoggingCallback callback);

    // ---- Language detection ----

    // From the first 30 s of the file. Throws WhisperError loadAudioFailed "Resource path does
    // not exist <path>", then as detectLangauge.
    [[nodiscard]] virtual LanguageDetectionResult detectLanguage(const std::string& audioPath,
                                                                 std::stop_token stop = {});
    // From the first window of the samples. Throws WhisperError decodingFailed ("Language
    // detection not supported for this model", "Language detection failed"),
    // tokenizerUnavailable, transcriptionFailed ("Audio samples are nil", "Mel output is nil",
    // "Encoder output is nil"), and loading errors.
    [[nodiscard]] virtual LanguageDetectionResult detectLangauge(const std::vector<float>& audioArray,
                                                                 std::stop_token stop = {});

    // ---- Batches (never throw: one outcome per input) ----

    // Each input is a ChunkTranscriptionOutcome: its results or the error that ended it.
    [[nodiscard]] virtual std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>>
    transcribe(const std::vector<std::string>& audioPaths,
               const std::optional<DecodingOptions>& decodeOptions, TranscriptionCallback callback = {},
               std::stop_token stop = {});
    [[nodiscard]] virtual std::vector<ChunkTranscriptionOutcome>
    transcribeWithResults(const std::vector<std::string>& audioPaths,
                          const std::optional<DecodingOptions>& decodeOptions,
                          TranscriptionCallback callback = {}, std::stop_token stop = {});
    [[nodiscard]] virtual std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>>
    transcribe(const std::vector<std::vector<float>>& audioArrays,
               const std::optional<DecodingOptions>& decodeOptions, TranscriptionCallback callback = {},
               std::stop_token stop = {});
    [[nodiscard]] virtual std::vector<ChunkTranscriptionOutcome>
    transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                          const std::optional<DecodingOptions>& decodeOptions,
                          TranscriptionCallback callback = {}, std::stop_token stop = {});
    // At most the largest concurrentWorkerCount of the options at a time (0, negative or no
    // options: all at once), in consecutive batches. Lists of other lengths than `audioArrays`
    // give one outcome: WhisperError transcriptionFailed "The number of audio arrays and
    // decoding options must be balanced." (or "... seek offset indexes ..."). A seek offset is
    // added to the `seek` of the segments handed to segmentDiscoveryCallback().
    [[nodiscard]] virtual std::vector<ChunkTranscriptionOutcome>
    transcribeWithOptions(const std::vector<std::vector<float>>& audioArrays,
                          const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
                          const std::optional<std::vector<int64_t>>& seekOffsets = std::nullopt,
                          TranscriptionCallback callback = {}, std::stop_token stop = {});

    // ---- Single transcriptions ----

    // The file, whole, at 16,000 Hz mono with audioInputConfig()'s channel mode. Throws the
    // audio processor's load errors and the transcription's errors.
    [[nodiscard]] virtual std::vector<std::shared_ptr<TranscriptionResult>>
    transcribe(const std::string& audioPath,
               const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
               TranscriptionCallback callback = {}, std::stop_token stop = {});
    // The first result of the list form; null for an empty list.
    [[nodiscard]] virtual std::shared_ptr<TranscriptionResult>
    transcribeSingle(const std::string& audioPath,
                     const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                     TranscriptionCallback callback = {}, std::stop_token stop = {});
    // The main entry point. Loads the models first when the state is not loaded. Audio longer
    // than a window with chunkingStrategy vad is cut at silences and gives one result per
    // transcribed chunk, re-timed onto the whole audio (a failed chunk is left out, a cancelled
    // one ends the call with CancellationError); otherwise one result. Without a
    // `segmentCallback`, segmentDiscoveryCallback() is used. Throws WhisperError
    // (tokenizerUnavailable "Tokenizer is unavailable", the task's errors), the loading errors
    // and CancellationError.
    [[nodiscard]] virtual std::vector<std::shared_ptr<TranscriptionResult>>
    transcribe(const std::vector<float>& audioArray,
               const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
               TranscriptionCallback callback = {}, SegmentDiscoveryCallback segmentCallback = {},
               std::stop_token stop = {});
    // The first result of the list form; null for an empty list.
    [[nodiscard]] virtual std::shared_ptr<TranscriptionResult>
    transcribeSingle(const std::vector<float>& audioArray,
                     const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                     TranscriptionCallback callback = {}, std::stop_token stop = {});

    // A new task over the given parts; its segment callback starts empty.
    [[nodiscard]] virtual std::unique_ptr<TranscribeTask> setupTranscribeTask(
        const TranscriptionTimings& currentTimings, std::shared_ptr<Progress> progress,
        std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
        std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
        std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<WhisperTokenizer> tokenizer);
    // One direct transcription (the list holds exactly one result).
    [[nodiscard]] virtual std::vector<std::shared_ptr<TranscriptionResult>>
    runTranscribeTask(const std::vector<float>& audioArray,
                      const std::optional<DecodingOptions>& decodeOptions, TranscriptionCallback callback,
                      SegmentDiscoveryCallback segmentCallback, std::stop_token stop = {});

private:
    void setModelState(quorincore::ModelState state);
    void loadModelsLocked(bool prewarmMode, const std::stop_token& stop); // caller holds loadMutex_
    void loadTokenizerLocked(const std::stop_token& stop);                // caller holds loadMutex_
    void ensureModelsLoaded(const std::stop_token& stop);
    [[nodiscard]] int64_t windowSamples() const;
    [[nodiscard]] ChunkTranscriptionOutcome
    transcribeBatchItem(const std::vector<std::vector<float>>& audioArrays,
                        const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
                        const std::optional<std::vector<int64_t>>& seekOffsets,
                        const TranscriptionCallback& callback, int64_t index, std::stop_token stop);
    [[nodiscard]] std::vector<std::shared_ptr<TranscriptionResult>>
    transcribeChunked(const std::vector<float>& audioArray, const DecodingOptions& options,
                      const TranscriptionCallback& callback, const std::stop_token& stop);

    // Held for a whole load, prewarm or unload pass so that passes never interleave.
    std::mutex loadMutex_;
    mutable std::mutex mutex_; // guards every field below
    ModelVariant modelVariant_ = ModelVariant::tiny;
    quorincore::ModelState modelState_ = quorincore::ModelState::unloaded;
    ModelComputeOptions modelCompute_{};
    AudioInputConfig audioInputConfig_{};
    std::shared_ptr<WhisperTokenizer> tokenizer_;
    std::shared_ptr<AudioProcessing> audioProcessor_;
    std::shared_ptr<FeatureExtracting> featureExtractor_;
    std::shared_ptr<AudioEncoding> audioEncoder_;
    std::shared_ptr<TextDecoding> textDecoder_;
    std::shared_ptr<SegmentSeeking> segmentSeeker_;
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector_;
    TranscriptionTimings currentTimings_{};
    std::shared_ptr<PipelineProgress> progress_ = std::make_shared<PipelineProgress>();
    std::optional<std::filesystem::path> modelFolder_;
    std::optional<std::filesystem::path> tokenizerFolder_;
    bool useBackgroundDownloadSession_ = false;
    SegmentDiscoveryCallback segmentDiscoveryCallback_;
    ModelStateCallback modelStateCallback_;
    TranscriptionStateCallback transcriptionStateCallback_;
};

} // namespace velonskrit
