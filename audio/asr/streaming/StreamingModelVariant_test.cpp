/*
 * Pins the variant table, the end-of-utterance chunk geometry and the engines that createManager
 * builds. The expected values are written out as literals instead of being derived from the tested
 * functions, so a changed identifier, folder or sample count fails here. The engine test loads no
 * models: it inspects the settings passed in and checks that processing is refused.
 */
#include "audio/asr/streaming/StreamingModelVariant.hpp"

#include "audio/asr/streaming/StreamingEouAsrManager.hpp"
#include "audio/asr/streaming/StreamingNemotronAsrManager.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

TEST(StreamingModelVariant, Table) {
    using V = StreamingModelVariant;
    using F = StreamingEngineFamily;
    // The expected answers for one variant; the test's own copy, separate from the table in the
    // implementation.
    struct Row {
        V variant;
        std::string raw;
        std::string display;
        F family;
        std::optional<StreamingChunkSize> eou;
        std::optional<NemotronChunkSize> nemotron;
        Repo repo;
    };
    const std::vector<Row> rows{
        {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", F::parakeetEou,
         StreamingChunkSize::ms160, std::nullopt, Repo::parakeetEou160},
        {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", F::parakeetEou,
         StreamingChunkSize::ms320, std::nullopt, Repo::parakeetEou320},
        {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", F::parakeetEou,
         StreamingChunkSize::ms1280, std::nullopt, Repo::parakeetEou1280},
        {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", F::nemotron, std::nullopt,
         NemotronChunkSize::ms560, Repo::nemotronStreaming560},
        {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", F::nemotron, std::nullopt,
         NemotronChunkSize::ms1120, Repo::nemotronStreaming1120},
    };
    // Stops the test before the loop could index past the shorter list. A variant added to
    // allStreamingModelVariants without a row here fails at this point.
    ASSERT_EQ(rows.size(), allStreamingModelVariants.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        // Pins the order as well as the content: both lists must name the same variant at position
        // i.
        EXPECT_EQ(allStreamingModelVariants[i], r.variant);
        EXPECT_EQ(rawValue(r.variant), r.raw);
        EXPECT_EQ(streamingModelVariant(r.raw), r.variant);
        EXPECT_EQ(displayName(r.variant), r.display);
        EXPECT_EQ(engineFamily(r.variant), r.family);
        EXPECT_EQ(eouChunkSize(r.variant), r.eou);
        EXPECT_EQ(nemotronChunkSize(r.variant), r.nemotron);
        EXPECT_EQ(repo(r.variant), r.repo);
    }
    // One near miss for each kind: wrong case, a size that does not exist, empty text and a
    // leading space. No trimming or case folding may make them match.
    for (const std::string other : {"Parakeet-eou-160ms", "parakeet-eou-640ms", "", " nemotron-560ms"})
        EXPECT_FALSE(streamingModelVariant(other)) << other;
    EXPECT_EQ(streamingEngineFamily("parakeet-eou"), F::parakeetEou);
    // Going through rawValue proves the round trip, while the literal above pins the text itself.
    EXPECT_EQ(streamingEngineFamily(rawValue(F::nemotron)), F::nemotron);
    EXPECT_FALSE(streamingEngineFamily("nemotron-eou"));
}

TEST(StreamingChunkSize, Geometry) {
    struct Row {
        StreamingChunkSize size;
        // Sample counts are at 16 samples per millisecond: a shift of 1,280 is 80 ms and one of
        // 5,120 is 320 ms.
        int64_t chunk, shift, ms, mel, valid, preCache;
        std::string folder;
        Repo repo;
    };
    const std::vector<Row> rows{
        {StreamingChunkSize::ms160, 2'560, 1'280, 160, 17, 2, 16, "160ms", Repo::parakeetEou160},
        {StreamingChunkSize::ms320, 10'080, 5'120, 630, 64, 4, 9, "320ms", Repo::parakeetEou320},
        {StreamingChunkSize::ms1280, 20'480, 20'480, 1'280, 129, 16, 16, "1280ms", Repo::parakeetEou1280},
    };
    for (const auto& r : rows) {
        const auto& g = geometry(r.size);
        EXPECT_EQ(g.chunkSamples, r.chunk);
        EXPECT_EQ(g.shiftSamples, r.shift);
        EXPECT_EQ(g.durationMs, r.ms);
        // For the 320 ms size, 10,080 / 16 = 630, so its duration differs from its folder name
        // "320ms".
        EXPECT_EQ(g.durationMs, g.chunkSamples / 16); // the duration is the window's, not the name's
        EXPECT_EQ(g.melFrames, r.mel);
        EXPECT_EQ(g.validOutputLen, r.valid);
        EXPECT_EQ(g.preCacheSize, r.preCache);
        EXPECT_EQ(g.modelSubdirectory, r.folder);
        // This overload takes the chunk size, not the variant; the expected repositories are those
        // of the three Parakeet rows in the Table test.
        EXPECT_EQ(repo(r.size), r.repo);
    }
}

TEST(StreamingModelVariant, CreateManagerBuildsAnUnloadedEngineOfTheFamily) {
    const auto eou = createManager(StreamingModelVariant::parakeetEou320ms);
    // The factory returns the base type, so the cast is what proves the family; it gives null for
    // any other engine.
    const auto* eouEngine = dynamic_cast<const StreamingEouAsrManager*>(eou.get());
    ASSERT_NE(eouEngine, nullptr);
    EXPECT_EQ(eouEngine->chunkSize(), StreamingChunkSize::ms320);
    EXPECT_EQ(eouEngine->eouDebounceMs(), 1280);
    EXPECT_FALSE(eouEngine->debugFeatures());
    EXPECT_EQ(eou->displayName(), "Parakeet EOU 120M (630ms)"); // the engine's own name
    // The free function reads the variant table and keeps the nominal 320 ms, so the two names
    // differ for the same variant.
    EXPECT_EQ(displayName(StreamingModelVariant::parakeetEou320ms), "Parakeet EOU 120M (320ms)");

    platform::ml::MLModelConfiguration configuration;
    // A value set on purpose, so that its return below shows that the configuration reached the
    // engine.
    configuration.computeUnits = platform::ml::MLComputeUnits::cpuOnly;
    const auto nemotron = createManager(StreamingModelVariant::nemotron560ms, configuration);
    auto* nemotronEngine = dynamic_cast<StreamingNemotronAsrManager*>(nemotron.get());
    ASSERT_NE(nemotronEngine, nullptr);
    EXPECT_EQ(nemotronEngine->requestedChunkSize(), NemotronChunkSize::ms560);
    EXPECT_EQ(nemotronEngine->mlConfiguration().computeUnits, platform::ml::MLComputeUnits::cpuOnly);
    // No audio is pending either, so the error shows that the model check comes before the look at
    // the buffer.
    const auto error = platform::testing::thrown<ASRError>([&] { nemotron->processBufferedAudio(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ASRError::Kind::notInitialized);
}

} // namespace
} // namespace corvandeli
