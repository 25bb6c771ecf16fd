#pragma once

// A streaming diarizer whose timeline the test scripts (header-only, for *_test.cpp files): each
// process() puts the segments scripted so far on the timeline, and may be held until released.
// It counts the audio it was fed and the sessions it finalized. Safe to use from any thread.

#include "app/session/LiveSpeakerDiarizationService.hpp"
#include "audio/diarization/offline/OfflineDiarizerModels.hpp"
#include "audio/diarization/streaming/Diarizer.hpp"
#include "audio/diarization/streaming/DiarizerTimelineConfig.hpp"
#include "audio/diarization/streaming/SortformerConfig.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "audio/testing/OfflineDiarizerFixtureModels.hpp"
#include "audio/testing/SortformerFixtureModels.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorabeni::testing {

class ScriptedDiarizer final : public corvandeli::Diarizer {
public:
    struct Segment {
        int64_t slot = 0;
        int64_t startFrame = 0; // of 80 ms, counted in the audio the diarizer was fed
        int64_t endFrame = 0;
        bool finalized = true;
        std::optional<std::string> name{};
    };

    // The timeline shows `segments` from the next process() on.
    void script(std::vector<Segment> segments) {
        std::scoped_lock lock(mutex_);
        script_ = std::move(segments);
    }
    // process() waits while held; `entered` counts the calls that began.
    void hold(bool held) {
        {
            std::scoped_lock lock(mutex_);
            held_ = held;
        }
        changed_.notify_all();
    }
    [[nodiscard]] int64_t processCalls() const {
        std::scoped_lock lock(mutex_);
        return processCalls_;
    }
    [[nodiscard]] int64_t samplesFed() const {
        std::scoped_lock lock(mutex_);
        return samplesFed_;
    }
    [[nodiscard]] int64_t finalizeCalls() const {
        std::scoped_lock lock(mutex_);
        return finalizeCalls_;
    }
    void failAddAudio(bool fail) {
        std::scoped_lock lock(mutex_);
        failAddAudio_ = fail;
    }

    [[nodiscard]] bool isAvailable() const override { return true; }
    [[nodiscard]] int64_t numFramesProcessed() const override { return 0; }
    [[nodiscard]] std::optional<int64_t> targetSampleRate() const override {
        return platform::audio::kSpeechSampleRate;
    }
    [[nodiscard]] std::optional<double> modelFrameHz() const override { return 12.5; }
    [[nodiscard]] std::optional<int64_t> numSpeakers() const override { return 4; }
    [[nodiscard]] std::shared_ptr<corvandeli::DiarizerTimeline> timeline() const override {
        return timeline_;
    }
    void addAudio(std::span<const float> samples, std::optional<double>) override {
        std::scoped_lock lock(mutex_);
        if (failAddAudio_) throw std::runtime_error("scripted audio failure");
        samplesFed_ += static_cast<int64_t>(samples.size());
    }
    std::optional<corvandeli::DiarizerTimelineUpdate> process() override {
        std::vector<Segment> segments;
        {
            std::unique_lock lock(mutex_);
            ++processCalls_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            segments = script_;
        }
        std::map<int64_t, std::vector<corvandeli::DiarizerSegment>> finalized, tentative;
        std::map<int64_t, std::optional<std::string>> names;
        corvandeli::DiarizerTimelineUpdate update;
        for (const auto& s : segments) {
            const corvandeli::DiarizerSegment segment(s.slot, s.startFrame, s.endFrame, s.finalized, 0.08f,
                                                      1.0f);
            (s.finalized ? finalized : tentative)[s.slot].push_back(segment);
            (s.finalized ? update.finalizedSegments : update.tentativeSegments).push_back(segment);
            if (s.name) names[s.slot] = s.name;
        }
        for (int64_t slot = 0; slot < 4; ++slot) {
            if (!finalized.contains(slot) && !tentative.contains(slot)) continue;
            auto speaker = timeline_->upsertSpeaker(names[slot], slot);
            if (!speaker) continue;
            speaker->setFinalizedSegments(finalized[slot]);
            speaker->setTentativeSegments(tentative[slot]);
        }
        return update;
    }
    std::optional<corvandeli::DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                              std::optional<double> rate) override {
        addAudio(samples, rate);
        return process();
    }
    std::shared_ptr<corvandeli::DiarizerTimeline> processComplete(std::span<const float>,
                                                                  std::optional<double>, std::optional<bool>,
                                                                  bool, const ProgressCallback&) override {
        return timeline_;
    }
    std::shared_ptr<corvandeli::DiarizerTimeline> processComplete(const std::filesystem::path&,
                                                                  std::optional<bool>, bool,
                                                                  const ProgressCallback&) override {
        return timeline_;
    }
    void reset() override {}
    void cleanup() override {}
    std::shared_ptr<corvandeli::DiarizerSpeaker> enrollSpeaker(std::span<const float>, std::optional<double>,
                                                               std::optional<std::string>, bool) override {
        return nullptr;
    }
    std::optional<corvandeli::DiarizerTimelineUpdate> finalizeSession() override {
        std::scoped_lock lock(mutex_);
        ++finalizeCalls_;
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_; // guards the fields below
    std::condition_variable changed_;
    std::vector<Segment> script_;
    bool held_ = false;
    bool failAddAudio_ = false;
    int64_t processCalls_ = 0;
    int64_t samplesFed_ = 0;
    int64_t finalizeCalls_ = 0;
    const std::shared_ptr<corvandeli::DiarizerTimeline> timeline_ =
        std::make_shared<corvandeli::DiarizerTimeline>(
            corvandeli::DiarizerTimelineConfig::sortformerDefault());
};

