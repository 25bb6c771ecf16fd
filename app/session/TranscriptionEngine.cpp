#include "app/session/TranscriptionEngine.hpp"

#include "app/core/AppLog.hpp"
#include "app/session/ModelLoadError.hpp"
#include "app/transcripts/TextSupport.hpp"
#include "platform/hub/HubApi.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/ExceptionText.hpp"
#include "speech/config/DecodingOptions.hpp"
#include "speech/config/VelonskritConfig.hpp"
#include "speech/core/ModelState.hpp"
#include "speech/pipeline/Velonskrit.hpp"

#include <cmath>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace sorabeni {

using quorincore::ModelState;

namespace {

constexpr std::string_view kLogCategory = "TranscriptionEngine";

class VelonskritPipeline final : public TranscriptionEngine::Pipeline {
public:
    VelonskritPipeline(const velonskrit::VelonskritConfig& config, std::stop_token stop)
        : pipeline_(config, std::move(stop)) {}

    void setModelStateCallback(ModelStateCallback callback) override {
        if (!callback) {
            pipeline_.setModelStateCallback({});
            return;
        }
        pipeline_.setModelStateCallback(
            [callback = std::move(callback)](std::optional<ModelState>, ModelState newState) {
                callback(newState);
            });
    }
    void loadModels(std::stop_token stop) override { pipeline_.loadModels(false, std::move(stop)); }
    void prewarmModels(std::stop_token stop) override { pipeline_.prewarmModels(std::move(stop)); }
    [[nodiscard]] std::optional<std::filesystem::path> modelFolder() const override {
        return pipeline_.modelFolder();
    }
    std::vector<std::string> transcribe(std::span<const float> samples,
                                        const velonskrit::DecodingOptions& options,
                                        std::stop_token stop) override {
        // The pipeline takes its own array; one copy per five-second chunk.
        const std::vector<float> audio(samples.begin(), samples.end());
        std::vector<std::string> texts;
        for (const auto& result : pipeline_.transcribe(audio, options, {}, {}, std::move(stop))) {
            if (result) texts.push_back(result->text());
        }
        return texts;
    }

private:
    velonskrit::Velonskrit pipeline_;
};

// In 32-bit float with the sum in index order, so that the silence threshold cuts where it
// always has.
float rootMeanSquare(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (const float sample : samples) sum += sample * sample;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

std::optional<std::string> joinedText(const std::vector<std::string>& texts) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += texts[i];
    }
    std::string trimmed = trimWhitespaceAndNewlines(joined);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Reports belong to a load: once it has ended, a state change of the pipeline (the reload of
// released models on the first chunk, the unload when it is dropped) must not move the window's
// progress back from its final report.
void detachReports(TranscriptionEngine::Pipeline& pipeline) {
    pipeline.setModelStateCallback({});
}

} // namespace

struct TranscriptionEngine::State {
    State(PipelineFactory factory, ModelHub modelHub)
        : makePipeline(std::move(factory)), hub(std::move(modelHub)) {}

    const PipelineFactory makePipeline;
    const ModelHub hub;

