#pragma once

// The on-device recognizer: one speech pipeline, loaded for the model folder that the settings
// name, turning five-second chunks of 16 kHz mono audio into text.
//
//   TranscriptionEngine engine;                      // cheap: no model is loaded
//   engine.loadModel("openai_whisper-small", report); // off the main thread; throws
//   const auto text = engine.transcribe(chunk, "ja"); // off the main thread; never throws
//   const auto result = engine.recognize(chunk, "ja"); // the same, telling a failure apart
//
// Requests are served one at a time in the order in which they called either, so local
// results come back in request order. Quiet chunks are answered without reaching the model.
//
// Threads: every operation may be called from any thread except the main one (they block).
// A load may run while requests are served; they use the previous pipeline until the load has
// finished. The engine may be destroyed while requests wait: those not yet started then yield
// nullopt (a failure) without touching the model.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Declared only, so that AppState.hpp (read by Qt's moc and included widely) does not pull in
// the speech package's headers.
namespace quorincore {
enum class ModelState;
}
namespace velonskrit {
struct DecodingOptions;
struct VelonskritConfig;
} // namespace velonskrit

namespace sorabeni {

// Receives each (stage text, progress fraction from 0 to 1) of a load, on the loading thread.
// It must return at once: AppState moves each report to the main thread.
using ModelLoadProgressReporter = std::function<void(const std::string& stage, double progress)>;

class TranscriptionEngine {
public:
    // What the engine uses of the speech pipeline object. The real one drives
    // velonskrit::Velonskrit; tests hand in their own to control timing and failures.
    class Pipeline {
    public:
        using ModelStateCallback = std::function<void(quorincore::ModelState newState)>;

        virtual ~Pipeline() = default;
        // Called synchronously on the thread that changed the state; empty removes it.
        virtual void setModelStateCallback(ModelStateCallback callback) = 0;
        // Both throw; platform::system::CancellationError once `stop` is requested.
        virtual void loadModels(std::stop_token stop) = 0;
        virtual void prewarmModels(std::stop_token stop) = 0;
        // The `text` of every result, in order. Throws the errors of recognition, and
        // platform::system::CancellationError once `stop` is requested.
        [[nodiscard]] virtual std::vector<std::string> transcribe(std::span<const float> samples,
                                                                  const velonskrit::DecodingOptions& options,
                                                                  std::stop_token stop) = 0;
        // The folder the models are loaded from, once known.
        [[nodiscard]] virtual std::optional<std::filesystem::path> modelFolder() const {
            return std::nullopt;
        }
    };
    // Constructs a pipeline for the configuration, which may download the model folder. Throws
    // the construction's error; platform::system::CancellationError once `stop` is requested.
    using PipelineFactory = std::function<std::unique_ptr<Pipeline>(
        const velonskrit::VelonskritConfig& config, std::stop_token stop)>;

    struct ModelStateStage {
        std::string text;
        double progress = 0;
        bool operator==(const ModelStateStage&) const = default;
    };

    // Where the model hub is and where its files are kept on this computer.
    struct ModelHub {
        std::optional<std::string> endpoint;               // absent: the speech package's hub
        std::optional<std::filesystem::path> downloadBase; // absent: the hub client's cache folder
    };

    // Samples at or below this root mean square are treated as silence.
    static constexpr float kSilenceRMS = 0.005f;

    // On the real pipeline (makeVelonskritPipeline).
    TranscriptionEngine();
    explicit TranscriptionEngine(PipelineFactory makePipeline);
    TranscriptionEngine(PipelineFactory makePipeline, ModelHub hub);

    // The real pipeline object, constructed with `config` (which may download the model folder
    // and, as the configuration asks, load or prewarm). Throws the construction's error.
    [[nodiscard]] static std::unique_ptr<Pipeline>
    makeVelonskritPipeline(const velonskrit::VelonskritConfig& config, std::stop_token stop = {});
    virtual ~TranscriptionEngine();
    TranscriptionEngine(const TranscriptionEngine&) = delete;
    TranscriptionEngine& operator=(const TranscriptionEngine&) = delete;
    TranscriptionEngine(TranscriptionEngine&&) = delete;
    TranscriptionEngine& operator=(TranscriptionEngine&&) = delete;

    // Builds, loads and prewarms a pipeline for the model folder `modelName` (the raw value of
    // the setting), then makes it the one requests use. Every stage and model-state change of
    // the load goes to `report`, and nothing after it: the last report of a successful load is
    // "準備完了" with 1.0. When the hub is out of reach (hubOutOfReach) and a complete copy of
    // the model is on disk (cachedModelFolder), that copy is loaded and the log says so. Throws
    // ModelLoadError when the hub failed without such a copy, or when the model's files are
    // missing or damaged; any other construction, load or prewarm error unchanged. The earlier
    // pipeline then stays. Once `stop` is requested (the program ends) the download or load under
    // way ends with platform::system::CancellationError, or an error holding it.
    virtual void loadModel(const std::string& modelName, ModelLoadProgressReporter report,
                           std::stop_token stop = {});

    // Where the hub client keeps the files of `modelName`.
    [[nodiscard]] std::filesystem::path cachedModelFolder(const std::string& modelName) const;
    // Whether a complete copy of `modelName` is on disk (isCompleteModelCopy of its folder), so
    // that it loads without the hub.
    [[nodiscard]] virtual bool hasCompleteModelCopy(const std::string& modelName) const;

    // What the recognition of one chunk gave: its text, none for a quiet chunk or when nothing
    // was recognised; and, when it failed (no model loaded, an error of the pipeline: logged),
    // why, so that the chunk is not taken for silence. A stop is no failure.
    struct Recognition {
        std::optional<std::string> text;
        std::optional<std::string> failure;
        bool operator==(const Recognition&) const = default;
    };
    // The recognition of `samples` (16 kHz mono; the session passes 80,000) in `language` ("ja" or
    // "en"), its text trimmed. Waits for every earlier request to finish. Once `stop` is requested
    // it yields no text at once, or soon from inside the recognition.
    [[nodiscard]] virtual Recognition recognize(std::span<const float> samples, std::string_view language,
                                                std::stop_token stop = {});
    // The recognised text of recognize: nullopt when no model is loaded, the chunk is quiet,
    // nothing was recognised or recognition failed (logged).
    [[nodiscard]] std::optional<std::string> transcribe(std::span<const float> samples,
                                                        std::string_view language, std::stop_token stop = {});

    // The model folder name of the last successful load; empty before.
    [[nodiscard]] std::string currentModel() const;

    // The configuration of every load: the model folder name, not verbose, log level info, no
    // prewarm at construction, download allowed, everything else the package's default.
    [[nodiscard]] static velonskrit::VelonskritConfig pipelineConfig(const std::string& modelName);
    // The options of every chunk: the type's defaults with the language filled in.
    [[nodiscard]] static velonskrit::DecodingOptions decodingOptions(std::string_view language);
    // The stage text and progress of a pipeline state; nullopt for `unloading`.
    [[nodiscard]] static std::optional<ModelStateStage> modelStateStage(quorincore::ModelState state);

private:
    struct State;
    // One request's recognition, once the requests before it have ended.
    [[nodiscard]] static Recognition performTranscription(State& state, std::span<const float> samples,
                                                          std::string_view language,
                                                          const std::stop_token& stop);
    // Shared with the requests in progress, so that a request outliving the engine stays safe.
    std::shared_ptr<State> state_;
};

} // namespace sorabeni
