/*
 * Checks the metadata reader and the chunk size tables through real files in the test temp folder.
 * Accepted documents are compared as whole records with an edited default, and refused ones by the
 * exact text of their error. The size tests then walk the enum through its lookup, folder and
 * repository functions.
 */
#include "audio/asr/streaming/NemotronStreamingConfig.hpp"

#include "audio/foundation/common/ASRTypes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <unistd.h>

namespace corvandeli {
namespace {

// The process id and the test name keep parallel runs apart. Calls within one test share a path
// and overwrite each other, so a row must be read before the next one is written.
std::filesystem::path writeMetadata(const std::string& text) {
    const auto path = std::filesystem::path(::testing::TempDir()) /
                      ("metadata-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(NemotronStreamingConfig, ReadsExactIntegersAndKeepsDefaultsOtherwise) {
    using Change = std::function<void(NemotronStreamingConfig&)>;
    // `expected` edits a default record, so a row lists only the fields its document should
    // change.
    struct Row {
        std::string json;
        Change expected;
    };
    // The number rows take each way through the conversion: 560.0 is accepted, 560.5 and "560"
    // keep the default, 1e300 fails the double range and 18446744073709551615 the unsigned one.
    const std::vector<Row> rows{
        {"{}", [](auto&) {}},
        {R"({"chunk_ms": 560, "chunk_mel_frames": 56})",
         [](auto& c) {
             c.chunkMs = 560;
             c.chunkMelFrames = 56;
         }},
        {R"({"chunk_ms": "560"})", [](auto&) {}},
        {R"({"chunk_ms": 560.5})", [](auto&) {}},
        {R"({"chunk_ms": 560.0})", [](auto& c) { c.chunkMs = 560; }},
        {R"({"chunk_ms": 1e300, "vocab_size": 18446744073709551615})", [](auto&) {}},
        {R"({"blank_idx": -1, "unknown_key": 5})", [](auto& c) { c.blankIdx = -1; }},
        {R"({"cache_channel_shape": [1, 24, 70]})",
         [](auto& c) {
             c.cacheChannelShape = {1, 24, 70};
         }},
        {R"({"cache_channel_shape": ["1", "24"], "cache_time_shape": 8})", [](auto&) {}},
        {R"({"sample_rate": 8000, "mel_features": 80, "pre_encode_cache": 0, "total_mel_frames": 56,
             "encoder_dim": 512, "decoder_hidden": 320, "decoder_layers": 1, "cache_time_shape": [1, 2, 3, 4]})",
         [](auto& c) {
             c.sampleRate = 8000;
             c.melFeatures = 80;
             c.preEncodeCache = 0;
             c.totalMelFrames = 56;
             c.encoderDim = 512;
             c.decoderHidden = 320;
             c.decoderLayers = 1;
             c.cacheTimeShape = {1, 2, 3, 4};
         }},
    };
    for (const auto& row : rows) {
        NemotronStreamingConfig expected;
        row.expected(expected);
        // The defaulted equality compares every field, so a change to a field the row does not
        // mention fails as well.
        EXPECT_EQ(NemotronStreamingConfig::read(writeMetadata(row.json)), expected) << row.json;
    }
    auto changed = NemotronStreamingConfig::read(writeMetadata(R"({"chunk_mel_frames": 56})"));
    // 56 frames of 160 samples make 8960; the default 112 make 17920.
    EXPECT_EQ(changed.chunkSamples(), 8960);
    EXPECT_EQ(NemotronStreamingConfig{}.chunkSamples(), 17920);
}

TEST(NemotronStreamingConfig, RefusesDocumentsItCannotUse) {
    struct Row {
        std::string json;
        std::string description; // empty: not an ASRError
    };
    // Most rows are well-formed numbers out of range: 122 is one more than the default total of
    // 121 frames, and 9223372036854775807 frames would overflow once multiplied by 160. The
    // unterminated object fails in the parser instead, hence its empty description.
    const std::vector<Row> rows{
        {"[1, 2]", "ASR processing failed: Invalid metadata.json format"},
        {R"({"chunk_ms": 5)", ""},
        {R"({"chunk_mel_frames": 0})",
         "ASR processing failed: Invalid metadata.json value: chunk_mel_frames"},
        {R"({"chunk_mel_frames": 9223372036854775807})",
         "ASR processing failed: Invalid metadata.json value: chunk_mel_frames"},
        {R"({"mel_features": -128})", "ASR processing failed: Invalid metadata.json value: mel_features"},
        {R"({"pre_encode_cache": 122})",
         "ASR processing failed: Invalid metadata.json value: pre_encode_cache"},
        {R"({"pre_encode_cache": -1})",
         "ASR processing failed: Invalid metadata.json value: pre_encode_cache"},
        {R"({"decoder_layers": 0})", "ASR processing failed: Invalid metadata.json value: decoder_layers"},
    };
    for (const auto& row : rows) {
        const auto path = writeMetadata(row.json);
        try {
            (void)NemotronStreamingConfig::read(path);
            // Records the failure without throwing, so the handlers below do not see it and the
            // remaining rows still run.
            ADD_FAILURE() << row.json;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed) << row.json;
            EXPECT_EQ(error.description(), row.description) << row.json;
        } catch (const std::exception&) {
            // Another exception type is accepted only in the row that expects no ASRError.
            EXPECT_EQ(row.description, "") << row.json;
        }
    }
    try {
        (void)NemotronStreamingConfig::read("/nonexistent/metadata.json");
        ADD_FAILURE() << "a missing file was read";
    } catch (const std::exception& error) {
        // read() lets the file error through unchanged, so the message still names the path and
        // the system's reason.
        EXPECT_STREQ(error.what(),
                     "Could not read \"/nonexistent/metadata.json\": No such file or directory");
    }
}

TEST(NemotronChunkSize, RawValuesRepositoriesAndFolders) {
    EXPECT_EQ(allNemotronChunkSizes, (std::array{NemotronChunkSize::ms1120, NemotronChunkSize::ms560,
                                                 NemotronChunkSize::ms160, NemotronChunkSize::ms80}));
    // The round trip proves that each listed size is found again from its own millisecond value.
    for (const auto size : allNemotronChunkSizes) EXPECT_EQ(nemotronChunkSize(rawValue(size)), size);
    // The lookup is exact: 1121 is not rounded to 1120, and zero or negative lengths give nothing.
    for (const int64_t other : {320, 0, -560, 1121}) EXPECT_FALSE(nemotronChunkSize(other)) << other;
    EXPECT_EQ(subdirectory(NemotronChunkSize::ms80), "nemotron_coreml_80ms");
    EXPECT_EQ(subdirectory(NemotronChunkSize::ms1120), "nemotron_coreml_1120ms");
    EXPECT_EQ(repo(NemotronChunkSize::ms1120), Repo::nemotronStreaming1120);
    EXPECT_EQ(repo(NemotronChunkSize::ms560), Repo::nemotronStreaming560);
    EXPECT_EQ(repo(NemotronChunkSize::ms160), Repo::nemotronStreaming160);
    EXPECT_EQ(repo(NemotronChunkSize::ms80), Repo::nemotronStreaming80);
}

} // namespace
} // namespace corvandeli
