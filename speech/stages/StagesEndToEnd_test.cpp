// Mel features, encoder and decoder run through the model interpreter on tiny programs with the
// speech models' feature names, then the seeker cuts the tokens into a segment.

#include "speech/stages/AudioEncoder.hpp"
#include "speech/stages/SegmentSeeker.hpp"
#include "speech/stages/TextDecoder.hpp"

#include "speech/stages/testing/StagesTestSupport.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"

#include <gtest/gtest.h>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {
namespace {

using platform::ml::MLComputeUnits;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ModelBuilder;

// The element types the stage programs declare: float audio in, 16-bit floats between the stages,
// and 32-bit integers for the token id, the cache length and the update mask.
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto f16 = MLMultiArrayDataType::float16;
constexpr auto i32 = MLMultiArrayDataType::int32;
// These four sizes are also spelled as literals inside the program text, such as [1, 349] and [1,
// 2, 1, 4], so a change here has to be repeated in the statements below. Token ids index a square
// table of this size and must stay below 349.
constexpr int64_t kVocabulary = 349;
constexpr int64_t kEmbed = 2;
constexpr int64_t kFrames = 4;
constexpr int64_t kCache = 16;

// Stands in for the mel stage with a plain reshape. The eight samples fill [1, 2, 1, 4] in
// row-major order, so audio[7] lands at {0, 1, 0, 3}, since 1 × 4 + 3 = 7.
std::filesystem::path writeMel(const std::filesystem::path& folder) {
    ModelBuilder b;
    b.input({.name = "audio", .dataType = f32, .shape = {8}})
        .output({.name = "melspectrogram_features", .dataType = f16, .shape = {1, kEmbed, 1, kFrames}})
        .statement("tensor<fp32, [1, 2, 1, 4]> m = reshape(shape = tensor<int32, [4]>([1, 2, 1, 4]), x = "
                   "audio)[name = " +
                   b.str("m") + "];")
        .statement("tensor<fp16, [1, 2, 1, 4]> melspectrogram_features = cast(dtype = " + b.str("fp16") +
                   ", x = m)[name = " + b.str("melspectrogram_features") + "];");
    return b.write(folder / "MelSpectrogram.mlmodelc");
}

// Doubling gives the encoder a visible effect: features passed through unchanged would fail the
// value check in the test.
std::filesystem::path writeEncoder(const std::filesystem::path& folder) {
    ModelBuilder b;
    b.input({.name = "melspectrogram_features", .dataType = f16, .shape = {1, kEmbed, 1, kFrames}})
        .output({.name = "encoder_output_embeds", .dataType = f16, .shape = {1, kEmbed, 1, kFrames}})
        .statement(
            "tensor<fp16, [1, 2, 1, 4]> encoder_output_embeds = mul(x = melspectrogram_features, y = " +
            b.scalar("fp16", "2.0") + ")[name = " + b.str("encoder_output_embeds") + "];");
    return b.write(folder / "AudioEncoder.mlmodelc");
}

// Logits are a row of a transition table picked by the input token; the cache rows are the
// token's embedding.
std::filesystem::path writeDecoder(const std::filesystem::path& folder,
                                   const std::map<int64_t, int64_t>& next) {
    // A flat row-major square, one row per input token. The step 301 to 302 sits at 301 × 349 +
    // 302 = 105351. A single 20 among zeros makes the wanted token the clear maximum of its row,
    // and a token missing from the map gets a row of zeros.
    std::vector<double> table(static_cast<size_t>(kVocabulary * kVocabulary), 0.0);
    for (const auto& [from, to] : next) table[static_cast<size_t>(from * kVocabulary + to)] = 20.0;
    std::vector<double> embedding(static_cast<size_t>(kVocabulary * kEmbed));
    for (int64_t t = 0; t < kVocabulary; ++t) {
        // Dividing by a power of two keeps ids below 349 exact in a 16-bit float, so the cache can
        // later be compared with EXPECT_EQ. The second component is 1 for each token and so marks
        // a written position in a cache that starts at zero.
        embedding[static_cast<size_t>(t * kEmbed)] = static_cast<double>(t) / 512.0;
        embedding[static_cast<size_t>(t * kEmbed + 1)] = 1.0;
    }
    ModelBuilder b;
    // The decoder reads its sizes from these declared shapes: embedding and cache length from
    // key_cache, window from encoder_output_embeds, vocabulary from logits. The statements use
    // input_ids alone; the other inputs are declared to match the arrays of a decoder step.
    b.input({.name = "input_ids", .dataType = i32, .shape = {1}})
        .input({.name = "cache_length", .dataType = i32, .shape = {1}})
        .input({.name = "key_cache", .dataType = f16, .shape = {1, kEmbed, 1, kCache}})
        .input({.name = "value_cache", .dataType = f16, .shape = {1, kEmbed, 1, kCache}})
        .input({.name = "kv_cache_update_mask", .dataType = i32, .shape = {1, kCache}})
        .input({.name = "encoder_output_embeds", .dataType = f16, .shape = {1, kEmbed, 1, kFrames}})
        .input({.name = "decoder_key_padding_mask", .dataType = f16, .shape = {1, kCache}})
        .output({.name = "logits", .dataType = f16, .shape = {1, 1, kVocabulary}})
        .output({.name = "key_cache_updates", .dataType = f16, .shape = {1, kEmbed, 1, 1}})
        .output({.name = "value_cache_updates", .dataType = f16, .shape = {1, kEmbed, 1, 1}})
        .constant("table", "fp16", {kVocabulary, kVocabulary}, table)
        .constant("embedding", "fp16", {kVocabulary, kEmbed}, embedding)
        .statement("tensor<fp16, [1, 349]> row = gather(axis = " + b.scalar("int32", "0") +
                   ", indices = input_ids, x = table)[name = " + b.str("row") + "];")
        .statement("tensor<fp16, [1, 1, 349]> logits = reshape(shape = tensor<int32, [3]>([1, 1, 349]), x = "
                   "row)[name = " +
                   b.str("logits") + "];")
        .statement("tensor<fp16, [1, 2]> e = gather(axis = " + b.scalar("int32", "0") +
                   ", indices = input_ids, x = embedding)[name = " + b.str("e") + "];")
        .statement("tensor<fp16, [1, 2, 1, 1]> key_cache_updates = reshape(shape = tensor<int32, [4]>([1, 2, "
                   "1, 1]), x = e)[name = " +
                   b.str("key_cache_updates") + "];")
        .statement("tensor<fp16, [1, 2, 1, 1]> value_cache_updates = reshape(shape = tensor<int32, [4]>([1, "
                   "2, 1, 1]), x = e)[name = " +
                   b.str("value_cache_updates") + "];");
    return b.write(folder / "TextDecoder.mlmodelc");
}

TEST(StagesEndToEnd, OneWindowThroughTheInterpreter) {
    const platform::ml::testing::TemporaryFolder folder;
    // makeTestTokenizer receives a pointer to ids, so it has to run before the map below reads
    // ids.hello and ids.world.
    testing::TestTokens ids;
    const auto tokenizer = testing::makeTestTokenizer(&ids);
    // The chain leads from the start token through the prompt ids to two words, then to timestamp
    // 314 and the end token 300. 300 has no successor because decoding should stop there.
    const std::map<int64_t, int64_t> next{
        {301, 302},       {302, 305}, {305, 309}, {309, ids.hello}, {ids.hello, ids.world},
        {ids.world, 314}, {314, 300}};

    FeatureExtractor mel;
    AudioEncoder encoder;
    TextDecoder decoder;
    mel.loadModel(writeMel(folder.path()), MLComputeUnits::cpuOnly, false);
    encoder.loadModel(writeEncoder(folder.path()), MLComputeUnits::cpuOnly, false);
    decoder.loadModel(writeDecoder(folder.path(), next), MLComputeUnits::cpuOnly, false);
    decoder.setTokenizer(tokenizer);
    // Must be set before the prefill, which adds the language and task tokens to the prompt for
    // multilingual models alone.
    decoder.setIsModelMultilingual(true);
    EXPECT_EQ(mel.windowSamples(), 8);
    EXPECT_EQ(decoder.logitsSize(), kVocabulary);
    EXPECT_EQ(decoder.windowSize(), kFrames);

    MLMultiArray audio({8}, f32);
    // Multiples of 0.25 up to 1.75 are exact in 16-bit floats, so the cast and the doubling lose
    // nothing and 3.5 can be compared exactly.
    for (int64_t i = 0; i < 8; ++i) audio.setValueAt(i, 0.25 * static_cast<double>(i));
    const auto features = mel.logMelSpectrogram(std::any(audio));
    const auto embeddings = encoder.encodeFeatures(features);
    ASSERT_TRUE(embeddings.has_value());
    EXPECT_EQ(std::any_cast<MLMultiArray>(embeddings).value({0, 1, 0, 3}), 3.5); // 2 × audio[7]

    // The single-token prompt is replaced during the prefill by the full one. No prefill model is
    // set, so the cache stays empty and decoding starts at position 0.
    const auto inputs = decoder.prepareDecoderInputs({301});
    const DecodingOptions options;
    (void)decoder.prefillDecoderInputs(*inputs, options);
    GreedyTokenSampler sampler(static_cast<platform::dsp::Half>(0.0f), 300, options);
    const auto result = decoder.decodeText(embeddings, *inputs, sampler, options);
    EXPECT_EQ(result.tokens, (std::vector<int64_t>{301, 302, 305, 309, ids.hello, ids.world, 314, 300}));
    EXPECT_FALSE(result.fallback.has_value());
    // Cache position n holds the embedding of token n in the result: hello is token 4 and world is
    // token 5. The 1.0 at position 5 shows that world's step was written to the cache.
    EXPECT_EQ(inputs->keyCache().value({0, 1, 0, 5}), 1.0);
    EXPECT_EQ(inputs->keyCache().value({0, 0, 0, 4}), static_cast<double>(ids.hello) / 512.0);

    const auto seek =
        SegmentSeeker().findSeekPointAndSegments(result, DecodingOptions{.skipSpecialTokens = true}, 0, 0,
                                                 480'000, kSpeechSampleRate, 309, 300, *tokenizer);
    ASSERT_TRUE(seek.segments.has_value());
    ASSERT_EQ(seek.segments->size(), 1u);
    EXPECT_EQ(seek.segments->front().text, " hello world");
    // Timestamp 314 lies five steps of 0.02 s after 309, the first timestamp, which gives 0.1 s.
    EXPECT_FLOAT_EQ(seek.segments->front().end, 0.1f);
    // The seek point passes the whole 480,000-sample window, although the segment itself ends at
    // 0.1 s.
    EXPECT_EQ(seek.seek, 480'000);
}

} // namespace
} // namespace velonskrit