// The fixture Sortformer model, loaded once for the test program: the service keeps models it
// never looks inside, and scripted diarizers ignore them.
inline const LiveSpeakerDiarizationService::Models& fixtureSortformerModels() {
    static const LiveSpeakerDiarizationService::Models models = [] {
        const platform::testing::TemporaryFolder folder;
        return LiveSpeakerDiarizationService::Models::load(
            corvandeli::SortformerConfig::default_(),
            corvandeli::testing::writeSortformerFixtureModel(folder.path()));
    }();
    return models;
}

// Both diarizers' fixture models where the program looks for its downloaded ones (the models
// folder of the home the test pinned), so the real services load them without the model hub.
inline void writeDiarizerFixtureModelsWhereTheProgramLooks() {
    static_cast<void>(corvandeli::testing::writeSortformerFixtureModel(
        corvandeli::MLModelConfigurationUtils::defaultModelsDirectory(corvandeli::Repo::sortformer)));
    corvandeli::testing::writeOfflineDiarizerFixtureModels(
        corvandeli::OfflineDiarizerModels::defaultModelsDirectory() /
        corvandeli::folderName(corvandeli::Repo::diarizer));
}

// Diarizers for the service that are all scripted: each one made is kept in `made`, and model
// loads fail while `failLoads` is set.
struct ScriptedDiarizers {
    std::mutex mutex; // guards the fields below
    std::vector<std::shared_ptr<ScriptedDiarizer>> made;
    bool failLoads = false;
    int64_t loads = 0;

    [[nodiscard]] LiveSpeakerDiarizationService::Diarizers diarizers() {
        return {.loadModels =
                    [this](std::stop_token) {
                        {
                            std::scoped_lock lock(mutex);
                            ++loads;
                            if (failLoads) throw std::runtime_error("no models here");
                        }
                        return fixtureSortformerModels();
                    },
                .makeDiarizer =
                    [this](const LiveSpeakerDiarizationService::Models&) {
                        auto diarizer = std::make_shared<ScriptedDiarizer>();
                        std::scoped_lock lock(mutex);
                        made.push_back(diarizer);
                        return std::shared_ptr<corvandeli::Diarizer>(diarizer);
                    }};
    }
    [[nodiscard]] std::shared_ptr<ScriptedDiarizer> latest() {
        std::scoped_lock lock(mutex);
        return made.empty() ? nullptr : made.back();
    }
    [[nodiscard]] std::size_t count() {
        std::scoped_lock lock(mutex);
        return made.size();
    }
};

} // namespace sorabeni::testing
