#include "audio/asr/streaming/CacheAwareStreamingAsrManager.hpp"

#include "audio/asr/streaming/StreamingEouAsrManager.hpp"
#include "audio/asr/streaming/StreamingNemotronAsrManager.hpp"
#include "audio/asr/streaming/testing/StreamingFixtureModels.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;
using testing::monoBuffer;
namespace fs = std::filesystem;

constexpr int64_t kBlock = 1024; // a capture block

const fs::path& modelRoot() {
    static const TemporaryFolder root;
    return root.path();
}

std::unique_ptr<CacheAwareStreamingAsrManager> eouEngine() {
    static const fs::path folder = [] {
        const auto path = modelRoot() / "eou" / "160ms";
        testing::writeEouFixtureModels(path, StreamingChunkSize::ms160);
        return path;
    }();
    auto engine = std::make_unique<StreamingEouAsrManager>(platform::ml::MLModelConfiguration{},
                                                           StreamingChunkSize::ms160);
    engine->loadModelsFrom(folder);
    return engine;
}

std::unique_ptr<CacheAwareStreamingAsrManager> nemotronEngine() {
    static const fs::path folder = [] {
        const auto path = modelRoot() / "nemotron" / "560ms";
        testing::writeNemotronFixtureModels(path);
        return path;
    }();
    auto engine = std::make_unique<StreamingNemotronAsrManager>(platform::ml::MLModelConfiguration{},
                                                                NemotronChunkSize::ms560);
    engine->loadModelsFrom(folder);
    return engine;
}

void feed(CacheAwareStreamingAsrManager& engine, const std::vector<float>& audio) {
    for (int64_t at = 0; at < std::ssize(audio); at += kBlock) {
        const auto n = std::min<int64_t>(kBlock, std::ssize(audio) - at);
        engine.appendAudio(monoBuffer(std::span<const float>(audio).subspan(static_cast<std::size_t>(at),
                                                                            static_cast<std::size_t>(n))));
        engine.processBufferedAudio();
    }
}

// What one pass of the audio through an engine gave, up to (not including) the finish.
struct Pass {
    std::vector<std::string> partials;    // heard by the callback, in order
    std::vector<std::string> reentered;   // what the callback read back from the engine meanwhile
    std::vector<std::string> transcripts; // distinct transcripts the other thread read, in order
    std::vector<int64_t> windows;         // processed windows the other thread read, in order
    std::string transcript;               // once all audio was processed
};

void listen(CacheAwareStreamingAsrManager& engine, Pass& pass) {
    engine.setPartialTranscriptCallback([&engine, &pass](const std::string& text) {
        pass.partials.push_back(text);
        pass.reentered.push_back(engine.getPartialTranscript()); // the lock lets the callback re-enter
    });
}

Pass onOneThread(CacheAwareStreamingAsrManager& engine, const std::vector<float>& audio) {
    Pass pass;
    listen(engine, pass);
    feed(engine, audio);
    pass.transcript = engine.getPartialTranscript();
    engine.setPartialTranscriptCallback({}); // it refers to this frame
    return pass;
}

