/*
 * Pins the wording of diarization and recognition errors, the JSON form of a recognition result
 * and its metrics, and the metrics' printed summary. The error tests walk tables of constructed
 * errors and compare each with its literal text, so changing a single character fails here. The
 * JSON tests turn values into JSON and back, then erase keys to tell required fields from optional
 * ones. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/foundation/common/DiarizerError.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

TEST(DiarizerError, DescriptionsAreExact) {
    using Kind = DiarizerError::Kind;
    // Kinds with a fixed text get an empty message; only the processingFailed row carries one,
    // which must appear after the prefix.
    const struct {
        Kind kind;
        const char* message;
        const char* text;
    } cases[] = {
        {Kind::processingFailed, "chunk 3", "Processing failed: chunk 3"},
        {Kind::notInitialized, "", "Diarization system not initialized. Call initialize() first."},
        {Kind::modelDownloadFailed, "", "Failed to download required models."},
        {Kind::modelCompilationFailed, "", "Failed to compile CoreML models."},
        {Kind::embeddingExtractionFailed, "", "Failed to extract speaker embedding from audio."},
        {Kind::invalidAudioData, "", "Invalid audio data provided."},
        {Kind::memoryAllocationFailed, "", "Failed to allocate ANE-aligned memory."},
        {Kind::invalidArrayBounds, "", "Array bounds exceeded for zero-copy view."},
    };
    for (const auto& c : cases) {
        // The expectations below do not stop the loop, so the trace is what tells which row a
        // failure belongs to.
        SCOPED_TRACE(c.text);
        const DiarizerError error(c.kind, c.message);
        EXPECT_EQ(error.description(), c.text);
        // EXPECT_STREQ compares the characters; comparing two const char* with EXPECT_EQ would
        // compare addresses.
        EXPECT_STREQ(error.what(), c.text);
        EXPECT_EQ(error.kind(), c.kind);
    }
}

TEST(ASRError, DescriptionsAreExact) {
    using Kind = ASRError::Kind;
    // The rows go through the different ways to build the error: a kind with a message, a kind
    // alone, and a path with a reason. invalidAudioData has two texts: without a message it states
    // the minimum length, with one the message takes that place. unsupportedPlatform shows its
    // message with no prefix.
    const struct {
        ASRError error;
        const char* text;
    } cases[] = {
        {ASRError(Kind::processingFailed, "Invalid decoder output"),
         "ASR processing failed: Invalid decoder output"},
        {ASRError(Kind::unsupportedPlatform, "needs a newer system"), "needs a newer system"},
        {ASRError(Kind::streamingConversionFailed, "bad block"),
         "Streaming audio conversion failed: bad block"},
        {ASRError("/tmp/a b.wav", "No such file"),
         "Failed to access audio file at /tmp/a b.wav: No such file"},
        {ASRError(Kind::notInitialized), "AsrManager not initialized. Call initialize() first."},
        {ASRError(Kind::invalidAudioData),
         "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError(Kind::invalidAudioData, "sample 3 of 16000 is NaN"),
         "Invalid audio data provided: sample 3 of 16000 is NaN"},
        {ASRError(Kind::modelLoadFailed), "Failed to load Parakeet CoreML models."},
        {ASRError(Kind::modelCompilationFailed), "CoreML model compilation failed after recovery attempts."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.description(), c.text);
    }
    // The form taking two strings is given no kind, so the kind has to follow from the constructor
    // itself.
    EXPECT_EQ(ASRError("/x", "e").kind(), Kind::fileAccessFailed);
}

TEST(ASRResult, EncodesOnlyThePresentOptionalFields) {
    const ASRResult bare{.text = "hello", .confidence = 0.5F, .duration = 2.0, .processingTime = 0.25};
    const nlohmann::json json = bare;
    // Exactly four keys means that unset optional fields are left out, not written as null.
    EXPECT_EQ(json.size(), 4U);
    for (const char* key : {"text", "confidence", "duration", "processingTime"})
        EXPECT_TRUE(json.contains(key));
    EXPECT_EQ(json.get<ASRResult>(), bare);
    // The factor is audio duration over processing time: 2.0 / 0.25 = 8.
    EXPECT_FLOAT_EQ(bare.rtfx(), 8.0F);

    ASRResult full = bare;
    full.tokenTimings = std::vector<TokenTiming>{{" he", 12, 0.0, 0.08, 0.9F}};
    full.performanceMetrics = ASRPerformanceMetrics{.rtfx = 3.0F, .gpuUtilization = 12.5F};
    full.ctcDetectedTerms = std::vector<std::string>{"term"};
    // Set but empty, unlike a field left unset, so the round trip below covers a list that is
    // present with no elements.
    full.ctcAppliedTerms = std::vector<std::string>{};
    const nlohmann::json fullJson = full;
    EXPECT_EQ(fullJson.at("tokenTimings").at(0).at("tokenId"), 12);
    // Going through dump and parse covers the text form as well as the in-memory one. Exact
    // equality is fair for the floats: each is widened to double, printed with enough digits and
    // narrowed back to the same value.
    EXPECT_EQ(nlohmann::json::parse(fullJson.dump()).get<ASRResult>(), full);

    nlohmann::json missing = json;
    missing.erase("confidence");
    const auto error =
        platform::testing::thrown<nlohmann::json::exception>([&] { (void)missing.get<ASRResult>(); });
    // An assertion, not an expectation, because the next line dereferences the result.
    ASSERT_TRUE(error);
    // The message is the JSON library's own, so a change in its wording fails this line too.
    EXPECT_STREQ(error->what(), "[json.exception.out_of_range.403] key 'confidence' not found");
}

TEST(ASRResult, ReplacingTextKeepsTheOtherFields) {
    const ASRResult original{.text = "a",
                             .confidence = 0.7F,
                             .duration = 1.0,
                             .processingTime = 0.5,
                             .performanceMetrics = ASRPerformanceMetrics{.rtfx = 2.0F}};
    // The two lists given here become the result's own: the first is set to one term, and nullopt
    // leaves the second absent.
    const auto replaced = original.replacingText("b", std::vector<std::string>{"x"}, std::nullopt);
    EXPECT_EQ(replaced.text, "b");
    EXPECT_EQ(replaced.ctcDetectedTerms, std::vector<std::string>{"x"});
    EXPECT_FALSE(replaced.ctcAppliedTerms);
    EXPECT_EQ(replaced.performanceMetrics, original.performanceMetrics);
    EXPECT_EQ(replaced.confidence, original.confidence);
}

TEST(ASRPerformanceMetrics, SummaryLines) {
    // gpuUtilization stays unset, which the summary must show as N/A. Times are printed with three
    // decimals, so 0.1234 becomes 0.123, while the other figures get one.
    ASRPerformanceMetrics metrics{.preprocessorTime = 0.1234,
                                  .encoderTime = 1.0,
                                  .decoderTime = 2.0,
                                  .totalProcessingTime = 3.5,
                                  .rtfx = 42.5F,
                                  .peakMemoryMB = 512.0F};
    EXPECT_EQ(metrics.summary(), "Performance Metrics:\n- Preprocessor: 0.123s\n- Encoder: 1.000s\n"
                                 "- Decoder: 2.000s\n- Total: 3.500s\n- RTFx: 42.5x real-time\n"
                                 "- Peak Memory: 512.0 MB\n- GPU Utilization: N/A");
    metrics.gpuUtilization = 37.5F;
    const auto summary = metrics.summary();
    // Cuts out the text after the last newline; this works because the summary does not end with
    // one.
    EXPECT_EQ(summary.substr(summary.rfind('\n') + 1), "- GPU Utilization: 37.5%");

    nlohmann::json json = metrics;
    // A missing optional key reads back as an unset field, whereas erasing rtfx below makes the
    // same conversion throw.
    json.erase("gpuUtilization");
    EXPECT_FALSE(json.get<ASRPerformanceMetrics>().gpuUtilization);
    json.erase("rtfx");
    const auto error = platform::testing::thrown<nlohmann::json::exception>(
        [&] { (void)json.get<ASRPerformanceMetrics>(); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "[json.exception.out_of_range.403] key 'rtfx' not found");
}

} // namespace
} // namespace corvandeli