    std::mutex lock; // guards the fields below; never held while calling out
    // The loaded pipeline, replaced only at the end of a successful load. Shared so that a
    // request in progress keeps the pipeline it started with.
    std::shared_ptr<Pipeline> velonskrit;
    // Completes when the newest request has finished; each request waits for its predecessor's.
    std::shared_future<void> pendingTranscribe;
    std::string currentModel;
    bool engineDestroyed = false;
};

std::unique_ptr<TranscriptionEngine::Pipeline>
TranscriptionEngine::makeVelonskritPipeline(const velonskrit::VelonskritConfig& config,
                                            std::stop_token stop) {
    return std::make_unique<VelonskritPipeline>(config, std::move(stop));
}

TranscriptionEngine::TranscriptionEngine() : TranscriptionEngine(&makeVelonskritPipeline) {}

TranscriptionEngine::TranscriptionEngine(PipelineFactory makePipeline)
    : TranscriptionEngine(std::move(makePipeline), ModelHub{}) {}

TranscriptionEngine::TranscriptionEngine(PipelineFactory makePipeline, ModelHub hub)
    : state_(std::make_shared<State>(std::move(makePipeline), std::move(hub))) {}

std::filesystem::path TranscriptionEngine::cachedModelFolder(const std::string& modelName) const {
    const platform::hub::HubApi hub(platform::hub::HubConfig{.downloadBase = state_->hub.downloadBase});
    return hub.localRepoLocation(velonskrit::Velonskrit::defaultModelRepo) / modelName;
}

bool TranscriptionEngine::hasCompleteModelCopy(const std::string& modelName) const {
    return isCompleteModelCopy(cachedModelFolder(modelName));
}

TranscriptionEngine::~TranscriptionEngine() {
    std::shared_ptr<Pipeline> pipeline; // dropped after the lock is released
    const std::scoped_lock lock(state_->lock);
    state_->engineDestroyed = true;
    // A request in progress keeps its own reference; the pipeline goes with the last one.
    pipeline = std::move(state_->velonskrit);
}

void TranscriptionEngine::loadModel(const std::string& modelName, ModelLoadProgressReporter report,
                                    std::stop_token stop) {
    const std::shared_ptr<State> state = state_;
    const auto send = [&report](const std::string& stage, double progress) {
        if (report) report(stage, progress);
    };

    send("モデルを準備中...", 0.0);
    velonskrit::VelonskritConfig config = pipelineConfig(modelName);
    config.modelEndpoint = state->hub.endpoint;
    config.downloadBase = state->hub.downloadBase;
    const std::filesystem::path cached = cachedModelFolder(modelName);
    std::shared_ptr<Pipeline> pipeline;
    try {
        pipeline = state->makePipeline(config, stop);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (stop.stop_requested()) throw;
        const auto hubFailure = hubFailureKind(error);
        if (!hubFailure) throw;
        // The speech package words every failed download as a model it cannot find.
        const std::string detail = hubFailureText(error);
        if (!hubOutOfReach(error) || !isCompleteModelCopy(cached)) {
            throw ModelLoadError(*hubFailure, modelName, cached, detail);
        }
        logMessage(kLogCategory, "the model hub is out of reach; loading the copy of " + modelName +
                                     " kept in " + cached.string() + " (" + detail + ")");
        config.modelFolder = cached.string();
        config.load = false;
        pipeline = state->makePipeline(config, stop);
    }
    // Installed only now, so that a download during construction reports no stage.
    pipeline->setModelStateCallback([report](ModelState newState) {
        if (!report) return;
        if (const auto stage = modelStateStage(newState)) report(stage->text, stage->progress);
    });
    try {
        send("モデルを設定中...", 0.1);
        pipeline->loadModels(stop);
        send("ウォームアップ中...", 0.9);
        pipeline->prewarmModels(stop);
    } catch (...) {
        detachReports(*pipeline);
        const std::exception_ptr error = std::current_exception();
        if (stop.stop_requested()) throw;
        const std::filesystem::path folder = pipeline->modelFolder().value_or(cached);
        if (const auto filesFailure = modelFilesFailureKind(error)) {
            throw ModelLoadError(*filesFailure, modelName, folder, platform::system::exceptionText(error));
        }
        // A tokenizer missing from the copy is fetched at load; without the hub, the copy is incomplete.
        if (const auto hubFailure = hubFailureKind(error)) {
            throw ModelLoadError(*hubFailure, modelName, folder, hubFailureText(error));
        }
        throw;
    }
    detachReports(*pipeline);
    send("準備完了", 1.0);

    const std::scoped_lock lock(state->lock);
    if (state->engineDestroyed) return;
    std::swap(state->velonskrit, pipeline); // the earlier one is dropped after the lock is released
    state->currentModel = modelName;
}

std::optional<std::string> TranscriptionEngine::transcribe(std::span<const float> samples,
                                                           std::string_view language, std::stop_token stop) {
    return recognize(samples, language, std::move(stop)).text;
}

TranscriptionEngine::Recognition TranscriptionEngine::recognize(std::span<const float> samples,
                                                                std::string_view language,
                                                                std::stop_token stop) {
    const std::shared_ptr<State> state = state_;
    std::promise<void> finished;
    std::shared_future<void> predecessor;
    {
        const std::scoped_lock lock(state->lock);
        predecessor = std::exchange(state->pendingTranscribe, finished.get_future().share());
    }
    // Whatever happens below, the next request must be able to run.
    struct Finish {
        std::promise<void>& promise;
        ~Finish() { promise.set_value(); }
    } finish{finished};

    if (predecessor.valid()) predecessor.wait();
    return performTranscription(*state, samples, language, stop);
}

TranscriptionEngine::Recognition TranscriptionEngine::performTranscription(State& state,
                                                                           std::span<const float> samples,
                                                                           std::string_view language,
                                                                           const std::stop_token& stop) {
    if (stop.stop_requested()) return {};
    std::shared_ptr<Pipeline> pipeline;
    {
        const std::scoped_lock lock(state.lock);
        if (state.engineDestroyed) return {.text = std::nullopt, .failure = "the engine has ended"};
        pipeline = state.velonskrit;
    }
    if (!pipeline) return {.text = std::nullopt, .failure = "no model is loaded"};
    if (!(rootMeanSquare(samples) > kSilenceRMS)) return {};

    try {
        return {.text = joinedText(pipeline->transcribe(samples, decodingOptions(language), stop)),
                .failure = std::nullopt};
    } catch (const platform::system::CancellationError&) {
        return {}; // asked for: no failure
    } catch (const std::exception& error) {
        logError(kLogCategory, "transcription failed", error);
        return {.text = std::nullopt, .failure = error.what()};
    } catch (...) {
        // Whatever the pipeline throws, the caller gets no text and the chain goes on.
        logError(kLogCategory, "transcription failed");
        return {.text = std::nullopt, .failure = "an unknown error"};
    }
}

std::string TranscriptionEngine::currentModel() const {
    const std::scoped_lock lock(state_->lock);
    return state_->currentModel;
}

velonskrit::VelonskritConfig TranscriptionEngine::pipelineConfig(const std::string& modelName) {
    return {
        .model = modelName,
        .verbose = false,
        .logLevel = quorincore::Logging::LogLevel::info,
        .prewarm = false,
        .load = std::nullopt,
        .download = true,
        .useBackgroundDownloadSession = false,
    };
}

velonskrit::DecodingOptions TranscriptionEngine::decodingOptions(std::string_view language) {
    return {.language = std::string(language)};
}

std::optional<TranscriptionEngine::ModelStateStage> TranscriptionEngine::modelStateStage(ModelState state) {
    switch (state) {
    case ModelState::unloading:
        return std::nullopt;
    case ModelState::unloaded:
        return ModelStateStage{"モデル未読み込み", 0.0};
    case ModelState::loading:
        return ModelStateStage{"モデルを読み込み中...", 0.5};
    case ModelState::loaded:
        return ModelStateStage{"モデル読み込み完了", 0.8};
    case ModelState::prewarming:
        return ModelStateStage{"ウォームアップ中...", 0.9};
    case ModelState::prewarmed:
        return ModelStateStage{"ウォームアップ完了", 0.95};
    case ModelState::downloading:
        return ModelStateStage{"モデルをダウンロード中...", 0.1};
    case ModelState::downloaded:
        return ModelStateStage{"ダウンロード完了", 0.4};
    }
    return std::nullopt;
}

} // namespace sorabeni