// One thread appends and processes the audio block by block while this one keeps reading the
// stream's state, until the feeding thread is done.
Pass whileReading(CacheAwareStreamingAsrManager& engine, const std::vector<float>& audio) {
    Pass pass;
    listen(engine, pass);
    std::promise<void> fed;
    auto done = fed.get_future();
    std::thread feeder([&] {
        try {
            feed(engine, audio);
            fed.set_value();
        } catch (...) {
            fed.set_exception(std::current_exception());
        }
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    bool finished = false;
    do {
        finished = done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        const auto windows = engine.processedChunks();
        auto text = engine.getPartialTranscript();
        (void)engine.pendingSamples();
        if (pass.windows.empty() || pass.windows.back() != windows) pass.windows.push_back(windows);
        if (pass.transcripts.empty() || pass.transcripts.back() != text)
            pass.transcripts.push_back(std::move(text));
        if (!finished && std::chrono::steady_clock::now() > limit) {
            // The feeding thread holds references into this frame: it can be neither left
            // running nor joined, so the program ends here instead of hanging.
            ADD_FAILURE() << "the feeding thread did not finish within a minute";
            std::abort();
        }
    } while (!finished);
    feeder.join();
    engine.setPartialTranscriptCallback({}); // it refers to this frame
    done.get();                              // passes on what the feeding thread threw
    pass.transcript = engine.getPartialTranscript();
    return pass;
}

// A pass on two threads hears what a pass on one thread hears, and the other thread only ever
// read the transcript growing towards it and the window count rising.
void expectSamePass(const Pass& concurrent, const Pass& single) {
    EXPECT_EQ(concurrent.partials, single.partials);
    EXPECT_EQ(concurrent.reentered, concurrent.partials);
    EXPECT_EQ(concurrent.transcript, single.transcript);
    ASSERT_FALSE(concurrent.transcripts.empty());
    EXPECT_EQ(concurrent.transcripts.back(), single.transcript);
    for (const auto& text : concurrent.transcripts)
        EXPECT_TRUE(text.empty() || single.transcript == text || single.transcript.starts_with(text + " "))
            << text;
    for (std::size_t i = 1; i < concurrent.windows.size(); ++i)
        EXPECT_LT(concurrent.windows[i - 1], concurrent.windows[i]);
}

TEST(CacheAwareStreamingAsrManager, AStreamFedOnOneThreadAndReadOnAnotherEndsWithTheSameText) {
    struct Row {
        const char* name;
        std::function<std::unique_ptr<CacheAwareStreamingAsrManager>()> make;
        std::vector<int64_t> words;
        const char* text;
    };
    const Row rows[] = {
        {"end of utterance", eouEngine, {0, 1, 2, 3}, "alpha bravo charlie delta"},
        {"Nemotron", nemotronEngine, {0, 1, 2, 3, 1}, "alpha bravo charlie delta bravo"},
    };
    for (const auto& row : rows) {
        auto audio = testing::tdtFixtureToneAudio(row.words);
        audio.resize(audio.size() + 16000, 0.0F);
        auto reference = row.make();
        const auto single = onOneThread(*reference, audio);
        const std::string text = reference->finish();
        ASSERT_EQ(text, row.text);
        ASSERT_FALSE(single.partials.empty());

        for (const bool endWithReset : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (endWithReset ? ", reset" : ", finish"));
            auto engine = row.make();
            expectSamePass(whileReading(*engine, audio), single);
            if (endWithReset) {
                // The reading thread starts a fresh stream: the next pass, fed on another thread
                // again, owes nothing to the first.
                engine->reset();
                EXPECT_EQ(engine->getPartialTranscript(), "");
                EXPECT_EQ(engine->processedChunks(), 0);
                EXPECT_EQ(engine->pendingSamples(), 0);
                expectSamePass(whileReading(*engine, audio), single);
            }
            // The reading thread finishes what the feeding thread processed.
            EXPECT_EQ(engine->finish(), text);
            EXPECT_EQ(engine->getPartialTranscript(), "");
        }
    }
}

// Audio holding a NaN or infinite sample is refused where it is appended, before it joins the
// pending audio: the encoder's caches would otherwise carry it into every later chunk. The stream
// around it gives its words, in both engines.
TEST(CacheAwareStreamingAsrManager, AudioThatIsNotFiniteIsRefusedAndTheStreamGoesOn) {
    const struct {
        const char* name;
        std::function<std::unique_ptr<CacheAwareStreamingAsrManager>()> make;
        float value;
        std::string description;
    } cases[] = {
        {"end of utterance, NaN", eouEngine, std::numeric_limits<float>::quiet_NaN(),
         "Invalid audio data provided: sample 10 of 1024 is NaN"},
        {"Nemotron, infinity", nemotronEngine, -std::numeric_limits<float>::infinity(),
         "Invalid audio data provided: sample 10 of 1024 is -infinity"},
    };
    auto audio = testing::tdtFixtureToneAudio({0, 1});
    audio.resize(audio.size() + 16000, 0.0F);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = c.make();
        std::vector<float> bad(kBlock, 0.0F);
        bad[10] = c.value;
        const auto error = platform::testing::thrown<ASRError>([&] { engine->appendAudio(monoBuffer(bad)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ASRError::Kind::invalidAudioData);
        EXPECT_EQ(error->description(), c.description);
        EXPECT_EQ(engine->pendingSamples(), 0);
        feed(*engine, audio);
        EXPECT_EQ(engine->finish(), "alpha bravo");
    }
}

} // namespace
} // namespace corvandeli
